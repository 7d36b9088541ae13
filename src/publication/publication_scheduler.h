#pragma once
// The publication scheduler: one tick every five seconds in the console stops runs that make no
// progress, claims due work (at most one quality submission, one scheduled task and one plan-time
// quality check per tick, in that order) and starts a process for each claim, collects the exit
// codes of finished quality checks, logs what changed and records a heartbeat. Plans are compared
// on the desktop clock by the claims; every other time is the store's clock.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_registry.h"
#include "publication/publication_launcher.h"
#include "store/base/clock.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::publication {

inline constexpr const char* SCHEDULER_LOG_NAME = "publication-scheduler.log";

using SchedulerLog = std::function<void(const std::string&)>;

// One entry "<local ISO time> <message>\n"; the folder is created, file-system errors ignored.
void append_scheduler_log(const std::filesystem::path& path, TimePoint at, const std::string& message);

// Stops every run in `preparing` or `filling` without progress for 30 minutes (its process tree
// when this console started it) and settles its task; drops ended entries. The stopped ids.
std::vector<std::string> guard_stuck_publication_processes(const SchedulerRepository& repo,
                                                           platform::ChildRegistry& registry, TimePoint now);
// Removes ended quality checks; a non-zero exit is recorded as a failed check. Their ids.
std::vector<std::string> reap_completed_quality_poll_processes(const SchedulerRepository& repo,
                                                               platform::ChildRegistry& registry,
                                                               const SchedulerLog& log = {});
// Claims the due scheduled task and starts it; a failed start leaves the task in `attention`
// with its profile free. The started task, or nullopt.
std::optional<nlohmann::ordered_json> run_due_scheduled_publication_task(const SchedulerRepository& repo, TimePoint now,
                                                                         const PublicationStarter& starter,
                                                                         const SchedulerLog& log = {});

class PublicationScheduler {
 public:
  // `claims_held`: while it answers true (a restore or a move holds the store file) a tick does
  // nothing at all.
  PublicationScheduler(const SchedulerRepository& repo, const PublicationStarter& starter,
                       platform::ChildRegistry& publication_processes, platform::ChildRegistry& quality_poll_processes,
                       std::function<bool()> claims_held = {});

  void tick();
  // Appends to the scheduler log at the store's now.
  void log(const std::string& message) const;
  std::filesystem::path log_path() const;

 private:
  void run_tick();
  void claim_and_start(TimePoint now, bool scheduled_enabled);

  const SchedulerRepository& repo_;
  const PublicationStarter& starter_;
  platform::ChildRegistry& publication_processes_;
  platform::ChildRegistry& quality_poll_processes_;
  std::function<bool()> claims_held_;
  std::string last_state_;
  std::optional<std::string> last_blocked_reasons_;
};

// The reasons as Python's JSON text would show them (", " and ": " separators, UTF-8 kept).
std::string scheduler_json_text(const nlohmann::ordered_json& value);

}  // namespace korv::publication
