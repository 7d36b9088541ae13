#pragma once
// Every way a generation job ends a worker attempt (`WorkerOutcomeFamily(repo.shared_context())`):
// completion with its video assets, fill-only completion, download pending, uncertain outcome,
// retries with back-off, captcha requeue, the profile marks, the job's timeline events, the
// conversation address recorded on submission, and the repairs that run when a worker or the
// console starts.
//
// The governing rule is duplicate protection: a job that may have reached Doubao (a submission
// event, a submission time or a stored conversation address) is never sent again automatically;
// it turns "recovery_required" and waits for the operator.
//
// Each operation is one immediate unit of work whose job write repeats the status it expects, so
// an operator action that came first is never overwritten; every status change is followed in
// the same unit by the group status and, for worker outcomes, the runtime row.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/repository.h"

namespace korv {

class RetryingConnection;
class Row;

inline constexpr std::string_view QUOTA_EXHAUSTED_MESSAGE_MARKERS[] = {
    "额度已用完", "额度用完", "额度已耗尽", "无额度", "quota exhausted", "quota_exhausted"};
inline constexpr std::string_view TRASH_DUPLICATE_VIDEOS = "duplicate-videos";
inline constexpr std::size_t CHAT_ADDRESS_MAX_CHARACTERS = 2000;
inline constexpr int MAXIMUM_RETRY_DELAY_SECONDS = 300;

inline constexpr std::string_view MESSAGE_NO_VIDEO_FILES = "没有可归档的视频文件";
inline constexpr std::string_view MESSAGE_JOB_NOT_COMPLETABLE = "任务已不处于可完成状态";
inline constexpr std::string_view MESSAGE_DAILY_CAPACITY_REACHED = "已达到每日预计生成条数，今日无额度。";
inline constexpr std::string_view MESSAGE_VERIFICATION_PENDING_PREFIX = "等待人工完成豆包验证：";
inline constexpr std::string_view MESSAGE_QUOTA_REQUEUED = "检测到额度已用完，任务已重新入队，等待可用账号或额度恢复后安排。";

// Unique and duplicate files of a download, by content fingerprint.
struct DuplicateSplit {
  std::vector<std::filesystem::path> unique;
  std::vector<std::filesystem::path> duplicates;
};

class WorkerOutcomeFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // ---- job outcomes (guard: the job is "running") ---------------------------------------------
  // Duplicates go to the trash before the unit of work; the unique files become video assets and
  // the job "completed" (or "download_pending" when fewer than requested). After the commit the
  // new asset ids go to the store's auto-enqueue callback, which never fails the completion.
  // ValidationError "没有可归档的视频文件" / "任务已不处于可完成状态".
  void complete_worker_job(std::string_view job_id, std::string_view profile_id,
                           const std::vector<std::filesystem::path>& stored_paths) const;
  // ValidationError "任务已不处于可完成状态".
  void complete_worker_fill_only_job(std::string_view job_id, std::string_view profile_id) const;
  void mark_worker_download_pending(std::string_view job_id, std::string_view profile_id, std::string_view message,
                                    std::string_view evidence_path = "") const;
  // True when the profile was stopped: its second uncertain submission without a finished job
  // in between.
  bool mark_worker_generation_uncertain(std::string_view job_id, std::string_view profile_id,
                                        std::string_view message, std::string_view evidence_path = "") const;
  void mark_worker_composer_attachment_cleanup_required(std::string_view job_id, std::string_view profile_id,
                                                        std::string_view message,
                                                        std::string_view evidence_path = "") const;
  // "recovery_required", "failed", "queued", or "ignored" when the job is not running.
  std::string retry_worker_job(std::string_view job_id, std::string_view message, std::int64_t delay_seconds,
                               std::string_view event_type = "retry_scheduled", bool attention = false,
                               bool allow_submission_retry = false) const;
  // "queued", or "ignored" unless the job runs with that profile.
  std::string requeue_worker_job_after_captcha_verified(std::string_view job_id, std::string_view profile_id,
                                                        std::string_view message,
                                                        std::string_view evidence_path = "") const;

  // ---- profile marks ------------------------------------------------------------------------------
  void mark_worker_profile_quota(std::string_view job_id, std::string_view profile_id, std::string_view message,
                                 std::string_view evidence_path = "") const;
  void mark_worker_profile_attention(std::string_view job_id, std::string_view profile_id, std::string_view message,
                                     std::string_view evidence_path = "") const;
  void mark_worker_profile_verification_pending(std::string_view profile_id, std::string_view message) const;
  void complete_worker_profile_verification(std::string_view profile_id) const;

  // ---- timeline and submission ----------------------------------------------------------------------
  // Appends one event when the job exists; never changes a status.
  void record_worker_event(std::string_view job_id, const std::optional<std::string>& profile_id,
                           std::string_view event_type, std::string_view message,
                           std::string_view evidence_path = "") const;
  // Records a canonical conversation address (anything else is ignored) while the job runs with
  // that profile.
  void record_submission_context(std::string_view job_id, std::string_view profile_id, std::string_view chat_url) const;
  std::set<std::string> get_generation_job_video_hashes(std::string_view job_id) const;

  // ---- start-up repairs, each answering the number of jobs changed ------------------------------
  int recover_interrupted_worker_jobs() const;
  int recover_generated_downloads() const;
  int recover_partial_generated_downloads() const;
  int requeue_failed_quota_exhausted_jobs() const;

  // ---- helpers shared with the archive and recovery families -------------------------------------
  // `_increment_profile_daily_usage`, inside the caller's unit of work: a count of another day
  // starts again; reaching the capacity makes the profile "quota_exhausted", otherwise it is
  // "available"; the cooldown starts now.
  static void increment_profile_daily_usage(RetryingConnection& conn, std::string_view profile_id,
                                            std::string_view today, std::string_view now, std::int64_t count = 1);
  // `_video_content_hash`: SHA-256 of the file's bytes, lower-case hexadecimal, streamed.
  static std::string video_content_hash(const std::filesystem::path& path);
  // `_asset_content_hashes`: fingerprints of the job's existing asset files that can be read.
  static std::set<std::string> asset_content_hashes(RetryingConnection& conn, std::string_view job_id);
  // `_split_duplicate_video_paths`: each file against the known fingerprints and the files before
  // it; a path that is no existing file counts as unique without a fingerprint.
  static DuplicateSplit split_duplicate_video_paths(const std::vector<std::filesystem::path>& paths,
                                                    const std::set<std::string>& known_hashes = {});
  // The output index the next asset of the job takes: one past the highest existing one, so a job
  // run again after a partial result never collides with its own earlier assets.
  static std::int64_t next_output_index(RetryingConnection& conn, std::string_view job_id);
  // One generated asset per file of the job row (`id`, `product_id`, `country`, `language`),
  // numbered from `next_output_index`; answers the new ids.
  static std::vector<std::string> insert_video_assets(RetryingConnection& conn, const StoreContext& ctx, const Row& job,
                                                      const std::vector<std::filesystem::path>& paths,
                                                      std::string_view now);
  // Calls the store's auto-enqueue callback with new asset ids; whatever it throws is swallowed.
  void hand_new_assets_to_publication(const std::vector<std::string>& asset_ids) const;
};

// `_is_quota_exhausted_message`: the message, folded to lower case, holds a quota marker.
bool is_quota_exhausted_message(std::string_view message);

}  // namespace korv
