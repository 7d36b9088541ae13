#pragma once
// The storage service of the console. Here: the one report of running work, which the storage
// view, the restore guard, the data-location guard and the update-install guard share.
#include <filesystem>
#include <string>
#include <vector>

#include "store/db/database.h"

namespace korv::console {

inline constexpr const char* ACTIVE_GENERATION_LABEL = " 个视频生成任务";
inline constexpr const char* ACTIVE_PUBLICATION_LABEL = " 个视频发布任务";

// The labels of `active_operations` as one refusal shows them, joined by "、".
std::string joined_operations(const std::vector<std::string>& labels);

class LocalStorageService {
 public:
  LocalStorageService(std::filesystem::path data_root, LocalDatabase database);

  // Labels, in this order: "<n> 个视频生成任务" for generation jobs running or recovery-downloading,
  // "<n> 个视频发布任务" for publication tasks preparing or filling; empty when nothing runs.
  std::vector<std::string> active_operations() const;

 private:
  std::filesystem::path data_root_;
  LocalDatabase database_;
};

}  // namespace korv::console
