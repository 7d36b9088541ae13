#pragma once
// The console's side of the worker: keeps exactly one worker process alive for its data root,
// restarts it when it died or when the code it would start changed, pauses it after the current
// job and stops it when the console ends. It never talks to the worker: it starts the child and
// otherwise reads and writes row 1 of `worker_runtime`.
//
// A process id recorded in the row counts as a live worker only when that process's command line
// is a worker of this data root: the id may belong to any program by now, which is never
// signalled; its record is cleared instead, so the next worker can take the lease.
//
// Every operation runs under one mutex: routes, the supervision loop and the maintenance guard
// call it from their own threads. A stop blocks its caller for up to the grace period.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "generation/worker_revision.h"
#include "platform/process.h"
#include "store/db/database.h"

namespace korv {
class StoreContext;
}

namespace korv::generation {

inline constexpr std::chrono::milliseconds WORKER_STOP_GRACE{15000};
inline constexpr std::chrono::milliseconds WORKER_STOP_POLL{250};
inline constexpr const char* MESSAGE_CONTROLLER_STOPPED = "Local Worker stopped";
inline constexpr const char* MESSAGE_MANUAL_RESUME_BLOCKER = "已请求手动恢复 Worker";
inline constexpr const char* MESSAGE_MANUAL_RESUME_PAUSE = "已按手动操作恢复 Worker";
inline constexpr const char* MESSAGE_SCHEDULED_RESUME = "已按定时计划恢复 Worker";

struct WorkerControllerOptions {
  std::filesystem::path root;
  // Handed to the worker; the data root when absent.
  std::optional<std::filesystem::path> resource_root;
  // The store file's database; absent: one of its own on data/app/korvel.db. The console hands a
  // copy of its own, so the controller's units pass the maintenance gate.
  std::optional<LocalDatabase> database;
  // The program started as the worker; absent: this process's own executable.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds stop_grace = WORKER_STOP_GRACE;
  std::chrono::milliseconds stop_poll = WORKER_STOP_POLL;
  // Added to the worker's environment (tests choose a child role with it).
  std::map<std::string, std::string> extra_env;
};

class LocalWorkerController {
 public:
  explicit LocalWorkerController(WorkerControllerOptions options);
  ~LocalWorkerController();
  LocalWorkerController(const LocalWorkerController&) = delete;
  LocalWorkerController& operator=(const LocalWorkerController&) = delete;

  // True only when it launched a worker now. Refusals, in order: suspended, a manual pause, a
  // blocked queue, a live recorded worker (of an older revision: its restart is requested), this
  // controller's own worker still running. With `takeover_existing` a live recorded worker is
  // stopped and replaced. A failure to start the child propagates.
  bool ensure_running(bool takeover_existing = false);
  void suspend();
  void resume(bool clear_automation_blocker = false, bool clear_stop_request = false,
              bool clear_manual_pause = false);
  // Suspends this controller and records the pause; true when a worker process is alive (and
  // will stop after its job).
  bool request_manual_pause_after_current_job();
  // Only when this controller launched or took over the worker.
  void stop();

  // The revision of the program the controller would launch.
  std::string current_worker_revision();
  // Row 1, as recorded.
  std::optional<std::int64_t> recorded_worker_pid() const;
  std::string recorded_worker_revision() const;
  bool automation_blocked() const;
  bool manual_pause_requested() const;
  bool suspended() const;
  bool owns_worker() const;
  // This controller's own child, while it runs.
  std::optional<pid_t> launched_pid();

  const std::filesystem::path& executable() const { return executable_; }

 private:
  void reap_launched();
  // The recorded pid when it is a live worker of this data root; a recorded pid of anything else
  // is cleared from the row.
  std::optional<std::int64_t> live_recorded_worker();
  bool is_worker_of_this_root(std::int64_t pid) const;
  bool stop_recorded_worker(std::int64_t pid);
  void request_revision_restart(const std::string& revision);
  void launch();

  std::filesystem::path root_;
  std::filesystem::path resource_root_;
  std::filesystem::path executable_;
  LocalDatabase database_;
  std::shared_ptr<const StoreContext> store_;
  std::chrono::milliseconds stop_grace_;
  std::chrono::milliseconds stop_poll_;
  std::map<std::string, std::string> extra_env_;
  WorkerRevisionCache revisions_;

  mutable std::mutex mutex_;
  std::optional<platform::ChildProcess> launched_;
  bool suspended_ = false;
  bool owns_worker_ = false;
};

// Whether a command line (arguments in order, the program first) is a worker of `root`: "--worker"
// right after the program, and "--root" followed by that folder (both resolved) or no "--root".
bool is_worker_command_line(const std::vector<std::string>& arguments, const std::filesystem::path& root);

}  // namespace korv::generation
