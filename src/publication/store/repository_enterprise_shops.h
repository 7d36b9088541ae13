#pragma once
// Shops of a seller-centre profile (top-level `stores` rows): create, rename or change the
// market type, delete with their tasks, batches and account-health rows. The market type decides
// the shop's route (workflow, address template, automation key); the stored template and key are
// always the route's, whatever the request carried. Built from the store's shared context:
// `EnterpriseShopFamily(repo.shared_context())`.
#include <nlohmann/json.hpp>

#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct EnterpriseShopCreate;
struct EnterpriseShopUpdate;
}  // namespace schemas

inline constexpr std::string_view MESSAGE_ENTERPRISE_SHOP_NOT_FOUND = "企业店铺不存在";
// Shop names are unique across all shops.
inline constexpr std::string_view MESSAGE_ENTERPRISE_SHOP_NAME_TAKEN = "已存在同名企业店铺";

class EnterpriseShopFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // {id, name, enterprise_profile_id, publish_url, automation_key, market_type, enabled}.
  nlohmann::ordered_json create_enterprise_shop(const schemas::EnterpriseShopCreate& request) const;
  // The whole stored row. Existing tasks keep the workflow and address they were created with.
  nlohmann::ordered_json update_enterprise_shop(std::string_view profile_id, std::string_view shop_id,
                                                const schemas::EnterpriseShopUpdate& request) const;
  void delete_enterprise_shop(std::string_view profile_id, std::string_view shop_id) const;
};

}  // namespace korv
