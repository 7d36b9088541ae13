#pragma once
// Request models of the catalogue, Doubao-profile and creative-card routes. Each parse function
// returns the validated body or throws RequestValidationError (store/requests/request_models.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/requests/request_models.h"

namespace korv::schemas {

struct ProductCreate {
  std::string name;  // 1 to 120
  std::string features;
  std::string tiktok_product_id;
  bool auto_quality_enabled = false;
  std::string default_publication_shop_id;
};

struct ProductUpdate {
  std::string name;  // 1 to 120
  std::string features;
  std::string tiktok_product_id;
  std::optional<bool> auto_quality_enabled;                // absent: leave unchanged
  std::optional<std::string> default_publication_shop_id;  // absent: leave unchanged
};

struct ProfileCreate {
  std::string name;
  std::string local_path;
  int daily_capacity = 6;
  int cooldown_seconds = 480;
  int priority = 100;
};

struct ProfileWizardCreate {
  std::string name;
  int daily_capacity = 6;
  int cooldown_seconds = 480;
  int priority = 100;
};

struct ProfileUpdate {
  std::string name;
  int daily_capacity = 0;
  int cooldown_seconds = 0;
  int priority = 0;
};

struct ProfileEnabledUpdate {
  bool enabled = false;
};

struct CreativeCardCreate {
  std::string name;
  std::string creative_brief;
};
struct CreativeCardUpdate : CreativeCardCreate {};

ProductCreate parse_ProductCreate(std::string_view body);
ProductUpdate parse_ProductUpdate(std::string_view body);
ProfileCreate parse_ProfileCreate(std::string_view body);
ProfileWizardCreate parse_ProfileWizardCreate(std::string_view body);
ProfileUpdate parse_ProfileUpdate(std::string_view body);
ProfileEnabledUpdate parse_ProfileEnabledUpdate(std::string_view body);
CreativeCardCreate parse_CreativeCardCreate(std::string_view body);
CreativeCardUpdate parse_CreativeCardUpdate(std::string_view body);
// The new order of a product's images: the body is a JSON list of image ids.
std::vector<std::string> parse_ImageOrder(std::string_view body);

}  // namespace korv::schemas
