#pragma once
// Request models of the publication routes: seller-centre profiles and shops, publication tasks,
// batches, publish accounts and listing mappings. Each parse function returns the validated body
// or throws RequestValidationError (store/requests/request_models.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/clock.h"
#include "store/requests/request_models.h"

namespace korv::schemas {

struct EnterpriseProfileCreate {
  std::string name;
};
struct EnterpriseProfileUpdate : EnterpriseProfileCreate {};

// After validation `publish_url` is never blank: a blank address takes the template of the
// automation key, and a blank address with "auto" first turns the key into
// "western_quality_check_v1". The address holds "{country_code}" and starts with http(s)://.
struct EnterpriseShopCreate {
  std::string enterprise_profile_id;
  std::string name;
  std::string publish_url;
  std::string automation_key = "auto";  // auto, default, asia_direct, western_quality_check_v1
  std::string market_type = "western";  // western or apac
};

struct EnterpriseShopUpdate {
  std::string name;
  std::string publish_url;  // rewritten as for EnterpriseShopCreate
  std::string automation_key = "auto";
  std::optional<std::string> market_type;  // absent: keep the shop's
};

struct PublicationTaskCreate {
  std::string shop_id;
  std::string country_code;    // 2 to 8, not yet checked against the markets
  std::string scheduled_date;  // default: the given today
  std::string scheduled_time = "20:00";
  std::string publish_mode = "manual";  // manual or scheduled_publish
  std::string title;
  std::string hashtags;
  std::string product_reference;
  std::string notes;
  std::string account_selection = "auto";
  bool exact_scheduled_time = false;
};

struct PublicationBatchCreate {
  std::string shop_id;
  std::vector<std::string> product_ids;  // 1 to 100
  std::string asset_scope = "today";     // today or all
  std::string start_date;                // default: the given today
  std::string publish_mode = "scheduled_publish";
  std::string account_policy = "round_robin";  // round_robin or capacity
  std::string slot_priority = "evening";       // evening, noon, morning, nearest
  std::string title;
  std::string hashtags;
  std::string notes;
};

struct PublicationAccountResume {
  std::string shop_id;
  std::string country_code;
  std::string account_key;
  std::string account_name;  // empty when left out; 1 to 500 when sent
};

struct ProductListingMappingUpsert {
  std::string shop_id;
  std::string country_code;
  std::string tiktok_product_id;
};

struct TikTokPublishAccountMappingUpsert {
  std::string country_code;
  std::string account_name;
  std::string account_key;
  std::string status = "enabled";  // enabled or disabled
};

struct PublicationTaskConfirm {
  std::string external_url;
  std::string external_video_id;
  std::string product_reference;
  std::string tiktok_publish_account_key;
  std::string tiktok_publish_account_name;
};

struct PublicationTaskUpdate {
  std::string scheduled_date;
  std::optional<std::string> scheduled_time;  // HH:MM when given
  std::optional<std::string> publish_mode;    // manual or scheduled_publish when given
  std::string title;
  std::string hashtags;
  std::string product_reference;
  std::string notes;
};

struct PublicationTaskCancel {
  std::string reason;
};

EnterpriseProfileCreate parse_EnterpriseProfileCreate(std::string_view body);
EnterpriseProfileUpdate parse_EnterpriseProfileUpdate(std::string_view body);
EnterpriseShopCreate parse_EnterpriseShopCreate(std::string_view body);
EnterpriseShopUpdate parse_EnterpriseShopUpdate(std::string_view body);
// A date the body leaves out is `today`: the publication routes pass the desktop date of the
// store's clock, on which every plan date is written.
PublicationTaskCreate parse_PublicationTaskCreate(std::string_view body, std::string_view today);
PublicationBatchCreate parse_PublicationBatchCreate(std::string_view body, std::string_view today);
PublicationAccountResume parse_PublicationAccountResume(std::string_view body);
ProductListingMappingUpsert parse_ProductListingMappingUpsert(std::string_view body);
TikTokPublishAccountMappingUpsert parse_TikTokPublishAccountMappingUpsert(std::string_view body);
PublicationTaskConfirm parse_PublicationTaskConfirm(std::string_view body);
PublicationTaskUpdate parse_PublicationTaskUpdate(std::string_view body);
PublicationTaskCancel parse_PublicationTaskCancel(std::string_view body);

}  // namespace korv::schemas
