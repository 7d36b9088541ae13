#pragma once
// Recovery downloads (`RecoveryDownloadFamily(repo.shared_context())`): a job whose video Doubao
// made but whose files never reached the library, whose outcome is uncertain, that failed, or that
// archived fewer videos than requested is finished from its own recorded conversation, in its own
// profile. These operations decide whether a job may take a recovery download, lock it in
// "recovery_downloading" for one attempt, archive the new files without counting a video twice,
// and return the job to "recovery_required" when the attempt fails, is stopped or vanished.
//
// Only the conversation the job itself recorded is ever reopened: a job without a canonical
// conversation address cannot take a recovery download.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

inline constexpr std::string_view RECOVERY_DOWNLOAD_OWNER_PREFIX = "recovery-download:";

inline constexpr std::string_view MESSAGE_RECOVERY_STATUS_REFUSED = "只有中断待核对或已生成待下载的任务可以补下载";
inline constexpr std::string_view MESSAGE_RECOVERY_NO_PROFILE =
    "该任务未保留执行 Profile，无法安全补下载；请重置为草稿后重新提交";
inline constexpr std::string_view MESSAGE_RECOVERY_NO_ADDRESS =
    "该任务没有保存有效的豆包对话地址，不能补下载；请恢复为草稿后重新提交";
inline constexpr std::string_view MESSAGE_RECOVERY_NO_FILES = "补下载没有产生有效视频文件";
inline constexpr std::string_view MESSAGE_RECOVERY_NOT_COMPLETABLE = "补下载任务已不处于可完成状态";
inline constexpr std::string_view MESSAGE_RECOVERY_ALL_DUPLICATES =
    "补下载文件与已归档视频内容相同，未计入结果；请在原豆包对话中选择另一条视频。";

class RecoveryDownloadFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // For the console launcher, before it takes the lease. A running job the operator gives up on
  // turns "recovery_required". NotFoundError "视频生成任务不存在"; the validation errors above.
  nlohmann::ordered_json get_recovery_download_context(std::string_view job_id) const;
  // Locks the job in "recovery_downloading" for one attempt; "任务状态已变化，请刷新后重试" when
  // another attempt or action came first.
  nlohmann::ordered_json begin_recovery_download(std::string_view job_id) const;
  // New videos archived (duplicates of the job's assets and of each other go to the trash).
  std::int64_t complete_recovery_download(std::string_view job_id, std::string_view profile_id,
                                          const std::vector<std::filesystem::path>& stored_paths) const;
  // Library files a crashed recovery moved but never recorded, archived now; absent when there is
  // nothing to settle or the library cannot be searched.
  std::optional<nlohmann::ordered_json> reconcile_orphaned_recovery_archive(std::string_view job_id,
                                                                            const std::filesystem::path& videos_root) const;
  void fail_recovery_download(std::string_view job_id, std::string_view profile_id, std::string_view message,
                              std::string_view evidence_path = "") const;
  // Removes the attempt's lease (the named owner's, else every recovery lease of this job on the
  // job's profile) and returns the job to "recovery_required"; false when it was not recovering.
  bool interrupt_recovery_download(std::string_view job_id, std::string_view owner_id, std::string_view message) const;
};

}  // namespace korv
