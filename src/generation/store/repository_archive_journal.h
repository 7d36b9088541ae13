#pragma once
// The video archive journal (`ArchiveJournalFamily(repo.shared_context())`): moving downloaded
// videos into the library and recording them as assets touches files and rows, which cannot share
// one transaction. Before any file moves the writer records which staged file goes to which
// library path; it then moves them, marks its progress and commits the job outcome. A process
// that dies anywhere in between leaves an entry that another process replays once the writer is
// gone, so a generated video is never lost and never counted twice.
//
// Writer's protocol (worker flow "worker", recovery flow "recovery"): plan the targets with
// `plan_generated_video_archive_paths`, `begin_video_archive_transaction` ("prepared"), mark
// "moving", move each file with `platform::move_path`, mark "moved",
// `finalize_video_archive_transaction` ("committed"); on any failure replay the same entry with
// `recover_video_archive_transaction`.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

inline constexpr std::string_view MESSAGE_ARCHIVE_FLOW_INVALID = "视频归档流程无效";
inline constexpr std::string_view MESSAGE_ARCHIVE_PATHS_MISMATCH = "视频归档事务的来源和目标必须一一对应";
inline constexpr std::string_view MESSAGE_JOB_NOT_ARCHIVABLE = "任务已不处于可归档状态";
inline constexpr std::string_view MESSAGE_ARCHIVE_STATE_INVALID = "视频归档事务状态无效";
inline constexpr std::string_view MESSAGE_ARCHIVE_NOT_FOUND = "视频归档事务不存在";
inline constexpr std::string_view MESSAGE_ARCHIVE_NOTHING_TO_COMMIT = "归档事务没有可提交的视频文件";
inline constexpr std::string_view MESSAGE_ARCHIVE_FILES_UNAVAILABLE = "归档事务的来源和目标文件均不可用";

struct VideoArchiveTransaction {
  std::string id;
  std::string generation_job_id;
  std::string profile_id;
  std::string flow;
  std::string state;
  std::int64_t owner_pid = 0;
  std::vector<std::filesystem::path> source_paths;
  std::vector<std::filesystem::path> target_paths;
  std::string error;
};

class ArchiveJournalFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The entry in "prepared", owned by `owner_pid` (default: this process). The job must be
  // assigned to the profile and "running" (worker) or "recovery_downloading" (recovery).
  std::string begin_video_archive_transaction(std::string_view job_id, std::string_view profile_id,
                                              std::string_view flow,
                                              const std::vector<std::filesystem::path>& source_paths,
                                              const std::vector<std::filesystem::path>& target_paths,
                                              std::optional<std::int64_t> owner_pid = std::nullopt) const;
  void mark_video_archive_transaction(std::string_view transaction_id, std::string_view state,
                                      std::string_view error = "") const;
  // Runs the flow's completion once (safe to repeat) and answers the job's status.
  std::string finalize_video_archive_transaction(
      std::string_view transaction_id,
      const std::optional<std::vector<std::filesystem::path>>& stored_paths = std::nullopt) const;
  // Replays an entry from whatever step it stopped at; answers the job's status.
  std::string recover_video_archive_transaction(std::string_view transaction_id) const;
  // Replays every unsettled entry whose writer is gone, oldest first; raises nothing:
  // [{id, status}] or [{id, status "failed", error}].
  nlohmann::ordered_json reconcile_interrupted_video_archive_transactions() const;
  // NotFoundError "视频归档事务不存在".
  VideoArchiveTransaction video_archive_transaction(std::string_view transaction_id) const;
};

}  // namespace korv
