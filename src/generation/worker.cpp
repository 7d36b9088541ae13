/*
 * Runs queue jobs one at a time under the worker lease until it is stopped or blocked. Each pass
 * of `loop` calls `run_once`, which claims a job and hands it to `attempt_loop`; that tries one
 * profile after another through `generate_under_lease` and `archive_generated_files` and turns
 * failures into stored outcomes. The outcome word that comes back decides how long the loop waits.
 * While the executor works, `on_trace` notes progress in `turn_`, whose flags later tell whether
 * the prompt may already have been sent. `start` has to take the lease before the rest runs, and
 * `finish` gives it back.
 */
#include "generation/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "generation/store/repository_archive_journal.h"
#include "generation/store/repository_queue_upkeep.h"
#include "generation/store/repository_worker_dispatch.h"
#include "generation/store/repository_worker_outcomes.h"
#include "generation/store/repository_worker_runtime.h"
#include "generation/video_asset_storage.h"
#include "generation/worker_revision.h"
#include "platform/log.h"
#include "platform/move.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "store/planning/repository_jobs.h"
#include "store/planning/repository_prompts.h"
#include "store/profiles/profile_sessions.h"
#include "store/profiles/repository_doubao_profiles.h"
#include "store/runtime/toast.h"
#include "store/settings/repository_settings.h"

namespace korv::generation {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* LOG_TAG = "worker";
// The longest pause between two readings of the stop request during a wait.
constexpr std::chrono::seconds WAIT_SLICE{1};

constexpr const char* MESSAGE_IDLE_WAITING = "等待今日队列任务";
constexpr const char* MESSAGE_IDLE_NO_ROOM = "等待可容纳本轮剩余额度的队列任务";
constexpr const char* MESSAGE_NO_PROFILE_LEFT = "没有可用的 Doubao Profile；等待下一次额度刷新或人工处理 Profile。";
constexpr const char* MESSAGE_PROFILE_FOLDER_MISSING = "Profile 浏览器目录缺失；请还原包含 Profile 的备份或重新登录";
constexpr const char* MESSAGE_IMAGES_MISSING = "商品参考图不存在或已被移除";
constexpr const char* MESSAGE_NO_VALID_VIDEO = "生成器没有返回有效视频文件。";
constexpr const char* MESSAGE_STOPPED = "本地 Worker 已停止";
constexpr const char* TOAST_TITLE_VERIFICATION = "Korvel：需要输入验证码";
constexpr const char* TOAST_TITLE_INTERVENTION = "Korvel：需要人工处理";

// Absent and null both read as empty text, and other types as their JSON text, so a numeric id 42
// gives "42".
std::string text_of(const json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

// Also accepts numbers stored as text. `stoll` reads a leading number, so "30s" gives 30, while
// "abc" or an overflowing value throws and gives the fallback. A JSON fraction such as 2.5 gives
// the fallback too.
std::int64_t integer_of(const json& record, const char* key, std::int64_t fallback) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return fallback;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (found->is_string()) {
    try {
      return std::stoll(found->get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// Text is not interpreted: the string "false" gives the fallback, whereas the number 0 gives
// false.
bool flag_of(const json& record, const char* key, bool fallback) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  return fallback;
}

// The `unsigned char` parameter matters: `tolower` is undefined for negative values, which the
// bytes of UTF-8 text can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "manual_verification_completed" with "required" gives "manual_verification_required"; a type
// without an underscore is replaced whole.
std::string replace_last_word(const std::string& type, const std::string& word) {
  const auto cut = type.rfind('_');
  return cut == std::string::npos ? word : type.substr(0, cut + 1) + word;
}

// The trace types that change the waiting state of the row. Each "_required" has a "_completed"
// partner with the same stem, and `on_trace` depends on those endings to pair them.
const std::set<std::string> MANUAL_STEP_TYPES = {
    "manual_verification_required",  "manual_verification_completed",      "manual_intervention_required",
    "manual_intervention_completed", "manual_attachment_cleanup_required", "manual_attachment_cleanup_completed"};

}  // namespace

// The random owner id is new for each object, so the lease of an earlier worker is never mistaken
// for this one's, even within the same process.
LocalWorker::LocalWorker(SchedulerRepository repository, std::shared_ptr<VideoExecutor> executor, fs::path videos_root,
                         std::optional<int> poll_seconds, WorkerSeams seams)
    : repository_(std::move(repository)),
      executor_(std::move(executor)),
      videos_root_(std::move(videos_root)),
      poll_seconds_(poll_seconds),
      seams_(std::move(seams)),
      owner_id_(random_hex(16)) {}

void LocalWorker::stop() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep through its slice.
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void LocalWorker::wait(std::chrono::seconds duration) {
  if (duration.count() <= 0 || stopping_) return;
  // The seam replaces the whole wait, the polling of the row included.
  if (seams_.wait) {
    seams_.wait(duration);
    return;
  }
  // The row's stop request is read between slices too: a worker told to stop while idle or
  // cooling down ends within a slice instead of after its whole wait.
  const WorkerRuntimeFamily runtime(repository_.shared_context());
  // Measuring against a fixed deadline keeps the time spent reading the row from lengthening the
  // wait. A wait of 30 seconds reads the row about 30 times, and the last slice is shortened to
  // what is left.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    {
      std::unique_lock lock(wake_mutex_);
      if (wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, WAIT_SLICE),
                         [this] { return stopping_.load(); })) {
        return;
      }
    }
    // This only ends the wait. `loop` reads the request again on its next pass and turns it into a
    // stop.
    if (runtime.worker_stop_requested(owner_id_)) return;
  }
}

// An interval given to the constructor wins over the setting, and the setting over 30. The minimum
// applies to all three.
int LocalWorker::poll_interval(const json& settings) const {
  const auto seconds = poll_seconds_ ? *poll_seconds_ : integer_of(settings, "worker_poll_seconds", 30);
  return static_cast<int>(std::max<std::int64_t>(WORKER_MINIMUM_POLL_SECONDS, seconds));
}

// `last_auto_queue_date_` limits this to one run a day for this object. In the exact mode the run
// is due only while the clock shows the wanted minute; in the other mode any later time of the day
// will do. With "02:00" wanted, a pass at 09:30 is due only in the second mode.
bool LocalWorker::auto_queue_due(const json& settings, const std::string& today) const {
  if (last_auto_queue_date_ == today) return false;
  // In an ISO stamp the five characters from position 11 are the hour and minute, as in "02:00".
  const std::string time_of_day = format_local_iso(repository_.context().now()).substr(11, 5);
  std::string wanted = text_of(settings, "auto_queue_daily_time");
  if (wanted.empty()) wanted = "02:00";
  if (flag_of(settings, "auto_queue_daily_at_time_only", true)) return time_of_day == wanted;
  // Comparing as text works because both sides are zero-padded: "09:30" sorts after "02:00", but
  // "9:30" would sort after "10:00".
  return time_of_day >= wanted;
}

// ---- start and end ---------------------------------------------------------------------------

int LocalWorker::start() {
  const auto ctx = repository_.shared_context();
  const WorkerRuntimeFamily runtime(ctx);
  const std::string revision = current_worker_revision();
  // Everything below assumes sole ownership of the queue. The clean-up calls touch sessions and
  // slots without asking whose they are, so without the lease they would hit a worker that is
  // still running.
  if (!runtime.acquire_worker_lease(owner_id_, ::getpid(), revision)) throw WorkerAlreadyRunning();
  // From here on `finish` has a lease to give back; before this it returns at once.
  started_ = true;
  const WorkerOutcomeFamily outcomes(ctx);
  runtime.clear_restarted_worker_profile_sessions();
  repository_.doubao_profiles().sync_local_profiles();
  const int frozen = repository_.prompts().freeze_unstarted_job_reference_images();
  const auto replayed = ArchiveJournalFamily(ctx).reconcile_interrupted_video_archive_transactions().size();
  const int interrupted = outcomes.recover_interrupted_worker_jobs();
  const int partial = outcomes.recover_partial_generated_downloads();
  const int requeued = outcomes.requeue_failed_quota_exhausted_jobs();
  runtime.clear_worker_slots();

  const std::string prefix = "本地 Worker 已启动（" + revision + "），";
  std::string message;
  // Only the first count above zero, in this order, reaches the row. With no replayed archives, 2
  // interrupted jobs and 3 partial downloads, the message names just the 2.
  if (replayed > 0) {
    message = prefix + "已对账 " + std::to_string(replayed) + " 个中断归档事务";
  } else if (interrupted > 0) {
    message = prefix + "已恢复 " + std::to_string(interrupted) + " 条中断任务";
  } else if (partial > 0) {
    message = prefix + "已标记 " + std::to_string(partial) + " 条部分下载任务待补下载";
  } else if (requeued > 0) {
    message = prefix + "已将 " + std::to_string(requeued) + " 条额度耗尽任务重新入队";
  } else if (frozen > 0) {
    message = prefix + "已为 " + std::to_string(frozen) + " 条未开始任务冻结参考图";
  } else {
    message = prefix + "等待今日队列任务";
  }
  // The final `true` stamps `started_at`, which later status writes leave alone.
  runtime.set_worker_runtime(WORKER_STATUS_IDLE, message, std::nullopt, std::nullopt, true);
  platform::log_info(LOG_TAG, "started as " + owner_id_ + " (" + revision + "), " + std::to_string(interrupted) +
                                  " interrupted jobs repaired");
  return interrupted;
}

void LocalWorker::finish(const std::string& message) {
  // Makes a second call do nothing, so the lease is given back once.
  if (!started_) return;
  started_ = false;
  const WorkerRuntimeFamily runtime(repository_.shared_context());
  // Each step on its own: the lease must go even when an earlier step fails.
  const auto attempt = [](const char* what, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& error) {
      platform::log_error(LOG_TAG, std::string("clean-up step ") + what + " failed: " + error.what());
    }
  };
  attempt("clear_worker_slots", [&] { runtime.clear_worker_slots(); });
  attempt("set_worker_runtime", [&] {
    // A blocked row keeps its status and message, so the reason for the block can still be read
    // after the worker has ended.
    if (!runtime.worker_automation_blocked()) runtime.set_worker_runtime(WORKER_STATUS_STOPPED, message);
  });
  // This comes last for two reasons. The status write has no owner check, so after the release it
  // could land on a row that a new worker already holds. It would also replace the "paused" that
  // the release sets under a manual pause.
  attempt("release_worker_lease", [&] { runtime.release_worker_lease(owner_id_); });
}

void LocalWorker::run_forever() {
  // Finding another holder is a normal end, not a failure, and there is no lease to give back.
  try {
    start();
  } catch (const WorkerAlreadyRunning&) {
    platform::log_info(LOG_TAG, "another worker holds the queue; ending");
    return;
  }
  try {
    loop();
  } catch (...) {
    // The lease is given back before the exception travels on.
    finish(MESSAGE_STOPPED);
    throw;
  }
  finish(MESSAGE_STOPPED);
}

void LocalWorker::loop() {
  const auto ctx = repository_.shared_context();
  const WorkerRuntimeFamily runtime(ctx);
  const QueueUpkeepFamily upkeep(ctx);
  while (!stopping_) {
    // Turning the request into the local flag ends the loop and makes further waits return at
    // once.
    if (runtime.worker_stop_requested(owner_id_)) {
      stop();
      break;
    }
    // The day and the settings are read anew on each pass, so a changed setting takes effect
    // without a restart, once the current turn and wait are over.
    const std::string today = format_local_date(ctx->now());
    const json settings = repository_.settings().get_settings();
    upkeep.recover_daily_queue_state(today);
    if (flag_of(settings, "auto_queue_daily_enabled", false) && auto_queue_due(settings, today)) {
      upkeep.auto_queue_daily_drafts(today);
      last_auto_queue_date_ = today;
    }
    const std::int64_t rest_left = upkeep.worker_rest_remaining_seconds();
    if (rest_left > 0) {
      // Whole minutes with a minimum of one: 45 seconds show as 1 and 150 seconds as 2.
      const std::int64_t minutes = std::max<std::int64_t>(1, rest_left / 60);
      runtime.heartbeat_worker("resting", "低风险调度：休息中，剩余约 " + std::to_string(minutes) + " 分钟");
      // A long rest is waited out in pieces. After each one the loop starts over, repeats the
      // daily upkeep, refreshes the heartbeat and asks again how much rest is left.
      wait(std::chrono::seconds(std::min<std::int64_t>(rest_left, WORKER_REST_WAIT_SECONDS)));
      continue;
    }
    const std::string outcome = run_once(today);
    // The word alone does not end the worker; the row must say blocked too. Otherwise the turn
    // counts as any other and is tried again after the poll interval.
    if (outcome == "blocked" && runtime.worker_automation_blocked()) break;
    if (outcome == "filled" || outcome == "completed") {
      // `record_profile_completion` left this value during the turn. It is taken and zeroed so
      // that it delays only one following turn; a cooldown of 0 lets the next job be claimed
      // immediately.
      const auto cooldown = pending_cooldown_seconds_;
      pending_cooldown_seconds_ = 0;
      wait(std::chrono::seconds(cooldown));
      const int every = static_cast<int>(integer_of(settings, "generation_rest_every_tasks", 10));
      const int minutes = static_cast<int>(integer_of(settings, "generation_rest_minutes", 30));
      // A positive answer only updates the row here. The waiting is left to the next pass, which
      // reads the remaining rest before it claims a job.
      if (upkeep.register_worker_task_completion(every, minutes) > 0) {
        runtime.heartbeat_worker("resting", "低风险调度：已完成 " + std::to_string(every) + " 条任务，休息 " +
                                                std::to_string(minutes) + " 分钟");
      }
    } else {
      // Covers each outcome that did not finish a job, such as an empty queue, a scheduled retry
      // or a pending download.
      wait(std::chrono::seconds(poll_interval(settings)));
    }
  }
}

// ---- one queue turn --------------------------------------------------------------------------

std::vector<fs::path> LocalWorker::job_images(const json& job) const {
  // The snapshot may arrive as an object or as JSON text. Unreadable text becomes an empty object
  // instead of an exception, and the job then depends on what the image selection makes of that.
  json snapshot = json::object();
  const auto found = job.find("product_snapshot");
  if (found != job.end() && found->is_object()) {
    snapshot = *found;
  } else if (found != job.end() && found->is_string()) {
    snapshot = json::parse(found->get<std::string>(), nullptr, false);
    if (!snapshot.is_object()) snapshot = json::object();
  }
  std::vector<fs::path> kept;
  const fs::path uploads = repository_.context().uploads_root();
  for (const auto& image : prompts::select_job_snapshot_images(snapshot, text_of(job, "reference_image_ids"))) {
    const std::string stored = text::trim(text_of(image, "stored_path"));
    if (stored.empty()) continue;
    const fs::path path = fs::absolute(stored);
    std::error_code error;
    // An image counts only if it lies within the uploads folder and is a regular file. Others are
    // dropped silently, so a job can run with fewer pictures than it names.
    if (path_is_within(uploads, path) && fs::is_regular_file(path, error)) kept.push_back(path);
  }
  // With no picture left the job must not be submitted; `run_once` turns this exception into a
  // retry.
  if (kept.empty()) throw std::runtime_error(MESSAGE_IMAGES_MISSING);
  return kept;
}

std::string LocalWorker::run_once(const std::optional<std::string>& scheduled_date) {
  const auto ctx = repository_.shared_context();
  const WorkerRuntimeFamily runtime(ctx);
  const WorkerDispatchFamily dispatch(ctx);
  const std::string today = scheduled_date ? *scheduled_date : format_local_date(ctx->now());
  // Renewed at the start of each turn. A generation may outlast the expiry, but
  // `acquire_worker_lease` still refuses other workers while the recorded process is alive.
  runtime.refresh_worker_lease(owner_id_);
  // Tells an empty queue apart from a job that could not be assigned, which is looked into further
  // below.
  if (!dispatch.has_claimable_worker_job(today)) {
    runtime.heartbeat_worker(WORKER_STATUS_IDLE, MESSAGE_IDLE_WAITING);
    return "idle";
  }
  const auto assignment = dispatch.claim_next_worker_assignment(today);
  if (!assignment) {
    const json readiness = repository_.doubao_profiles().get_profile_readiness();
    // Profiles are available but none was matched with a job: that may change by itself, so the
    // row stays idle. Without an available profile the row becomes blocked, and `loop` ends on
    // that status.
    if (integer_of(readiness, "available_profiles", 0) > 0) {
      runtime.heartbeat_worker(WORKER_STATUS_IDLE, MESSAGE_IDLE_NO_ROOM);
      return "idle";
    }
    runtime.heartbeat_worker(WORKER_STATUS_BLOCKED, "队列暂停：没有可用的 Doubao Profile（" +
                                                        std::to_string(integer_of(readiness, "attention_profiles", 0)) +
                                                        " 个需要重新登录）。");
    return "blocked";
  }
  const json& job = assignment->job;
  const std::string job_id = text_of(job, "id");
  // Replaced as a whole so that the flags of the previous job do not carry over. Within this job
  // they last across changes of profile.
  turn_ = Turn{job_id, std::nullopt};
  const json settings = repository_.settings().get_settings();
  std::vector<fs::path> images;
  std::string prompt;
  // The job is already claimed at this point, so a failure while preparing it must be stored as an
  // outcome; otherwise it would stay claimed with nobody working on it.
  try {
    images = job_images(job);
    prompt = text_of(repository_.generation_jobs().get_job_prompt(job_id), "prompt");
  } catch (const std::exception& error) {
    return WorkerOutcomeFamily(ctx).retry_worker_job(job_id, "任务准备失败：" + error_reason(error), 0);
  }
  return attempt_loop(job, assignment->profile, images, prompt, today, settings);
}

// Each round uses one profile and either returns the outcome word or picks another profile and
// goes round again. `tried` grows with each round and is handed to the dispatcher, so that a
// profile that failed for this job can be left out.
std::string LocalWorker::attempt_loop(const json& job, std::optional<json> profile, const std::vector<fs::path>& images,
                                      const std::string& prompt, const std::string& today, const json& settings) {
  const auto ctx = repository_.shared_context();
  const WorkerDispatchFamily dispatch(ctx);
  const WorkerOutcomeFamily outcomes(ctx);
  const QueueUpkeepFamily upkeep(ctx);
  const std::string job_id = text_of(job, "id");
  const int poll = poll_interval(settings);
  const bool fill_only = text_of(settings, "worker_execution_mode") == "fill_only";
  std::set<std::string> tried;

  for (;;) {
    // Also reached from the branches below that continue without testing the result of
    // `switch_profile`, such as an exhausted quota: when no profile is left, the job waits for
    // one.
    if (!profile) return outcomes.retry_worker_job(job_id, MESSAGE_NO_PROFILE_LEFT, poll, "waiting_profile", true);
    const std::string profile_id = text_of(*profile, "id");
    tried.insert(profile_id);
    try {
      dispatch.assign_worker_profile(job_id, profile_id);
    } catch (const ValidationError&) {
      // The job left "running" between the claim and now (an operator's recovery download): it
      // must not run, and it is no longer ours to change.
      return "ignored";
    }
    // Set only once the assignment has succeeded, so the trace events name the profile that is
    // really in use.
    turn_.profile_id = profile_id;
    const auto switch_profile = [&] { return dispatch.switch_worker_assignment_profile(job_id, today, tried); };
    try {
      const auto folder = repository_.resolve_profile_path(text_of(*profile, "local_path"));
      std::error_code error;
      // Thrown as a profile failure so that the handler below treats a missing folder like any
      // other attention case: the profile is marked and the next one is tried.
      if (!folder || !fs::is_directory(*folder, error)) throw ProfileAttentionError(MESSAGE_PROFILE_FOLDER_MISSING);
      const auto files = generate_under_lease(job, profile_id, *folder, images, prompt, fill_only);
      if (!files) {
        outcomes.complete_worker_fill_only_job(job_id, profile_id);
        record_profile_completion(*profile);
        return "filled";
      }
      // If the archive cannot be completed, this throws a pending-download error that is handled
      // below, and the completion of the profile is not recorded.
      const std::string status = archive_generated_files(job, profile_id, *files);
      record_profile_completion(*profile);
      return status;
    } catch (const DoubaoExecutionError& failure) {
      // The first matching type wins, so a type derived from another one must be tested before it.
      // A failure that matches none of them reaches the general rule at the end of this handler.
      const std::string& message = failure.message();
      const std::string evidence = failure.evidence_path() ? failure.evidence_path()->string() : std::string();
      if (dynamic_cast<const CaptchaVerificationCompleted*>(&failure)) {
        return outcomes.requeue_worker_job_after_captcha_verified(job_id, profile_id, message, evidence);
      }
      if (dynamic_cast<const QuotaExhaustedError*>(&failure)) {
        // The quota is recorded before the switch, so the choice of the next profile already sees
        // it. `profile_id` is a copy and goes on naming the failed profile after `profile` has
        // changed.
        outcomes.mark_worker_profile_quota(job_id, profile_id, message, evidence);
        profile = switch_profile();
        continue;
      }
      if (dynamic_cast<const CaptchaRestRequired*>(&failure)) {
        auto minutes = static_cast<int>(integer_of(settings, "captcha_rest_minutes", WORKER_CAPTCHA_REST_FALLBACK_MINUTES));
        // A setting of 0 means the fallback, and a negative one is raised to 1 minute. With 20
        // minutes the retry is scheduled 1200 seconds ahead.
        if (minutes == 0) minutes = WORKER_CAPTCHA_REST_FALLBACK_MINUTES;
        minutes = std::max(1, minutes);
        upkeep.mark_profile_captcha_rest(profile_id, message, minutes);
        const std::string until = upkeep.rest_worker_for_minutes(minutes);
        outcomes.record_worker_event(job_id, profile_id, "captcha_rest",
                                     "检测到验证码：队列休息至 " + until + "，任务重新入队等待恢复");
        // Once Doubao has taken the prompt, a retry would send it a second time: the job goes to
        // the operator instead.
        return outcomes.retry_worker_job(job_id, "检测到验证码：队列休息至 " + until + " 后重新安排任务",
                                         std::max<std::int64_t>(60, std::int64_t{minutes} * 60), "captcha_rest", true,
                                         !turn_.request_accepted);
      }
      if (dynamic_cast<const ProfileBrowserClosedError*>(&failure)) {
        // The switch comes before the event, because the event text says that another profile
        // takes over, which is true only if one was found.
        profile = switch_profile();
        if (!profile) {
          return outcomes.retry_worker_job(job_id, message, WORKER_BROWSER_CLOSED_RETRY_SECONDS, "browser_closed_retry");
        }
        outcomes.record_worker_event(job_id, profile_id, "profile_browser_closed",
                                     "当前 Profile 浏览器已关闭，改用下一个 Profile：" + message);
        continue;
      }
      if (dynamic_cast<const ComposerAttachmentCleanupInterrupted*>(&failure)) {
        outcomes.mark_worker_composer_attachment_cleanup_required(job_id, profile_id, message, evidence);
        return "recovery_required";
      }
      if (dynamic_cast<const ProfileAttentionError*>(&failure)) {
        outcomes.mark_worker_profile_attention(job_id, profile_id, message, evidence);
        profile = switch_profile();
        continue;
      }
      // Neither a retry nor another profile follows: the video already exists, and a new run would
      // generate it again. The uncertain case below is handled the same way, since the prompt may
      // have been taken.
      if (dynamic_cast<const VideoGeneratedDownloadPendingError*>(&failure)) {
        outcomes.mark_worker_download_pending(job_id, profile_id, message, evidence);
        return "download_pending";
      }
      if (dynamic_cast<const GenerationUncertainError*>(&failure)) {
        outcomes.mark_worker_generation_uncertain(job_id, profile_id, message, evidence);
        return "recovery_required";
      }
      if (dynamic_cast<const PageModeUnavailableError*>(&failure)) {
        const auto entry = dispatch.record_worker_page_entry_failure(job_id, profile_id, message, evidence);
        // An outage is not a matter of one profile, so it is answered by blocking the worker
        // instead of trying the next profile.
        if (entry.outage_detected) return dispatch.block_worker_for_page_entry_outage(job_id, MESSAGE_PAGE_ENTRY_OUTAGE);
        profile = switch_profile();
        if (!profile) {
          // The delay is the larger of the two values, so a short poll interval cannot bring the
          // retry forward.
          return outcomes.retry_worker_job(job_id, "当前账号豆包视频入口暂不可用，等待页面恢复后重试：" + message,
                                           std::max(WORKER_PAGE_ENTRY_RETRY_SECONDS, poll), "profile_page_entry_retry",
                                           true);
        }
        outcomes.record_worker_event(job_id, profile_id, "profile_page_entry_retry",
                                     "当前账号豆包视频入口暂不可用，已切换到下一个可用账号：" + message, evidence);
        continue;
      }
      // Until a submission has been attempted, another profile can take the job over without
      // sending the prompt twice. Afterwards the job is not moved to another profile.
      if (!turn_.reached_doubao) {
        profile = switch_profile();
        if (profile) {
          outcomes.record_worker_event(job_id, profile_id, "profile_execution_failed",
                                       "当前 Profile 未完成提交，改用下一个 Profile：" + message);
          continue;
        }
      }
      return outcomes.retry_worker_job(job_id, "豆包生成失败：" + message, poll);
    } catch (const std::exception& failure) {
      // The same rule for exceptions outside the executor's family, for example from the store or
      // from taking the profile session.
      const std::string message = error_reason(failure);
      if (!turn_.reached_doubao) {
        profile = switch_profile();
        if (profile) {
          outcomes.record_worker_event(job_id, profile_id, "profile_unexpected_error",
                                       "当前 Profile 发生未分类提交前异常，改用下一个 Profile：" + message);
          continue;
        }
      }
      return outcomes.retry_worker_job(job_id, "Worker 执行异常：" + message, poll);
    }
  }
}

std::optional<std::vector<fs::path>> LocalWorker::generate_under_lease(const json& job, const std::string& profile_id,
                                                                       const fs::path& folder,
                                                                       const std::vector<fs::path>& images,
                                                                       const std::string& prompt, bool fill_only) {
  const std::string job_id = text_of(job, "id");
  // The shared prefix is what `clear_restarted_worker_profile_sessions` looks for, so a session
  // left behind by a crash is removed at the next start. The job id ties the session to this one
  // job.
  const std::string owner = std::string(WORKER_SESSION_OWNER_PREFIX) + owner_id_ + ":" + job_id;
  const auto sessions = repository_.profile_sessions();
  // Stands outside the try block below: if it throws, no session is held and none must be
  // released.
  sessions.acquire_profile_session(PROFILE_KIND_DOUBAO, profile_id, owner, WORKER_SESSION_PURPOSE);
  const auto release = [&] {
    try {
      sessions.release_profile_session(PROFILE_KIND_DOUBAO, profile_id, owner);
    } catch (const std::exception& error) {
      // The next worker start clears leases of earlier workers; the job's outcome counts more.
      platform::log_error(LOG_TAG, std::string("profile lease release failed: ") + error.what());
    }
  };
  GenerationRequest request;
  request.profile_dir = folder;
  request.images = images;
  request.prompt = prompt;
  request.task_id = job_id;
  request.sequence = integer_of(job, "sequence_number", 1);
  request.fill_only = fill_only;
  // The callback captures `this` and writes to `turn_`, so the executor must not call it after the
  // worker is gone or for an earlier job.
  request.trace = [this](const std::string& type, const std::string& message, const std::string& evidence) {
    on_trace(type, message, evidence);
  };
  // Zero, negative or absent counts become 1.
  request.requested_video_count = static_cast<int>(std::max<std::int64_t>(1, integer_of(job, "requested_video_count", 1)));
  try {
    auto result = executor_->generate(request);
    release();
    return result;
  } catch (...) {
    // The session is released on both ways out. The bare `throw` keeps the exception's own type,
    // which the type tests in `attempt_loop` need.
    release();
    throw;
  }
}

std::string LocalWorker::archive_generated_files(const json& job, const std::string& profile_id,
                                                 const std::vector<fs::path>& files) {
  const auto ctx = repository_.shared_context();
  const ArchiveJournalFamily journal(ctx);
  const std::string job_id = text_of(job, "id");
  std::vector<std::string> suffixes;
  for (const auto& file : files) {
    // "clip.MP4" gives ".mp4"; a file without an extension gets the default.
    const std::string extension = lower(file.extension().string());
    suffixes.push_back(extension.empty() ? std::string(DEFAULT_VIDEO_SUFFIX) : extension);
  }
  // After the job's own earlier assets, passing over names already taken: a re-run never
  // replaces a video of the library.
  const std::int64_t first_index = ctx->database().connect(
      [&](RetryingConnection& conn) { return WorkerOutcomeFamily::next_output_index(conn, job_id); });
  const auto targets = plan_generated_video_archive_paths(videos_root_, job, std::nullopt, suffixes, first_index);
  // The entry is written with sources and targets before the first file moves. If the process dies
  // midway, the next start finds in it what was meant to go where.
  const std::string entry = journal.begin_video_archive_transaction(job_id, profile_id, "worker", files, targets);
  try {
    journal.mark_video_archive_transaction(entry, "moving");
    const fs::path downloads = executor_->downloads_root();
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::error_code error;
      // Checked right before each move, so earlier files of the batch may already be in the
      // library when this throws. `file_size` reports an error as a huge number, not 0, which is
      // why `error` is tested as well.
      if (!fs::is_regular_file(files[i], error) || fs::file_size(files[i], error) == 0 || error) {
        throw std::runtime_error(MESSAGE_NO_VALID_VIDEO);
      }
      fs::create_directories(targets[i].parent_path());
      platform::move_path(files[i], targets[i]);
      // Only folders below the downloads root, never the root itself.
      for (fs::path folder = files[i].parent_path(); path_strictly_within(downloads, folder);
           folder = folder.parent_path()) {
        // `remove` deletes a folder only when it is empty; one that still holds files gives an
        // error and ends the climb.
        if (!fs::remove(folder, error) || error) break;
      }
    }
    journal.mark_video_archive_transaction(entry, "moved");
    // The word returned here becomes the outcome of the whole turn.
    return journal.finalize_video_archive_transaction(entry, targets);
  } catch (const std::exception& failure) {
    try {
      // A failed move is first settled through the same entry. If that works, its answer is the
      // outcome and the error is dropped.
      return journal.recover_video_archive_transaction(entry);
    } catch (...) {
      // The entry stays for the next start's reconciliation.
    }
    // `attempt_loop` catches this type and stores the job as a pending download instead of
    // generating the video again.
    throw VideoGeneratedDownloadPendingError("视频已生成，但本地归档尚未完成：" + error_reason(failure) +
                                             "；任务会在下次启动时安全对账，不会重复提交。");
  }
}

void LocalWorker::record_profile_completion(const json& profile) {
  // Kept for `loop`, which waits this long after the turn. A negative setting counts as no
  // cooldown.
  pending_cooldown_seconds_ = std::max<std::int64_t>(0, integer_of(profile, "cooldown_seconds", 0));
  // A finished run shows that the profile works again, so its captcha rest is reset.
  QueueUpkeepFamily(repository_.shared_context()).reset_profile_captcha_rest(text_of(profile, "id"));
}

// ---- the job's trace ---------------------------------------------------------------------------

void LocalWorker::on_trace(const std::string& type, const std::string& message, const std::string& evidence) {
  // The executor calls this in the middle of `generate`, so `turn_` describes the job in progress.
  const auto ctx = repository_.shared_context();
  const WorkerOutcomeFamily outcomes(ctx);
  const std::string& job_id = turn_.job_id;
  const std::optional<std::string>& profile_id = turn_.profile_id;
  if (type == "submitted" || type == "submission_continued_without_conversation_url" ||
      type == "conversation_recorded") {
    // Says that the prompt was taken, which is stricter than `reached_doubao`. The captcha branch
    // of `attempt_loop` reads it to decide whether the job may be requeued.
    turn_.request_accepted = true;
  }
  if (type == "conversation_recorded" && !evidence.empty()) {
    turn_.reached_doubao = true;
    // The conversation address is stored with the submission, so the event that follows is written
    // without it.
    if (profile_id) outcomes.record_submission_context(job_id, *profile_id, evidence);
    outcomes.record_worker_event(job_id, profile_id, type, message);
    return;
  }
  // Set as soon as an attempt starts, because a failure after that point no longer shows whether
  // the prompt arrived.
  if (type == "submitted" || type == "submission_attempt_started") turn_.reached_doubao = true;
  outcomes.record_worker_event(job_id, profile_id, type, message, evidence);
  // Without a profile there is no state to update, so only the event is kept.
  if (!profile_id) return;
  if (type == "video_mode_ready") {
    WorkerDispatchFamily(ctx).reset_worker_profile_page_entry_failures(*profile_id);
  } else if (type == "manual_verification_required") {
    outcomes.mark_worker_profile_verification_pending(*profile_id, message);
  } else if (type == "manual_verification_completed") {
    outcomes.complete_worker_profile_verification(*profile_id);
  }
  // Ordinary progress ends here; only steps that need a person change the shown status.
  if (MANUAL_STEP_TYPES.count(type) == 0) return;

  const bool waiting = ends_with(type, "_required");
  const bool verification = type.rfind("manual_verification_", 0) == 0;
  const WorkerRuntimeFamily runtime(ctx);
  if (waiting) {
    runtime.set_worker_runtime(verification ? "waiting_verification" : "waiting_intervention", message, profile_id,
                               job_id);
    const auto key = std::make_tuple(type, *profile_id, job_id);
    // The row is updated on each report, but the toast appears once for each combination of step
    // type, profile and job, however often the executor repeats the step.
    if (notified_manual_steps_.insert(key).second) {
      raise_toast(verification ? TOAST_TITLE_VERIFICATION : TOAST_TITLE_INTERVENTION, message);
    }
    // Unlike the toast, the tone is asked for on every report of a verification.
    if (verification) sound_alert();
  } else {
    runtime.set_worker_runtime(WORKER_STATUS_RUNNING,
                               verification ? "人工验证已完成，继续当前视频生成" : "人工处理已完成，继续当前视频生成",
                               profile_id, job_id);
    // The key was stored under the "_required" type, so the "_completed" type is mapped back to
    // it. Erasing it lets a later request of the same kind raise a toast again.
    notified_manual_steps_.erase(std::make_tuple(replace_last_word(type, "required"), *profile_id, job_id));
  }
}

// Runs inside the executor's trace callback, where an escaping exception would look like a failed
// generation.
void LocalWorker::raise_toast(const std::string& title, const std::string& body) {
  try {
    if (seams_.toast) {
      seams_.toast(title, body);
    } else {
      process_utils::send_windows_toast(title, body);
    }
  } catch (...) {
    // A notice that cannot be raised never touches the job.
  }
}

// Does nothing without a seam, and drops exceptions for the same reason as `raise_toast`.
void LocalWorker::sound_alert() {
  try {
    // This platform has no system alert tone: only a test's seam sounds.
    if (seams_.alert_tone) seams_.alert_tone();
  } catch (...) {
  }
}

}  // namespace korv::generation
