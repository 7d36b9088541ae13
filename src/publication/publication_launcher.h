#pragma once
// Starting publication processes: the console's own executable in its publication mode, one per
// claimed task, registered under the task id so that the stuck-run guard, the reaping of quality
// checks and the shutdown find it. The launcher never waits for a child and reads nothing from
// it; outcomes arrive through the store.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/child_registry.h"
#include "platform/process.h"

namespace korv {
class StoreContext;
}

namespace korv::publication {

inline constexpr const char* PUBLICATION_PROCESS_MODE = "--tiktok-publish";

// What starts a run for a claimed task. The scheduler and the routes take this, so tests can
// put a recorder in its place.
class PublicationStarter {
 public:
  virtual ~PublicationStarter() = default;
  // Raises when the process cannot be started; the task's lease is then already released.
  virtual void launch_publication_task(const nlohmann::ordered_json& task, bool quality_poll = false,
                                       bool manual_quality_check = false) const = 0;
  void launch_quality_poll_task(const nlohmann::ordered_json& task, bool manual = false) const {
    launch_publication_task(task, true, manual);
  }
};

struct PublicationLaunchOptions {
  std::filesystem::path data_root;
  std::filesystem::path resource_root;
  // Empty: this process's own executable.
  std::filesystem::path executable{};
  // Added to the inherited environment (tests name a child role here).
  std::map<std::string, std::string> extra_env{};
};

class PublicationLauncher final : public PublicationStarter {
 public:
  PublicationLauncher(std::shared_ptr<const StoreContext> store, PublicationLaunchOptions options,
                      platform::ChildRegistry& publication_processes, platform::ChildRegistry& quality_poll_processes);

  void launch_publication_task(const nlohmann::ordered_json& task, bool quality_poll = false,
                               bool manual_quality_check = false) const override;

  // The command line of a run, executable first.
  std::vector<std::string> command_line(const std::string& task_id, bool quality_poll, bool manual_quality_check) const;
  std::filesystem::path logs_folder() const;
  // data/app/evidence/publication: the parent of every run's evidence folder.
  std::filesystem::path evidence_root() const;

 private:
  std::shared_ptr<const StoreContext> store_;
  PublicationLaunchOptions options_;
  platform::ChildRegistry& publication_processes_;
  platform::ChildRegistry& quality_poll_processes_;
};

// Ends a run's process tree (its group and every descendant, Chrome included, which runs in a
// group of its own) and reaps it; nothing when it has already ended.
void terminate_publication_process(platform::ChildProcess& process);

}  // namespace korv::publication
