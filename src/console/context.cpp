#include "console/context.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <thread>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/script_generation_runner.h"
#include "cloud/script_generator_choice.h"
#include "cloud/script_generators.h"
#include "publication/publication_launcher.h"
#include "publication/publication_scheduler.h"
#include "publication/store/repository_auto_enqueue.h"
#include "console/backup_service.h"
#include "console/data_location.h"
#include "console/maintenance_gate.h"
#include "console/storage_service.h"
#include "generation/worker_manager.h"
#include "store/repository.h"
#include "platform/log.h"

namespace korv::console {

class AfterAnswerPool {
 public:
  explicit AfterAnswerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~AfterAnswerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  void submit(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything queued has run
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        work();
      } catch (const std::exception& error) {
        platform::log_error("console", std::string("background work failed: ") + error.what());
      } catch (...) {
        platform::log_error("console", "background work failed");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {
constexpr std::size_t kBackgroundThreads = 4;
}

ConsoleContext::ConsoleContext(ContextOptions options)
    : options_(std::move(options)),
      maintenance_gate_(std::make_shared<MaintenanceGate>()),
      database_(options_.data_root / "data" / "app" / "korvel.db", RetryPolicy{}, maintenance_gate_),
      cloud_client_(std::make_shared<cloud::CloudClient>(cloud::CloudClientOptions{.root = options_.data_root})),
      background_(std::make_unique<AfterAnswerPool>(kBackgroundThreads)) {
  StoreOptions store_options;
  store_options.cloud_script_generator = std::make_shared<cloud::CloudVisionScriptGenerator>(cloud_client_);
  store_options.profiles_root = options_.data_root / "profiles";
  if (!options_.resource_root.empty()) store_options.resource_root = options_.resource_root;
  // Completions run after the repository exists; the answer is for logs and tests only.
  store_options.auto_enqueue_publication_tasks = [this](const std::vector<std::string>& asset_ids) {
    AutoEnqueueFamily(repository_->shared_context()).auto_enqueue_publication_tasks(asset_ids);
  };
  repository_ = std::make_unique<SchedulerRepository>(database_, app_root() / "products", std::move(store_options));
  generation::WorkerControllerOptions worker_options;
  worker_options.root = options_.data_root;
  if (!options_.resource_root.empty()) worker_options.resource_root = options_.resource_root;
  // A copy of the console's own database: its units pass the maintenance gate.
  worker_options.database = database_;
  if (options_.adjust_worker_controller) options_.adjust_worker_controller(worker_options);
  worker_controller_ = std::make_unique<generation::LocalWorkerController>(std::move(worker_options));
  // The choice holds its own copy of the store, so a runner thread that outlives its stop never
  // reaches into this context.
  script_runner_ = std::make_unique<cloud::ScriptGenerationRunner>(
      repository_->shared_context(),
      [repo = *repository_] { return cloud::script_generator_for_current_settings(repo); });
  backups_ = std::make_unique<LocalBackupService>(options_.data_root, database_);
  storage_ = std::make_unique<LocalStorageService>(options_.data_root, database_);
  data_location_ = std::make_unique<DataLocationService>(options_.data_root, database_);
  publication_launcher_ = std::make_unique<publication::PublicationLauncher>(
      repository_->shared_context(),
      publication::PublicationLaunchOptions{.data_root = options_.data_root,
                                            .resource_root = options_.resource_root,
                                            .executable = options_.publication_executable,
                                            .extra_env = options_.publication_environment},
      publication_processes_, quality_poll_processes_);
  publication_scheduler_ = std::make_unique<publication::PublicationScheduler>(
      *repository_, *publication_launcher_, publication_processes_, quality_poll_processes_,
      [gate = maintenance_gate_] { return gate->closed(); });
}

ConsoleContext::~ConsoleContext() = default;

// A worker member given by the assembly replaces the controller's own call.
void ConsoleContext::stop_worker() {
  if (participants_.stop_worker) return participants_.stop_worker();
  worker_controller_->stop();
}
void ConsoleContext::suspend_worker() {
  if (participants_.suspend_worker) return participants_.suspend_worker();
  worker_controller_->suspend();
}
void ConsoleContext::resume_worker() {
  if (participants_.resume_worker) return participants_.resume_worker();
  worker_controller_->resume();
}
void ConsoleContext::ensure_worker_running() {
  if (participants_.ensure_worker_running) return participants_.ensure_worker_running();
  worker_controller_->ensure_running();
}
// A member given through the options replaces the runner's own call.
void ConsoleContext::stop_script_runner() {
  if (participants_.stop_script_runner)
    participants_.stop_script_runner();
  else
    script_runner_->stop();
}
void ConsoleContext::start_script_runner() {
  if (participants_.start_script_runner)
    participants_.start_script_runner();
  else if (options_.run_script_runner)
    script_runner_->start();
}

void ConsoleContext::run_in_background(std::function<void()> work) { background_->submit(std::move(work)); }

void ConsoleContext::end_process_after(std::chrono::milliseconds delay, int status) {
  std::thread([delay, status] {
    std::this_thread::sleep_for(delay);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // At once: the lifespan's shutdown must not run (children keep running); the system drops
    // the single-instance lock with the process.
    _exit(status);
  }).detach();
}

}  // namespace korv::console
