#pragma once
// The worker's side of `worker_runtime` row 1 and `worker_slots`: the lease that makes one live
// worker the owner of the queue, the operator's control requests (graceful stop, manual pause),
// the status the execution centre shows, and the slot rows reset at each start and end.
//
// The console and the worker never talk to each other: they meet in this row. Every write is one
// guarded statement; a state that moved meanwhile shows in the answer, never as an error.
// Built from the store's shared context: `WorkerRuntimeFamily(repo.shared_context())`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

class RetryingConnection;

inline constexpr int WORKER_LEASE_SECONDS = 1800;
inline constexpr int WORKER_LEASE_MINIMUM_SECONDS = 60;
inline constexpr int WORKER_STALE_IDLE_SECONDS = 120;
inline constexpr int WORKER_STALE_IDLE_MINIMUM_SECONDS = 30;
inline constexpr std::size_t WORKER_MESSAGE_MAX_CHARACTERS = 1000;
// Profile-session owners of a worker process begin with this.
inline constexpr std::string_view WORKER_SESSION_OWNER_PREFIX = "worker:";

inline constexpr std::string_view WORKER_STATUS_STOPPED = "stopped";
inline constexpr std::string_view WORKER_STATUS_IDLE = "idle";
inline constexpr std::string_view WORKER_STATUS_RUNNING = "running";
inline constexpr std::string_view WORKER_STATUS_PAUSED = "paused";
inline constexpr std::string_view WORKER_STATUS_BLOCKED = "blocked";

inline constexpr std::string_view MESSAGE_WORKER_PAUSED = "Worker 已手动暂停；恢复前不会领取或重试队列任务。";
inline constexpr std::string_view MESSAGE_WORKER_PAUSING = "正在暂停 Worker；当前任务完成后不会领取或重试下一条任务。";
inline constexpr std::string_view MESSAGE_WORKER_STOP_REQUESTED = "正在请求 Worker 优雅停止";
inline constexpr std::string_view MESSAGE_WORKER_WAITING = "等待队列任务";
inline constexpr std::string_view MESSAGE_SLOT_WAITING = "等待调度";

class WorkerRuntimeFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // True when the caller now holds the lease. A live holder is never displaced, however old its
  // expiry; a dead holder always is; an expired or long-silent holder without a process id is;
  // nothing is granted while a manual pause stands. Acquiring withdraws a pending stop or restart.
  bool acquire_worker_lease(std::string_view owner_id, std::int64_t worker_pid, std::string_view worker_revision = "",
                            int lease_seconds = WORKER_LEASE_SECONDS,
                            int stale_idle_seconds = WORKER_STALE_IDLE_SECONDS) const;
  // True when the caller still holds the lease (renewed with a heartbeat).
  bool refresh_worker_lease(std::string_view owner_id, int lease_seconds = WORKER_LEASE_SECONDS) const;
  // Frees the caller's lease; with a manual pause recorded the row turns "paused".
  void release_worker_lease(std::string_view owner_id) const;
  void request_manual_worker_pause() const;
  // Only when a worker process is recorded.
  void request_worker_stop() const;
  bool worker_stop_requested(std::string_view owner_id) const;
  // The message is cut to 1000 code points; `started` stamps `started_at`.
  void set_worker_runtime(std::string_view status, std::string_view message,
                          const std::optional<std::string>& active_profile_id = std::nullopt,
                          const std::optional<std::string>& active_job_id = std::nullopt, bool started = false) const;
  void heartbeat_worker(std::string_view status = WORKER_STATUS_IDLE,
                        std::string_view message = MESSAGE_WORKER_WAITING) const;
  bool worker_automation_blocked() const;
  void clear_worker_slots() const;
  // Deletes every profile-session lease of a worker owner ("worker:"), of either kind; answers how
  // many. Only a worker that has just taken the lease calls it, so no live worker owns one.
  int clear_restarted_worker_profile_sessions() const;

  // `_sync_worker_runtime_from_slots`, inside the caller's unit of work: the lowest running slot
  // gives the row "running" with its profile, job and message; without one the row turns "idle"
  // with `idle_message`. Every job outcome calls it last.
  static void sync_worker_runtime_from_slots(RetryingConnection& conn, std::string_view now,
                                             std::string_view idle_message);
};

}  // namespace korv
