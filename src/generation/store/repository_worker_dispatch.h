#pragma once
// Job dispatch (repo-built `WorkerDispatchFamily(repo.shared_context())`): whether work is due,
// which queued job is claimed next with which Doubao profile, moving an unsubmitted job to another
// profile, and the per-profile accounting of failures to enter Doubao's video mode.
//
// Profiles take turns in rotation cycles: within one cycle of one queue date each profile takes at
// most four videos (completed plus submitted but unresolved), and keeps its turn until its four are
// used. The rotation state lives in `worker_runtime` row 1.
//
// The claim, switch and outage stop are single immediate units of work whose job updates repeat
// the status they read, so a job is claimed at most once whatever else writes the file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

class RetryingConnection;

inline constexpr int WORKER_PROFILE_ROTATION_VIDEO_LIMIT = 4;

inline constexpr int PAGE_ENTRY_COOLDOWN_SECONDS = 180;
inline constexpr int PAGE_ENTRY_FAILURE_LIMIT = 3;
inline constexpr int PAGE_ENTRY_OUTAGE_PROFILE_LIMIT = 3;
inline constexpr int PAGE_ENTRY_OUTAGE_WINDOW_SECONDS = 600;

inline constexpr std::string_view MESSAGE_JOB_NOT_EXECUTABLE = "任务已不处于可执行状态";
inline constexpr std::string_view MESSAGE_EVENT_STARTED = "Worker 已按四视频轮次领取任务";
inline constexpr std::string_view MESSAGE_WORKER_RUNNING_WITH_PROFILE = "正在通过 Profile 执行视频生成";
inline constexpr std::string_view MESSAGE_PAGE_ENTRY_OUTAGE =
    "多个 Doubao 账号的视频生成入口未激活，已暂停 Worker；请核对页面后在执行中心手动恢复。";

// The job record (every job column plus its group's `product_id` and `product_snapshot` and its
// language task's `country` and `language`) and the profile record (every profile column).
struct WorkerAssignment {
  nlohmann::ordered_json job;
  nlohmann::ordered_json profile;
};

struct PageEntryFailure {
  int failure_count = 0;
  bool quarantined = false;
  bool outage_detected = false;
};

// What `_ordered_rotation_profiles` needs of an available profile, in base order.
struct RotationProfile {
  std::string id;
  std::int64_t priority = 0;
  std::string name;
};

struct RotationState {
  std::string scheduled_date;
  std::int64_t cycle_number = 1;
  std::optional<std::string> current_profile_id;
};

// "2026-03-14:2": the queue date and the cycle number.
std::string rotation_cycle_token(std::string_view scheduled_date, std::int64_t cycle_number);

// `_ordered_rotation_profiles` (pure): the candidate ids, best first. Eligible are the available
// profiles not excluded whose used videos plus the requested ones stay within four; a preferred
// eligible profile goes first; otherwise the ring after the current profile by (priority, name),
// with the current one in front when it is eligible and `prefer_current` is set.
std::vector<std::string> ordered_rotation_profiles(const std::vector<RotationProfile>& available,
                                                   const std::map<std::string, std::int64_t>& used,
                                                   std::int64_t requested,
                                                   const std::optional<std::string>& current_profile_id,
                                                   const std::set<std::string>& excluded, bool prefer_current,
                                                   const std::optional<std::string>& preferred_profile_id);

class WorkerDispatchFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Some job of the date is queued and due (`next_attempt_at` absent or reached).
  bool has_claimable_worker_job(std::string_view scheduled_date) const;
  // The first due job that a profile has room for, now "running" with that profile; absent when
  // none. A later, smaller job may be claimed before an earlier one no profile has room for.
  std::optional<WorkerAssignment> claim_next_worker_assignment(std::string_view scheduled_date) const;
  // ValidationError "任务已不处于可执行状态" when the job is not running.
  void assign_worker_profile(std::string_view job_id, std::string_view profile_id) const;
  // Another profile for a running job that has not been submitted; absent when the job was
  // submitted, moved meanwhile, or no profile has room.
  std::optional<nlohmann::ordered_json> switch_worker_assignment_profile(
      std::string_view job_id, std::string_view scheduled_date, const std::set<std::string>& excluded_profile_ids) const;
  // NotFoundError "Profile 不存在" for an unknown profile.
  PageEntryFailure record_worker_page_entry_failure(std::string_view job_id, std::string_view profile_id,
                                                    std::string_view message, std::string_view evidence_path = "",
                                                    int cooldown_seconds = PAGE_ENTRY_COOLDOWN_SECONDS,
                                                    int failure_limit = PAGE_ENTRY_FAILURE_LIMIT,
                                                    int outage_profile_limit = PAGE_ENTRY_OUTAGE_PROFILE_LIMIT,
                                                    int outage_window_seconds = PAGE_ENTRY_OUTAGE_WINDOW_SECONDS) const;
  void reset_worker_profile_page_entry_failures(std::string_view profile_id) const;
  // "blocked", or "ignored" when the job is not running.
  std::string block_worker_for_page_entry_outage(std::string_view job_id, std::string_view message) const;

  // ---- inside a caller's unit of work ------------------------------------------------------------
  // `_available_worker_profiles`: repairs first (a closed-browser notice, yesterday's quota, the
  // daily count of a new day), then the usable profiles in rotation order.
  std::vector<Row> available_worker_profiles(RetryingConnection& conn, std::string_view now) const;
  RotationState ensure_worker_rotation_state(RetryingConnection& conn, std::string_view scheduled_date,
                                             std::string_view now) const;
  RotationState advance_worker_rotation_cycle(RetryingConnection& conn, std::string_view scheduled_date,
                                              const RotationState& state, std::string_view now) const;
  // Videos used per profile in one cycle.
  static std::map<std::string, std::int64_t> worker_rotation_usage(RetryingConnection& conn,
                                                                   std::string_view cycle_token);

 private:
  struct Selection {
    std::optional<Row> profile;
    RotationState state;
  };
  Selection select_worker_rotation_profile(RetryingConnection& conn, std::string_view scheduled_date,
                                           std::int64_t requested, std::string_view now,
                                           const std::set<std::string>& excluded, bool prefer_current,
                                           bool allow_next_cycle,
                                           const std::optional<std::string>& preferred_profile_id) const;
};

}  // namespace korv
