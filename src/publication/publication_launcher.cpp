/*
 * Builds the command line for a claimed task, starts it as a child with its own log file and files
 * the child in one of two registries, for quality checks or for full runs. The lease is expected
 * to be held before launch; a failed launch gives it back here, while a started child gives it
 * back itself. Ending a run's process tree is handled separately, on a child the caller supplies.
 */
#include "publication/publication_launcher.h"

#include "publication/store/repository_publication_claims.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"

namespace korv::publication {

namespace fs = std::filesystem;

namespace {

// When the link cannot be read, the link path itself is the answer, so the executable is not left
// empty.
fs::path own_executable() {
  std::error_code error;
  const fs::path resolved = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path("/proc/self/exe") : resolved;
}

}  // namespace

PublicationLauncher::PublicationLauncher(std::shared_ptr<const StoreContext> store, PublicationLaunchOptions options,
                                         platform::ChildRegistry& publication_processes,
                                         platform::ChildRegistry& quality_poll_processes)
    : store_(std::move(store)),
      options_(std::move(options)),
      publication_processes_(publication_processes),
      quality_poll_processes_(quality_poll_processes) {
  if (options_.executable.empty()) options_.executable = own_executable();
}

fs::path PublicationLauncher::logs_folder() const { return options_.data_root / "data" / "app" / "logs"; }

fs::path PublicationLauncher::evidence_root() const {
  return options_.data_root / "data" / "app" / "evidence" / "publication";
}

// The option names must match those publication_process_main declares. The database path comes
// from the open store rather than from data_root, so parent and child work on the same file.
std::vector<std::string> PublicationLauncher::command_line(const std::string& task_id, bool quality_poll,
                                                           bool manual_quality_check) const {
  std::vector<std::string> argv{options_.executable.string(),
                                PUBLICATION_PROCESS_MODE,
                                "--database",
                                store_->database().path().string(),
                                "--uploads-root",
                                (options_.data_root / "data" / "app" / "products").string(),
                                "--profiles-root",
                                (options_.data_root / "profiles").string(),
                                "--config",
                                (options_.resource_root / "config" / "tiktok_publish.yaml").string(),
                                "--evidence-root",
                                evidence_root().string(),
                                "--task-id",
                                task_id};
  if (quality_poll) argv.emplace_back("--quality-poll");
  if (manual_quality_check) argv.emplace_back("--manual-quality-check");
  return argv;
}

void PublicationLauncher::launch_publication_task(const nlohmann::ordered_json& task, bool quality_poll,
                                                  bool manual_quality_check) const {
  const std::string task_id = task.value("id", "");
  try {
    fs::create_directories(logs_folder());
    platform::SpawnOptions spawn;
    spawn.argv = command_line(task_id, quality_poll, manual_quality_check);
    spawn.working_directory = options_.data_root;
    // Task 42 logs to quality-poll-42.log for a check and to publication-42.log for a full run, so
    // the two kinds do not share a file.
    spawn.log_file = logs_folder() / ((quality_poll ? "quality-poll-" : "publication-") + task_id + ".log");
    spawn.extra_env = options_.extra_env;
    platform::ChildProcess child = platform::spawn(spawn);
    (quality_poll ? quality_poll_processes_ : publication_processes_).put(task_id, child);
  } catch (...) {
    // The caller settles the task; the profile must be free whatever it does.
    profile_sessions::release(store_->database(), PROFILE_KIND_ENTERPRISE, task.value("enterprise_profile_id", ""),
                              std::string(PUBLICATION_LEASE_OWNER_PREFIX) + task_id);
    // The lease owner above is the same prefix plus task id that the child would use; any other
    // name would not match the claim. The error goes on to the caller, which still has to settle
    // the task.
    throw;
  }
}

void terminate_publication_process(platform::ChildProcess& process) {
  // A child that has already ended is left alone, because its pid may by now belong to an
  // unrelated process.
  if (process.pid() <= 0 || process.try_wait()) return;
  platform::end_process_tree(process.pid());
  // Waiting after the kill collects the exit status, so no zombie stays behind.
  process.wait();
}

}  // namespace korv::publication
