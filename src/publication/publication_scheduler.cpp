/*
 * Runs one scheduling pass over the store: ends publication runs without progress, claims due
 * work, starts a process for a claim and collects exit codes of quality checks. `tick` wraps
 * `run_tick`, so a standard exception ends the pass and not the caller; `claim_and_start` orders
 * the claims. A claim is stored before its process starts, so a failed start must be written back,
 * or the task would stay claimed with nothing working on it. Between ticks the object remembers
 * just the last logged state and blocked reasons, which keeps the log to changes.
 */
#include "publication/publication_scheduler.h"

#include <fstream>
#include <iostream>

#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_write_backs.h"
#include "publication/store/repository_quality_checks.h"
#include "store/db/database.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"

namespace korv::publication {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Whole minutes for the operator's message, derived from the limit in seconds so that the text
// follows it: 1800 seconds would read as 30.
constexpr int STUCK_MINUTES = STALE_PUBLICATION_PROGRESS_SECONDS / 60;

std::string stuck_message() {
  return "发布进程超过 " + std::to_string(STUCK_MINUTES) +
         " 分钟没有任何进度，已强制结束并释放发布账号；请到 TikTok 后台核对该视频是否已发布，确认未发布后再重置任务重试。";
}

// The separator is left out while the result is still empty, so "a" and "b" with "," give "a,b"
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// The log is optional: calling an empty std::function would throw std::bad_function_call, so an
// unset one is skipped.
void say(const SchedulerLog& log, const std::string& message) {
  if (log) log(message);
}

fs::path evidence_root(const SchedulerRepository& repo) { return repo.context().app_root() / "evidence" / "publication"; }

// File-system and SQLite operational errors end a step for this tick only.
template <class F>
void ignoring_passing_errors(F&& step) {
  // Only these two kinds stop here. Anything else leaves the step, reaches the handler in `tick`
  // and skips the remaining steps of the pass, the heartbeat included.
  try {
    std::forward<F>(step)();
  } catch (const fs::filesystem_error&) {
  } catch (const SqliteOperationalError&) {
  }
}

// The owner text must be the prefix plus the task id, the name under which a publication lease is
// held. Absent fields become empty strings here.
void release_task_lease(const SchedulerRepository& repo, const ordered_json& task) {
  profile_sessions::release(repo.context().database(), PROFILE_KIND_ENTERPRISE, task.value("enterprise_profile_id", ""),
                            std::string(PUBLICATION_LEASE_OWNER_PREFIX) + task.value("id", ""));
}

}  // namespace

// Arrays and objects are walked recursively because `dump` has no layout with spaces on one line;
// scalars go to `dump` itself. For example {"a":[1,2]} becomes {"a": [1, 2]}. Key order is the
// insertion order of ordered_json, so equal reasons in another order give another text.
std::string scheduler_json_text(const ordered_json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + scheduler_json_text(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      out += (first ? "" : ", ") + ordered_json(key).dump() + ": " + scheduler_json_text(item);
      first = false;
    }
    return out + "}";
  }
  // The third argument keeps non-ASCII text unescaped, and the `replace` handler substitutes
  // invalid UTF-8 in a value where the default would throw.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void append_scheduler_log(const fs::path& path, TimePoint at, const std::string& message) {
  try {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    // Binary mode keeps the line end a single "\n" on Windows, and append mode keeps earlier
    // entries. If the file cannot be opened, the stream is in a failed state and the write does
    // nothing.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << format_local_iso(at) << ' ' << message << '\n';
  } catch (...) {
    // Logging never disturbs scheduling.
  }
}

std::vector<std::string> guard_stuck_publication_processes(const SchedulerRepository& repo,
                                                           platform::ChildRegistry& registry, TimePoint now) {
  const PublicationClaimFamily claims(repo.shared_context());
  const PublicationWriteBackFamily write_backs(repo.shared_context());
  std::vector<std::string> stopped;
  for (const auto& task_id : claims.stale_active_publication_task_ids(now)) {
    // The process is ended before the task is settled, so it cannot go on working after the
    // write-back. The registry has no entry for a run this console did not start; such a task is
    // still settled.
    if (auto process = registry.take(task_id)) terminate_publication_process(*process);
    write_backs.mark_publication_task_watchdog_timeout(task_id, stuck_message(), (evidence_root(repo) / task_id).string());
    stopped.push_back(task_id);
  }
  // Publication runs that ended by themselves are dropped here and their exit codes ignored.
  registry.remove_ended();
  return stopped;
}

std::vector<std::string> reap_completed_quality_poll_processes(const SchedulerRepository& repo,
                                                               platform::ChildRegistry& registry,
                                                               const SchedulerLog& log) {
  const QualityCheckFamily checks(repo.shared_context());
  std::vector<std::string> failed;
  for (const auto& [task_id, exit_code] : registry.remove_ended()) {
    // Zero means the check returned after its own write-backs, so there is nothing to add. Any
    // other code means that an error escaped the process or its command line was refused.
    if (exit_code == 0) continue;
    checks.record_quality_poll_process_failure(
        task_id, "质检结果检查子进程异常退出（退出码 " + std::to_string(exit_code) + "）",
        (evidence_root(repo) / (task_id + "-quality-poll")).string());
    say(log, "quality_poll_process_failed task=" + task_id + " exit_code=" + std::to_string(exit_code));
    failed.push_back(task_id);
  }
  return failed;
}

std::optional<ordered_json> run_due_scheduled_publication_task(const SchedulerRepository& repo, TimePoint now,
                                                               const PublicationStarter& starter,
                                                               const SchedulerLog& log) {
  const auto task = PublicationClaimFamily(repo.shared_context()).claim_due_scheduled_publication_task(now);
  // Nothing due and a failed start both return nullopt; a caller can tell them apart only by the
  // log.
  if (!task) return std::nullopt;
  const std::string id = task->value("id", "");
  // Looked up by hand because `value` with a string default throws when the key is present but
  // null; a task without a time is logged with an empty one.
  const auto time = task->find("scheduled_time");
  const std::string plan_time = time != task->end() && time->is_string() ? time->get<std::string>() : std::string();
  say(log, "claimed task=" + id + " scheduled=" + task->value("scheduled_date", "") + " " + plan_time);
  try {
    starter.launch_publication_task(*task);
  } catch (const std::exception& error) {
    // The claim took the profile lease, and no process exists that would give it back. It is
    // released first, so the profile is free even if the write-back below throws.
    release_task_lease(repo, *task);
    PublicationWriteBackFamily(repo.shared_context())
        .mark_publication_task_problem(id, std::string("定时启动发布页面失败：") + error.what(),
                                       task->value("evidence_path", ""), true);
    say(log, "launch_failed task=" + id + " error=" + error.what());
    return std::nullopt;
  }
  say(log, "launched task=" + id);
  return task;
}

// The repository, the starter and both registries are kept by reference and must outlive the
// scheduler.
PublicationScheduler::PublicationScheduler(const SchedulerRepository& repo, const PublicationStarter& starter,
                                           platform::ChildRegistry& publication_processes,
                                           platform::ChildRegistry& quality_poll_processes,
                                           std::function<bool()> claims_held)
    : repo_(repo),
      starter_(starter),
      publication_processes_(publication_processes),
      quality_poll_processes_(quality_poll_processes),
      claims_held_(std::move(claims_held)) {}

fs::path PublicationScheduler::log_path() const { return repo_.context().app_root() / "logs" / SCHEDULER_LOG_NAME; }

void PublicationScheduler::log(const std::string& message) const {
  append_scheduler_log(log_path(), repo_.context().now(), message);
}

void PublicationScheduler::tick() {
  // Checked before anything touches the store, the log included, so that a held store file is left
  // alone. An empty function counts as not held.
  if (claims_held_ && claims_held_()) return;
  try {
    run_tick();
  } catch (const std::exception& error) {
    // A C++ exception carries no record of where it was thrown; the type and text are all there is.
    log("scheduler_cycle_failed error=" + error_type_name(error) + ": " + error.what());
    // The store may be the very thing that failed, so a passing error while recording the failure
    // is swallowed as well. An error of another kind would leave `tick`.
    ignoring_passing_errors([&] { PublicationClaimFamily(repo_.shared_context()).record_publication_scheduler_failure(error); });
  }
}

void PublicationScheduler::run_tick() {
  const SchedulerLog to_log = [this](const std::string& message) { log(message); };
  const PublicationClaimFamily claims(repo_.shared_context());

  // 1. Stuck runs.
  ignoring_passing_errors([&] {
    const auto stopped = guard_stuck_publication_processes(repo_, publication_processes_, repo_.context().now());
    // This return ends just the lambda; the pass goes on with the state.
    if (stopped.empty()) return;
    log("reaped_stuck_tasks tasks=" + join(stopped, ","));
    std::cout << "[publication] 已回收无进度的发布任务：" << join(stopped, ", ") << std::endl;
  });

  // 2. State.
  const bool paused = claims.publication_scheduler_is_manually_paused();
  const bool publishing = repo_.settings().publishing_enabled();
  const bool scheduled = repo_.settings().scheduled_publication_enabled();
  // A manual pause wins over the publishing switch: paused with publishing off is reported as
  // "paused". The scheduled switch is no state of its own; it only narrows what `claim_and_start`
  // claims.
  const std::string state = paused ? "paused" : !publishing ? "disabled" : "running";
  // `last_state_` starts empty, so the first completed reading is logged, and later ones only when
  // they differ.
  if (state != last_state_) {
    log("scheduler_state=" + state);
    last_state_ = state;
  }

  // 3. Claims, unless a restore or a move took the store file meanwhile.
  if (state == "running" && !(claims_held_ && claims_held_())) claim_and_start(repo_.context().now(), scheduled);

  // 4. Finished quality checks.
  ignoring_passing_errors([&] { reap_completed_quality_poll_processes(repo_, quality_poll_processes_, to_log); });

  // 5. Blocked reasons, when they changed.
  ignoring_passing_errors([&] {
    const auto status = claims.get_publication_scheduler_status(repo_.context().now());
    if (!status.contains("blocked_due_reasons")) return;
    const std::string text = scheduler_json_text(status["blocked_due_reasons"]);
    // The optional separates "nothing logged yet" from an empty list, so the first text is logged
    // even when it is "[]".
    if (last_blocked_reasons_ && *last_blocked_reasons_ == text) return;
    log("blocked_reasons=" + text);
    last_blocked_reasons_ = text;
  });

  // 6. Alive in every state.
  claims.record_publication_scheduler_heartbeat();
}

// The claims share one `now`, so they judge due times against the same instant. Each start has its
// own handler: a quality submission that fails to launch does not keep the later claims from being
// tried.
void PublicationScheduler::claim_and_start(TimePoint now, bool scheduled_enabled) {
  const PublicationClaimFamily claims(repo_.shared_context());
  const PublicationWriteBackFamily write_backs(repo_.shared_context());
  if (const auto task = claims.claim_due_quality_submission_task(now)) {
    const std::string id = task->value("id", "");
    try {
      starter_.launch_publication_task(*task);
      log("quality_submission_launched task=" + id);
    } catch (const std::exception& error) {
      // As with a scheduled task, the lease goes back before the problem is written.
      release_task_lease(repo_, *task);
      write_backs.mark_publication_task_problem(id, std::string("启动质检提交失败：") + error.what(),
                                                task->value("evidence_path", ""), true);
      log("quality_submission_launch_failed task=" + id + " error=" + error.what());
    }
  }
  // Quality submissions above run whenever the state is "running"; the scheduled task and the
  // plan-time check also need the scheduled switch.
  if (!scheduled_enabled) return;
  run_due_scheduled_publication_task(repo_, now, starter_, [this](const std::string& message) { log(message); });
  // Reached even when the scheduled task failed to start, since that failure is settled inside the
  // call. A failed launch here is recorded as a failed quality check, not as a publication
  // problem.
  if (const auto task = QualityCheckFamily(repo_.shared_context()).claim_due_scheduled_quality_publish_task(now)) {
    const std::string id = task->value("id", "");
    try {
      starter_.launch_quality_poll_task(*task, false);
      log("scheduled_quality_publish_launched task=" + id);
    } catch (const std::exception& error) {
      QualityCheckFamily(repo_.shared_context())
          .record_quality_poll_process_failure(id, std::string("启动质检结果检查失败：") + error.what(),
                                               task->value("evidence_path", ""));
      log("scheduled_quality_publish_launch_failed task=" + id + " error=" + error.what());
    }
  }
}

}  // namespace korv::publication
