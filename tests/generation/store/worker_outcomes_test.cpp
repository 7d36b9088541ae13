/*
 * Runs the outcome methods of WorkerOutcomeFamily against a test store and reads back what they
 * leave in the job, its group, its profile, the event list and the runtime row. A test brings a
 * job into a state with fixture helpers or plain SQL, calls the family, and compares whole texts,
 * so a changed message fails here. Times are compared with at(n), n seconds from the fixture
 * clock's start, which makes due times exact. The tests go from single outcomes through the retry
 * rule and file archiving to the repairs made at start-up; the last one splits files by content
 * without using a store.
 */
#include "generation/store/repository_worker_outcomes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/base/clock.h"
#include "support/worker_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::status_error_of;
using testing::TODAY;
using testing::WorkerStoreTest;
using testing::YESTERDAY;

// Adds to the worker store a profile "pa", real files to archive, and a publication callback whose
// calls can be inspected or made to fail.
class Outcomes : public WorkerStoreTest {
 protected:
  // The base is constructed before handed and enqueue_throws, so recording_enqueue may only
  // capture the pointer here. A callback run during base construction would touch members whose
  // lifetime has not begun.
  Outcomes() : WorkerStoreTest(recording_enqueue(this)) { add_profile("pa", "A"); }

  // The publication side as the completion sees it: a callback that records the new asset ids.
  static StoreOptions recording_enqueue(Outcomes* self) {
    StoreOptions options;
    // The ids are stored before the throw, so a test can prove that the callback was reached even
    // when it refuses. The flag is read through self at call time, which lets a test switch it on
    // after the fixture is built.
    options.auto_enqueue_publication_tasks = [self](const std::vector<std::string>& ids) {
      self->handed.push_back(ids);
      if (self->enqueue_throws) throw std::runtime_error("publication refused");
    };
    return options;
  }

  // Writes a real file, since completion compares contents and moves duplicates. The unnamed
  // stream closes at the end of its statement, so the bytes are on disk before the path is
  // returned. Reusing a name overwrites the earlier file.
  fs::path download(const std::string& name, const std::string& bytes) const {
    const fs::path path = store.root.app() / "downloads" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The folder is checked first because iterating over a missing directory throws; before anything
  // is trashed the answer is an empty list. Directory order is unspecified, so compare the number
  // of entries rather than their positions.
  std::vector<fs::path> trashed() const {
    std::vector<fs::path> files;
    const fs::path folder = store.root.app() / "trash" / "duplicate-videos";
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    return files;
  }

  // One inner list per callback call, so both the number of calls and the ids passed in each can
  // be checked.
  std::vector<std::vector<std::string>> handed;
  bool enqueue_throws = false;
};

// Table test: each case gets a new running job of "pa", applies one outcome, and then compares the
// job, profile, events, runtime message and group with the expected values.
TEST_F(Outcomes, EachOutcomeMovesTheJobTheProfileTheTimelineAndTheRuntimeRow) {
  // Expected events are written as type, profile and message separated by spaces, with "-" where
  // the event names no profile. The retry case has "-" because the retry call is not given a
  // profile.
  struct Case {
    const char* name;
    // Takes the job id as an argument because the job is created inside the loop, after the table
    // has been built.
    std::function<void(WorkerOutcomeFamily&, const std::string&)> run;
    std::string job_status;
    std::string job_error;
    std::string profile_status;
    std::vector<std::string> events;
    std::string runtime_message;
  };
  // The captcha case passes a message of blanks only and expects the default text in the job, the
  // event and the runtime row alike. The last two cases mark the profile and expect the job to
  // stay running with no error.
  const std::vector<Case> cases{
      {"fill only", [](WorkerOutcomeFamily& o, const std::string& id) { o.complete_worker_fill_only_job(id, "pa"); },
       "filled", "", "available", {"filled pa 仅填充测试完成：未向豆包发送，未生成视频"}, "已完成提示词填充验证，继续检查队列"},
      {"download pending",
       [](WorkerOutcomeFamily& o, const std::string& id) { o.mark_worker_download_pending(id, "pa", "下载超时", "/e/1"); },
       "download_pending", "下载超时", "available", {"download_pending pa 下载超时"}, "视频已生成，等待下载处理"},
      {"uncertain",
       [](WorkerOutcomeFamily& o, const std::string& id) { o.mark_worker_generation_uncertain(id, "pa", "结果不明", "/e/2"); },
       "recovery_required", "结果不明", "available", {"recovery_required pa 结果不明"}, "生成结果待人工核对，未自动重发"},
      {"composer attachments",
       [](WorkerOutcomeFamily& o, const std::string& id) {
         o.mark_worker_composer_attachment_cleanup_required(id, "pa", "遗留附件", "/e/3");
       },
       "recovery_required", "遗留附件", "available", {"composer_attachment_cleanup_required pa 遗留附件"},
       "输入区遗留附件等待人工处理"},
      {"captcha verified",
       [](WorkerOutcomeFamily& o, const std::string& id) { o.requeue_worker_job_after_captcha_verified(id, "pa", "  "); },
       "queued", "验证码已验证，平台已关闭弹窗；任务重新入队，优先原账号，不可用时改由其它可用账号安排。", "available",
       {"captcha_verified_requeued pa 验证码已验证，平台已关闭弹窗；任务重新入队，优先原账号，不可用时改由其它可用账号安排。"},
       "验证码已验证，平台已关闭弹窗；任务重新入队，优先原账号，不可用时改由其它可用账号安排。"},
      {"retry", [](WorkerOutcomeFamily& o, const std::string& id) { o.retry_worker_job(id, "页面超时", 30); }, "queued",
       "页面超时", "available", {"retry_scheduled - 页面超时"}, "任务等待下一次执行"},
      {"profile quota",
       [](WorkerOutcomeFamily& o, const std::string& id) { o.mark_worker_profile_quota(id, "pa", "今日额度已用完", "/e/4"); },
       "running", "", "quota_exhausted", {"quota_exhausted pa 今日额度已用完"}, "本地 Worker 尚未启动"},
      {"profile attention",
       [](WorkerOutcomeFamily& o, const std::string& id) { o.mark_worker_profile_attention(id, "pa", "需要登录"); },
       "running", "", "attention", {"profile_attention pa 需要登录"}, "本地 Worker 尚未启动"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may leave "pa" exhausted or in attention. Without this reset the expected
    // profile status would depend on the order of the table.
    store.exec("UPDATE profiles SET status = 'available', last_error = '', blocked_date = ''");
    // The profile-mark cases expect this message to survive untouched, so it has to be put back
    // after the preceding cases have replaced it.
    store.exec("UPDATE worker_runtime SET status = 'stopped', message = '本地 Worker 尚未启动' WHERE id = 1");
    const std::string id = running_job("pa");
    WorkerOutcomeFamily family = outcomes();
    c.run(family, id);
    const Row row = job(id);
    EXPECT_EQ(row.text("status"), c.job_status);
    EXPECT_EQ(row.text("last_error"), c.job_error);
    EXPECT_EQ(profile("pa").text("status"), c.profile_status);
    EXPECT_EQ(events(id), c.events);
    EXPECT_EQ(runtime_row().text("message"), c.runtime_message);
    // The group follows every status change; the profile marks leave the job (and its group,
    // as the fixture wrote it) alone.
    const std::string derived = c.job_status == "download_pending" ? "attention" : c.job_status;
    // Among the statuses in the table, download_pending is the one the group shows under another
    // name, attention. Cases that end in running expect draft, which shows that no group update
    // took place.
    EXPECT_EQ(group_status(id), c.job_status == "running" ? "draft" : derived);
  }
  // The requeue releases the assignment but remembers "pa" as the preferred profile. That is how
  // the job can favour its old account and still go to another one. at(0) also fails the test if
  // no such row exists.
  const Row captcha = store.query("SELECT * FROM generation_jobs WHERE status = 'queued' AND "
                                  "captcha_retry_preferred_profile_id = 'pa'").at(0);
  EXPECT_TRUE(captcha.is_null("assigned_profile_id"));
  // The optional last argument of a mark ends up as the evidence path of its event; this path was
  // passed by the uncertain case alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE evidence_path = '/e/2'"), 1);
}

// The job is queued, so no outcome applies to it. The completions report this as a 422 error, the
// marks return without a change, and the two requeue methods answer "ignored".
TEST_F(Outcomes, OutcomesForAJobThatMovedChangeNothing) {
  const std::string id = add_job("queued");
  WorkerOutcomeFamily family = outcomes();
  EXPECT_EQ(status_error_of([&] { family.complete_worker_fill_only_job(id, "pa"); }), "422 任务已不处于可完成状态");
  EXPECT_EQ(status_error_of([&] { family.complete_worker_job(id, "pa", {download("a.mp4", "a")}); }),
            "422 任务已不处于可完成状态");
  // This job would fail the status check as well, so getting the message about missing files shows
  // that the empty list is examined first.
  EXPECT_EQ(status_error_of([&] { family.complete_worker_job(id, "pa", {}); }), "422 没有可归档的视频文件");
  family.mark_worker_download_pending(id, "pa", "x");
  EXPECT_FALSE(family.mark_worker_generation_uncertain(id, "pa", "x"));
  family.mark_worker_composer_attachment_cleanup_required(id, "pa", "x");
  EXPECT_EQ(family.retry_worker_job(id, "x", 30), "ignored");
  EXPECT_EQ(family.requeue_worker_job_after_captcha_verified(id, "pa", "x"), "ignored");
  // This job is running but belongs to "pa". The call for "pb" is therefore refused because of the
  // profile, not because of the status.
  const std::string other = running_job("pa");
  EXPECT_EQ(family.requeue_worker_job_after_captcha_verified(other, "pb", "x"), "ignored");
  EXPECT_EQ(job(id).text("status"), "queued");
  EXPECT_TRUE(events(id).empty());
  // An event for an unknown job is dropped without an error. The count below covers the whole
  // table, so it also confirms that the running job received no event.
  family.record_worker_event("no-such-job", std::nullopt, "note", "x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 0);
}

// Walks one method through its branches: ordinary failure, growing delay, attention wait and quota
// text. Each part starts with a new running job so that attempts do not leak from one part into
// the next.
TEST_F(Outcomes, RetryRule) {
  WorkerOutcomeFamily family = outcomes();
  // An ordinary failure: once after its delay, failed at the second.
  std::string id = running_job("pa");
  EXPECT_EQ(family.retry_worker_job(id, "页面超时", 30), "queued");
  EXPECT_EQ(job(id).text("next_attempt_at"), at(30));
  EXPECT_EQ(job(id).integer("attempt_count"), 1);
  EXPECT_TRUE(job(id).is_null("assigned_profile_id"));
  // Simulates the next run by changing only the status. attempt_count stays at 1, so the following
  // failure is the second one and ends the job instead of scheduling it again.
  store.exec("UPDATE generation_jobs SET status = 'running' WHERE id = ?", {id});
  EXPECT_EQ(family.retry_worker_job(id, "页面超时", 30), "failed");
  EXPECT_TRUE(job(id).is_null("next_attempt_at"));
  EXPECT_EQ(events(id).back(), "failed - 页面超时");
  EXPECT_EQ(runtime_row().text("message"), "任务已失败");

  // The delay doubles with each attempt, up to 300 seconds.
  id = running_job("pa");
  // The delay uses the attempts made before this failure: 30 * 2^2 = 120 seconds for a count of 2,
  // just as a count of 0 gave 30 above. max_attempts is raised to 9 so that the job is queued
  // rather than failed.
  store.exec("UPDATE generation_jobs SET max_attempts = 9, attempt_count = 2 WHERE id = ?", {id});
  family.retry_worker_job(id, "页面超时", 30);
  EXPECT_EQ(job(id).text("next_attempt_at"), at(120));
  // With six earlier attempts the doubling would give 30 * 2^6 = 1920 seconds, so the limit of 300
  // applies.
  store.exec("UPDATE generation_jobs SET status = 'running', attempt_count = 6 WHERE id = ?", {id});
  family.retry_worker_job(id, "页面超时", 30);
  EXPECT_EQ(job(id).text("next_attempt_at"), at(300));

  // Attention waits keep their delay and their attempts.
  id = running_job("pa");
  // The fourth argument names the event to record and the fifth marks the failure as an attention
  // wait. The attempt count therefore stays at 0 and the 60 seconds are used as given.
  EXPECT_EQ(family.retry_worker_job(id, "等待人工", 60, "waiting", true), "queued");
  EXPECT_EQ(job(id).text("next_attempt_at"), at(60));
  EXPECT_EQ(job(id).integer("attempt_count"), 0);
  EXPECT_EQ(events(id).back(), "waiting - 等待人工");

  // A quota text, whatever its letter case, is due at once and uses up nothing.
  id = running_job("pa");
  // With one attempt already used, an ordinary failure would fail the job, as the first part
  // showed. Ending in queued proves that the quota text is recognised before the attempt limit
  // counts.
  store.exec("UPDATE generation_jobs SET attempt_count = 1 WHERE id = ?", {id});
  EXPECT_EQ(family.retry_worker_job(id, "QUOTA EXHAUSTED for today", 30), "queued");
  const Row quota = job(id);
  EXPECT_TRUE(quota.is_null("next_attempt_at"));
  EXPECT_EQ(quota.integer("attempt_count"), 1);
  // The incoming text is appended to the fixed explanation, so the worker's own wording stays
  // readable in both the job and the event.
  EXPECT_EQ(quota.text("last_error"),
            "检测到额度已用完，任务已重新入队，等待可用账号或额度恢复后安排。 原始提示：QUOTA EXHAUSTED for today");
  EXPECT_EQ(events(id).back(),
            "quota_requeued - 检测到额度已用完，任务已重新入队，等待可用账号或额度恢复后安排。 原始提示：QUOTA EXHAUSTED for today");
  EXPECT_EQ(runtime_row().text("message"), "额度已用完，任务等待重新安排");
}

// A job that may already have been sent must not be queued again, since that could submit it
// twice. Each fact is tried alone on a new job, so every one has to be sufficient without the
// others.
TEST_F(Outcomes, EverySubmissionFactProtectsTheJobUnlessRetryIsAllowed) {
  WorkerOutcomeFamily family = outcomes();
  // Two facts are events and two are job columns, so the check has to look in both places. The
  // attempt event counts even though it only says that sending began: whether it arrived is not
  // known.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> facts{
      {"submitted event",
       [&](const std::string& id) { family.record_worker_event(id, std::string("pa"), "submitted", "已发送"); }},
      {"attempt event",
       [&](const std::string& id) { family.record_worker_event(id, std::nullopt, "submission_attempt_started", "发送中"); }},
      {"submission time",
       [&](const std::string& id) { store.exec("UPDATE generation_jobs SET submitted_at = ? WHERE id = ?", {at(0), id}); }},
      {"conversation address",
       [&](const std::string& id) {
         store.exec("UPDATE generation_jobs SET doubao_chat_url = 'https://www.doubao.com/chat/1' WHERE id = ?", {id});
       }},
  };
  for (const auto& [name, fact] : facts) {
    SCOPED_TRACE(name);
    const std::string id = running_job("pa");
    fact(id);
    EXPECT_EQ(family.retry_worker_job(id, "页面超时", 30), "recovery_required");
    const Row row = job(id);
    EXPECT_EQ(row.text("status"), "recovery_required");
    // Unlike a requeue, the move to manual checking keeps the assigned profile, so it stays known
    // which account holds the conversation.
    EXPECT_EQ(row.text("assigned_profile_id"), "pa");
    EXPECT_EQ(events(id).back(), "recovery_required pa 页面超时");
    EXPECT_EQ(runtime_row().text("message"), "提交状态受保护，已转人工核对以避免重复提交");

    // The sixth argument lifts the protection: the same fact on a second job now leads to an
    // ordinary retry. The fourth and fifth arguments have to be written out to reach it.
    const std::string allowed = running_job("pa");
    fact(allowed);
    EXPECT_EQ(family.retry_worker_job(allowed, "页面超时", 30, "retry_scheduled", false, true), "queued");
  }
}

// An address is stored only if it has the expected form and comes from the profile the running job
// is assigned to. Rejected addresses are ignored silently and leave neither a column change nor an
// event.
TEST_F(Outcomes, SubmissionContextTakesOnlyCanonicalAddressesOfTheRunningAssignment) {
  WorkerOutcomeFamily family = outcomes();
  const std::string id = running_job("pa");
  // The three refusals have separate causes: http instead of https, a letter inside the
  // conversation number, and a valid address reported for "pb" while the job belongs to "pa".
  family.record_submission_context(id, "pa", "http://www.doubao.com/chat/123");
  family.record_submission_context(id, "pa", "https://www.doubao.com/chat/12a");
  family.record_submission_context(id, "pb", "https://www.doubao.com/chat/123");
  EXPECT_EQ(job(id).text("doubao_chat_url"), "");
  EXPECT_TRUE(events(id).empty());
  // A query string is accepted and stored unchanged. The call also sets submitted_at, so from here
  // on a retry of this job would go to manual checking.
  family.record_submission_context(id, "pa", "https://www.doubao.com/chat/123?from=share");
  EXPECT_EQ(job(id).text("doubao_chat_url"), "https://www.doubao.com/chat/123?from=share");
  EXPECT_EQ(job(id).text("submitted_at"), at(0));
  EXPECT_EQ(events(id), (std::vector<std::string>{"conversation_recorded pa 已保存本次豆包对话，用于中断后的核对与补下载"}));
}

// Uncertain results are counted per profile across jobs. The return value tells the caller whether
// this one stopped the profile: false for the first, true for the second in a row.
TEST_F(Outcomes, TheSecondUncertainSubmissionStopsTheProfile) {
  WorkerOutcomeFamily family = outcomes();
  EXPECT_FALSE(family.mark_worker_generation_uncertain(running_job("pa"), "pa", "不明"));
  const std::string second = running_job("pa");
  EXPECT_TRUE(family.mark_worker_generation_uncertain(second, "pa", "不明", "/e/9"));
  EXPECT_EQ(profile("pa").text("status"), "attention");
  EXPECT_EQ(profile("pa").text("last_error"), "该账号连续 2 次提交状态不确定，已暂停自动调度；请人工核对豆包页面后再恢复账号。");
  // The event about the profile is attached to the job that completed the streak and is the last
  // one in that job's list.
  EXPECT_EQ(events(second).back(),
            "profile_attention pa 该账号连续 2 次提交状态不确定，已暂停自动调度；请人工核对豆包页面后再恢复账号。");
  EXPECT_EQ(runtime_row().text("message"), "账号连续提交状态不确定，已暂停该账号并切换后续任务");

  // A finished job in between starts the streak again.
  store.exec("UPDATE profiles SET status = 'available'");
  // The fill-only completion breaks the streak. Without it the next uncertain result would follow
  // two others and stop the profile again, instead of returning false.
  family.complete_worker_fill_only_job(running_job("pa"), "pa");
  EXPECT_FALSE(family.mark_worker_generation_uncertain(running_job("pa"), "pa", "不明"));
  EXPECT_EQ(profile("pa").text("status"), "available");
}

// Follows one completion from end to end: two files with equal bytes for a target of two become
// one asset, one trashed file, one publication call and one counted use of the profile.
TEST_F(Outcomes, CompletionArchivesUniqueFilesAndTrashesByteIdenticalOnes) {
  const std::string id = running_job("pa", 2);
  const fs::path first = download("1.mp4", "same bytes");
  const fs::path second = download("2.mp4", "same bytes");
  outcomes().complete_worker_job(id, "pa", {first, second});
  const Row row = job(id);
  // Duplicates do not count towards the target. One of two is archived, so the job waits for the
  // missing download instead of being completed, and its error text carries both numbers.
  EXPECT_EQ(row.text("status"), "download_pending");
  EXPECT_EQ(row.integer("actual_video_count"), 1);
  EXPECT_EQ(row.text("last_error"), "目标 2 条，已归档 1 条；保留原豆包对话，等待补下载缺失结果。");
  // Usage is stamped although the job is still incomplete. A later completion that brings the
  // missing file will find the stamp and not count the job again.
  EXPECT_EQ(row.text("quota_counted_at"), at(0));
  // The order is part of the check: the status event comes first, the note about ignored
  // duplicates second.
  EXPECT_EQ(events(id), (std::vector<std::string>{
                            "download_pending pa 目标 2 条，已归档 1 条；保留原豆包对话，等待补下载缺失结果。",
                            "duplicate_download_ignored pa 已忽略并移入回收站 1 条内容指纹重复的下载文件"}));
  const std::vector<Row> assets = store.query("SELECT * FROM video_assets WHERE generation_job_id = ?", {id});
  ASSERT_EQ(assets.size(), 1u);
  // The first file is not moved: the asset points to the download path itself. Only the duplicate
  // leaves its place, as the missing second file and the trash entry show.
  EXPECT_EQ(assets[0].text("stored_path"), first.string());
  EXPECT_EQ(assets[0].integer("output_index"), 1);
  EXPECT_EQ(assets[0].text("product_id"), "p1");
  EXPECT_EQ(assets[0].text("country"), "美国");
  EXPECT_EQ(assets[0].text("status"), "generated");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(trashed().size(), 1u);
  // Only the newly stored asset is handed over, in a single call; the duplicate never gets an id.
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{assets[0].text("id")}}));
  EXPECT_EQ(runtime_row().text("message"), "已归档 1 条视频，继续检查队列");
  EXPECT_EQ(profile("pa").integer("daily_used"), 1);
  EXPECT_EQ(profile("pa").text("last_submitted_at"), at(0));
}

// Three completions on the same profile cover the change of day, the last free unit of the day,
// and a job whose usage was counted before.
TEST_F(Outcomes, DailyUsageAcrossMidnightAtCapacityAndCountedOnce) {
  WorkerOutcomeFamily family = outcomes();
  // Yesterday's count does not carry over.
  store.exec("UPDATE profiles SET daily_usage_date = ?, daily_used = 5, daily_capacity = 6", {YESTERDAY});
  // Had yesterday's 5 been kept, this completion would have reached the capacity of 6 and blocked
  // the profile. The older date makes the count start from 0, giving 1.
  family.complete_worker_job(running_job("pa"), "pa", {download("a.mp4", "a")});
  EXPECT_EQ(profile("pa").integer("daily_used"), 1);
  EXPECT_EQ(profile("pa").text("daily_usage_date"), TODAY);

  // From 5 to 6 of 6: exhausted for today.
  store.exec("UPDATE profiles SET daily_used = 5");
  // The usage date is already today's after the first completion, so the 5 set above is kept and
  // raised to 6.
  const std::string id = running_job("pa");
  family.complete_worker_job(id, "pa", {download("b.mp4", "b")});
  EXPECT_EQ(profile("pa").text("status"), "quota_exhausted");
  EXPECT_EQ(profile("pa").text("blocked_date"), TODAY);
  // The profile and the event carry different wordings of the same fact, so a change to one does
  // not cover the other.
  EXPECT_EQ(profile("pa").text("last_error"), "已达到每日预计生成条数，今日无额度。");
  EXPECT_EQ(events(id).back(), "daily_capacity_exhausted pa 已达到该 Profile 的每日预计生成条数，今日无额度。");

  // A job already counted adds its assets but no usage.
  store.exec("UPDATE profiles SET status = 'available', daily_used = 0");
  const std::string counted = running_job("pa");
  store.exec("UPDATE generation_jobs SET quota_counted_at = ? WHERE id = ?", {at(-60), counted});
  // Judged by the expectations below, the stamp suppresses only the usage count: the new file is
  // still archived.
  family.complete_worker_job(counted, "pa", {download("c.mp4", "c")});
  EXPECT_EQ(profile("pa").integer("daily_used"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_assets WHERE generation_job_id = ?", {counted}), 1);
}

TEST_F(Outcomes, ARerunJobNumbersItsNewAssetsAfterItsOldOnesAndAThrowingEnqueueIsIgnored) {
  const std::string id = running_job("pa", 2);
  // The old row takes output index 1, so the new file must continue at 2. Starting again at 1
  // would give two assets of one job the same number.
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
             "language, created_at) VALUES ('old', 'p1', ?, 1, '/library/old.mp4', '美国', '英语', ?)",
             {id, at(-600)});
  enqueue_throws = true;
  outcomes().complete_worker_job(id, "pa", {download("new.mp4", "new")});
  // The helper returns the single number the query yields, which here is the index of the new
  // asset and not a count.
  EXPECT_EQ(count("SELECT output_index FROM video_assets WHERE generation_job_id = ? AND id <> 'old'", {id}), 2);
  // Two assets exist now, yet the job keeps waiting: this call brought one file for a target of
  // two.
  EXPECT_EQ(job(id).text("status"), "download_pending");
  // The callback was called once and threw, but the asset and the job status above were kept, so a
  // refused publication does not undo the archiving.
  EXPECT_EQ(handed.size(), 1u);
}

// The pending mark puts the profile into attention for today with the reason behind a fixed
// prefix. Completing the verification lifts that state, and only that state.
TEST_F(Outcomes, VerificationMarks) {
  WorkerOutcomeFamily family = outcomes();
  family.mark_worker_profile_verification_pending("pa", "请完成滑块");
  EXPECT_EQ(profile("pa").text("status"), "attention");
  EXPECT_EQ(profile("pa").text("blocked_date"), TODAY);
  EXPECT_EQ(profile("pa").text("last_error"), "等待人工完成豆包验证：请完成滑块");
  // A rest period is planted so that completion can be seen to clear both the counter and the end
  // time.
  store.exec("UPDATE profiles SET captcha_rest_count = 2, captcha_rest_until = ?", {at(600)});
  family.complete_worker_profile_verification("pa");
  EXPECT_EQ(profile("pa").text("status"), "available");
  EXPECT_EQ(profile("pa").integer("captcha_rest_count"), 0);
  EXPECT_TRUE(profile("pa").is_null("captcha_rest_until"));
  // Another attention is not a verification.
  store.exec("UPDATE profiles SET status = 'attention', last_error = '需要登录'");
  // The profile is waiting for a login here, so the call must leave it alone; otherwise a solved
  // captcha would release an account that still cannot work.
  family.complete_worker_profile_verification("pa");
  EXPECT_EQ(profile("pa").text("status"), "attention");
}

// Runs the four repair methods one after another on the same store. The jobs left by earlier parts
// stay in the tables, so each returned count also shows that they are not repaired a second time.
TEST_F(Outcomes, StartUpRepairs) {
  WorkerOutcomeFamily family = outcomes();
  // A worker start: one running job never sent, one sent; two recovery downloads, one still leased.
  const std::string unsent = running_job("pa");
  const std::string sent = running_job("pa");
  family.record_worker_event(sent, std::string("pa"), "submission_attempt_started", "发送中");
  const std::string leased = add_job("recovery_downloading");
  const std::string vanished = add_job("recovery_downloading");
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa' WHERE id IN (?, ?)", {leased, vanished});
  // Both recovery jobs are assigned to "pa", so the profile alone cannot tell them apart. The
  // lock's owner text contains the id of the leased job, and only that job counts as still
  // downloading.
  store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, acquired_at, heartbeat_at, "
             "expires_at) VALUES ('doubao', 'pa', ?, ?, ?, ?)",
             {"recovery-download:" + leased + ":0123", at(0), at(0), at(120)});
  // Three of the four jobs change: the unsent one is queued, the sent one and the vanished
  // download go to manual checking. The leased one is not counted.
  EXPECT_EQ(family.recover_interrupted_worker_jobs(), 3);
  EXPECT_EQ(job(unsent).text("status"), "queued");
  EXPECT_TRUE(job(unsent).is_null("assigned_profile_id"));
  EXPECT_EQ(job(unsent).text("last_error"), "本地 Worker 已重启，任务重新排队");
  EXPECT_EQ(events(unsent).back(), "recovered - 本地 Worker 重启后恢复排队");
  EXPECT_EQ(job(sent).text("status"), "recovery_required");
  // The sent job keeps its profile while the unsent one above loses it: one is still tied to a
  // conversation, the other may run anywhere.
  EXPECT_EQ(job(sent).text("assigned_profile_id"), "pa");
  EXPECT_EQ(events(sent).back(), "recovery_required - 已提交远端，停止自动重发并等待人工核对");
  EXPECT_EQ(job(leased).text("status"), "recovery_downloading");
  EXPECT_EQ(job(vanished).text("status"), "recovery_required");
  EXPECT_EQ(job(vanished).text("last_error"), "补下载窗口已中断；请重新打开原豆包对话核对并补下载");
  EXPECT_EQ(events(vanished).back(), "recovery_download_interrupted pa 补下载窗口中断，已回到中断待核对");
  EXPECT_EQ(runtime_row().text("status"), "stopped");
  EXPECT_EQ(runtime_row().text("message"), "等待本地 Worker 启动");

  // The Part's case: one unsubmitted and one submitted running job answer 2.
  running_job("pa");
  // The leased download is still in place with an unexpired lock, and it again adds nothing to the
  // count of 2.
  family.record_worker_event(running_job("pa"), std::nullopt, "submitted", "已发送");
  EXPECT_EQ(family.recover_interrupted_worker_jobs(), 2);

  // Console start: a failed job whose video was generated, a partial completion, a quota failure.
  const std::string generated = add_job("failed");
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa' WHERE id = ?", {generated});
  family.record_worker_event(generated, std::string("pa"), "generation_completed", "已生成");
  // This job has the same event but already owns an asset, so there is nothing left to fetch. It
  // must stay out of the count of 1 below.
  const std::string generated_with_asset = add_job("failed");
  family.record_worker_event(generated_with_asset, std::nullopt, "generation_completed", "已生成");
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
             "language, created_at) VALUES ('a1', 'p1', ?, 1, '/v/1.mp4', '美国', '英语', ?)",
             {generated_with_asset, at(0)});
  EXPECT_EQ(family.recover_generated_downloads(), 1);
  EXPECT_EQ(job(generated).text("status"), "download_pending");
  EXPECT_EQ(events(generated).back(), "download_pending pa 豆包已生成视频，但自动下载超时；保留为待下载，避免重复提交。");

  const std::string partial = add_job("completed", TODAY, 2);
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', actual_video_count = 1, "
             "doubao_chat_url = 'https://www.doubao.com/chat/7' WHERE id = ?",
             {partial});
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
             "language, created_at) VALUES ('a2', 'p1', ?, 1, '/v/2.mp4', '美国', '英语', ?)",
             {partial, at(0)});
  // Matches the partial job except for the conversation address and the asset row. It is left
  // alone by the repair, which promises a later download from the original conversation.
  const std::string partial_without_address = add_job("completed", TODAY, 2);
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', actual_video_count = 1 WHERE id = ?",
             {partial_without_address});
  EXPECT_EQ(family.recover_partial_generated_downloads(), 1);
  EXPECT_EQ(job(partial).text("status"), "download_pending");
  EXPECT_EQ(job(partial).text("last_error"), "目标 2 条，历史 Worker 仅归档 1 条；已保留原豆包对话，可补下载缺失结果。");

  const std::string quota = add_job("failed");
  // The quota failure goes back with its attempts reset to 0. Its old error text moves into the
  // event, while the job itself shows only the general explanation.
  store.exec("UPDATE generation_jobs SET attempt_count = 2, last_error = '今日无额度' WHERE id = ?", {quota});
  const std::string plain = add_job("failed");
  store.exec("UPDATE generation_jobs SET last_error = '页面超时' WHERE id = ?", {plain});
  EXPECT_EQ(family.requeue_failed_quota_exhausted_jobs(), 1);
  EXPECT_EQ(job(quota).text("status"), "queued");
  EXPECT_EQ(job(quota).integer("attempt_count"), 0);
  EXPECT_EQ(job(quota).text("last_error"), "检测到额度已用完，任务已重新入队，等待可用账号或额度恢复后安排。");
  EXPECT_EQ(events(quota).back(),
            "quota_requeued - 检测到额度已用完，任务已重新入队，等待可用账号或额度恢复后安排。 原失败信息：今日无额度");
  EXPECT_EQ(job(plain).text("status"), "failed");
}

// The split keeps the input order and compares each file with the known hashes and with the files
// before it. Here b is already known and a2 repeats a, so both are duplicates.
TEST(VideoFingerprints, SplitAgainstKnownAndEarlierFiles) {
  test::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  const fs::path a = write("a", "alpha");
  const fs::path b = write("b", "beta");
  const fs::path a2 = write("a2", "alpha");
  const fs::path missing = dir.path() / "missing";
  const DuplicateSplit split =
      WorkerOutcomeFamily::split_duplicate_video_paths({a, missing, b, a2}, {WorkerOutcomeFamily::video_content_hash(b)});
  // A path without a file has no content to compare. It is kept among the unique ones instead of
  // raising an error or vanishing from the result.
  EXPECT_EQ(split.unique, (std::vector<fs::path>{a, missing}));
  EXPECT_EQ(split.duplicates, (std::vector<fs::path>{b, a2}));
  // Pins the digest and its lower-case hex form. The split checks above would still pass with
  // another hash function, as long as equal bytes gave equal values.
  EXPECT_EQ(WorkerOutcomeFamily::video_content_hash(a),
            "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
}

}  // namespace
}  // namespace korv
