/*
 * Runs one claimed task in its own process: the entry parses the command line, loads the timings
 * and hands over to either a full run or a quality check. Both read the task from the store, drive
 * the browser through an executor and write the outcome back to the store; the exit code does not
 * carry it. The profile lease must already be held under the task's owner name: a heartbeat renews
 * it during browser work, and finish_with_lease stops that heartbeat before giving the lease back.
 */
#include "publication/publication_process.h"

#include <CLI/CLI.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "browser/interrupt.h"
#include "publication/evidence_readers.h"
#include "publication/executor/errors.h"
#include "publication/executor/run_callbacks.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/repository_publication_write_backs.h"
#include "publication/store/repository_publish_accounts.h"
#include "publication/store/repository_quality_checks.h"
#include "store/base/errors.h"
#include "store/profiles/profile_sessions.h"
#include "store/reference/markets.h"

namespace korv::publication {

namespace {

// Texts of a closed browser, in lower case.
constexpr const char* CLOSED_BROWSER_MARKERS[] = {"target page, context or browser has been closed", "target closed",
                                                  "browser has been closed"};

// A missing key, a null and a value of another type all read as empty text, so callers test for
// emptiness alone.
std::string text_of(const nlohmann::ordered_json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of UTF-8 text can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_closed_browser_text(const std::string& text) {
  const auto lower = lower_ascii(text);
  return std::any_of(std::begin(CLOSED_BROWSER_MARKERS), std::end(CLOSED_BROWSER_MARKERS),
                     [&](const char* marker) { return lower.find(marker) != std::string::npos; });
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The clock from the parts goes into the store options, so a replaced clock governs the store's
// notion of now as well, including the one quality_poll_only is given.
SchedulerRepository open_store(const ProcessArguments& args, const ProcessParts& parts) {
  LocalDatabase database(args.database);
  database.initialize();
  StoreOptions options;
  options.profiles_root = args.profiles_root;
  options.clock = parts.clock;
  return SchedulerRepository(database, args.uploads_root, std::move(options));
}

// Must stay equal to the owner the launcher builds when a start fails; claim, heartbeat and
// release all refer to the lease by this name.
std::string lease_owner(const std::string& task_id) { return PUBLICATION_LEASE_OWNER_PREFIX + task_id; }

void release_lease(const std::shared_ptr<const StoreContext>& context, const TaskRecord& task,
                   const std::string& owner) {
  ProfileSessionFamily(context).release_profile_session(PROFILE_KIND_ENTERPRISE,
                                                        text_of(task, "enterprise_profile_id"), owner);
}

std::unique_ptr<LeaseHeartbeat> start_heartbeat(const std::shared_ptr<const StoreContext>& context,
                                                const TaskRecord& task, const std::string& owner,
                                                const PublicationTimings& timings) {
  return std::make_unique<LeaseHeartbeat>(context, text_of(task, "enterprise_profile_id"), owner,
                                          timings.lease_heartbeat, timings.lease_length);
}

// Ends the heartbeat, then gives the lease back; the first error of `run` (if any) escapes after
// the release, unless the release fails itself.
void finish_with_lease(const std::shared_ptr<const StoreContext>& context, const TaskRecord& task,
                       const std::string& owner, std::unique_ptr<LeaseHeartbeat>& heartbeat,
                       const std::function<void()>& run) {
  // The error is held back rather than left to unwind, so that the two steps below happen on
  // success and failure alike. The heartbeat is taken by reference because run_task creates it
  // only inside run; it may also still be null.
  std::exception_ptr escaping;
  try {
    run();
  } catch (...) {
    escaping = std::current_exception();
  }
  // Stopping joins the heartbeat first, so no late beat can touch the lease once it has been
  // released.
  if (heartbeat) heartbeat->stop();
  release_lease(context, task, owner);
  if (escaping) std::rethrow_exception(escaping);
}

TikTokPublicationExecutor make_executor(const ProcessArguments& args, const ProcessParts& parts,
                                        PublicationCallbacks callbacks,
                                        const std::shared_ptr<const StoreContext>& context) {
  return TikTokPublicationExecutor(args.config, args.evidence_root, std::move(callbacks), store_task_paths(context),
                                   parts.timings, parts.launcher, parts.closer);
}

// Gives the executor's member function the plain call shape of QualityPollRun, so that a
// replacement from the parts can stand in its place.
nlohmann::ordered_json executor_quality_poll(TikTokPublicationExecutor& executor, const TaskRecord& task) {
  return executor.run_quality_poll(task);
}

// Thrown when the quality-poll limit ended the run.
struct QualityPollLimitExpired {};

// Runs `body` on this thread under an interrupt that a timer requests after `limit`; once the
// limit has expired, whatever the cancelled run raised becomes QualityPollLimitExpired.
nlohmann::ordered_json run_within_limit(std::chrono::milliseconds limit,
                                        const std::function<nlohmann::ordered_json()>& body) {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> expired{false};
  // The timer sleeps on the condition variable rather than for a fixed time, so a body that ends
  // early does not have to sit out the rest of the limit.
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(m);
    // wait_for answers false only when the limit has passed and done is still unset, so a spurious
    // wake-up does not cancel the run.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      expired = true;
      stop.request_stop();
    }
  });
  const auto finish = [&] {
    {
      // Setting done under the lock keeps the notification from falling between the timer's test
      // of done and its wait, where it would be lost.
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    // The timer uses the locals of this function, so it must be joined before they go; destroying
    // a thread that is still joinable would also end the process.
    timer.join();
  };
  try {
    nlohmann::ordered_json result;
    {
      // The scope covers the body alone, so the stop request does not reach the joining of the
      // timer or the caller's write-backs.
      browser::interrupt::Scope scope(stop.get_token());
      result = body();
    }
    finish();
    // A result that arrives just as the limit passes is still returned: expired is looked at only
    // when the body threw.
    return result;
  } catch (...) {
    finish();
    // Read after the join, so the value is final. An error raised well before the limit keeps its
    // own type and goes on to the caller's handlers.
    if (expired) throw QualityPollLimitExpired{};
    throw;
  }
}

}  // namespace

// ---- heartbeat ---------------------------------------------------------------------------------

LeaseHeartbeat::LeaseHeartbeat(std::shared_ptr<const StoreContext> context, std::string profile_id,
                               std::string owner_id, std::chrono::milliseconds interval,
                               std::chrono::milliseconds lease) {
  // Whole seconds, and at least one: 120000 ms gives 120, while 500 ms would round down to 0 and
  // is raised to 1.
  const int lease_seconds = static_cast<int>(std::max<long long>(1, lease.count() / 1000));
  task_ = std::make_unique<SideTask>([context = std::move(context), profile_id = std::move(profile_id),
                                      owner_id = std::move(owner_id), interval, lease_seconds](std::stop_token) {
    const ProfileSessionFamily sessions(context);
    // The loop has no exit test and its stop token is unnamed, so stopping relies on the sleep
    // being interrupted by an exception. It sleeps first: the lease already held must outlast one
    // interval. With the built-in figures a beat comes every 20 seconds on a 120-second lease.
    for (;;) {
      browser::interrupt::sleep_for(interval);
      sessions.heartbeat_profile_session(PROFILE_KIND_ENTERPRISE, profile_id, owner_id, lease_seconds);
    }
    return std::string();
  });
}

// On the normal path finish_with_lease has stopped the heartbeat already, so stop runs a second
// time here and has to tolerate that.
LeaseHeartbeat::~LeaseHeartbeat() { stop(); }

void LeaseHeartbeat::stop() {
  if (task_) task_->stop_and_join();
}

// ---- rules -------------------------------------------------------------------------------------

bool quality_check_can_wait(std::string_view message) { return quality_poll_result_is_inconclusive(message); }

// Both sides have the form date, T, HH:MM with fixed widths, so comparing text compares time. For
// a plan today at 14:30 the answer is true at 14:29 and false from 14:30 on. A plan without a time
// counts from midnight.
bool quality_poll_only(const TaskRecord& task, TimePoint now) {
  if (text_of(task, "publish_mode") != "scheduled_publish") return false;
  auto plan_time = text_of(task, "scheduled_time");
  if (plan_time.empty()) plan_time = "00:00";
  const auto plan = text_of(task, "scheduled_date") + "T" + plan_time;
  const auto current = markets::format_desktop_date(now) + "T" + markets::format_desktop_time(now);
  return plan > current;
}

void settle_publication_run_failure(const std::shared_ptr<const StoreContext>& context, const TaskRecord& task,
                                    const std::string& evidence_folder, std::exception_ptr error) {
  const auto task_id = text_of(task, "id");
  const PublicationWriteBackFamily write_backs(context);
  try {
    // Rethrowing lets the handlers sort the error by type. The first match wins, so the specific
    // types must stay ahead of std::exception.
    std::rethrow_exception(error);
  } catch (const QualitySubmissionQuotaExhausted& quota) {
    try {
      // An exhausted quota is not marked as a problem: the task is put off to the next day.
      PublicationClaimFamily(context).defer_quality_submission_to_next_day(task_id, quota.what(), evidence_folder);
    } catch (const ValidationError&) {
      // The task moved meanwhile: its new state stands.
    }
  } catch (const PublicationAttentionError& attention) {
    // A permission error is an attention error with one extra step: the account is disabled first,
    // then the task is marked like any other attention case.
    if (const auto* permission = dynamic_cast<const PublishAccountPermissionError*>(&attention)) {
      // The account observed on the page, never the task's preset; none observed disables none.
      const bool quality = text_of(task, "publication_workflow") == "western_quality";
      // The workflow picks the stage the account is disabled for: western_quality means quality
      // submission, anything else the direct account stage.
      PublishAccountMappingFamily(context).disable_tiktok_publish_account_for_task(
          task_id, permission->what(), permission->account_key(), permission->account_name(),
          quality ? STAGE_QUALITY_SUBMISSION : STAGE_DIRECT_ACCOUNT);
    }
    write_backs.mark_publication_task_problem(task_id, attention.what(), evidence_folder, true);
  } catch (const std::exception& other) {
    const std::string text = other.what();
    // The raw text of a closed browser is replaced by a fixed message. The last argument also
    // differs: true here and for attention errors, false for other errors.
    if (is_closed_browser_text(text)) {
      write_backs.mark_publication_task_problem(task_id, MESSAGE_BROWSER_CLOSED, evidence_folder, true);
    } else {
      write_backs.mark_publication_task_problem(task_id, text, evidence_folder, false);
    }
  }
}

void apply_quality_poll_result(const std::shared_ptr<const StoreContext>& context, std::string_view task_id,
                               const nlohmann::ordered_json& result) {
  const PublicationWriteBackFamily write_backs(context);
  const QualityCheckFamily checks(context);
  const auto verdict = text_of(result, "verdict");
  const auto message = text_of(result, "message");
  const auto evidence = text_of(result, "evidence_path");
  const auto stage_two = text_of(result, "stage2_state");
  // The platform already shows the video as published, so the task is taken through passed,
  // published and quality published in that order within one poll.
  if (verdict == "published") {
    write_backs.mark_publication_task_quality_passed(task_id, evidence, MESSAGE_QUALITY_PUBLISHED_ON_PLATFORM);
    write_backs.mark_publication_task_published(task_id, evidence);
    write_backs.mark_publication_task_quality_published(task_id, evidence);
  } else if (verdict == "passed") {
    // The check passed but stage two was skipped over the account or the product. Both facts are
    // recorded, the pass first and then the problem. Only the start of the state is compared, so a
    // longer text after it still matches.
    if (starts_with(stage_two, "skipped:account_mismatch") || starts_with(stage_two, "skipped:product")) {
      write_backs.mark_publication_task_quality_passed(task_id, evidence, message);
      write_backs.mark_publication_task_problem(task_id, message, evidence, true);
      return;
    }
    const bool changed = write_backs.mark_publication_task_quality_passed(task_id, evidence, message);
    // A scheduled task whose stage two ran without publishing would be claimed again at every
    // plan-time tick, its browser reopened each time: the operator takes it over instead.
    const bool entered = result.value("stage2_entered", false);
    // The mode is read afresh from the store, not from the record the poll ran with, where a
    // manual check has overwritten it with manual.
    if (entered && stage_two != "published" &&
        text_of(PublicationTaskFamily(context).get_publication_task(task_id), "publish_mode") == "scheduled_publish") {
      write_backs.mark_publication_task_problem(task_id, message, evidence, true);
    } else if (!changed) {
      // The pass changed nothing in the store, so a further check is booked; otherwise the task
      // would be left without a next step.
      checks.reschedule_quality_poll(task_id, message.empty() ? MESSAGE_QUALITY_PASSED_WAITING : message, evidence);
    }
  } else if (verdict == "failed") {
    const auto reason = text_of(result, "reason");
    write_backs.mark_publication_task_quality_failed(task_id, reason.empty() ? message : reason, evidence);
  } else {
    // Any verdict other than the three above, a missing one included, counts as still running and
    // leads to another check.
    checks.reschedule_quality_poll(task_id, message.empty() ? MESSAGE_QUALITY_STILL_RUNNING : message, evidence);
  }
}

// ---- runs --------------------------------------------------------------------------------------

void run_task(const ProcessArguments& args, const ProcessParts& parts) {
  auto repo = open_store(args, parts);
  const auto& context = repo.shared_context();
  const TaskRecord task = PublicationTaskFamily(context).get_publication_task(args.task_id);
  auto executor = make_executor(args, parts, publication_run_callbacks(context, args.task_id), context);
  const auto owner = lease_owner(args.task_id);
  const auto evidence_folder = (args.evidence_root / args.task_id).string();
  std::unique_ptr<LeaseHeartbeat> heartbeat;
  finish_with_lease(context, task, owner, heartbeat, [&] {
    // This happens inside finish_with_lease, so the lease is freed even if the store refuses the
    // change. Such an error is not settled as a run failure; it escapes to the entry and ends the
    // process with code 1.
    PublicationWriteBackFamily(context).mark_publication_task_filling(args.task_id);
    heartbeat = start_heartbeat(context, task, owner, parts.timings);
    try {
      executor.run(task);
    } catch (...) {
      // Once settled, the failure goes no further: the process exits with 0 and the store holds
      // the outcome.
      settle_publication_run_failure(context, task, evidence_folder, std::current_exception());
    }
  });
}

void run_quality_poll_task(const ProcessArguments& args, const ProcessParts& parts) {
  auto repo = open_store(args, parts);
  const auto& context = repo.shared_context();
  const PublicationTaskFamily tasks(context);
  const PublicationWriteBackFamily write_backs(context);
  TaskRecord task = tasks.get_publication_task(args.task_id);
  const auto owner = lease_owner(args.task_id);
  const auto evidence_folder = (args.evidence_root / (args.task_id + QUALITY_POLL_EVIDENCE_SUFFIX)).string();
  std::unique_ptr<LeaseHeartbeat> heartbeat;

  // A task without a video id may still have one in the evidence of its earlier run. It is used
  // only if the store accepts it, and the task is then read again so that the record below carries
  // it.
  if (text_of(task, "external_video_id").empty()) {
    const auto recovered = read_submitted_video_id_from_evidence(text_of(task, "evidence_path"));
    if (!recovered.empty() && write_backs.record_quality_video_id(args.task_id, recovered)) {
      task = tasks.get_publication_task(args.task_id);
    }
  }
  if (text_of(task, "external_video_id").empty()) {
    // Without a video id nothing ties a list row to this task: no browser is opened.
    finish_with_lease(context, task, owner, heartbeat, [&] {
      write_backs.mark_publication_task_problem(args.task_id, MESSAGE_MISSING_VIDEO_ID, evidence_folder, true);
    });
    return;
  }

  auto executor = make_executor(args, parts, quality_poll_callbacks(context, args.task_id), context);
  const auto poll = parts.quality_poll_run ? parts.quality_poll_run : QualityPollRun(executor_quality_poll);
  // Unlike in run_task, the heartbeat runs before finish_with_lease is entered, since no status
  // change has to come first.
  heartbeat = start_heartbeat(context, task, owner, parts.timings);
  finish_with_lease(context, task, owner, heartbeat, [&] {
    try {
      // The changes below go into a copy that only the poll sees; the stored task keeps its
      // publish mode. A manual check takes precedence, so the plan time is not consulted for it.
      TaskRecord record = task;
      if (args.manual_quality_check) {
        record["publish_mode"] = "manual";
      } else if (quality_poll_only(task, context->now())) {
        record["_quality_poll_only"] = true;
      }
      // Only the poll is under the limit. Writing the result is outside it but still within this
      // try, so an error from the store ends up in the same handlers.
      const auto result = run_within_limit(parts.timings.quality_poll_limit, [&] { return poll(executor, record); });
      apply_quality_poll_result(context, args.task_id, result);
    } catch (const QualityPollLimitExpired&) {
      // QualityPollLimitExpired does not derive from std::exception, so without its own handler it
      // would pass the ones below and leave the task unsettled.
      write_backs.mark_publication_task_problem(args.task_id, MESSAGE_QUALITY_POLL_TIMEOUT, evidence_folder, true);
    } catch (const PublicationAttentionError& attention) {
      write_backs.mark_publication_task_problem(
          args.task_id, std::string(MESSAGE_QUALITY_POLL_ATTENTION_PREFIX) + attention.what(), evidence_folder, true);
    } catch (const std::exception& other) {
      const auto message = std::string(MESSAGE_QUALITY_POLL_FAILED_PREFIX) + other.what();
      // The test sees the message with its prefix. An inconclusive failure books another check;
      // any other becomes a problem for the task.
      if (quality_check_can_wait(message)) {
        QualityCheckFamily(context).reschedule_quality_poll(args.task_id, message, evidence_folder);
      } else {
        write_backs.mark_publication_task_problem(args.task_id, message, evidence_folder, true);
      }
    }
  });
}

// ---- entry -------------------------------------------------------------------------------------

int publication_process_main(std::vector<std::string> arguments) {
  // The launcher's log file takes every line as it is written.
  std::cout << std::unitbuf;
  std::cerr << std::unitbuf;
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App parser{PUBLICATION_PROCESS_DESCRIPTION};
  ProcessArguments args;
  std::string database, uploads_root, profiles_root, config, evidence_root;
  parser.add_option("--database", database)->required();
  parser.add_option("--uploads-root", uploads_root)->required();
  parser.add_option("--profiles-root", profiles_root)->required();
  parser.add_option("--config", config)->required();
  parser.add_option("--evidence-root", evidence_root)->required();
  parser.add_option("--task-id", args.task_id)->required();
  parser.add_flag("--quality-poll", args.quality_poll, QUALITY_POLL_FLAG_HELP);
  parser.add_flag("--manual-quality-check", args.manual_quality_check, MANUAL_QUALITY_CHECK_FLAG_HELP);
  // CLI11 takes a vector in reverse order and reads it from the back, so the program name, first
  // in arguments, ends up last and is popped. The mode flag --tiktok-publish is not declared above
  // and would be refused as an extra, so the caller must remove it beforehand.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    // CallForHelp is itself a ParseError, so its handler must come first or a request for help
    // would end with code 2.
    parser.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << parser.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << parser.help() << error.what() << "\n";
    return 2;
  }
  args.database = database;
  args.uploads_root = uploads_root;
  args.profiles_root = profiles_root;
  args.config = config;
  args.evidence_root = evidence_root;

  try {
    ProcessParts parts;
    // Read inside the try and before the store is opened: a malformed override ends the process
    // with code 1 and leaves the task untouched.
    parts.timings = PublicationTimings::from_environment();
    if (args.quality_poll) {
      run_quality_poll_task(args, parts);
    } else {
      run_task(args, parts);
    }
    // Zero means the run came to its end, not that anything was published; 2 stands for a bad
    // command line and 1 for an error that escaped the run.
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error_type_name(error) << ": " << error.what() << std::endl;
    return 1;
  }
}

}  // namespace korv::publication
