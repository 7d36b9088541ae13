/*
 * Works through queued script batches on one background thread, under a lease that keeps a second
 * local instance from doing the same. Starting takes the lease, creates fresh flags and launches
 * the thread, which recovers pending batches once and then expires, claims and generates until
 * told to stop. Waking or stopping sets a flag and signals the condition variable that the idle
 * thread sleeps on. `control_` guards the runner's own members and is taken before the flags'
 * mutex. Thread and runner share the state through shared pointers, so either may end first.
 */
#include "cloud/script_generation_runner.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <typeinfo>

#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "store/db/database.h"

namespace korv::cloud {

namespace {
constexpr std::string_view MESSAGE_STARTING = "拍摄脚本 Runner 正在启动";
constexpr std::string_view MESSAGE_RUNNING = "正在生成拍摄脚本";
constexpr std::string_view MESSAGE_BATCH_DONE = "拍摄脚本批次已处理";
constexpr std::string_view MESSAGE_WAITING = "等待拍摄脚本批次";
constexpr std::string_view MESSAGE_ERROR = "脚本 Runner 异常，稍后自动重试";
constexpr auto IDLE_WAIT = std::chrono::seconds(2);
constexpr auto BUSY_WAIT = std::chrono::seconds(5);
constexpr auto STOP_WAIT = std::chrono::seconds(2);
// The system keeps 15 bytes of a thread's name.
constexpr std::size_t SYSTEM_THREAD_NAME_BYTES = 15;
}  // namespace

// What the runner and its thread share; the thread keeps it alive after a stop that timed out.
struct ScriptGenerationRunner::State {
  std::shared_ptr<const StoreContext> context;
  ScriptGeneratorChoice choose;
  std::string owner_id;
  std::filesystem::path log_path;

  // Flags of one started thread.
  struct Flags {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool wake = false;
    bool alive = false;
  };
  std::shared_ptr<Flags> flags = std::make_shared<Flags>();

  ScriptBatchFamily family() const { return ScriptBatchFamily(context, choose); }

  // A failure to write the log is swallowed, so logging can't end the runner's loop. The file is
  // reopened for each line.
  void log(std::string_view level, std::string_view message) const {
    try {
      std::filesystem::create_directories(log_path.parent_path());
      std::ofstream out(log_path, std::ios::binary | std::ios::app);
      out << format_local_iso(context->now()) << ' ' << level << ' ' << text::sanitize_utf8(message) << '\n';
    } catch (const std::exception&) {
    }
  }

  void run(const std::shared_ptr<Flags>& own) const;
};

// `own` holds the flags this thread was started with. It must not read the `flags` member, which a
// later start replaces.
void ScriptGenerationRunner::State::run(const std::shared_ptr<Flags>& own) const {
  const ScriptBatchFamily queue = family();
  auto stopping = [&] {
    std::lock_guard lock(own->mutex);
    return own->stop;
  };
  try {
    log("INFO", "runner started");
    const int recovered = queue.recover_pending_script_generation_batches();
    if (recovered != 0) log("INFO", "recovered_batches=" + std::to_string(recovered));
    while (!stopping()) {
      auto wait = IDLE_WAIT;
      bool batch_ran = false;
      // A failure in one pass is logged and shown as the runner's state, and the loop goes on.
      // Only exceptions from outside this block, such as a failed recovery, end the thread.
      try {
        const int expired = queue.expire_script_generation_batches();
        if (expired != 0) log("WARNING", "expired_batches=" + std::to_string(expired));
        if (const auto batch = queue.claim_next_script_generation_batch()) {
          queue.set_script_runner_runtime("running", MESSAGE_RUNNING, *batch, true);
          log("INFO", "claimed batch=" + *batch);
          queue.generate_script_batch(*batch);
          queue.set_script_runner_runtime("idle", MESSAGE_BATCH_DONE);
          batch_ran = true;
        } else {
          queue.set_script_runner_runtime("idle", MESSAGE_WAITING);
        }
      } catch (const std::exception& error) {
        std::string text = text::trim(error.what());
        // An exception without a message is reported by its dynamic type name, so the error is
        // never blank.
        if (text.empty()) text = typeid(error).name();
        log("ERROR", "runner loop failed: " + text);
        // Storing the error state can fail too, for example while the database is still busy.
        // Uncaught here, that exception would leave the loop and end the runner.
        try {
          queue.set_script_runner_runtime("error", MESSAGE_ERROR, std::nullopt, false, text);
        } catch (const std::exception& state_error) {
          log("WARNING", std::string("runner error state unavailable: ") + state_error.what());
        }
        if (is_sqlite_busy_error(error)) wait = BUSY_WAIT;
      }
      // After a finished batch the next claim follows at once; only an empty queue or a failure
      // leads to a wait.
      if (batch_ran) continue;
      std::unique_lock lock(own->mutex);
      // The flags are tested before sleeping, so a wake that came during a pass is not lost: it
      // makes this wait return immediately.
      own->changed.wait_for(lock, wait, [&] { return own->wake || own->stop; });
      own->wake = false;
    }
  } catch (const std::exception& error) {
    log("ERROR", std::string("runner loop failed: ") + error.what());
  }
  log("INFO", "runner stopped");
  try {
    // The thread gives up the lease itself, which also covers a loop that ended through an
    // exception with nobody calling stop.
    queue.stop_script_runner_and_release_lease(owner_id);
  } catch (const std::exception& error) {
    log("WARNING", std::string("runner error state unavailable: ") + error.what());
  }
}

ScriptGenerationRunner::ScriptGenerationRunner(std::shared_ptr<const StoreContext> context, ScriptGeneratorChoice choose)
    : state_(std::make_shared<State>()) {
  // Has to come before the next line, which moves `context` away.
  state_->log_path = context->app_root() / "logs" / SCRIPT_RUNNER_LOG_FILE;
  state_->context = std::move(context);
  state_->choose = std::move(choose);
  state_->owner_id = std::string(SCRIPT_RUNNER_OWNER_PREFIX) + random_hex(16);
}

ScriptGenerationRunner::~ScriptGenerationRunner() {
  stop();
  if (thread_.joinable()) thread_.detach();
}

bool ScriptGenerationRunner::is_running() const {
  std::lock_guard control(control_);
  if (!thread_state_) return false;
  std::lock_guard lock(thread_state_->flags->mutex);
  return thread_state_->flags->alive;
}

bool ScriptGenerationRunner::start() {
  // is_running takes `control_` itself, so it is asked before this call takes the same lock.
  if (is_running()) return true;
  std::lock_guard control(control_);
  const ScriptBatchFamily queue = state_->family();
  if (!queue.acquire_script_runner_lease(state_->owner_id, static_cast<std::int64_t>(::getpid()))) {
    state_->log("INFO", "runner not started: another local instance owns the lease");
    return false;
  }
  // Fresh flags: a thread that outlived its stop keeps its own.
  state_->flags = std::make_shared<State::Flags>();
  // Set before the thread exists, so is_running is already true when start returns.
  state_->flags->alive = true;
  queue.set_script_runner_runtime("starting", MESSAGE_STARTING, std::nullopt, false, std::nullopt, true);
  // Assigning to a std::thread that is still joinable would terminate the process. Detaching is
  // possible because the old thread owns its state and flags.
  if (thread_.joinable()) thread_.detach();
  thread_state_ = state_;
  auto shared = state_;
  auto flags = state_->flags;
  thread_ = std::thread([shared, flags] {
    const std::string name = std::string(SCRIPT_RUNNER_THREAD_NAME).substr(0, SYSTEM_THREAD_NAME_BYTES);
    pthread_setname_np(pthread_self(), name.c_str());
    shared->run(flags);
    std::lock_guard lock(flags->mutex);
    flags->alive = false;
    flags->changed.notify_all();
  });
  return true;
}

// True only when this call started the thread; false both when it was already running and when the
// lease was refused.
bool ScriptGenerationRunner::ensure_running() {
  if (is_running()) return false;
  return start();
}

void ScriptGenerationRunner::wake() {
  std::lock_guard control(control_);
  const auto flags = state_->flags;
  std::lock_guard lock(flags->mutex);
  flags->wake = true;
  flags->changed.notify_all();
}

void ScriptGenerationRunner::stop() {
  std::lock_guard control(control_);
  const auto flags = state_->flags;
  bool ended = true;
  {
    std::unique_lock lock(flags->mutex);
    flags->stop = true;
    flags->wake = true;
    flags->changed.notify_all();
    // The stop flag is read only between passes, so a batch still being generated can outlast the
    // 2 seconds.
    if (thread_.joinable()) ended = flags->changed.wait_for(lock, STOP_WAIT, [&] { return !flags->alive; });
  }
  if (!thread_.joinable()) return;
  if (!ended) {
    state_->log("WARNING", "runner stop timed out; lease retained until process exits");
    // `thread_` and `thread_state_` are kept, so is_running stays true until the thread really
    // ends.
    return;
  }
  thread_.join();
  thread_state_.reset();
  // Released only after the join, when this thread can no longer claim a batch.
  state_->family().stop_script_runner_and_release_lease(state_->owner_id);
}

const std::string& ScriptGenerationRunner::owner_id() const { return state_->owner_id; }
const std::filesystem::path& ScriptGenerationRunner::log_path() const { return state_->log_path; }
void ScriptGenerationRunner::log(std::string_view level, std::string_view message) const { state_->log(level, message); }

}  // namespace korv::cloud
