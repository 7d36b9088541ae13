// Request models of the publication routes: shops (address rewrite), tasks, batches, accounts.
#include "store/requests/publication_requests.h"

#include <gtest/gtest.h>

#include "store/base/clock.h"
#include "store/reference/markets.h"
#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

const char* kShopUrl = "店铺发布 URL 必须是 http/https 地址，并包含 {country_code} 占位符";

// The address and the automation key are settled together. With no usable address, the key picks a
// template, and "auto" or no key picks the western quality check. With an address sent, both
// members stay as they are.
TEST(SchemasPublication, ShopAddressAndAutomationKeyRewrite) {
  // The members to lay over a minimal body, and the address and key expected after parsing.
  struct Case {
    json changes;
    std::string url;
    std::string key;
  };
  // The expected addresses come from the market constants, so editing a template doesn't break
  // this test; choosing the wrong template does.
  const std::string quality(markets::WESTERN_QUALITY_CHECK_URL_TEMPLATE);
  const std::string direct(markets::PUBLISH_URL_TEMPLATE);
  const std::string asia(markets::ASIA_PUBLISH_URL_TEMPLATE);
  // The first three rows must agree: no address, an empty one and one made of blanks, the
  // ideographic space included, all count as not sent. A key without an address keeps its own
  // value and brings its own template, so "asia_direct" gives the Asian one.
  const Case cases[] = {
      {json::object(), quality, "western_quality_check_v1"},
      {{{"publish_url", ""}, {"automation_key", "auto"}}, quality, "western_quality_check_v1"},
      {{{"publish_url", " \u3000 "}}, quality, "western_quality_check_v1"},
      {{{"automation_key", "western_quality_check_v1"}}, quality, "western_quality_check_v1"},
      {{{"automation_key", "default"}}, direct, "default"},
      {{{"automation_key", "asia_direct"}}, asia, "asia_direct"},
      // A sent address is kept exactly as sent, and "auto" stays for the route to settle.
      {{{"publish_url", "http://shop.example/x?r={country_code} "}}, "http://shop.example/x?r={country_code} ", "auto"},
      {{{"publish_url", "https://{seller_host}/a/{country_code}"}, {"automation_key", "default"}},
       "https://{seller_host}/a/{country_code}",
       "default"},
  };
  // Each row goes through both the create and the update model, since the two must rewrite in the
  // same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    json create{{"enterprise_profile_id", "e1"}, {"name", "店铺"}};
    // Overwrites or adds the members of this row and leaves the required ones in place.
    create.update(c.changes);
    const auto shop = parse_EnterpriseShopCreate(create.dump());
    EXPECT_EQ(shop.publish_url, c.url);
    EXPECT_EQ(shop.automation_key, c.key);
    // Holds for all rows, the "asia_direct" one included: the market type is not derived from the
    // automation key.
    EXPECT_EQ(shop.market_type, "western");

    json update{{"name", "店铺"}};
    update.update(c.changes);
    const auto changed = parse_EnterpriseShopUpdate(update.dump());
    EXPECT_EQ(changed.publish_url, c.url);
    EXPECT_EQ(changed.automation_key, c.key);
    // An update that leaves out the market type gives an empty optional, not "western" as on
    // create, so a caller can tell "not sent" from a real choice.
    EXPECT_FALSE(changed.market_type.has_value());
  }
  EXPECT_EQ(parse_EnterpriseShopUpdate(R"({"name": "a", "market_type": "apac"})").market_type,
            std::optional<std::string>("apac"));
  // An explicit null is accepted and means the same as leaving the member out.
  EXPECT_FALSE(parse_EnterpriseShopUpdate(R"({"name": "a", "market_type": null})").market_type.has_value());
}

TEST(SchemasPublication, ShopRefusals) {
  const std::vector<Refused> cases = {
      {"leading blank", {{"publish_url", " https://x/{country_code}"}}, body_loc(), "value_error", kShopUrl},
      {"other scheme", {{"publish_url", "ftp://x/{country_code}"}}, body_loc(), "value_error", kShopUrl},
      {"upper-case scheme", {{"publish_url", "HTTPS://x/{country_code}"}}, body_loc(), "value_error", kShopUrl},
      {"no placeholder", {{"publish_url", "https://x/?shop_region=US"}}, body_loc(), "value_error", kShopUrl},
      {"address 2001",
       {{"publish_url", "https://x/{country_code}" + std::string(1980, 'a')}},
       body_loc({"publish_url"}),
       "string_too_long",
       at_most(2000)},
      {"key",
       {{"automation_key", "asia"}},
       body_loc({"automation_key"}),
       "literal_error",
       "Input should be 'auto', 'default', 'asia_direct' or 'western_quality_check_v1'"},
      {"market type",
       {{"market_type", "eu"}},
       body_loc({"market_type"}),
       "literal_error",
       "Input should be 'western' or 'apac'"},
      {"name 101 hides the address check",
       {{"name", chinese(101)}, {"publish_url", "ftp://x"}},
       body_loc({"name"}),
       "string_too_long",
       at_most(100)},
  };
  // Returns a copy of the rows with each body laid over the base. The row is applied second so
  // that it wins, which the last row needs to replace the valid name with its 101-character one.
  auto with = [](json base, const std::vector<Refused>& cases) {
    std::vector<Refused> out = cases;
    for (auto& c : out) {
      json body = base;
      body.update(c.body);
      c.body = body;
    }
    return out;
  };
  // Running one table through both models keeps the refusals of create and update the same.
  expect_refusals(parse_EnterpriseShopCreate, with({{"enterprise_profile_id", "e1"}, {"name", "店铺"}}, cases));
  expect_refusals(parse_EnterpriseShopUpdate, with({{"name", "店铺"}}, cases));
  // The profile id is required on create but not on update, so this row can't be part of the
  // shared table.
  expect_refusals(
      parse_EnterpriseShopCreate,
      {
          {"profile left out", {{"name", "a"}}, body_loc({"enterprise_profile_id"}), "missing", "Field required"},
      });
  expect_refusals(parse_EnterpriseProfileCreate,
                  {
                      {"name 101", {{"name", chinese(101)}}, body_loc({"name"}), "string_too_long", at_most(100)},
                  });
  // A name of exactly 100 is accepted on update, next to the refusal of 101 on create.
  EXPECT_EQ(parse_EnterpriseProfileUpdate(json{{"name", chinese(100)}}.dump()).name, chinese(100));
}

// The current date is an argument of the parser, not read from a clock inside it, so the default
// date can be tested with fixed days.
TEST(SchemasPublication, TaskCreateTakesTheGivenToday) {
  const auto task = parse_PublicationTaskCreate(R"({"shop_id": "s", "country_code": "US"})", "2025-03-01");
  EXPECT_EQ(task.scheduled_date, "2025-03-01");
  EXPECT_EQ(task.scheduled_time, "20:00");
  EXPECT_EQ(task.publish_mode, "manual");
  EXPECT_EQ(task.account_selection, "auto");
  EXPECT_FALSE(task.exact_scheduled_time);

  // The same body with another day gives another date, which shows that the default is worked out
  // on each call and not kept from the first one.
  EXPECT_EQ(parse_PublicationTaskCreate(R"({"shop_id": "s", "country_code": "US"})", "2025-03-02").scheduled_date,
            "2025-03-02");
  // A date in the body takes precedence over the day passed in.
  EXPECT_EQ(parse_PublicationTaskCreate(R"({"shop_id": "s", "country_code": "US", "scheduled_date": "2030-01-31"})",
                                        "2025-03-02")
                .scheduled_date,
            "2030-01-31");
  // Sends texts at their longest. The shop id may be empty in this model, the country code is
  // limited to 2 to 8 characters without a check against known markets, and the account selection
  // is accepted at 3000.
  const auto full = parse_PublicationTaskCreate(json{
      {"shop_id", ""},
      {"country_code", "ABCDEFGH"},
      {"scheduled_time", "23:59"},
      {"publish_mode", "scheduled_publish"},
      {"title", chinese(2200)},
      {"hashtags", chinese(1000)},
      {"product_reference", chinese(500)},
      {"notes", chinese(2000)},
      {"account_selection", chinese(3000)},
      {"exact_scheduled_time", true}}.dump(), "2025-03-02");
  EXPECT_EQ(full.country_code, "ABCDEFGH");
  EXPECT_TRUE(full.exact_scheduled_time);

  const json base{{"shop_id", "s"}, {"country_code", "US"}};
  auto with = [&](const char* key, json value) {
    json body = base;
    body[key] = std::move(value);
    return body;
  };
  // Fixes the day so that the parser can be called with a body alone, as the refusal table needs.
  auto parse = [](std::string_view body) { return parse_PublicationTaskCreate(body, "2025-03-02"); };
  // Null is not a way to ask for the default here: a null time or date is refused by type,
  // although leaving the member out is fine. The "7:00" row shows that the hour needs two digits.
  expect_refusals(
      parse,
      {
          {"code 1", with("country_code", "U"), body_loc({"country_code"}), "string_too_short",
           "String should have at least 2 characters"},
          {"code 9", with("country_code", "ABCDEFGHI"), body_loc({"country_code"}), "string_too_long", at_most(8)},
          {"shop left out", {{"country_code", "US"}}, body_loc({"shop_id"}), "missing", "Field required"},
          {"time 7:00", with("scheduled_time", "7:00"), body_loc({"scheduled_time"}), "string_pattern_mismatch",
           kTimePattern},
          {"time null", with("scheduled_time", nullptr), body_loc({"scheduled_time"}), "string_type",
           "Input should be a valid string"},
          {"date null", with("scheduled_date", nullptr), body_loc({"scheduled_date"}), "date_type",
           "Input should be a valid date"},
          {"mode", with("publish_mode", "scheduled_fill"), body_loc({"publish_mode"}), "literal_error",
           "Input should be 'manual' or 'scheduled_publish'"},
          {"title 2201", with("title", chinese(2201)), body_loc({"title"}), "string_too_long", at_most(2200)},
          {"hashtags 1001", with("hashtags", chinese(1001)), body_loc({"hashtags"}), "string_too_long", at_most(1000)},
          {"notes 2001", with("notes", chinese(2001)), body_loc({"notes"}), "string_too_long", at_most(2000)},
          {"reference 501", with("product_reference", chinese(501)), body_loc({"product_reference"}), "string_too_long",
           at_most(500)},
      });
}

TEST(SchemasPublication, BatchCreate) {
  // The batch defaults differ from those of a single task: the mode is "scheduled_publish" here
  // and "manual" there. The start date again comes from the day passed in.
  const auto batch = parse_PublicationBatchCreate(R"({"shop_id": "s", "product_ids": ["a", "b"]})", "2025-12-31");
  EXPECT_EQ(batch.product_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(batch.asset_scope, "today");
  EXPECT_EQ(batch.start_date, "2025-12-31");
  EXPECT_EQ(batch.publish_mode, "scheduled_publish");
  EXPECT_EQ(batch.account_policy, "round_robin");
  EXPECT_EQ(batch.slot_priority, "evening");

  json hundred = json::array();
  // Fills the list with p0 to p99, exactly the maximum of 100 products.
  for (int i = 0; i < 100; ++i) hundred.push_back("p" + std::to_string(i));
  EXPECT_EQ(parse_PublicationBatchCreate(json{{"shop_id", "s"}, {"product_ids", hundred}}.dump(), "2025-12-31").product_ids.size(),
            100u);
  // A copy with one more entry, so the accepted list and the refused one differ by a single
  // product.
  json hundred_one = hundred;
  hundred_one.push_back("x");
  auto parse = [](std::string_view body) { return parse_PublicationBatchCreate(body, "2025-12-31"); };
  // The message for a long or short list states the count found, 101 or 0. A bad entry is located
  // by its zero-based index. "custom" is refused here though the settings accept it as a publish
  // slot, and an empty shop id is refused though a single task accepts it. The date 2025-02-30 has
  // the right form but names a day that doesn't exist, so the calendar is checked as well as the
  // format.
  expect_refusals(parse,
                  {
                      {"101 products",
                       {{"shop_id", "s"}, {"product_ids", hundred_one}},
                       body_loc({"product_ids"}),
                       "too_long",
                       "List should have at most 100 items after validation, not 101"},
                      {"no product",
                       {{"shop_id", "s"}, {"product_ids", json::array()}},
                       body_loc({"product_ids"}),
                       "too_short",
                       "List should have at least 1 item after validation, not 0"},
                      {"id not text",
                       {{"shop_id", "s"}, {"product_ids", {"a", nullptr}}},
                       body_loc({"product_ids", 1}),
                       "string_type",
                       "Input should be a valid string"},
                      {"scope",
                       {{"shop_id", "s"}, {"product_ids", {"a"}}, {"asset_scope", "week"}},
                       body_loc({"asset_scope"}),
                       "literal_error",
                       "Input should be 'today' or 'all'"},
                      {"slot",
                       {{"shop_id", "s"}, {"product_ids", {"a"}}, {"slot_priority", "custom"}},
                       body_loc({"slot_priority"}),
                       "literal_error",
                       "Input should be 'evening', 'noon', 'morning' or 'nearest'"},
                      {"policy",
                       {{"shop_id", "s"}, {"product_ids", {"a"}}, {"account_policy", "random"}},
                       body_loc({"account_policy"}),
                       "literal_error",
                       "Input should be 'round_robin' or 'capacity'"},
                      {"shop empty",
                       {{"shop_id", ""}, {"product_ids", {"a"}}},
                       body_loc({"shop_id"}),
                       "string_too_short",
                       "String should have at least 1 character"},
                      {"start date",
                       {{"shop_id", "s"}, {"product_ids", {"a"}}, {"start_date", "2025-02-30"}},
                       body_loc({"start_date"}),
                       "date_parsing",
                       "Input should be a valid date in the format YYYY-MM-DD, day value is outside expected range"},
                  });
}

// Covers the smaller models, where the point is mostly how a member left out, sent as null or sent
// empty is told apart.
TEST(SchemasPublication, AccountsMappingsAndTaskEdits) {
  // Both account members are optional and become empty text when left out.
  const auto resume = parse_PublicationAccountResume(R"({"shop_id": "s", "country_code": "GB"})");
  EXPECT_EQ(resume.account_name, "");
  EXPECT_EQ(resume.account_key, "");
  EXPECT_EQ(parse_PublicationAccountResume(
                json{{"shop_id", "s"}, {"country_code", "GB"}, {"account_name", chinese(500)}}.dump())
                .account_name,
            chinese(500));
  // The minimum length applies to a name that is sent, not to the default. Leaving the name out
  // gives empty text, but sending empty text is an error, and so is null.
  expect_refusals(parse_PublicationAccountResume,
                  {
                      {"name sent empty",
                       {{"shop_id", "s"}, {"country_code", "GB"}, {"account_name", ""}},
                       body_loc({"account_name"}),
                       "string_too_short",
                       "String should have at least 1 character"},
                      {"name null",
                       {{"shop_id", "s"}, {"country_code", "GB"}, {"account_name", nullptr}},
                       body_loc({"account_name"}),
                       "string_type",
                       "Input should be a valid string"},
                      {"name 501",
                       {{"shop_id", "s"}, {"country_code", "GB"}, {"account_name", chinese(501)}},
                       body_loc({"account_name"}),
                       "string_too_long",
                       at_most(500)},
                  });

  EXPECT_EQ(parse_ProductListingMappingUpsert(R"({"shop_id": "s", "country_code": "DE", "tiktok_product_id": "1"})")
                .tiktok_product_id,
            "1");
  // The product id must have at least one character; the accepted body above sends exactly one.
  expect_refusals(parse_ProductListingMappingUpsert,
                  {
                      {"product id empty",
                       {{"shop_id", "s"}, {"country_code", "DE"}, {"tiktok_product_id", ""}},
                       body_loc({"tiktok_product_id"}),
                       "string_too_short",
                       "String should have at least 1 character"},
                  });

  // A mapping is enabled unless the body says otherwise, and the account key may be left out.
  const auto account = parse_TikTokPublishAccountMappingUpsert(R"({"country_code": "US", "account_name": "店号"})");
  EXPECT_EQ(account.status, "enabled");
  EXPECT_EQ(account.account_key, "");
  // The status is a closed list of two words, and the account name, unlike in the resume model, is
  // required.
  expect_refusals(
      parse_TikTokPublishAccountMappingUpsert,
      {
          {"status",
           {{"country_code", "US"}, {"account_name", "a"}, {"status", "paused"}},
           body_loc({"status"}),
           "literal_error",
           "Input should be 'enabled' or 'disabled'"},
          {"name left out", {{"country_code", "US"}}, body_loc({"account_name"}), "missing", "Field required"},
      });

  // Confirming a task needs no details, so an empty object is accepted; the limits below apply
  // once a member is sent.
  EXPECT_EQ(parse_PublicationTaskConfirm("{}").external_url, "");
  expect_refusals(parse_PublicationTaskConfirm, {
                                                    {"account name 501",
                                                     {{"tiktok_publish_account_name", chinese(501)}},
                                                     body_loc({"tiktok_publish_account_name"}),
                                                     "string_too_long",
                                                     at_most(500)},
                                                    {"video id 201",
                                                     {{"external_video_id", std::string(201, '1')}},
                                                     body_loc({"external_video_id"}),
                                                     "string_too_long",
                                                     at_most(200)},
                                                });

  // In a task edit the time and mode are optionals. An empty one tells the caller that the body
  // gave no new value, which a default such as "20:00" would hide.
  const auto kept = parse_PublicationTaskUpdate(R"({"scheduled_date": "2025-06-01"})");
  EXPECT_FALSE(kept.scheduled_time.has_value());
  EXPECT_FALSE(kept.publish_mode.has_value());
  // Null has the same effect as leaving the member out. This differs from task creation, where a
  // null time is refused.
  const auto nulls =
      parse_PublicationTaskUpdate(R"({"scheduled_date": "2025-06-01", "scheduled_time": null, "publish_mode": null})");
  EXPECT_FALSE(nulls.scheduled_time.has_value());
  EXPECT_FALSE(nulls.publish_mode.has_value());
  const auto sent = parse_PublicationTaskUpdate(
      R"({"scheduled_date": "2025-06-01", "scheduled_time": "08:30", "publish_mode": "scheduled_publish"})");
  // A value that is sent arrives as a filled optional with the text unchanged.
  EXPECT_EQ(sent.scheduled_time, std::optional<std::string>("08:30"));
  EXPECT_EQ(sent.publish_mode, std::optional<std::string>("scheduled_publish"));
  // The date is required even in an edit, so a caller that changes just the time must send the
  // date again. Time and mode follow the same pattern and word list as on creation.
  expect_refusals(parse_PublicationTaskUpdate,
                  {
                      {"date left out", json::object(), body_loc({"scheduled_date"}), "missing", "Field required"},
                      {"time 25:00",
                       {{"scheduled_date", "2025-06-01"}, {"scheduled_time", "25:00"}},
                       body_loc({"scheduled_time"}),
                       "string_pattern_mismatch",
                       kTimePattern},
                      {"mode",
                       {{"scheduled_date", "2025-06-01"}, {"publish_mode", "auto"}},
                       body_loc({"publish_mode"}),
                       "literal_error",
                       "Input should be 'manual' or 'scheduled_publish'"},
                  });

  // The reason may be as long as 1000; the row below goes one over.
  EXPECT_EQ(parse_PublicationTaskCancel(json{{"reason", chinese(1000)}}.dump()).reason, chinese(1000));
  expect_refusals(
      parse_PublicationTaskCancel,
      {
          {"reason 1001", {{"reason", chinese(1001)}}, body_loc({"reason"}), "string_too_long", at_most(1000)},
      });
}

}  // namespace
}  // namespace korv::schemas
