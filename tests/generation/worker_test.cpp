// The worker in this process over a real store file, on a manual clock, with a scripted
// executor: one store transition per failure kind, the trace's manual steps and their notices,
// and the loop between jobs (stop requests, the daily auto-queue, rests and cooldowns).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "generation/executor/errors.h"
#include "generation/store/repository_queue_upkeep.h"
#include "generation/worker.h"
#include "store/base/clock.h"
#include "support/files.h"
#include "support/worker_process.h"

namespace korv::testing {
namespace {

using generation::LocalWorker;
namespace fs = std::filesystem;

class WorkerTurns : public WorkerProcessTest {};

// Builds a scripted failure for the error types that take a message and an evidence path. The
// message is captured by value because the function runs long after the argument is gone.
// std::runtime_error has no such constructor, so its cases use their own lambdas.
template <class Error>
std::function<void()> raise(const std::string& message) {
  return [message] { throw Error(message, fs::path("/evidence/shot.png")); };
}

// Each case runs one turn with a scripted failure and checks the whole result: the outcome, the
// job, the first profile and the exact order of events. Three questions decide the transition:
// what failed, how far the submission had got, and whether another profile can take over.
TEST_F(WorkerTurns, EveryFailureKindEndsInItsOneTransition) {
  // The traces are reported before the failure is thrown, so they set how far the submission had
  // got. The outcome is what run_once returns, while the statuses are read back from the store.
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::vector<std::pair<std::string, std::string>> traces;
    bool second_profile;
    std::string outcome, job_status, first_profile_status;
    std::vector<std::string> events;
  };
  // The difference between these two lists matters: a captcha rest after a mere attempt still
  // requeues the job, but after "submitted" the job needs recovery, since the prompt may already
  // be producing a video.
  const std::vector<std::pair<std::string, std::string>> submitted = {{"submission_attempt_started", ""},
                                                                        {"submitted", ""}};
  const std::vector<std::pair<std::string, std::string>> attempted = {{"submission_attempt_started", ""}};
  // Where a second profile is enabled and the failure allows it, the same turn goes on with that
  // profile and ends completed; "started" is still recorded once. An executor failure after the
  // attempt started does not move on, even with a second profile ready.
  const std::vector<Case> cases = {
      {"captcha solved", raise<generation::CaptchaVerificationCompleted>("验证码已完成"), {}, false, "queued", "queued",
       "available", {"started", "captcha_verified_requeued"}},
      {"quota, alone", raise<generation::QuotaExhaustedError>("今日额度已用完"), {}, false, "queued", "queued",
       "quota_exhausted", {"started", "quota_exhausted", "waiting_profile"}},
      {"quota, second profile", raise<generation::QuotaExhaustedError>("今日额度已用完"), {}, true, "completed",
       "completed", "quota_exhausted", {"started", "quota_exhausted", "completed"}},
      {"captcha rest before submission", raise<generation::CaptchaRestRequired>("验证码未完成"), attempted, false,
       "queued", "queued", "available", {"started", "submission_attempt_started", "captcha_rest", "captcha_rest"}},
      {"captcha rest after the prompt was taken", raise<generation::CaptchaRestRequired>("验证码未完成"), submitted,
       false, "recovery_required", "recovery_required", "available",
       {"started", "submission_attempt_started", "submitted", "captcha_rest", "recovery_required"}},
      {"browser closed, alone", raise<generation::ProfileBrowserClosedError>("浏览器已关闭"), {}, false, "queued",
       "queued", "available", {"started", "browser_closed_retry"}},
      {"browser closed, second profile", raise<generation::ProfileBrowserClosedError>("浏览器已关闭"), {}, true,
       "completed", "completed", "available", {"started", "profile_browser_closed", "completed"}},
      {"attachment clean-up interrupted", raise<generation::ComposerAttachmentCleanupInterrupted>("附件未清理"), {},
       false, "recovery_required", "recovery_required", "available", {"started", "composer_attachment_cleanup_required"}},
      {"profile attention, alone", raise<generation::ProfileAttentionError>("需要重新登录"), {}, false, "queued",
       "queued", "attention", {"started", "profile_attention", "waiting_profile"}},
      {"download pending", raise<generation::VideoGeneratedDownloadPendingError>("视频未下载"), submitted, false,
       "download_pending", "download_pending", "available",
       {"started", "submission_attempt_started", "submitted", "download_pending"}},
      {"generation uncertain", raise<generation::GenerationUncertainError>("结果不确定"), submitted, false,
       "recovery_required", "recovery_required", "available",
       {"started", "submission_attempt_started", "submitted", "recovery_required"}},
      {"page entry, alone", raise<generation::PageModeUnavailableError>("入口未激活"), {}, false, "queued", "queued",
       "available", {"started", "profile_page_entry_cooldown", "profile_page_entry_retry"}},
      {"page entry, second profile", raise<generation::PageModeUnavailableError>("入口未激活"), {}, true, "completed",
       "completed", "available",
       {"started", "profile_page_entry_cooldown", "profile_page_entry_retry", "completed"}},
      {"executor failure before submission, second profile", raise<generation::DoubaoExecutionError>("上传失败"), {},
       true, "completed", "completed", "available",
       {"started", "profile_execution_failed", "completed"}},
      {"executor failure after the attempt started", raise<generation::DoubaoExecutionError>("上传失败"), attempted,
       true, "recovery_required", "recovery_required", "available",
       {"started", "submission_attempt_started", "recovery_required"}},
      {"executor failure, alone", raise<generation::DoubaoExecutionError>("上传失败"), {}, false, "queued", "queued",
       "available", {"started", "retry_scheduled"}},
      {"unclassified error, second profile", [] { throw std::runtime_error("意外错误"); }, {}, true, "completed",
       "completed", "available", {"started", "profile_unexpected_error", "completed"}},
      {"unclassified error after submission", [] { throw std::runtime_error("意外错误"); }, submitted, false,
       "recovery_required", "recovery_required", "available",
       {"started", "submission_attempt_started", "submitted", "recovery_required"}},
  };
  // pa is the profile that meets the scripted failure. pb exists from the start, but a case has to
  // enable it before it can step in.
  add_worker_profile("pa", "A", 100);
  add_worker_profile("pb", "B", 200);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that refer to a job are removed before the jobs themselves; with foreign keys enforced,
    // the reverse order would be refused.
    for (const char* table : {"video_archive_transactions", "video_assets", "execution_events", "worker_slots",
                              "profile_session_locks"})
      store.exec(std::string("DELETE FROM ") + table);
    // The runtime row names the active job as well, so it lets go of it before the jobs are
    // deleted.
    store.exec("UPDATE worker_runtime SET active_job_id = NULL, active_profile_id = NULL, status = 'idle'");
    store.exec("DELETE FROM generation_jobs");
    // The cases leave profiles exhausted, in need of attention or cooling down. Any of that
    // carried over would make the next case end for the wrong reason.
    store.exec("UPDATE profiles SET status = 'available', enabled = 1, last_error = '', captcha_rest_until = NULL, "
               "daily_used = 0, last_submitted_at = NULL, page_entry_failure_count = 0, page_entry_retry_after = NULL, "
               "page_entry_failure_window_started_at = NULL, blocked_date = ''");
    store.exec("UPDATE profiles SET enabled = ? WHERE id = 'pb'", {c.second_profile ? 1 : 0});
    store.exec("UPDATE worker_runtime SET rest_until = NULL, rotation_current_profile_id = NULL, "
               "rotation_scheduled_date = '' WHERE id = 1");
    // Time moves on between cases, while the date of the turn stays fixed because run_once is
    // given TODAY.
    store.clock->advance(std::chrono::hours(1));
    const std::string job = runnable_job();
    // One scripted turn per case. When a second profile takes over, the script is used up and the
    // executor's default, a success, answers.
    executor->push({c.traces, c.failure});
    auto worker = make_worker();
    EXPECT_EQ(worker->run_once(TODAY), c.outcome);
    EXPECT_EQ(this->job(job).text("status"), c.job_status);
    EXPECT_EQ(profile("pa").text("status"), c.first_profile_status);
    EXPECT_EQ(event_types(job), c.events);
    // Nothing leaks into the next case: no profile lease is left behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 0);
    ++n;
  }
  EXPECT_EQ(n, static_cast<int>(cases.size()));
}

// Output indexes continue over all runs of a job, which is what keeps a repeated job from writing
// over its earlier videos.
TEST_F(WorkerTurns, ArchivesAfterTheJobsHighestOutputIndexAndPassesOverTakenNames) {
  add_worker_profile("pa", "A");
  const std::string job = runnable_job("queued", 2);
  // The third value makes the scripted turn deliver two videos, matching the two requested above.
  executor->push({{}, {}, 2});
  auto worker = make_worker();
  EXPECT_EQ(worker->run_once(TODAY), "completed");
  const auto assets = store.query("SELECT stored_path, output_index FROM video_assets ORDER BY output_index");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].integer("output_index"), 1);
  EXPECT_EQ(assets[1].integer("output_index"), 2);
  for (const auto& asset : assets) {
    EXPECT_TRUE(fs::is_regular_file(asset.text("stored_path")));
    EXPECT_EQ(fs::path(asset.text("stored_path")).extension(), ".mp4");
  }
  // The staging folder emptied by the move is gone; the downloads root stays.
  EXPECT_FALSE(fs::exists(store.root.app() / "downloads" / ".staging" / job));
  EXPECT_TRUE(fs::exists(store.root.app() / "downloads"));

  // Run again: the new video comes after the job's own two, never over them.
  store.exec("UPDATE generation_jobs SET status = 'queued', requested_video_count = 1 WHERE id = ?", {job});
  // The first run counts as a submission, so the profile's last one is cleared to keep a cooldown
  // from delaying the repeat.
  store.exec("UPDATE profiles SET last_submitted_at = NULL");
  executor->push({});
  EXPECT_EQ(worker->run_once(TODAY), "completed");
  // The repeat requests one video: the highest index so far is 2, so it gets 3. Three distinct
  // paths then show that no file name was used again.
  EXPECT_EQ(count("SELECT MAX(output_index) FROM video_assets"), 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT stored_path) FROM video_assets"), 3);
}

// Covers what can go wrong before the executor is called: a job whose material cannot be used, and
// a profile that cannot be opened. The first counts against the job, the second against the
// profile.
TEST_F(WorkerTurns, PreparationFailuresAndMissingProfileFolders) {
  add_worker_profile("pa", "A");
  // The image lies outside the products folder: refused as if missing.
  const std::string job = runnable_job();
  // The file does exist, so it is the place of the path and not a missing file that causes the
  // refusal.
  const fs::path outside = store.root.path() / "elsewhere.jpg";
  test::write_file(outside, "jpeg");
  const nlohmann::ordered_json snapshot = {{"name", "折叠伞"},
                                           {"images", {{{"id", "img1"}, {"stored_path", outside.string()}}}}};
  store.exec("UPDATE task_groups SET product_snapshot = ?", {snapshot.dump()});
  auto worker = make_worker();
  // The first failure of the preparation puts the job back for another try, and the second one is
  // final.
  EXPECT_EQ(worker->run_once(TODAY), "queued");
  EXPECT_EQ(this->job(job).text("last_error"), "任务准备失败：商品参考图不存在或已被移除");
  // The retry has been given a later time; clearing it lets the next turn take the job without
  // moving the clock.
  store.exec("UPDATE generation_jobs SET next_attempt_at = NULL");
  EXPECT_EQ(worker->run_once(TODAY), "failed");
  // Both attempts stopped before a browser turn was asked for, so no profile was used up on a job
  // that could not run.
  EXPECT_TRUE(executor->calls().empty());

  // A profile whose folder is gone needs the operator.
  const std::string second = runnable_job();
  fs::remove_all(store.root.path() / "profiles" / "A");
  // The job itself is in order, so it stays queued and the profile is set to attention. No other
  // profile exists, which is the reason stored as the job's last_error.
  EXPECT_EQ(worker->run_once(TODAY), "queued");
  EXPECT_EQ(profile("pa").text("status"), "attention");
  EXPECT_EQ(this->job(second).text("last_error"), "没有可用的 Doubao Profile；等待下一次额度刷新或人工处理 Profile。");
}

TEST_F(WorkerTurns, RequestCarriesTheJobAndTheFillOnlySetting) {
  add_worker_profile("pa", "A");
  const std::string job = runnable_job("queued", 2);
  set_setting("worker_execution_mode", "fill_only");
  // No videos and the fill-only answer: the turn then ends as "filled", a result of its own beside
  // "completed".
  executor->push({{}, {}, 0, true});
  auto worker = make_worker();
  EXPECT_EQ(worker->run_once(TODAY), "filled");
  const auto calls = executor->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].task_id, job);
  EXPECT_EQ(calls[0].prompt, "一段折叠伞的开箱视频");
  EXPECT_EQ(calls[0].images, std::vector<fs::path>{image});
  EXPECT_EQ(calls[0].profile_dir, store.root.path() / "profiles" / "A");
  EXPECT_TRUE(calls[0].fill_only);
  // The requested count is passed on unchanged even though a fill-only turn delivers nothing.
  EXPECT_EQ(calls[0].requested_video_count, 2);
}

// Toasts and tones follow different rules: a toast is shown once per wait, however often the wait
// is reported, while the tone sounds for each verification report and not for an intervention.
TEST_F(WorkerTurns, ManualStepsRaiseOneNoticePerWaitAndATonePerVerification) {
  struct Case {
    std::vector<std::string> traces;
    std::vector<std::string> toasts;
    int alerts;
    std::string runtime_status;
  };
  const std::string verify = "Korvel：需要输入验证码｜manual_verification_required 的说明";
  const std::string intervene = "Korvel：需要人工处理｜manual_intervention_required 的说明";
  // Two verification reports in a row give one toast and two tones. A completion in between ends
  // the wait, so the next report gives a second toast. The finished intervention puts the runtime
  // status back to "running".
  const std::vector<Case> cases = {
      {{"manual_verification_required", "manual_verification_required"}, {verify}, 2, "waiting_verification"},
      {{"manual_verification_required", "manual_verification_completed", "manual_verification_required"},
       {verify, verify},
       2,
       "waiting_verification"},
      {{"manual_intervention_required", "manual_intervention_required", "manual_intervention_completed"},
       {intervene},
       0,
       "running"},
  };
  add_worker_profile("pa", "A");
  for (const auto& c : cases) {
    // The fixture collects toasts and alerts across turns, so both start from zero for each case.
    toasts.clear();
    alerts = 0;
    std::vector<std::pair<std::string, std::string>> traces;
    for (const auto& type : c.traces) traces.emplace_back(type, "");
    std::string status_seen;
    store.exec("UPDATE profiles SET status = 'available', last_submitted_at = NULL");
    const std::string job = runnable_job();
    // The failure slot is used as a probe: it runs after the traces, reads the status they left
    // and does not throw, so the turn still completes.
    executor->push({traces, [&] { status_seen = runtime_row().text("status"); }});
    auto worker = make_worker();
    EXPECT_EQ(worker->run_once(TODAY), "completed");
    EXPECT_EQ(toasts, c.toasts);
    EXPECT_EQ(alerts, c.alerts);
    EXPECT_EQ(status_seen, c.runtime_status);
  }
}

// ---- the loop ----------------------------------------------------------------------------------

class WorkerLoop : public WorkerProcessTest {};

// The request arrives while the first job is being executed. That job is finished normally, and
// the request is honoured before the second one is taken.
TEST_F(WorkerLoop, AStopRequestWaitsForTheJobAndEndsTheLoopAtTheNextTurn) {
  add_worker_profile("pa", "A");
  const std::string job = runnable_job();
  // A second job has to be waiting, or the loop would have nothing to take and the single call
  // below would prove nothing.
  runnable_job();
  // Goes through the store like a request from another process, not through the worker object's
  // own stop().
  executor->push({{}, [&] { runtime().request_worker_stop(); }});
  auto worker = make_worker();
  worker->run_forever();
  EXPECT_EQ(this->job(job).text("status"), "completed");
  EXPECT_EQ(executor->calls().size(), 1u);
  const Row row = runtime_row();
  EXPECT_EQ(row.text("status"), "stopped");
  EXPECT_EQ(row.text("message"), "本地 Worker 已停止");
  EXPECT_EQ(row.text("lease_owner_id"), "");
  EXPECT_TRUE(row.is_null("worker_pid"));
}

// Two kinds of pause are told apart by their length: 480 seconds is the profile's own cooldown, 7
// is the poll interval given to make_worker. A pending download leads to the short one, although
// the same profile was used.
TEST_F(WorkerLoop, CooldownAfterACompletionButThePollAfterAPendingDownload) {
  add_worker_profile("pa", "A", 100, 480);
  runnable_job();
  runnable_job();
  executor->push({});
  executor->push({{}, raise<generation::VideoGeneratedDownloadPendingError>("视频未下载")});
  auto worker = make_worker(
      [&](LocalWorker& self, int) {
        // The wait is already recorded when this callback runs, so the loop is stopped during its
        // second wait. Without a stop the loop would go on waiting for work.
        if (waits.size() == 2) self.stop();
        // The cooldown is over for the second job's profile.
        store.exec("UPDATE profiles SET last_submitted_at = NULL");
      },
      7);
  worker->run_forever();
  EXPECT_EQ(waits, (std::vector<int>{480, 7}));
}

TEST_F(WorkerLoop, ARestAfterEveryNthCompletion) {
  add_worker_profile("pa", "A");
  // With a rest after every two completions, the first job must pass straight on to the second
  // without any wait.
  set_setting("generation_rest_every_tasks", "2");
  set_setting("generation_rest_minutes", "30");
  runnable_job();
  runnable_job();
  std::vector<std::string> messages;
  auto worker = make_worker([&](LocalWorker& self, int) {
    // Read at the start of each wait, so it shows what an operator would see during the rest.
    messages.push_back(runtime_row().text("status") + " " + runtime_row().text("message"));
    if (messages.size() == 2) self.stop();
  });
  executor->push({});
  executor->push({});
  worker->run_forever();
  // The second completion starts the rest; each turn of it waits at most five seconds.
  EXPECT_EQ(executor->calls().size(), 2u);
  // The rest is 1800 seconds. After the first wait of 5 seconds 1795 are left, and 1795 / 60
  // rounded down is 29.
  EXPECT_EQ(messages, (std::vector<std::string>{"resting 低风险调度：休息中，剩余约 30 分钟",
                                                "resting 低风险调度：休息中，剩余约 29 分钟"}));
  EXPECT_EQ(waits, (std::vector<int>{5, 5}));
}

// Draft jobs are promoted when the loop's turn falls into the right minute, here 02:00. One minute
// later the same setup leaves the job a draft.
TEST_F(WorkerLoop, TheDailyAutoQueueRunsAtItsMinuteOnly) {
  struct Case {
    int minute;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{{0, "queued"}, {1, "draft"}}) {
    // Removes the job of the case before, so that the status read below belongs to this case
    // alone.
    store.exec("DELETE FROM generation_jobs");
    store.clock->set(local_time_point(2026, 12, 21, 2, c.minute, 0));
    set_setting("auto_queue_daily_enabled", "True");
    const std::string job = runnable_job("draft");
    // Stopping at the first wait gives the loop one turn to promote the draft. No profile was
    // added in this test, so a promoted job stays queued instead of being run.
    auto worker = make_worker([](LocalWorker& self, int) { self.stop(); });
    worker->run_forever();
    EXPECT_EQ(this->job(job).text("status"), c.status) << c.minute;
  }
}

}  // namespace
}  // namespace korv::testing
