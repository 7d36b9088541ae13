#pragma once
// The data-location move: the whole data root is copied to an empty destination, the copy is
// verified, the absolute paths stored in the copied database are rebased onto it, the locator
// names it for the next start and the old root is cleaned up. What guards the move against
// running work is `data_location_guard.h`.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/storage_service.h"
#include "store/db/database.h"

namespace korv::console {

// A refusal or failure of the move, with the operator's message.
class DataLocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* DATA_LOCATION_MOVED_MESSAGE =
    "数据已迁移到新磁盘，应用即将关闭；请从开始菜单或桌面快捷方式重新启动。";

class DataLocationService {
 public:
  // `kept_files`: files of the per-user data folder that belong to no data root (the locator and
  // the installer's referral code); when they lie inside the data root, the top-level entry
  // through which each is reached is neither copied nor counted nor deleted. Empty: the locator
  // and the referral code of this user.
  DataLocationService(std::filesystem::path data_root, LocalDatabase database, std::vector<std::filesystem::path> kept_files = {});

  nlohmann::ordered_json summary(bool migration_available) const;
  // Throws DataLocationError; the data root stays in use unless the answer came back.
  nlohmann::ordered_json migrate(const std::string& destination) const;

  // The destination resolved, after the destination rules in their order.
  std::filesystem::path validated_destination(const std::string& destination) const;

 private:
  std::filesystem::path root() const;
  // Top-level names of the data root that the move leaves where they are.
  std::vector<std::string> kept_entries(const std::filesystem::path& root) const;
  TreeStatistics statistics(const std::filesystem::path& root, const std::vector<std::string>& skipped) const;
  void rebase_database_paths(const std::filesystem::path& old_root, const std::filesystem::path& destination) const;
  std::string clean_up_old_root(const std::filesystem::path& old_root, const std::vector<std::string>& kept) const;

  std::filesystem::path data_root_;
  LocalDatabase database_;
  std::vector<std::filesystem::path> kept_files_;
};

// Copies `source` into the new folder `destination` with file times, modes and symbolic links
// as links (a link's absolute target inside `source` is rebased onto `destination`); top-level
// names in `skipped` are left out. Throws std::filesystem::filesystem_error.
void copy_tree_keeping_times(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const std::vector<std::string>& skipped = {});

}  // namespace korv::console
