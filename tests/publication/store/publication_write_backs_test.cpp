// What a publication process reports: guarded reports before a click refuse when the task moved,
// the problem report's login-expiry rule and final-intent text, the time-out settlement by mode
// and intent, the quality receipt, verdicts and the platform's success; and a task the operator
// has confirmed is never turned back by a late report. Host zones UTC and Asia/Shanghai.
#include <gtest/gtest.h>

#include <functional>

#include "publication/store/repository_publication_write_backs.h"
#include "publication/store/repository_quality_checks.h"
#include "store/base/errors.h"
#include "store/reference/markets.h"
#include "support/publication_store.h"

namespace korv {
namespace {

using testing::status_error_of;

// Fixture of the whole suite; each test runs once per host zone. Bases are constructed in the
// order they are listed, so ScopedHostZone comes before PublicationRows receives its starting
// time. Keep that order when adding a base.
class PublicationWriteBackTest : public ::testing::TestWithParam<const char*>,
                                 public testing::ScopedHostZone,
                                 public testing::PublicationRows {
 protected:
  // The clock starts at 10:00 on 2026-12-21, desktop time. The due dates, plan times and expected
  // texts below are written against that instant, so moving it means going through them.
  PublicationWriteBackTest()
      : ScopedHostZone(GetParam()), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    product("pr");
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    // Table-driven tests give case i the asset a(i+1), so a table here may grow to eight rows
    // before more assets are needed.
    for (int i = 1; i <= 8; ++i) asset("a" + std::to_string(i), "pr");
  }

  PublicationWriteBackFamily reports() const { return PublicationWriteBackFamily(context()); }
  // Writes the lease row directly, as if the task's run held profile p1. The expiry in 2099 lies
  // far beyond the test clock, so a later count of zero means the report gave the lease back and
  // not that it ran out.
  void with_lease(const std::string& id) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', 'p1', ?, 'x', ?, ?, '2099-01-01 00:00:00')",
               {"publication:" + id, store_now(), store_now()});
  }
  std::string store_now() const { return context()->now_iso(); }
  // The columns text is spliced into the SQL, so expressions joined with || work too. In SQLite
  // one NULL operand makes the whole joined text NULL, which comes back as "<null>" and fails a
  // comparison visibly.
  std::string row(const std::string& id, const std::string& columns) const {
    return value("SELECT " + columns + " FROM publication_tasks WHERE id = ?", {id});
  }
  std::int64_t events(const std::string& id) const {
    return count("publication_task_events WHERE publication_task_id = ?", {id});
  }
  std::int64_t leases() const { return count("profile_session_locks"); }
};

// Asia/Shanghai shares the desktop clock's offset and UTC is eight hours behind it, so code that
// confuses host time with desktop time passes under one zone and fails under the other.
INSTANTIATE_TEST_SUITE_P(HostZones, PublicationWriteBackTest, ::testing::Values("UTC", "Asia/Shanghai"));

TEST_P(PublicationWriteBackTest, ProblemReport) {
  struct Case {
    std::string message;
    bool attention;
    std::string final_at;
    std::string status;
    std::string text;
    bool paused;
  };
  // Without the flag a plain message ends in failed, with it in attention. Login wording, in
  // English whatever its case or in Chinese, forces attention and pauses the account even without
  // the flag. A recorded final submission also forces attention, and the message then follows the
  // fixed warning after 原因.
  const std::vector<Case> cases = {
      {"页面超时", false, "", "failed", "页面超时", false},
      {"页面超时", true, "", "attention", "页面超时", false},
      {"Seller centre says LOGIN Expired", false, "", "attention", "Seller centre says LOGIN Expired", true},
      {"请重新登录后再试", false, "", "attention", "请重新登录后再试", true},
      {"按钮消失", false, "2026-12-21T01:00:00", "attention",
       "TikTok 最终发布可能已触发，但尚未收到平台成功回执；请先在 TikTok 后台核实，不要直接重置或再次发布。 原因：按钮消失",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "t" + std::to_string(i);
    // The pause check at the end of the loop counts the whole table. Without this delete the row
    // paused in the third case would be counted again in the fourth, giving 2 instead of 1.
    store.exec("DELETE FROM publication_account_runtime");
    task({.id = id, .asset_id = "a" + std::to_string(i + 1), .shop_id = "s1", .profile_id = "p1",
          .status = "filling", .account_key = "k" + std::to_string(i), .final_submission_at = c.final_at});
    with_lease(id);
    reports().mark_publication_task_problem(id, c.message, "ev", c.attention);
    // One comparison covers status, error text and evidence path, so a report that updates only
    // some of them fails here.
    EXPECT_EQ(row(id, "status || '|' || last_error || '|' || evidence_path"), c.status + "|" + c.text + "|ev") << id;
    EXPECT_EQ(leases(), 0) << id;
    EXPECT_EQ(value("SELECT event_type FROM publication_task_events WHERE publication_task_id = ?", {id}), c.status);
    EXPECT_EQ(count("publication_account_runtime WHERE paused_at IS NOT NULL AND pause_reason = '登录失效'"),
              c.paused ? 1 : 0)
        << id;
  }
}

TEST_P(PublicationWriteBackTest, TimeoutSettlementByModeAndIntent) {
  struct Case {
    std::string mode;
    std::string final_at;
    bool watchdog;
    std::string status;
    std::string text;
  };
  // Without a final submission a manual task goes back to draft whichever call reports it, while a
  // scheduled one needs attention. With a final submission recorded both modes end in attention,
  // and the passed message gives way to a fixed text that differs between the manual wait and the
  // watchdog.
  const std::vector<Case> cases = {
      {"manual", "", false, "draft", "等待超时"},
      {"manual", "", true, "draft", "等待超时"},
      {"scheduled_publish", "", false, "attention", "等待超时"},
      {"manual", "2026-12-21T01:00:00", false, "attention",
       "TikTok 最终发布可能已触发，但人工等待超时；请先在 TikTok 后台核实发布结果。"},
      {"scheduled_fill", "2026-12-21T01:00:00", true, "attention",
       "发布进程长时间没有进度，已强制结束；TikTok 最终发布可能已触发，请先在 TikTok 后台核实发布结果。"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "t" + std::to_string(i);
    task({.id = id, .asset_id = "a" + std::to_string(i + 1), .shop_id = "s1", .profile_id = "p1",
          .status = "ready_for_manual_publish", .final_submission_at = c.final_at, .publish_mode = c.mode});
    with_lease(id);
    const auto status = c.watchdog ? reports().mark_publication_task_watchdog_timeout(id, "等待超时", "ev")
                                   : reports().mark_publication_task_manual_timeout(id, "等待超时", "ev");
    // An empty optional becomes "none", so a report that was not applied shows up as a plain
    // mismatch instead of an exception from reading it.
    EXPECT_EQ(status.value_or("none"), c.status) << id;
    EXPECT_EQ(row(id, "status || '|' || progress_message"), c.status + "|" + c.text) << id;
    // The event type follows the call that was made, not the resulting status: the first two cases
    // both end in draft but record different events.
    EXPECT_EQ(value("SELECT event_type FROM publication_task_events WHERE publication_task_id = ?", {id}),
              c.watchdog ? "watchdog_timeout" : "manual_wait_timeout");
    EXPECT_EQ(leases(), 0) << id;
  }
  // An unknown task id is answered with an empty optional; it does not throw.
  EXPECT_FALSE(reports().mark_publication_task_manual_timeout("missing", "x", "").has_value());
}

TEST_P(PublicationWriteBackTest, ManualQualityTaskBackInDraftIsNoLongerDue) {
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .workflow = "western_quality"});
  // The due time lies a day before the test clock, so the task would count as due at once if the
  // return to draft left it in place.
  store.exec("UPDATE publication_tasks SET quality_submission_due_at = '2026-12-20T00:00:00' WHERE id = 'q'");
  EXPECT_EQ(reports().mark_publication_task_manual_timeout("q", "等待超时", "").value_or(""), "draft");
  EXPECT_EQ(row("q", "quality_submission_due_at"), "<null>");
}

TEST_P(PublicationWriteBackTest, LateReportsLeaveAConfirmedTaskAlone) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> late = {
      {"ready", [&](const std::string& id) { reports().mark_publication_task_ready(id, "ev"); }},
      {"problem", [&](const std::string& id) { reports().mark_publication_task_problem(id, "重新登录", "ev"); }},
      {"manual", [&](const std::string& id) { reports().mark_publication_task_manual_timeout(id, "x", "ev"); }},
      {"watchdog", [&](const std::string& id) { reports().mark_publication_task_watchdog_timeout(id, "x", "ev"); }},
      {"abandoned",
       [&](const std::string& id) { reports().mark_publication_task_quality_selection_abandoned(id, "x", "ev"); }},
  };
  int n = 0;
  for (const auto& [name, report] : late) {
    const std::string id = "c" + std::to_string(++n);
    // The tasks share the account key k, and the problem report below carries login wording that
    // would pause an account. The runtime table must still stay empty after each of the five
    // reports.
    task({.id = id, .asset_id = "a" + std::to_string(n), .shop_id = "s1", .profile_id = "p1",
          .status = "manually_confirmed", .account_key = "k"});
    with_lease(id);
    report(id);
    // Both fields after the status are empty text. A NULL in either would have turned the whole
    // value into "<null>".
    EXPECT_EQ(row(id, "status || '|' || progress_message || '|' || evidence_path"), "manually_confirmed||") << name;
    EXPECT_EQ(events(id), 0) << name;
    // The late report leaves the task's fields alone but still gives back the lease, so a
    // confirmed task does not keep the profile occupied.
    EXPECT_EQ(leases(), 0) << name;
    EXPECT_EQ(count("publication_account_runtime"), 0) << name;
  }
}

TEST_P(PublicationWriteBackTest, GuardedReportsBeforeAClickRefuse) {
  // No status is given, so the task is a draft, as the check further down confirms. None of the
  // guarded reports accepts that state, and each answers with its own message.
  task({.id = "d", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1"});
  EXPECT_EQ(status_error_of([&] { reports().mark_publication_task_final_submission_pending("d", ""); }),
            "422 发布任务状态已变化，已停止最终提交");
  EXPECT_EQ(status_error_of([&] { reports().mark_publication_task_quality_final_pending("d", ""); }),
            "422 质检发布任务状态已变化，已停止最终提交");
  EXPECT_EQ(status_error_of([&] { reports().mark_publication_task_quality_submission_pending("d", ""); }),
            "422 质检任务状态已变化，已停止重复提交");
  EXPECT_EQ(status_error_of([&] { reports().mark_publication_task_quality_checking("d", "", {}); }),
            "422 未收到有效质检回执，已停止更新任务状态");
  // With recovery allowed the missing video id is refused first, with its own message, since an
  // attention task may only be recovered on the strength of that id.
  EXPECT_EQ(status_error_of([&] {
              reports().mark_publication_task_quality_checking("d", "", {.allow_attention_recovery = true});
            }),
            "422 人工质检回执缺少 TikTok 视频 ID，无法安全恢复任务");
  reports().mark_publication_task_filling("d");  // not preparing: only the event
  EXPECT_EQ(row("d", "status"), "draft");
  // The single event belongs to the filling report. The five refusals above left none behind.
  EXPECT_EQ(events("d"), 1);
}

TEST_P(PublicationWriteBackTest, QualityRunFromSubmissionToPublication) {
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "preparing",
        .workflow = "western_quality", .publish_mode = "scheduled_publish"});
  store.exec("UPDATE publication_tasks SET scheduled_time = '20:00' WHERE id = 'q'");
  with_lease("q");
  reports().mark_publication_task_filling("q");
  reports().mark_publication_task_quality_submission_pending("q", "ev1");
  // The account key carries blanks on purpose: the row holds k1 without them once the task is
  // published.
  const QualityReceipt receipt{.account_key = " k1 ", .product_reference = "1729", .video_id = "7400000000000000001"};
  reports().mark_publication_task_quality_checking("q", "ev2", receipt);
  EXPECT_EQ(row("q", "status || '|' || quality_status || '|' || progress_message || '|' || external_video_id"),
            "ready_for_manual_publish|checking|TikTok 已接受质检；将在计划时间 2026-12-21 20:00 检查结果，通过后自动发布|"
            "7400000000000000001");
  EXPECT_EQ(count("product_listing_mappings WHERE tiktok_product_id = '1729'"), 1);
  const std::int64_t before = events("q");
  // Repeating a receipt is accepted without an error and adds no event, so a process may report
  // the same acceptance twice. A different video id is refused below.
  reports().mark_publication_task_quality_checking("q", "ev3", receipt);  // the same receipt again
  EXPECT_EQ(events("q"), before);
  EXPECT_EQ(status_error_of([&] {
              reports().mark_publication_task_quality_checking("q", "", {.video_id = "7400000000000000002"});
            }),
            "422 质检回执与已记录的 external_video_id 不一致，已停止更新任务状态");

  reports().mark_publication_task_published("q", "ev4");  // still checking: nothing
  EXPECT_EQ(row("q", "status"), "ready_for_manual_publish");
  EXPECT_TRUE(reports().mark_publication_task_quality_passed("q", "ev5"));
  // The verdict is settled once: after a pass, a failure report answers false and the task can
  // still go on to publication.
  EXPECT_FALSE(reports().mark_publication_task_quality_failed("q", "x", ""));
  // An empty key in the selected account keeps k1 from the receipt, while the name that is given
  // is stored.
  reports().mark_publication_task_published("q", "ev6", SelectedAccount{"", "账号一"});
  EXPECT_EQ(row("q", "status || '|' || tiktok_publish_account_key || '|' || tiktok_publish_account_name"),
            "manually_confirmed|k1|账号一");
  EXPECT_EQ(value("SELECT status FROM video_assets WHERE id = 'a1'"), "published");
  EXPECT_EQ(leases(), 0);
  reports().mark_publication_task_quality_published("q", "");
  EXPECT_EQ(row("q", "quality_status"), "published");
}

TEST_P(PublicationWriteBackTest, PassedTaskSettledAsAttentionWaitsForTheOperatorsCheck) {
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "passed_ready_to_publish", .workflow = "western_quality", .publish_mode = "scheduled_publish"});
  // The plan of 09:00 has already passed at 10:00, so the refused claim below comes from the
  // attention status and not from the time.
  store.exec("UPDATE publication_tasks SET scheduled_time = '09:00' WHERE id = 'q'");
  reports().mark_publication_task_problem("q", "最终发布页未就绪", "ev", true);
  const QualityCheckFamily checks(context());
  EXPECT_FALSE(checks.claim_due_scheduled_quality_publish_task(store.clock->now()).has_value());
  // Claiming by id works where the scheduled claim did not. The claimed row says which quality
  // state the check resumes from, and the lease is taken under the check's own purpose.
  const auto claimed = checks.claim_due_quality_poll_task(store.clock->now(), "q");
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ((*claimed)["quality_poll_resume_from"], "passed_ready_to_publish");
  EXPECT_EQ(value("SELECT purpose FROM profile_session_locks WHERE owner_id = 'publication:q'"), "TikTok 质检结果检查");
}

TEST_P(PublicationWriteBackTest, StillCheckingAtPlanTimeMovesThePlan) {
  // Submitted at 10:00 with plan 10:20; at 10:20 the platform is still checking.
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality", .publish_mode = "scheduled_publish"});
  store.exec("UPDATE publication_tasks SET scheduled_time = '10:20', quality_submission_at = ? WHERE id = 'q'",
             {store_now()});
  store.clock->advance(std::chrono::minutes(20));
  const auto answer = QualityCheckFamily(context()).reschedule_quality_poll("q", "质检仍在进行   中", "ev");
  EXPECT_EQ(answer.dump(), R"({"rescheduled":true,"escalated":false})");
  // The plan moves from 10:20 to 10:35, fifteen minutes on, which leaves room for the next check
  // at 10:30. The run of blanks in the message is reduced to one.
  EXPECT_EQ(row("q", "scheduled_date || ' ' || scheduled_time || '|' || progress_message"),
            "2026-12-21 10:35|质检仍在进行 中；计划时间已顺延至 2026-12-21 10:35，通过后自动发布");
  // The next check time is kept as host-local text, unlike the plan's date and time, which are on
  // the desktop clock.
  EXPECT_EQ(row("q", "quality_next_poll_at"), format_local_iso(store.clock->now() + std::chrono::minutes(10)));
}

TEST_P(PublicationWriteBackTest, PlainFunctions) {
  // The mode is trimmed before it is compared. With the time missing the text leaves out the date
  // as well, so no half plan is shown.
  EXPECT_EQ(quality_checking_progress_message(" scheduled_publish ", "2026-12-21", ""),
            "TikTok 已接受质检；将在计划时间检查结果，通过后自动发布");
  EXPECT_EQ(quality_checking_progress_message("manual", "2026-12-21", "20:00"),
            "TikTok 已接受质检；质检结果将在点「立即检查质检结果」时获取");
  EXPECT_TRUE(quality_poll_result_is_inconclusive("结果：列表暂未加载"));
  EXPECT_FALSE(quality_poll_result_is_inconclusive("质检未通过"));
}

}  // namespace
}  // namespace korv
