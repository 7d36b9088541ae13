/*
 * Turns the JSON bodies of publication requests into typed structs by declaring, per model, its
 * members with their limits and, for shops, one model check. On its first call each parse function
 * builds its schema as a static through declare_once; later calls share it unchanged. The schema's
 * parse then reads the body into a default-built struct member by member, gathers the failures,
 * and runs the model check once the members have passed. The caller gets the finished struct or a
 * RequestValidationError. Values that differ per request, such as today's date, travel in a
 * Context beside the shared schema.
 */
#include "store/requests/publication_requests.h"

#include "store/reference/markets.h"
#include "store/requests/model_layer.h"
#include "store/base/text.h"

namespace korv::schemas {

using namespace detail;

namespace {

// Matching is exact and case-sensitive, so "Auto" is refused. The order here is the order in which
// the failure message lists the values. A schema copies the rule when it is first built, so no
// parse function may run before these globals are initialised.
const ChoiceRule kAutomationKeys{.values = {"auto", "default", "asia_direct", "western_quality_check_v1"}};
const ChoiceRule kMarketTypes{.values = {"western", "apac"}};
const ChoiceRule kPublishModes{.values = {"manual", "scheduled_publish"}};

// A blank address takes the template of the flow (the quality-check flow when the key is left
// to the system); an address that was sent is judged exactly as sent, without trimming, while
// build_publish_url trims the template it is given later.
template <class T>
std::optional<std::string> settle_shop_address(T& shop) {
  // Runs after the member checks, so automation_key already holds one of kAutomationKeys here, be
  // it sent or the default.
  if (text::is_blank(shop.publish_url)) {
    // The key is settled before the template lookup, which reads it; in the other order the lookup
    // would be made with "auto".
    if (shop.automation_key == markets::AUTOMATION_KEY_AUTO) {
      shop.automation_key = std::string(markets::AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1);
    }
    shop.publish_url = std::string(markets::publish_url_template_for_automation_key(shop.automation_key));
  }
  // The view points into shop.publish_url, so it is taken after the assignment above; taken
  // earlier it could dangle once the string changes its buffer.
  const std::string_view url = shop.publish_url;
  const bool http = url.starts_with("https://") || url.starts_with("http://");
  if (!http || url.find("{country_code}") == std::string_view::npos) {
    // The schema reports this text as a "value_error" located at ["body"], not at publish_url,
    // since model checks speak for the whole model.
    return "店铺发布 URL 必须是 http/https 地址，并包含 {country_code} 占位符";
  }
  return std::nullopt;
}

// Shared by both profile models. For EnterpriseProfileUpdate, &T::name is a pointer to the base's
// member, which converts implicitly to the derived-class member pointer that Schema<T>::text
// expects.
template <class T>
void enterprise_profile(Schema<T>& s) {
  s.text("name", &T::name, {.required = true, .min = 1, .max = 100});
}

}  // namespace

EnterpriseProfileCreate parse_EnterpriseProfileCreate(std::string_view body) {
  // declare_once keeps one static per pair of model type and declare type. The declare argument
  // here is a plain function pointer, so the model type alone separates this schema from the next
  // one; a second function with the same signature for the same model would silently get the first
  // one's schema.
  return declare_once<EnterpriseProfileCreate>("EnterpriseProfileCreate", enterprise_profile<EnterpriseProfileCreate>)
      .parse(body);
}

EnterpriseProfileUpdate parse_EnterpriseProfileUpdate(std::string_view body) {
  return declare_once<EnterpriseProfileUpdate>("EnterpriseProfileUpdate", enterprise_profile<EnterpriseProfileUpdate>)
      .parse(body);
}

EnterpriseShopCreate parse_EnterpriseShopCreate(std::string_view body) {
  using T = EnterpriseShopCreate;
  // The lambda has a type of its own, which gives this call its own static schema. It captures
  // nothing, because it runs on the first request alone and anything taken from that request would
  // stick.
  return declare_once<T>("EnterpriseShopCreate",
                         [](auto& s) {
                           // enterprise_profile_id must be sent but has no minimum, so "" passes.
                           // The 2000 limit applies to the address as sent; a template filled in
                           // by the check is not measured again. market_type is a plain string
                           // here, so an explicit null is refused as a wrong value.
                           s.text("enterprise_profile_id", &T::enterprise_profile_id, {.required = true})
                               .text("name", &T::name, {.required = true, .min = 1, .max = 100})
                               .text("publish_url", &T::publish_url, {.max = 2000})
                               .one_of("automation_key", &T::automation_key, kAutomationKeys)
                               .one_of("market_type", &T::market_type, kMarketTypes)
                               .check(settle_shop_address<T>);
                         })
      .parse(body);
}

EnterpriseShopUpdate parse_EnterpriseShopUpdate(std::string_view body) {
  using T = EnterpriseShopUpdate;
  return declare_once<T>("EnterpriseShopUpdate",
                         [](auto& s) {
                           // market_type is optional in this model, which selects the nullable
                           // overload: left out or null gives nullopt. The other members have no
                           // such absent state. {"name": "A"} therefore does not mean "keep the
                           // address": the key defaults to "auto", and the check then sets the
                           // western quality-check key and its template.
                           s.text("name", &T::name, {.required = true, .min = 1, .max = 100})
                               .text("publish_url", &T::publish_url, {.max = 2000})
                               .one_of("automation_key", &T::automation_key, kAutomationKeys)
                               .one_of("market_type", &T::market_type, kMarketTypes)
                               .check(settle_shop_address<T>);
                         })
      .parse(body);
}

PublicationTaskCreate parse_PublicationTaskCreate(std::string_view body, std::string_view today) {
  using T = PublicationTaskCreate;
  // `today` goes into the Context of each call rather than into the lambda. The schema is built
  // once per process, so a captured date would stay that of the first request.
  return declare_once<T>("PublicationTaskCreate",
                         [](auto& s) {
                           // scheduled_time keeps its "20:00" when left out, but a sent "" fails
                           // the pattern. The given today is stored as it comes, since read_date
                           // judges only a date that was sent. account_selection has no limit, and
                           // country_code is held to its length alone.
                           s.text("shop_id", &T::shop_id, {.required = true})
                               .text("country_code", &T::country_code, {.required = true, .min = 2, .max = 8})
                               .date("scheduled_date", &T::scheduled_date, {.today_by_default = true})
                               .text("scheduled_time", &T::scheduled_time, {.pattern = &kTimeOfDay})
                               .one_of("publish_mode", &T::publish_mode, kPublishModes)
                               .text("title", &T::title, {.max = 2200})
                               .text("hashtags", &T::hashtags, {.max = 1000})
                               .text("product_reference", &T::product_reference, {.max = 500})
                               .text("notes", &T::notes, {.max = 2000})
                               .text("account_selection", &T::account_selection)
                               .flag("exact_scheduled_time", &T::exact_scheduled_time);
                         })
      .parse(body, Context{std::string(today)});
}

PublicationBatchCreate parse_PublicationBatchCreate(std::string_view body, std::string_view today) {
  using T = PublicationBatchCreate;
  return declare_once<T>("PublicationBatchCreate",
                         [](auto& s) {
                           // The 1 to 100 limit counts list entries; the entries have no rule of
                           // their own, so empty and repeated ids pass. An entry that is not a
                           // string fails at its index, such as ["body", "product_ids", 2], and
                           // the list is stored once each entry has passed.
                           s.text("shop_id", &T::shop_id, {.required = true, .min = 1, .max = 100})
                               .text_list("product_ids", &T::product_ids, {.required = true, .min = 1, .max = 100})
                               .one_of("asset_scope", &T::asset_scope, ChoiceRule{.values = {"today", "all"}})
                               .date("start_date", &T::start_date, {.today_by_default = true})
                               .one_of("publish_mode", &T::publish_mode, kPublishModes)
                               .one_of("account_policy", &T::account_policy,
                                       ChoiceRule{.values = {"round_robin", "capacity"}})
                               .one_of("slot_priority", &T::slot_priority,
                                       ChoiceRule{.values = {"evening", "noon", "morning", "nearest"}})
                               .text("title", &T::title, {.max = 2200})
                               .text("hashtags", &T::hashtags, {.max = 1000})
                               .text("notes", &T::notes, {.max = 2000});
                         })
      .parse(body, Context{std::string(today)});
}

PublicationAccountResume parse_PublicationAccountResume(std::string_view body) {
  using T = PublicationAccountResume;
  return declare_once<T>("PublicationAccountResume",
                         [](auto& s) {
                           // account_key has no minimum, so a key sent as "" and one left out look
                           // the same to the route, and both account members can be empty in a
                           // valid result.
                           s.text("shop_id", &T::shop_id, {.required = true, .min = 1, .max = 100})
                               .text("country_code", &T::country_code, {.required = true, .min = 2, .max = 8})
                               .text("account_key", &T::account_key, {.max = 500})
                               // Left out it stays empty (defaults skip the limits); sent, it must not be empty.
                               .text("account_name", &T::account_name, {.min = 1, .max = 500});
                         })
      .parse(body);
}

ProductListingMappingUpsert parse_ProductListingMappingUpsert(std::string_view body) {
  using T = ProductListingMappingUpsert;
  return declare_once<T>("ProductListingMappingUpsert",
                         [](auto& s) {
                           // Member failures are collected rather than stopping at the first, so a
                           // body of {} answers three "missing" failures in this order.
                           s.text("shop_id", &T::shop_id, {.required = true, .min = 1, .max = 100})
                               .text("country_code", &T::country_code, {.required = true, .min = 2, .max = 8})
                               .text("tiktok_product_id", &T::tiktok_product_id,
                                     {.required = true, .min = 1, .max = 500});
                         })
      .parse(body);
}

TikTokPublishAccountMappingUpsert parse_TikTokPublishAccountMappingUpsert(std::string_view body) {
  using T = TikTokPublishAccountMappingUpsert;
  return declare_once<T>("TikTokPublishAccountMappingUpsert",
                         [](auto& s) {
                           // A status left out becomes "enabled", and the result does not show
                           // whether it was sent. A route that upserts from this model sees the
                           // same value in both cases.
                           s.text("country_code", &T::country_code, {.required = true, .min = 2, .max = 8})
                               .text("account_name", &T::account_name, {.required = true, .min = 1, .max = 500})
                               .text("account_key", &T::account_key, {.max = 500})
                               .one_of("status", &T::status, ChoiceRule{.values = {"enabled", "disabled"}});
                         })
      .parse(body);
}

PublicationTaskConfirm parse_PublicationTaskConfirm(std::string_view body) {
  using T = PublicationTaskConfirm;
  return declare_once<T>("PublicationTaskConfirm",
                         [](auto& s) {
                           // Nothing is required: {} is valid and leaves the five texts empty. An
                           // empty body is still refused, and so is null for any of these texts,
                           // because they are not optional.
                           s.text("external_url", &T::external_url, {.max = 2000})
                               .text("external_video_id", &T::external_video_id, {.max = 200})
                               .text("product_reference", &T::product_reference, {.max = 500})
                               .text("tiktok_publish_account_key", &T::tiktok_publish_account_key, {.max = 500})
                               .text("tiktok_publish_account_name", &T::tiktok_publish_account_name, {.max = 500});
                         })
      .parse(body);
}

PublicationTaskUpdate parse_PublicationTaskUpdate(std::string_view body) {
  using T = PublicationTaskUpdate;
  return declare_once<T>("PublicationTaskUpdate",
                         [](auto& s) {
                           // The date must be sent, so no today is passed in. scheduled_time and
                           // publish_mode tell "left out" (nullopt) from a value, while title,
                           // hashtags, product_reference and notes come back as "" in both cases.
                           s.date("scheduled_date", &T::scheduled_date, {.required = true})
                               .text("scheduled_time", &T::scheduled_time, {.pattern = &kTimeOfDay})
                               .one_of("publish_mode", &T::publish_mode, kPublishModes)
                               .text("title", &T::title, {.max = 2200})
                               .text("hashtags", &T::hashtags, {.max = 1000})
                               .text("product_reference", &T::product_reference, {.max = 500})
                               .text("notes", &T::notes, {.max = 2000});
                         })
      .parse(body);
}

PublicationTaskCancel parse_PublicationTaskCancel(std::string_view body) {
  // The reason may be left out, but the body must still be a JSON object: {} gives an empty
  // reason, while no body at all is refused.
  return declare_once<PublicationTaskCancel>(
             "PublicationTaskCancel", [](auto& s) { s.text("reason", &PublicationTaskCancel::reason, {.max = 1000}); })
      .parse(body);
}

}  // namespace korv::schemas
