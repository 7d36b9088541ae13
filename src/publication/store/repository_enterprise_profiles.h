#pragma once
// Seller-centre profiles (`enterprise_profiles`): Chrome user-data folders under
// tiktok-shop-profiles in which the operator has signed in to the TikTok Shop seller centre.
// Create (folder first, then the row), read, rename, confirm the login, list with their shops,
// and delete with everything that hangs on them. Built from the store's shared context:
// `EnterpriseProfileFamily(repo.shared_context())`.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct EnterpriseProfileCreate;
struct EnterpriseProfileUpdate;
}  // namespace schemas

inline constexpr std::string_view MESSAGE_ENTERPRISE_PROFILE_NOT_FOUND = "企业 Profile 不存在";
inline constexpr std::string_view TRASH_CATEGORY_ENTERPRISE_PROFILES = "tiktok-shop-profiles";

class EnterpriseProfileFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The folder is created before the row; an insert that fails afterwards leaves it empty, and
  // a new attempt with that name is refused for the existing folder.
  nlohmann::ordered_json create_enterprise_profile(const schemas::EnterpriseProfileCreate& request) const;
  // The row with its runtime view (resolved folder, lease, login window's last state).
  nlohmann::ordered_json get_enterprise_profile(std::string_view profile_id) const;
  // The automation key of the profile's oldest enabled top-level shop, "default" without one.
  std::string get_enterprise_profile_automation_key(std::string_view profile_id) const;
  // Only the display name changes; the folder and its reference stay.
  nlohmann::ordered_json update_enterprise_profile(std::string_view profile_id,
                                                   const schemas::EnterpriseProfileUpdate& request) const;
  // Removes the profile's window leases first, in a unit of their own, also when it then refuses.
  nlohmann::ordered_json confirm_enterprise_profile_login(std::string_view profile_id) const;
  // By name, each with `shops`: its enabled top-level shops by name.
  nlohmann::ordered_json list_enterprise_profiles() const;
  // Refusals, folder to the trash and row deletions in one unit opened with BEGIN IMMEDIATE; when
  // the deletions fail the folder is moved back, so a refused deletion leaves everything in place.
  void delete_enterprise_profile(std::string_view profile_id) const;
};

}  // namespace korv
