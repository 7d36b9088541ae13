#include "store/requests/catalogue_requests.h"

#include "store/requests/model_layer.h"
#include "store/base/text.h"

namespace korv::schemas {

using namespace detail;

namespace {

// The limits count the text as sent; the store keeps it trimmed, so blank is no name.
template <class T>
void name_not_blank(Schema<T>& s, const char* message) {
  s.check([message](T& model) -> std::optional<std::string> {
    if (text::is_blank(model.name)) return std::string(message);
    return std::nullopt;
  });
}

constexpr const char* PRODUCT_NAME_MISSING = "请填写商品名称";
constexpr const char* PROFILE_NAME_MISSING = "请填写 Profile 名称";

const Schema<ProductCreate>& product_create() {
  return declare_once<ProductCreate>("ProductCreate", [](auto& s) {
    s.text("name", &ProductCreate::name, {.required = true, .min = 1, .max = 120})
        .text("features", &ProductCreate::features, {.max = 4000})
        .text("tiktok_product_id", &ProductCreate::tiktok_product_id, {.max = 500})
        .flag("auto_quality_enabled", &ProductCreate::auto_quality_enabled)
        .text("default_publication_shop_id", &ProductCreate::default_publication_shop_id, {.max = 100});
    name_not_blank(s, PRODUCT_NAME_MISSING);
  });
}

const Schema<ProductUpdate>& product_update() {
  return declare_once<ProductUpdate>("ProductUpdate", [](auto& s) {
    s.text("name", &ProductUpdate::name, {.required = true, .min = 1, .max = 120})
        .text("features", &ProductUpdate::features, {.max = 4000})
        .text("tiktok_product_id", &ProductUpdate::tiktok_product_id, {.max = 500})
        .flag("auto_quality_enabled", &ProductUpdate::auto_quality_enabled)
        .text("default_publication_shop_id", &ProductUpdate::default_publication_shop_id, {.max = 100});
    name_not_blank(s, PRODUCT_NAME_MISSING);
  });
}

// The scheduling members shared by the three Doubao-profile models.
template <class T>
void profile_scheduling(Schema<T>& s, bool required) {
  s.integer("daily_capacity", &T::daily_capacity, {.required = required, .min = 1, .max = 100})
      .integer("cooldown_seconds", &T::cooldown_seconds, {.required = required, .min = 0, .max = 3600})
      .integer("priority", &T::priority, {.required = required, .min = 1, .max = 9999});
}

const Schema<ProfileCreate>& profile_create() {
  return declare_once<ProfileCreate>("ProfileCreate", [](auto& s) {
    s.text("name", &ProfileCreate::name, {.required = true, .min = 1, .max = 80})
        .text("local_path", &ProfileCreate::local_path, {.required = true, .min = 1, .max = 1000, .pattern = &kPathText});
    profile_scheduling(s, false);
    name_not_blank(s, PROFILE_NAME_MISSING);
  });
}

const Schema<ProfileWizardCreate>& profile_wizard_create() {
  return declare_once<ProfileWizardCreate>("ProfileWizardCreate", [](auto& s) {
    s.text("name", &ProfileWizardCreate::name, {.required = true, .min = 1, .max = 80});
    profile_scheduling(s, false);
  });
}

const Schema<ProfileUpdate>& profile_update() {
  return declare_once<ProfileUpdate>("ProfileUpdate", [](auto& s) {
    s.text("name", &ProfileUpdate::name, {.required = true, .min = 1, .max = 80});
    profile_scheduling(s, true);
  });
}

const Schema<ProfileEnabledUpdate>& profile_enabled_update() {
  return declare_once<ProfileEnabledUpdate>(
      "ProfileEnabledUpdate", [](auto& s) { s.flag("enabled", &ProfileEnabledUpdate::enabled, {.required = true}); });
}

template <class T>
void creative_card(Schema<T>& s) {
  s.text("name", &T::name, {.required = true, .min = 1, .max = 80})
      .text("creative_brief", &T::creative_brief, {.required = true, .min = 1, .max = 800})
      .check([](T& card) -> std::optional<std::string> {
        if (text::is_blank(card.name) || text::is_blank(card.creative_brief)) return "请填写创意卡名称和拍摄需求";
        return std::nullopt;
      });
}

}  // namespace

ProductCreate parse_ProductCreate(std::string_view body) { return product_create().parse(body); }
ProductUpdate parse_ProductUpdate(std::string_view body) { return product_update().parse(body); }
ProfileCreate parse_ProfileCreate(std::string_view body) { return profile_create().parse(body); }
ProfileWizardCreate parse_ProfileWizardCreate(std::string_view body) { return profile_wizard_create().parse(body); }
ProfileUpdate parse_ProfileUpdate(std::string_view body) { return profile_update().parse(body); }
ProfileEnabledUpdate parse_ProfileEnabledUpdate(std::string_view body) { return profile_enabled_update().parse(body); }

CreativeCardCreate parse_CreativeCardCreate(std::string_view body) {
  return declare_once<CreativeCardCreate>("CreativeCardCreate", creative_card<CreativeCardCreate>).parse(body);
}
CreativeCardUpdate parse_CreativeCardUpdate(std::string_view body) {
  return declare_once<CreativeCardUpdate>("CreativeCardUpdate", creative_card<CreativeCardUpdate>).parse(body);
}

std::vector<std::string> parse_ImageOrder(std::string_view body) {
  const Json value = parse_body_json(body);
  const Loc at_body{LocPart{std::string("body")}};
  Failures failures;
  if (!read_list_shape(value, ListRule{}, at_body, failures)) throw RequestValidationError(std::move(failures));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string id;
    if (read_text(value[i], TextRule{}, Loc{LocPart{std::string("body")}, LocPart{i}}, failures, id)) {
      ids.push_back(std::move(id));
    }
  }
  if (!failures.empty()) throw RequestValidationError(std::move(failures));
  return ids;
}

}  // namespace korv::schemas
