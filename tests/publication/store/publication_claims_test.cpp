// Claims of publication tasks and their leases, the operator's prepare, the next-day deferral, the
// scheduler's status and runtime row, and the start-up repairs, on a manual clock with an injected
// browser probe. Every test runs with the host set to UTC and to Asia/Shanghai: plans are on the
// desktop clock, due times, leases and heartbeats on the host's.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_tasks.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/reference/markets.h"
#include "support/publication_store.h"

namespace korv {
namespace {

using testing::status_error_of;

// Bases are built in the order listed, so the host zone is in force before the start time is
// computed and the store is set up.
class PublicationClaimTest : public ::testing::TestWithParam<const char*>,
                             public testing::ScopedHostZone,
                             public testing::PublicationRows {
 protected:
  // 10:00 on the desktop clock of 2026-12-21.
  PublicationClaimTest()
      : ScopedHostZone(GetParam()), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    // Each shop has its own profile, so a lease taken on one profile leaves the tasks of the other
    // two shops claimable. The assets are numbered so that each task in a test can have its own.
    product("pr");
    for (const char* p : {"p1", "p2", "p3"}) profile(p);
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p2"});
    shop({.id = "s3", .profile_id = "p3"});
    for (int i = 1; i <= 12; ++i) asset("a" + std::to_string(i), "pr");
  }

  // A new family on each call means a test cannot lean on anything kept in the family object; what
  // one call leaves for the next goes through the shared context and its store.
  PublicationClaimFamily claims() const { return PublicationClaimFamily(context()); }
  TimePoint now() const { return store.clock->now(); }
  // The host's local ISO time `minutes` from now.
  std::string local(int minutes) const { return format_local_iso(now() + std::chrono::minutes(minutes)); }
  // 10:00 on the desktop clock is 02:00 in UTC, so an expected host time written as a literal
  // needs one text per zone, eight hours apart.
  bool shanghai() const { return std::string(GetParam()) == "Asia/Shanghai"; }

  // An empty due text is stored as SQL NULL, not as an empty string, which gives a test a task
  // without a due time.
  void quality_task(const std::string& id, const std::string& asset, const std::string& shop, const std::string& profile,
                    const std::string& code, const std::string& due) const {
    task({.id = id, .asset_id = asset, .shop_id = shop, .profile_id = profile, .country_code = code,
          .workflow = "western_quality"});
    set(id, "quality_submission_due_at = ?", {due.empty() ? SqlValue() : SqlValue(due)});
  }
  // The time is plain HH:MM text on the desktop clock and goes in with a second statement after
  // the insert. An empty batch leaves the task outside the batch rules.
  void scheduled_task(const std::string& id, const std::string& asset, const std::string& shop,
                      const std::string& profile, const std::string& time, const std::string& key = "",
                      const std::string& name = "", const std::string& batch = "") const {
    task({.id = id, .asset_id = asset, .shop_id = shop, .profile_id = profile, .account_key = key,
          .account_name = name, .publish_mode = "scheduled_publish", .batch_id = batch});
    set(id, "scheduled_time = ?", {time});
  }
  void set(const std::string& id, const std::string& assignments, SqlParams params) const {
    // The id goes last because its placeholder is in the WHERE clause, after those of the
    // assignments. The caller's values must follow the order of their own placeholders.
    params.push_back(id);
    store.exec("UPDATE publication_tasks SET " + assignments + " WHERE id = ?", params);
  }
  // The heartbeat also serves as the acquisition time. Owners are written "publication:" plus the
  // task id for a task's lease, or "ui:window" for a lease that belongs to no task.
  void lease(const std::string& profile, const std::string& owner, const std::string& heartbeat,
             const std::string& expires) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', ?, ?, 'x', ?, ?, ?)",
               {profile, owner, heartbeat, heartbeat, expires});
  }
  // The row names s1 and p1 whatever tasks are attached to it; a task is tied to the batch through
  // its batch id alone. An empty next_allowed becomes NULL, while an empty reason stays an empty
  // string.
  void batch(const std::string& id, const std::string& status, const std::string& next_allowed = "",
             const std::string& reason = "") const {
    store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
               "account_policy, start_date, status, pause_reason, next_allowed_at, created_at, updated_at) "
               "VALUES (?, 's1', 'p1', 'all', 'scheduled_publish', 'round_robin', '2026-12-21', ?, ?, ?, "
               "'2026-12-20T00:00:00', '2026-12-20T00:00:00')",
               {id, status, reason, next_allowed.empty() ? SqlValue() : SqlValue(next_allowed)});
  }
  // This is a real claim, not a query: a hit moves the task to preparing and leaves a lease
  // behind, so a second call in the same test starts from changed rows.
  std::string claimed_quality() const {
    const auto claimed = claims().claim_due_quality_submission_task(now());
    return claimed ? (*claimed)["id"].get<std::string>() : "none";
  }
  // As with the quality helper, a hit changes the rows, so anything to be read in the state before
  // the claim has to be read first.
  std::string claimed_scheduled() const {
    const auto claimed = claims().claim_due_scheduled_publication_task(now());
    return claimed ? (*claimed)["id"].get<std::string>() : "none";
  }
  std::string status_of(const std::string& id) const {
    return value("SELECT status FROM publication_tasks WHERE id = ?", {id});
  }
};

INSTANTIATE_TEST_SUITE_P(HostZones, PublicationClaimTest, ::testing::Values("UTC", "Asia/Shanghai"));

TEST_P(PublicationClaimTest, QualityClaimTakesTheTaskAndItsLease) {
  quality_task("never", "a1", "s1", "p1", "US", "");  // a null due time is never due
  quality_task("later", "a2", "s1", "p1", "US", local(5));
  quality_task("due", "a3", "s1", "p1", "US", local(-1));
  EXPECT_EQ(claimed_quality(), "due");
  EXPECT_EQ(status_of("due"), "preparing");
  EXPECT_EQ(value("SELECT attempt_count || '|' || progress_message FROM publication_tasks WHERE id = 'due'"),
            "1|正在提交 TikTok 视频质检");
  // The expiry is spelled out instead of built with local(), which pins both the two-minute length
  // (10:00 to 10:02) and the stored text with a space between date and time.
  EXPECT_EQ(value("SELECT owner_id || '|' || purpose || '|' || acquired_at || '|' || expires_at "
                  "FROM profile_session_locks"),
            "publication:due|TikTok 提交视频质检|" + local(0) + "|" +
                (shanghai() ? "2026-12-21 10:02:00" : "2026-12-21 02:02:00"));
  EXPECT_EQ(value("SELECT message FROM publication_task_events WHERE publication_task_id = 'due' "
                  "AND event_type = 'quality_submission_claimed'"),
            "已到质检提交时间，开始提交 TikTok 质检");
  // The profile's lease now holds back every other claim on it.
  set("later", "quality_submission_due_at = ?", {local(-1)});
  // The task "later" is now overdue by a minute and still a draft, so the lease on p1 is what
  // keeps it from being claimed. The other draft has no due time.
  EXPECT_EQ(claimed_quality(), "none");
  EXPECT_EQ(status_of("never"), "draft");
}

TEST_P(PublicationClaimTest, QualityAllowanceDefersAMarketAndClaimsTheNext) {
  // Five US submissions made half an hour ago use up the day's allowance for that market. They sit
  // on s2, while the waiting US tasks are on s1 and s3, so the count has to span shops.
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "done" + std::to_string(i);
    task({.id = id, .asset_id = "a" + std::to_string(i), .shop_id = "s2", .profile_id = "p2", .status = "attention",
          .country_code = "US", .quality_status = "checking", .workflow = "western_quality"});
    set(id, "quality_submission_at = ?", {local(-30)});
  }
  quality_task("us1", "a6", "s1", "p1", "US", local(-20));
  quality_task("us2", "a7", "s3", "p3", "US", local(-10));
  quality_task("de", "a8", "s1", "p1", "DE", local(-5));
  // The two US tasks are due earlier and are met first. One call defers both and goes on to DE,
  // which shares p1 with us1, so a deferral must not leave a lease on the profile.
  EXPECT_EQ(claimed_quality(), "de");
  // The same text holds in both zones, because the test's instant falls on 21 December in each of
  // them.
  const std::string tomorrow = "2026-12-22T00:05:00";
  for (const char* id : {"us1", "us2"}) {
    EXPECT_EQ(value("SELECT status || '|' || quality_submission_due_at || '|' || progress_message "
                    "FROM publication_tasks WHERE id = ?",
                    {id}),
              "draft|" + tomorrow + "|US 今日已提交 5 次质检，已延至次日继续");
  }
}

TEST_P(PublicationClaimTest, ClaimsSkipABusyFolderADisabledAccountAndAnUnavailableProfile) {
  // The due times run from the most overdue to the least, so the claim has to pass over the first
  // two tasks to reach "free". A skipped task stays a draft and can be claimed later.
  quality_task("busy", "a1", "s1", "p1", "US", local(-30));
  quality_task("disabled", "a2", "s2", "p2", "US", local(-20));
  set("disabled", "tiktok_publish_account_key = 'k1'", {});
  store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
             "status, created_at, updated_at) VALUES ('m1', 's2', 'US', 'k1', '', 'disabled', ?, ?)",
             {local(-60), local(-60)});
  quality_task("free", "a3", "s3", "p3", "US", local(-10));
  busy_profile_folders.insert("p1");
  EXPECT_EQ(claimed_quality(), "free");
  EXPECT_EQ(status_of("busy"), "draft");
  // The folder is released just after this, so the login state alone must now hold back "busy".
  // "disabled" is still barred by its account mapping, and "free" is already taken, which leaves
  // nothing to claim.
  store.exec("UPDATE enterprise_profiles SET status = 'login_pending' WHERE id = 'p1'");
  busy_profile_folders.clear();
  EXPECT_EQ(claimed_quality(), "none");
}

TEST_P(PublicationClaimTest, ScheduledClaimRules) {
  scheduled_task("due", "a1", "s1", "p1", "09:30");
  scheduled_task("future", "a2", "s1", "p1", "10:30");
  // The running task is on p2 and has no lease, so it is not the profile that blocks "due" on p1.
  // Its age decides: updated 10 minutes ago it still blocks, at 31 minutes it no longer does.
  task({.id = "running", .asset_id = "a3", .shop_id = "s2", .profile_id = "p2", .status = "filling"});
  set("running", "updated_at = ?", {local(-10)});
  EXPECT_EQ(claimed_scheduled(), "none");  // the global serial rule
  set("running", "updated_at = ?", {local(-31)});
  EXPECT_EQ(claimed_scheduled(), "due");
  EXPECT_EQ(value("SELECT purpose || '|' || expires_at FROM profile_session_locks WHERE owner_id = 'publication:due'"),
            std::string("TikTok 定时发布填表|") + (shanghai() ? "2026-12-21 10:02:00" : "2026-12-21 02:02:00"));
  EXPECT_EQ(value("SELECT attempt_count || '|' || progress_message FROM publication_tasks WHERE id = 'due'"),
            "1|已到计划时间，正在启动企业后台");
  // 10:30 is half an hour ahead of the clock, so the plan time keeps this task back whatever else
  // is running.
  EXPECT_EQ(status_of("future"), "draft");
}

TEST_P(PublicationClaimTest, ScheduledClaimBatchesAndPausedAccounts) {
  // The cooling batch is active but may not go on for another minute, so its task waits although
  // it has the earliest plan time. A completed batch does not hold its task back.
  batch("cool", "active", local(1));
  batch("done", "completed");
  scheduled_task("cooling", "a1", "s1", "p1", "09:00", "", "", "cool");
  scheduled_task("renamed", "a2", "s2", "p2", "09:10", "k1", "新名字");
  // The pause is stored under the same key k1 but the old account name, while the task carries the
  // new name. This separates matching by key from matching by key and name.
  store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, paused_at, "
             "pause_reason, updated_at) VALUES ('s2', 'US', 'k1', '旧名字', ?, '登录失效', ?)",
             {local(-5), local(-5)});
  scheduled_task("completed", "a3", "s3", "p3", "09:20", "", "", "done");

  // The status is read before the claim, because the claim would turn one of the two due tasks
  // into a running one and change the report.
  const auto status = claims().get_publication_scheduler_status(now());
  EXPECT_EQ(status["status"], "due");
  EXPECT_EQ(status["due_count"], 2);  // the exact health match misses the renamed account
  EXPECT_EQ(status["blocked_due_reasons"].dump(), R"([{"reason":"批量计划冷却中","count":1}])");

  // "renamed" was planned ten minutes earlier and its profile is free, so passing it over shows
  // that the claim honours the pause in spite of the changed name.
  EXPECT_EQ(claimed_scheduled(), "completed");
}

TEST_P(PublicationClaimTest, PrepareRefusalsInOrder) {
  struct Case {
    std::string status;
    std::string quality;
    std::string final_at;
    std::string profile_status;
    bool ui_lease;
    std::string expected;
  };
  // Order matters in the second row: it has a final submission value as well, and the confirmed
  // status must be reported first. The other rows each set up one obstacle, so the expected text
  // shows which check refused.
  const std::vector<Case> cases = {
      {"draft", "checking", "", "available", false,
       "422 该任务已提交 TikTok 质检，不能重新填表（否则会重复上传视频并消耗质检配额）；请用「立即发布」推进质检与发布，"
       "或先确认平台结果"},
      {"manually_confirmed", "not_required", "x", "available", false, "422 已确认发布的任务不能再次准备"},
      {"attention", "not_required", "2026-12-21T08:00:00", "available", false,
       "422 该任务已触发过 TikTok 最终发布但尚未确认结果；请先在 TikTok 后台核实后确认已发布，或明确确认未发布再重试"},
      {"ready_for_manual_publish", "not_required", "", "available", false, "422 该发布任务正在准备或等待人工发布"},
      {"draft", "not_required", "", "login_pending", false, "422 企业 Profile 当前不可用，请先重新登录确认"},
      {"draft", "not_required", "", "available", true,
       "422 该企业 Profile 已被其他发布或登录窗口占用，请先关闭对应浏览器窗口。"},
  };
  EXPECT_EQ(status_error_of([&] { claims().prepare_publication_task("missing"); }), "404 发布任务不存在");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "t" + std::to_string(i);
    // The cases share p1, so leases and the profile's state are reset each round. Otherwise the
    // login_pending of one case would answer for the next, which expects the refusal about the
    // lease.
    store.exec("DELETE FROM profile_session_locks");
    store.exec("UPDATE enterprise_profiles SET status = ? WHERE id = 'p1'", {c.profile_status});
    task({.id = id, .asset_id = "a" + std::to_string(i + 1), .shop_id = "s1", .profile_id = "p1", .status = c.status,
          .quality_status = c.quality, .final_submission_at = c.final_at});
    if (c.ui_lease) lease("p1", "ui:window", local(0), local(10));
    EXPECT_EQ(status_error_of([&] { claims().prepare_publication_task(id); }), c.expected) << id;
    // Only task leases are counted, since the window's lease rightly remains in the last case.
    // With the status check below, this shows that a refusal leaves neither a lease nor a
    // half-made status change.
    EXPECT_EQ(count("profile_session_locks WHERE owner_id LIKE 'publication:%'"), 0) << id;
    EXPECT_EQ(status_of(id), c.status) << id;
  }
}

TEST_P(PublicationClaimTest, PrepareOfACancelledTaskKeepsItsAttempts) {
  // Cancelled is not a final state here: the operator may prepare such a task again. Unlike a
  // scheduler claim, this leaves the attempt count alone, so 2 stays 2.
  task({.id = "c", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "cancelled"});
  set("c", "attempt_count = 2", {});
  busy_profile_folders.insert("p1");  // prepare does not probe the folder
  const auto record = claims().prepare_publication_task("c");
  EXPECT_EQ(record["status"], "preparing");
  EXPECT_EQ(value("SELECT attempt_count || '|' || progress_message FROM publication_tasks WHERE id = 'c'"),
            "2|正在启动企业后台");
  EXPECT_EQ(value("SELECT purpose FROM profile_session_locks WHERE owner_id = 'publication:c'"), "TikTok 发布填表");
}

TEST_P(PublicationClaimTest, DeferralToTheNextDay) {
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "filling",
        .workflow = "western_quality"});
  // A message of blanks counts as missing and is replaced by the default text, which shows the new
  // due time without its seconds. The evidence path is stored as given.
  const auto record = claims().defer_quality_submission_to_next_day("q", "  ", "evidence/q", now());
  EXPECT_EQ(record["status"], "draft");
  EXPECT_EQ(value("SELECT quality_submission_due_at || '|' || progress_message || '|' || evidence_path "
                  "FROM publication_tasks WHERE id = 'q'"),
            std::string("2026-12-22T00:05:00") + "|今日质检额度已用完；已延至 2026-12-22T00:05|evidence/q");
  // The first call has already put the task back to draft, so a repeat is refused. One failed run
  // therefore cannot be deferred twice.
  EXPECT_EQ(status_error_of([&] { claims().defer_quality_submission_to_next_day("q", "x"); }),
            "422 质检任务状态已变化，不能延期");
}

TEST_P(PublicationClaimTest, SchedulerStatusReport) {
  auto status = claims().get_publication_scheduler_status(now());
  EXPECT_EQ(status["status"], "idle");
  EXPECT_EQ(status["next_task_id"], "");
  EXPECT_EQ(status["message"], "发布调度器心跳已停止；不会自动领取任务，请检查运行日志或重启应用。");

  // With a fresh heartbeat the message is free to explain the blocked tasks instead of a stopped
  // scheduler.
  claims().record_publication_scheduler_heartbeat();
  // The pause has no reason text, so the report falls back to the wording about waiting for the
  // batch to be resumed.
  batch("held", "paused", "", "");
  scheduled_task("b1", "a1", "s1", "p1", "09:00", "", "", "held");
  scheduled_task("b2", "a2", "s1", "p1", "09:05", "", "", "held");
  scheduled_task("leased", "a3", "s2", "p2", "09:10");
  lease("p2", "ui:window", local(0), local(5));
  scheduled_task("next", "a4", "s3", "p3", "11:00");
  status = claims().get_publication_scheduler_status(now());
  EXPECT_EQ(status["status"], "blocked");
  // Two tasks in the paused batch and one on the leased profile make three, and the message groups
  // them by reason as ×2 and ×1. The 11:00 task is not due, so it appears only as the next one.
  EXPECT_EQ(status["blocked_due_count"], 3);
  EXPECT_EQ(status["message"], "3 条到期任务暂不执行：批量计划已暂停：等待恢复批次 ×2；企业后台正在执行其他发布任务 ×1");
  EXPECT_EQ(status["next_task_id"], "next");
  EXPECT_EQ(status["next_scheduled_at"], "2026-12-21 11:00");
  EXPECT_TRUE(status["heartbeat_is_fresh"].get<bool>());

  // This task is due and nothing of its own blocks it, so once "run" is active it alone counts as
  // waiting for its serial turn. The three blocked tasks are not added to that number.
  scheduled_task("free", "a5", "s3", "p3", "09:30");
  task({.id = "run", .asset_id = "a6", .shop_id = "s3", .profile_id = "p3", .status = "filling",
        .publish_mode = "scheduled_fill"});
  status = claims().get_publication_scheduler_status(now());
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["serial_waiting_due_count"], 1);
  EXPECT_EQ(status["message"], "正在执行上一条发布；1 条到期任务将按全局串行顺序等待领取。");

  // 21 seconds later the heartbeat is stale, unless the operator paused the loop.
  store.clock->advance(std::chrono::seconds(21));
  // Removing the running and the blocked tasks takes away the other messages. "free" is still due,
  // so the stale heartbeat must outrank a due task in the message, and the manual pause below must
  // outrank the stale heartbeat.
  store.exec("DELETE FROM publication_tasks WHERE id = 'run'");
  store.exec("DELETE FROM publication_tasks WHERE publication_batch_id = 'held' OR id = 'leased'");
  EXPECT_EQ(claims().get_publication_scheduler_status()["message"],
            "发布调度器心跳已停止；不会自动领取任务，请检查运行日志或重启应用。");
  EXPECT_EQ(claims().set_publication_scheduler_manual_pause(true)["message"],
            "发布调度器已手动暂停；已打开的 TikTok 发布窗口不会被关闭。");
  EXPECT_TRUE(claims().publication_scheduler_is_manually_paused());
}

TEST_P(PublicationClaimTest, CycleFailureNamesTheErrorClass) {
  // The blank after the text is trimmed but the one before it stays, hence the two spaces after
  // the colon. The class name comes without its namespace, as runtime_error shows.
  EXPECT_EQ(claims().record_publication_scheduler_failure(ValidationError(" 坏了 ")), "ValidationError:  坏了");
  EXPECT_EQ(claims().record_publication_scheduler_failure(std::runtime_error("x")), "runtime_error: x");
  EXPECT_EQ(value("SELECT last_error || '|' || message FROM publication_scheduler_runtime"),
            "runtime_error: x|发布调度器本轮异常，将在 5 秒后自动重试：runtime_error: x");
  // No heartbeat was recorded in this test by its own call, yet the message reports the last
  // failure and not a stopped scheduler.
  EXPECT_EQ(claims().get_publication_scheduler_status()["message"], "发布调度器上一轮异常后已自动重试：runtime_error: x");
}

TEST_P(PublicationClaimTest, StartUpRepairs) {
  // The three tasks separate the two repairs: "dead" has an expired lease, "quiet" a lease that is
  // still valid but was last refreshed two minutes ago, and "done" a live lease although its work
  // is finished.
  task({.id = "dead", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "filling"});
  lease("p1", "publication:dead", local(-5), local(-1));
  task({.id = "quiet", .asset_id = "a2", .shop_id = "s2", .profile_id = "p2", .status = "filling"});
  lease("p2", "publication:quiet", local(-2), local(1));
  task({.id = "done", .asset_id = "a3", .shop_id = "s3", .profile_id = "p3", .status = "manually_confirmed"});
  lease("p3", "publication:done", local(0), local(2));
  // Recovery goes by the expiry, so it takes "dead" alone. It drops that lease too: the next call
  // releases two of the three, and none is left.
  EXPECT_EQ(claims().recover_interrupted_publication_tasks(), 1);
  EXPECT_EQ(value("SELECT status || '|' || last_error FROM publication_tasks WHERE id = 'dead'"),
            "attention|发布进程未正常结束，任务已恢复为需处理；请确认 TikTok 页面后重新填表或重置。");
  EXPECT_EQ(status_of("quiet"), "filling");
  EXPECT_EQ(claims().release_stale_publication_profile_sessions(), 2);  // finished task, stale heartbeat
  EXPECT_EQ(count("profile_session_locks"), 0);
  // Releasing a lease does not touch the task, so "quiet" is still filling with no lease. The age
  // check that follows is what finds such a task.
  EXPECT_EQ(status_of("quiet"), "filling");
  set("quiet", "updated_at = ?", {local(-29)});
  EXPECT_TRUE(claims().stale_active_publication_task_ids(now()).empty());
  set("quiet", "updated_at = ?", {local(-30)});
  // The limit is inclusive: 29 minutes without an update is not yet stale, 30 minutes is.
  EXPECT_EQ(claims().stale_active_publication_task_ids(now()), std::vector<std::string>{"quiet"});
  // The result is the number of leases removed, and the earlier release already took this task's
  // lease.
  EXPECT_EQ(claims().release_publication_task_locks("quiet"), 0);
}

TEST_P(PublicationClaimTest, ConcurrentClaimersNeverTakeATaskTwice) {
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    // Each task has its own profile, so a lease taken by one thread does not block the other two
    // tasks. Three US submissions also stay below the daily allowance of five.
    quality_task("q" + n, "a" + n, "s" + n, "p" + n, "US", local(-i));
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> ids;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // Each thread opens its own repository, so the claimers have no family or repository object
      // in common and must be kept apart through the store.
      SchedulerRepository own = store.repository();
      const auto claimed = PublicationClaimFamily(own.shared_context()).claim_due_quality_submission_task(now());
      // Six threads compete for three tasks and each tries once, so three of them must come back
      // empty-handed.
      if (!claimed) return;
      ++taken;
      std::lock_guard lock(mutex);
      ids.insert((*claimed)["id"].get<std::string>());
    });
  for (auto& t : threads) t.join();
  // Both numbers are needed: if one task were claimed twice and another missed, the counter would
  // still read 3 but the set would hold only two ids.
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace korv
