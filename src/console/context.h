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
#include "platform/child_registry.h"
#include "store/db/database.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::cloud {
class CloudClient;
class ScriptGenerationRunner;
}

namespace korv::publication {
class PublicationLauncher;
class PublicationScheduler;
}

namespace korv::generation {
class LocalWorkerController;
struct WorkerControllerOptions;
}

namespace korv::console {

class DataLocationService;
class LocalBackupService;
class LocalStorageService;
class MaintenanceGate;

// What a restore or a data-location move stops around its work and starts again afterwards. A
// worker member left empty is the console's worker controller (suspend, stop, resume,
// ensure_running); the script runner's two are the runner's stop and start.
// The publication scheduler needs none: its tick asks the gate itself and does nothing while the
// gate is closed.
struct MaintenanceParticipants {
  std::function<void()> suspend_worker;
  std::function<void()> stop_worker;
  std::function<void()> resume_worker;
  std::function<void()> ensure_worker_running;
  std::function<void()> stop_script_runner;
  std::function<void()> start_script_runner;
};

using ChildRegistry = platform::ChildRegistry;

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
  // The program a publication run starts (empty: this one) and what its environment adds.
  std::filesystem::path publication_executable{};
  std::map<std::string, std::string> publication_environment{};
  // False: the publication scheduler's loop does nothing (the routes still start runs).
  bool run_publication_scheduler = true;
  // Changes the worker controller's options before it is built (tests: the program it starts,
  // its grace and poll).
  std::function<void(generation::WorkerControllerOptions&)> adjust_worker_controller{};
  // False: the script runner is never started (routes still store script work).
  bool run_script_runner = true;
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

  // The console's store file; every unit of work on it passes the maintenance gate.
  const LocalDatabase& database() const { return database_; }
  // The one client of the vendor cloud, over this data root.
  cloud::CloudClient& cloud_client() const { return *cloud_client_; }
  MaintenanceGate& maintenance_gate() { return *maintenance_gate_; }
  const LocalBackupService& backups() const { return *backups_; }
  const LocalStorageService& storage() const { return *storage_; }
  const DataLocationService& data_location() const { return *data_location_; }
  // The one store; every route reaches it through here.
  const SchedulerRepository& repo() const { return *repository_; }

  ChildRegistry& publication_processes() { return publication_processes_; }
  ChildRegistry& quality_poll_processes() { return quality_poll_processes_; }
  ChildRegistry& recovery_processes() { return recovery_processes_; }
  // Starts publication runs into the two registries above; the scheduler and the routes share it.
  const publication::PublicationLauncher& publication_launcher() const { return *publication_launcher_; }
  publication::PublicationScheduler& publication_scheduler() { return *publication_scheduler_; }
  bool run_publication_scheduler() const { return options_.run_publication_scheduler; }
  // The one consumer of the script-batch queue; routes wake it after they stored work.
  cloud::ScriptGenerationRunner& script_runner() { return *script_runner_; }
  bool run_script_runner() const { return options_.run_script_runner; }
  // logs/publication-scheduler.log of data/app.
  std::filesystem::path publication_scheduler_log() const { return app_root() / "logs" / "publication-scheduler.log"; }

  // The one worker controller; its store units pass the maintenance gate.
  generation::LocalWorkerController& worker_controller() { return *worker_controller_; }
  // Stops this console's worker (stop request, grace, then the process tree).
  void stop_worker();
  // Set by the application assembly before serving.
  void set_maintenance_participants(MaintenanceParticipants participants) { participants_ = std::move(participants); }
  // The other calls of the maintenance participants (no-ops while a member is empty).
  void suspend_worker();
  void resume_worker();
  void ensure_worker_running();
  void stop_script_runner();
  void start_script_runner();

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
  MaintenanceParticipants participants_;
  std::shared_ptr<MaintenanceGate> maintenance_gate_;
  LocalDatabase database_;
  std::shared_ptr<cloud::CloudClient> cloud_client_;
  std::unique_ptr<SchedulerRepository> repository_;
  std::unique_ptr<generation::LocalWorkerController> worker_controller_;
  std::unique_ptr<cloud::ScriptGenerationRunner> script_runner_;
  std::unique_ptr<LocalBackupService> backups_;
  std::unique_ptr<LocalStorageService> storage_;
  std::unique_ptr<DataLocationService> data_location_;
  ChildRegistry recovery_processes_;
  ChildRegistry publication_processes_;
  ChildRegistry quality_poll_processes_;
  std::unique_ptr<publication::PublicationLauncher> publication_launcher_;
  std::unique_ptr<publication::PublicationScheduler> publication_scheduler_;
  std::unique_ptr<AfterAnswerPool> background_;
  LoginThrottle lan_login_throttle_;
};

}  // namespace korv::console
