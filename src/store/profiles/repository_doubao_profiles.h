#pragma once
// Doubao browser profiles (repo.doubao_profiles()): registration by hand and through the login
// wizard, confirming a login and an installed download extension, edits and the enable switch,
// the runtime view of each profile (usage as of today, extension health, login state, lease), the
// queue's readiness summary, the sync with the folders under the profiles root and the guarded
// deletion into the trash.
//
// The worker side writes usage, cooldown, quota, rests and page-entry failures of the same rows;
// every write here is one short unit of work.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/profiles/managed_extension.h"
#include "store/repository.h"

namespace korv {

namespace schemas {
struct ProfileCreate;
struct ProfileWizardCreate;
struct ProfileUpdate;
}  // namespace schemas
class Row;
class RetryingConnection;

inline constexpr std::string_view MESSAGE_PROFILE_NOT_FOUND = "Profile 不存在";
// Confirming a login and deleting use the form with the final full stop.
inline constexpr std::string_view MESSAGE_PROFILE_NOT_FOUND_FULL_STOP = "Profile 不存在。";
inline constexpr std::string_view MESSAGE_PROFILE_NAME_TAKEN = "已存在同名 Profile";
inline constexpr std::string_view MESSAGE_PROFILE_HELD_BY_BROWSER = "该 Profile 正在被浏览器流程占用，关闭窗口后再删除。";

// The approved extension record, read when a profile folder must be checked.
using ExtensionSpecSource = std::function<ManagedExtensionSpec()>;

class DoubaoProfileFamily : public StoreFamily {
 public:
  // Without a source the record of the executable's resource root is used.
  explicit DoubaoProfileFamily(std::shared_ptr<const StoreContext> context, ExtensionSpecSource extension_spec = {});

  nlohmann::ordered_json create_profile(const schemas::ProfileCreate& request) const;
  nlohmann::ordered_json create_profile_login_wizard(const schemas::ProfileWizardCreate& request) const;
  // Removes the profile's "ui:" lease first, in its own unit of work, also when the confirmation
  // is then refused.
  nlohmann::ordered_json confirm_profile_login(std::string_view profile_id) const;
  nlohmann::ordered_json confirm_profile_extension(std::string_view profile_id) const;
  // A new name must pass the profile-name rules; the folder never moves.
  nlohmann::ordered_json update_profile(std::string_view profile_id, const schemas::ProfileUpdate& request) const;
  nlohmann::ordered_json set_profile_enabled(std::string_view profile_id, bool enabled) const;
  // By priority, then name.
  nlohmann::ordered_json list_profiles() const;
  // NotFoundError "Profile 不存在".
  nlohmann::ordered_json get_profile(std::string_view profile_id) const;
  // {available_profiles, attention_profiles, quota_exhausted_profiles, configured_profiles} over
  // enabled profiles; no file access.
  nlohmann::ordered_json get_profile_readiness() const;
  // Registers new subfolders of the profiles root, rebinds profiles named like a subfolder,
  // releases extension-only blocks; answers the list (empty when there is no subfolder).
  nlohmann::ordered_json sync_local_profiles() const;
  void delete_profile(std::string_view profile_id) const;

  // `_with_profile_runtime_status`: a profile row (every column) with its runtime view; the
  // seller-centre kind gets only the resolved folder and the lease.
  nlohmann::ordered_json with_profile_runtime_status(const Row& row,
                                                     std::string_view kind = PROFILE_KIND_DOUBAO) const;
  // `_recover_detected_extension_profiles`: "attention" profiles blocked only for the download
  // extension whose folder now holds a ready copy become "available". Answers how many.
  int recover_detected_extension_profiles() const;

 private:
  const ManagedExtensionSpec& extension_spec() const;
  std::optional<Row> read_profile(std::string_view profile_id) const;
  // Refusals of a deletion while the profile works, in the caller's unit of work.
  void refuse_busy_profile(RetryingConnection& conn, std::string_view profile_id) const;
  std::string deleted_folder_reference_for_name(const std::string& name) const;

  ExtensionSpecSource extension_spec_source_;
  mutable std::shared_ptr<const ManagedExtensionSpec> extension_spec_;
};

}  // namespace korv
