#pragma once
// The console's object graph: built once by the application assembly, alive from server start
// to server stop, handed to every route family and to the lifespan. Building it touches neither
// the store file nor any process; all work begins in the lifespan.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "console/login_throttle.h"
#include "platform/process.h"
#include "store/db/database.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::cloud {
class CloudClient;
}

namespace korv::console {

// Running children by key (task id, job id). The scheduler loop and route handlers share a
// registry, so every read and change goes through `with`, one at a time.
class ChildRegistry {
 public:
  using Children = std::map<std::string, platform::ChildProcess>;
  template <class F>
  decltype(auto) with(F&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(children_);
  }

 private:
  std::mutex mutex_;
  Children children_;
};

// Work that runs after an answer has been written (the exit's stop, a restore's continuation),
// on threads of its own, so it never holds a connection's thread.
class AfterAnswerPool;

struct ContextOptions {
  std::filesystem::path data_root;
  std::filesystem::path resource_root;
  bool start_worker = true;
  bool lan_bound = false;
  bool exclusive_worker_handoff = false;
  // The data-location move is available to the installed executable or when a root was given.
  bool data_location_migration_available = false;
};

class ConsoleContext {
 public:
  explicit ConsoleContext(ContextOptions options);
  ~ConsoleContext();
  ConsoleContext(const ConsoleContext&) = delete;
  ConsoleContext& operator=(const ConsoleContext&) = delete;

  const std::filesystem::path& data_root() const { return options_.data_root; }
  const std::filesystem::path& resource_root() const { return options_.resource_root; }
  // data/app of the data root.
  std::filesystem::path app_root() const { return options_.data_root / "data" / "app"; }
  bool start_worker() const { return options_.start_worker; }
  bool lan_bound() const { return options_.lan_bound; }
  bool exclusive_worker_handoff() const { return options_.exclusive_worker_handoff; }
  bool data_location_migration_available() const { return options_.data_location_migration_available; }
  // When this console's context was made, in file time: files older than it were not written
  // by this start.
  std::filesystem::file_time_type started_at() const { return started_at_; }

  const LocalDatabase& database() const { return database_; }
  // The one client of the vendor cloud, over this data root.
  cloud::CloudClient& cloud_client() const { return *cloud_client_; }
  // The one store; every route reaches it through here.
  const SchedulerRepository& repo() const { return *repository_; }

  ChildRegistry& publication_processes() { return publication_processes_; }
  ChildRegistry& quality_poll_processes() { return quality_poll_processes_; }
  ChildRegistry& recovery_processes() { return recovery_processes_; }
  // logs/publication-scheduler.log of data/app.
  std::filesystem::path publication_scheduler_log() const { return app_root() / "logs" / "publication-scheduler.log"; }

  // Stops this console's worker (stop request, grace, then the process tree). Without a worker
  // controller in this build there is nothing to stop.
  void stop_worker();

  // Failed LAN logins per peer address.
  LoginThrottle& lan_login_throttle() { return lan_login_throttle_; }

  // Runs `work` after the current answer on the background pool.
  void run_in_background(std::function<void()> work);
  // Ends the process with `status` once `delay` has passed, without the lifespan's shutdown.
  void end_process_after(std::chrono::milliseconds delay, int status);

 private:
  // Built in this order. The cloud client goes before the store (the store receives the cloud
  // script generator), then the script runner, the worker controller, the backup, storage and
  // data-location services and the update service, each beside the store when it joins.
  ContextOptions options_;
  std::filesystem::file_time_type started_at_ = std::filesystem::file_time_type::clock::now();
  LocalDatabase database_;
  std::shared_ptr<cloud::CloudClient> cloud_client_;
  std::unique_ptr<SchedulerRepository> repository_;
  ChildRegistry recovery_processes_;
  ChildRegistry publication_processes_;
  ChildRegistry quality_poll_processes_;
  std::unique_ptr<AfterAnswerPool> background_;
  LoginThrottle lan_login_throttle_;
};

}  // namespace korv::console
