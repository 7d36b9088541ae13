/*
 * Starts, replaces, pauses and stops the worker process of one data root. The shared state is the
 * single worker_runtime row (id 1), which names a worker by pid, and the pid is believed only
 * after the live process's command line has been checked. Public operations that change state take
 * the mutex, reap an ended child and then act; the private helpers expect that lock to be held
 * already. A pause or block stored in the row outlasts this process, while the suspended flag and
 * the ownership of a launched child live only in memory.
 */
#include "generation/worker_manager.h"

#include <thread>

#include "generation/store/repository_worker_runtime.h"
#include "platform/log.h"
#include "platform/proc.h"
#include "store/repository.h"
#include "store/runtime/process_utils.h"

namespace korv::generation {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TAG = "worker-controller";

// Makes two spellings of a folder comparable: absolute, symlinks followed, dots removed.
// weakly_canonical also accepts a path whose tail does not exist yet, and when a step fails the
// best form reached so far is used, so this does not fail on a missing folder.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::absolute(path, error);
  if (error) result = path;
  const fs::path canonical = fs::weakly_canonical(result, error);
  result = (error ? result : canonical).lexically_normal();
  // "/data/" and "/data" are one folder.
  if (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
  return result;
}

fs::path own_executable() {
  std::error_code error;
  auto target = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path("/proc/self/exe") : target;
}

}  // namespace

// Decides whether a process is a worker of this root. "--worker" must be the second argument, the
// place where launch puts it. Both "--root X" and "--root=X" are read and the last one wins; a
// "--root" without a value is no match. With root "/data", the arguments {exe, "--worker",
// "--root", "/data/"} match.
bool is_worker_command_line(const std::vector<std::string>& arguments, const fs::path& root) {
  if (arguments.size() < 2 || arguments[1] != "--worker") return false;
  std::optional<std::string> given_root;
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    if (arguments[i] == "--root") {
      if (i + 1 >= arguments.size()) return false;
      given_root = arguments[i + 1];
      ++i;
    } else if (arguments[i].rfind("--root=", 0) == 0) {
      given_root = arguments[i].substr(7);
    }
  }
  if (!given_root) return true;  // started by hand on its default root
  return resolved(*given_root) == resolved(root);
}

// Later members are built from root_, executable_ and database_, and C++ initialises members in
// the order the class declares them, so those three must stay declared ahead of their users.
LocalWorkerController::LocalWorkerController(WorkerControllerOptions options)
    : root_(fs::absolute(options.root)),
      resource_root_(options.resource_root ? fs::absolute(*options.resource_root) : root_),
      executable_(options.executable ? fs::absolute(*options.executable) : own_executable()),
      database_(options.database ? *options.database : LocalDatabase(root_ / "data" / "app" / "korvel.db")),
      store_(std::make_shared<StoreContext>(database_, root_ / "data" / "app" / "products")),
      stop_grace_(options.stop_grace),
      stop_poll_(options.stop_poll),
      extra_env_(std::move(options.extra_env)),
      revisions_(executable_) {}

LocalWorkerController::~LocalWorkerController() {
  // A child still running is left to run; it is reaped in the background so it never lingers
  // as a zombie of this process.
  if (launched_ && !launched_->try_wait()) platform::reap_in_background(*launched_);
}

// An ended child stays in the process table as a zombie until it is waited for. This collects it
// without blocking and leaves a running child alone.
void LocalWorkerController::reap_launched() {
  if (!launched_) return;
  if (const auto status = launched_->try_wait()) {
    platform::log_info(LOG_TAG, "worker " + std::to_string(launched_->pid()) + " ended with status " +
                                    std::to_string(*status));
    launched_.reset();
  }
}

std::optional<pid_t> LocalWorkerController::launched_pid() {
  std::lock_guard lock(mutex_);
  reap_launched();
  return launched_ ? std::optional<pid_t>(launched_->pid()) : std::nullopt;
}

std::string LocalWorkerController::current_worker_revision() { return revisions_.revision(); }

// A pid alone proves nothing, since the system reuses numbers. Unreadable arguments count as "not
// our worker", so such a process is never signalled on the strength of the record.
bool LocalWorkerController::is_worker_of_this_root(std::int64_t pid) const {
  if (!process_utils::is_process_alive(pid)) return false;
  const auto arguments = platform::read_proc_arguments(static_cast<pid_t>(pid));
  return arguments && is_worker_command_line(*arguments, root_);
}

// Returns the recorded pid only for a live worker of this root. A pid held by another program is
// wiped from the row; a pid whose process is gone gives none as well, but its row is left as it
// stands.
std::optional<std::int64_t> LocalWorkerController::live_recorded_worker() {
  const auto pid = recorded_worker_pid();
  if (!pid) return std::nullopt;
  if (is_worker_of_this_root(*pid)) return pid;
  if (process_utils::is_process_alive(*pid)) {
    platform::log_warning(LOG_TAG, "recorded worker pid " + std::to_string(*pid) +
                                       " belongs to another program; its record is cleared");
    // The condition on worker_pid keeps the update from wiping a new worker that recorded itself
    // after the pid was read.
    database_.connect([&](RetryingConnection& conn) {
      conn.execute(
          "UPDATE worker_runtime SET status = 'stopped', active_profile_id = NULL, active_job_id = NULL, "
          "worker_pid = NULL, stop_requested_at = NULL, message = ?, updated_at = ? "
          "WHERE id = 1 AND worker_pid = ?",
          {MESSAGE_CONTROLLER_STOPPED, store_->now_iso(), *pid});
    });
  }
  return std::nullopt;
}

// Asks first, then forces: the request goes into the database, the process gets stop_grace_ to
// end, and only then is its tree ended. Returns whether the pid is gone.
bool LocalWorkerController::stop_recorded_worker(std::int64_t pid) {
  WorkerRuntimeFamily(store_).request_worker_stop();
  const auto deadline = std::chrono::steady_clock::now() + stop_grace_;
  for (;;) {
    // The worker may be our own child. Unless it is reaped in each round, its zombie could keep
    // the pid looking alive until the deadline.
    reap_launched();
    if (!process_utils::is_process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(stop_poll_);
  }
  // Checked again right before the signal: the pid must still be the worker it was.
  if (is_worker_of_this_root(pid)) {
    platform::log_warning(LOG_TAG, "worker " + std::to_string(pid) + " ignored its stop request; ending its tree");
    platform::end_process_tree(static_cast<pid_t>(pid));
  }
  reap_launched();
  return !process_utils::is_process_alive(pid);
}

// Lets the current job finish instead of ending the worker. The stop request comes first, so the
// message written here is the one that remains in the row.
void LocalWorkerController::request_revision_restart(const std::string& revision) {
  WorkerRuntimeFamily(store_).request_worker_stop();
  database_.connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE worker_runtime SET restart_requested_revision = ?, message = ?, updated_at = ? "
        "WHERE id = 1",
        {revision, "检测到 Worker 代码已更新（" + revision + "）；当前任务结束后自动重启", store_->now_iso()});
  });
}

void LocalWorkerController::launch() {
  const fs::path logs = root_ / "data" / "app" / "logs";
  fs::create_directories(logs);
  platform::SpawnOptions spawn;
  // is_worker_command_line depends on this shape: "--worker" directly after the program, and the
  // root given explicitly. Change the two together, or a running worker is no longer recognised.
  spawn.argv = {executable_.string(), "--worker", "--resource-root", resource_root_.string(), "--root", root_.string()};
  spawn.working_directory = root_;
  spawn.log_file = logs / "worker.log";
  spawn.extra_env = extra_env_;
  launched_ = platform::spawn(spawn);
  // Stays set after the child ends, until stop runs, so stop still tidies the row for a worker
  // that is already gone.
  owns_worker_ = true;
  platform::log_info(LOG_TAG, "worker started as " + std::to_string(launched_->pid()));
}

// True only when this call launched a process; false covers suspended, paused, blocked, already
// running and a takeover that failed. Without takeover, a live worker of another revision is only
// asked to end, and a later call can launch its successor.
bool LocalWorkerController::ensure_running(bool takeover_existing) {
  std::lock_guard lock(mutex_);
  reap_launched();
  if (suspended_) return false;
  database_.initialize();
  if (manual_pause_requested() || automation_blocked()) return false;
  if (const auto pid = live_recorded_worker()) {
    if (takeover_existing) {
      if (!stop_recorded_worker(*pid)) return false;
    } else {
      const std::string revision = revisions_.revision();
      if (revision != recorded_worker_revision()) request_revision_restart(revision);
      return false;
    }
  }
  reap_launched();
  // A child that is alive but has not yet recorded its pid is invisible to live_recorded_worker.
  // This check prevents a second launch during that gap.
  if (launched_) return false;
  launch();
  return true;
}

// Blocks further launches only; a worker that is already running carries on.
void LocalWorkerController::suspend() {
  std::lock_guard lock(mutex_);
  reap_launched();
  suspended_ = true;
}

// Lifts the suspension and clears the chosen marks in one transaction. It launches nothing;
// ensure_running does that.
void LocalWorkerController::resume(bool clear_automation_blocker, bool clear_stop_request, bool clear_manual_pause) {
  std::lock_guard lock(mutex_);
  reap_launched();
  suspended_ = false;
  if (!clear_automation_blocker && !clear_stop_request && !clear_manual_pause) return;
  database_.initialize();
  database_.connect_immediate([&](RetryingConnection& conn) {
    if (clear_automation_blocker) {
      conn.execute(
          "UPDATE worker_runtime SET status = 'stopped', message = ?, active_profile_id = NULL, active_job_id = NULL, "
          "stop_requested_at = NULL, updated_at = ? WHERE id = 1 AND status = 'blocked'",
          {MESSAGE_MANUAL_RESUME_BLOCKER, store_->now_iso()});
    }
    if (clear_manual_pause) {
      // SQL evaluates every right-hand side against the old row, so both CASE tests see the status
      // from before the update. A 'paused' row becomes 'stopped' with the new message; a row in
      // another status keeps its status and message and loses just the two requests.
      conn.execute(
          "UPDATE worker_runtime SET manual_pause_requested = 0, stop_requested_at = NULL, "
          "message = CASE WHEN status = 'paused' THEN ? ELSE message END, "
          "status = CASE WHEN status = 'paused' THEN 'stopped' ELSE status END, updated_at = ? "
          "WHERE id = 1 AND manual_pause_requested = 1",
          {MESSAGE_MANUAL_RESUME_PAUSE, store_->now_iso()});
    } else if (clear_stop_request) {
      conn.execute(
          "UPDATE worker_runtime SET stop_requested_at = NULL, message = ?, updated_at = ? "
          "WHERE id = 1 AND stop_requested_at IS NOT NULL",
          {MESSAGE_SCHEDULED_RESUME, store_->now_iso()});
    }
  });
}

// The suspension stops launches from this controller at once, and the stored request reaches the
// worker and later controllers. Returns whether a live worker is still there to wait for.
bool LocalWorkerController::request_manual_pause_after_current_job() {
  std::lock_guard lock(mutex_);
  reap_launched();
  suspended_ = true;
  database_.initialize();
  WorkerRuntimeFamily(store_).request_manual_worker_pause();
  return live_recorded_worker().has_value();
}

// Does nothing unless this controller launched a worker. The recorded worker is stopped even if it
// is not the launched child.
void LocalWorkerController::stop() {
  std::lock_guard lock(mutex_);
  reap_launched();
  if (!owns_worker_) return;
  database_.initialize();
  if (const auto pid = live_recorded_worker()) {
    if (!stop_recorded_worker(*pid)) {
      platform::log_error(LOG_TAG, "worker " + std::to_string(*pid) + " could not be stopped; given up");
      // Giving up leaves the process running, so its end is collected in the background. The early
      // return also leaves the row alone, which still names the live pid.
      if (launched_) platform::reap_in_background(*launched_);
      launched_.reset();
      owns_worker_ = false;
      return;
    }
  }
  // Our own child that never took the lease (another worker held it) ends by itself; a child
  // that is still starting is ended with its tree.
  reap_launched();
  if (launched_) {
    platform::end_process_tree(launched_->pid());
    launched_->wait();
    launched_.reset();
  }
  owns_worker_ = false;
  // Reached only once no live recorded worker remains, so the row is reset without comparing pids.
  database_.connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE worker_runtime SET status = 'stopped', active_profile_id = NULL, active_job_id = NULL, "
        "worker_pid = NULL, stop_requested_at = NULL, message = ?, updated_at = ? WHERE id = 1",
        {MESSAGE_CONTROLLER_STOPPED, store_->now_iso()});
  });
}

// Gives none both when the row is missing and when no pid is stored.
std::optional<std::int64_t> LocalWorkerController::recorded_worker_pid() const {
  return database_.connect([](RetryingConnection& conn) -> std::optional<std::int64_t> {
    const auto row = conn.execute("SELECT worker_pid FROM worker_runtime WHERE id = 1").fetchone();
    return row ? row->optional_integer("worker_pid") : std::nullopt;
  });
}

std::string LocalWorkerController::recorded_worker_revision() const {
  return database_.connect([](RetryingConnection& conn) {
    const auto row = conn.execute("SELECT worker_revision FROM worker_runtime WHERE id = 1").fetchone();
    return row ? row->text("worker_revision") : std::string();
  });
}

// A missing row counts as not blocked, and likewise as not paused below, so a fresh database does
// not hold back the first launch.
bool LocalWorkerController::automation_blocked() const {
  return database_.connect([](RetryingConnection& conn) {
    return !conn.execute("SELECT 1 FROM worker_runtime WHERE id = 1 AND status = 'blocked'").empty();
  });
}

bool LocalWorkerController::manual_pause_requested() const {
  return database_.connect([](RetryingConnection& conn) {
    return !conn.execute("SELECT 1 FROM worker_runtime WHERE id = 1 AND manual_pause_requested = 1").empty();
  });
}

bool LocalWorkerController::suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

bool LocalWorkerController::owns_worker() const {
  std::lock_guard lock(mutex_);
  return owns_worker_;
}

}  // namespace korv::generation
