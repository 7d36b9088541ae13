#pragma once
// The worker process ("--worker"): the one consumer of its data root's generation queue. It holds
// the worker lease, claims one queued job of today at a time with a Doubao profile from the
// rotation, runs it through the executor under the profile's session lease, archives the videos
// and turns every outcome into one store transition. Between jobs it runs the new-day recovery,
// the daily auto-queue, the queue rests and the cooldown; it stops only between jobs.
//
// One thread runs everything (the loop, the store calls, the executor and its trace); only
// `stop` may come from another thread (a signal's helper), and it ends every wait at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/video_executor.h"
#include "store/repository.h"

namespace korv::generation {

inline constexpr const char* MESSAGE_WORKER_ALREADY_RUNNING = "已有本地 Worker 正在运行";
inline constexpr const char* WORKER_SESSION_PURPOSE = "视频生成 Worker";
inline constexpr int WORKER_MINIMUM_POLL_SECONDS = 5;
inline constexpr int WORKER_REST_WAIT_SECONDS = 5;
inline constexpr int WORKER_BROWSER_CLOSED_RETRY_SECONDS = 5;
inline constexpr int WORKER_PAGE_ENTRY_RETRY_SECONDS = 30;
inline constexpr int WORKER_CAPTCHA_REST_FALLBACK_MINUTES = 60;

class WorkerAlreadyRunning : public std::runtime_error {
 public:
  WorkerAlreadyRunning() : std::runtime_error(MESSAGE_WORKER_ALREADY_RUNNING) {}
};

// What tests replace. Empty members take the real ones: the wait on the worker's wake signal,
// the desktop notification, and the alert tone (which this platform does not have).
struct WorkerSeams {
  // Waits up to the duration; `stop` must end it at once (a replacement may simply return).
  std::function<void(std::chrono::seconds)> wait;
  std::function<void(const std::string& title, const std::string& body)> toast;
  std::function<void()> alert_tone;
};

class LocalWorker {
 public:
  LocalWorker(SchedulerRepository repository, std::shared_ptr<VideoExecutor> executor,
              std::filesystem::path videos_root, std::optional<int> poll_seconds = std::nullopt,
              WorkerSeams seams = {});

  const std::string& owner_id() const { return owner_id_; }
  // Takes the lease and runs the start-up repairs; answers the interrupted jobs repaired.
  // WorkerAlreadyRunning when another live worker holds the lease.
  int start();
  // One queue turn: "idle", "blocked", "filled", "completed", "download_pending",
  // "recovery_required", "queued", "failed" or "ignored".
  std::string run_once(const std::optional<std::string>& scheduled_date = std::nullopt);
  // `start`, then turns until a stop request, a blocked queue, `stop` or an error; the clean-up
  // runs on every way out of a started loop. A refused lease returns quietly; other errors
  // propagate after the clean-up.
  void run_forever();
  // The end of a started worker: slots cleared, the row "stopped" with `message` (unless
  // "blocked"), the lease released.
  void finish(const std::string& message);
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  struct Turn {
    std::string job_id;
    std::optional<std::string> profile_id;
    bool reached_doubao = false;
    // Doubao has taken the prompt: a later captcha rest must not send it again.
    bool request_accepted = false;
  };

  void loop();
  void wait(std::chrono::seconds duration);
  int poll_interval(const nlohmann::ordered_json& settings) const;
  bool auto_queue_due(const nlohmann::ordered_json& settings, const std::string& today) const;
  std::vector<std::filesystem::path> job_images(const nlohmann::ordered_json& job) const;
  std::string attempt_loop(const nlohmann::ordered_json& job, std::optional<nlohmann::ordered_json> profile,
                           const std::vector<std::filesystem::path>& images, const std::string& prompt,
                           const std::string& today, const nlohmann::ordered_json& settings);
  std::optional<std::vector<std::filesystem::path>> generate_under_lease(
      const nlohmann::ordered_json& job, const std::string& profile_id, const std::filesystem::path& folder,
      const std::vector<std::filesystem::path>& images, const std::string& prompt, bool fill_only);
  std::string archive_generated_files(const nlohmann::ordered_json& job, const std::string& profile_id,
                                      const std::vector<std::filesystem::path>& files);
  void record_profile_completion(const nlohmann::ordered_json& profile);
  void on_trace(const std::string& type, const std::string& message, const std::string& evidence);
  void raise_toast(const std::string& title, const std::string& body);
  void sound_alert();

  SchedulerRepository repository_;
  std::shared_ptr<VideoExecutor> executor_;
  std::filesystem::path videos_root_;
  std::optional<int> poll_seconds_;
  WorkerSeams seams_;
  std::string owner_id_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  std::optional<std::string> last_auto_queue_date_;
  std::int64_t pending_cooldown_seconds_ = 0;
  std::set<std::tuple<std::string, std::string, std::string>> notified_manual_steps_;
  Turn turn_;
};

// Hands a completion's new asset ids to another subsystem, over the worker's store.
using WorkerAutoEnqueue =
    std::function<void(const std::shared_ptr<const StoreContext>& store, const std::vector<std::string>& asset_ids)>;

struct WorkerBuildOptions {
  std::filesystem::path root;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<int> poll_seconds;
  WorkerAutoEnqueue auto_enqueue;
};

// The production worker over a data root: the store as the console builds it, the selector file
// of the resource folder (the root when none is given), the Doubao executor.
std::unique_ptr<LocalWorker> build_worker(const WorkerBuildOptions& options);

// The "--worker" entry: arguments start with the program name; `defaults` gives what the
// command line does not (the auto-enqueue hand-off).
int worker_main(std::vector<std::string> arguments, WorkerBuildOptions defaults = {});

}  // namespace korv::generation
