// The publication process's own rules over a real store: the verdict write-back, the settlement
// of what leaves a publication run, the poll-only rule on the desktop clock, the lease heartbeat
// and the quality-poll limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/interrupt.h"
#include "publication/executor/errors.h"
#include "publication/publication_process.h"
#include "publication/store/repository_publication_tasks.h"
#include "store/reference/markets.h"
#include "support/child_run.h"
#include "support/publication_process.h"
#include "support/publication_store.h"

namespace korv {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using publication::ProcessArguments;
using publication::ProcessParts;

// Calls the publication process's functions directly, over a real store and a clock that stands at
// 10:00 desktop time on 21 December 2026. The base classes are built in the order listed, so the
// host zone is UTC before the store and its clock exist. Most rules are checked through tables of
// cases: a case gets a task of its own, one function is applied to it, and the resulting row and
// events are compared as joined text. Where a browser run would be needed, the test passes its own
// function through ProcessParts.
class PublicationProcessTest : public ::testing::Test,
                               public testing::ScopedHostZone,
                               public testing::PublicationRows {
 public:
  PublicationProcessTest()
      : ScopedHostZone("UTC"), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    product("pr");
    profile("p1");
    profile("p2");
    shop({.id = "s1", .profile_id = "p1"});
    // The tables give each case its own asset, a1 for the first case and so on. The largest has
    // ten cases, which leaves a12 free for the test of repeated verdicts.
    for (int i = 1; i <= 12; ++i) asset("a" + std::to_string(i), "pr");
  }

  // Times come from the store's clock, so the lease runs out ten minutes after the fixture's now
  // and not after the real time.
  void lease(const std::string& profile_id, const std::string& owner) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', ?, ?, 'x', ?, ?, ?)",
               {profile_id, owner, context()->now_iso(), context()->now_iso(),
                format_local_iso(store.clock->now() + 600s)});
  }
  std::string row(const std::string& id, const std::string& columns) const {
    return value("SELECT " + columns + " FROM publication_tasks WHERE id = ?", {id});
  }
  std::string events(const std::string& id) const { return test::task_event_types(store, id); }
  // The same values the command line would carry, with the quality check switched on.
  ProcessArguments arguments(const std::string& task_id) const {
    ProcessArguments args;
    args.database = store.database.path();
    args.uploads_root = store.root.app() / "products";
    args.profiles_root = store.root.path() / "profiles";
    args.config = store.root.path() / "flow.yaml";
    args.evidence_root = store.root.app() / "evidence" / "publication";
    args.task_id = task_id;
    args.quality_poll = true;
    return args;
  }
};

TEST_F(PublicationProcessTest, VerdictWriteBack) {
  // prior_quality is the quality status before the verdict. It decides whether quality_passed is
  // written: a pass coming from checking records it, a repeated pass from passed_ready_to_publish
  // doesn't.
  struct Case {
    std::string name;
    std::string publish_mode;
    std::string prior_quality;
    ordered_json verdict;
    std::string expected_row;  // status|quality_status|progress_message
    std::string expected_events;
  };
  // A passed verdict ends in three ways. With the final page ready, a scheduled task goes to
  // attention, while a manual one stays ready_for_manual_publish with an empty message. With stage
  // two not entered, the scheduled task also stays ready and keeps the verdict's message. An
  // account mismatch goes to attention even for a manual task. Ambiguous and pending both leave
  // the quality status at checking, and a verdict without a message gets a default text.
  const std::vector<Case> cases = {
      {"published", "scheduled_publish", "checking",
       {{"verdict", "published"}, {"message", "已通过质检并在 TikTok 发布成功"}, {"evidence_path", "ev"}},
       "manually_confirmed|published|已检测到 TikTok 发布成功", "quality_passed,published"},
      {"published replayed", "scheduled_publish", "passed_ready_to_publish",
       {{"verdict", "published"}, {"message", "已通过质检并在 TikTok 发布成功"}, {"evidence_path", "ev"}},
       "manually_confirmed|published|已检测到 TikTok 发布成功", "published"},
      {"passed, scheduled, first pass", "scheduled_publish", "checking",
       {{"verdict", "passed"}, {"message", "最终发布页已就绪"}, {"stage2_entered", true},
        {"stage2_state", "final_page_ready"}, {"evidence_path", "ev"}},
       "attention|passed_ready_to_publish|最终发布页已就绪", "quality_passed,attention"},
      {"passed, scheduled, repeated pass", "scheduled_publish", "passed_ready_to_publish",
       {{"verdict", "passed"}, {"message", "最终发布页已就绪"}, {"stage2_entered", true},
        {"stage2_state", "final_page_ready"}, {"evidence_path", "ev"}},
       "attention|passed_ready_to_publish|最终发布页已就绪", "attention"},
      {"passed, scheduled, poll only", "scheduled_publish", "checking",
       {{"verdict", "passed"}, {"message", "质检已通过，等待计划时间"}, {"stage2_entered", false},
        {"evidence_path", "ev"}},
       "ready_for_manual_publish|passed_ready_to_publish|质检已通过，等待计划时间", "quality_passed"},
      {"passed, manual", "manual", "passed_ready_to_publish",
       {{"verdict", "passed"}, {"message", "最终发布页已就绪"}, {"stage2_entered", true},
        {"stage2_state", "final_page_ready"}, {"evidence_path", "ev"}},
       "ready_for_manual_publish|passed_ready_to_publish|", ""},
      {"passed, account mismatch", "manual", "checking",
       {{"verdict", "passed"}, {"message", "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对"},
        {"stage2_entered", true}, {"stage2_state", "skipped:account_mismatch"}, {"evidence_path", "ev"}},
       "attention|passed_ready_to_publish|最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对", "quality_passed,attention"},
      {"failed", "scheduled_publish", "checking",
       {{"verdict", "failed"}, {"message", "质检未通过"}, {"reason", "视频含水印"}, {"evidence_path", "ev"}},
       "ready_for_manual_publish|failed|TikTok 质检未通过：视频含水印", "quality_failed"},
      {"ambiguous", "scheduled_publish", "checking",
       {{"verdict", "ambiguous"}, {"message", "质检列表中有多行匹配该视频"}, {"evidence_path", "ev"}},
       "ready_for_manual_publish|checking|质检列表中有多行匹配该视频；计划时间已顺延至 2026-12-21 10:15，通过后自动发布", "quality_poll_pending"},
      {"pending without message", "scheduled_publish", "checking",
       {{"verdict", "pending"}, {"evidence_path", "ev"}},
       "ready_for_manual_publish|checking|质检仍在进行，稍后重试；计划时间已顺延至 2026-12-21 10:15，通过后自动发布", "quality_poll_pending"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    task({.id = id, .asset_id = "a" + std::to_string(n), .shop_id = "s1", .profile_id = "p1",
          .status = "ready_for_manual_publish", .quality_status = c.prior_quality, .workflow = "western_quality",
          .publish_mode = c.publish_mode});
    // The plan of 09:00 is already past on the fixture's clock of 10:00. The ambiguous and pending
    // cases therefore report a postponed time, 10:15, which is fifteen minutes after that now. The
    // video ids differ per task: "vt1", "vt2" and so on.
    store.exec("UPDATE publication_tasks SET scheduled_time = '09:00', external_video_id = 'v" + id + "' WHERE id = ?",
               {id});
    // Works on the stored row alone. The function gets the task id and the verdict, so the prior
    // status has to be in the database before the call.
    publication::apply_quality_poll_result(context(), id, c.verdict);
    EXPECT_EQ(row(id, "status || '|' || quality_status || '|' || progress_message"), c.expected_row) << c.name;
    EXPECT_EQ(events(id), c.expected_events) << c.name;
  }
}

TEST_F(PublicationProcessTest, AmbiguousVerdictsCountTowardsTheRepeats) {
  task({.id = "amb", .asset_id = "a12", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality", .publish_mode = "manual"});
  // 23:00 is still ahead of the 10:00 clock, so here the repeats are counted without an overdue
  // plan playing a part.
  store.exec("UPDATE publication_tasks SET scheduled_time = '23:00', external_video_id = 'v1' WHERE id = 'amb'");
  const ordered_json verdict = {
      {"verdict", "ambiguous"}, {"message", "质检列表中有多行匹配该视频"}, {"evidence_path", "ev"}};
  // The first two verdicts are recorded as pending. The third reaches the limit, so the task gives
  // up and goes to attention instead of being polled again.
  for (int i = 0; i < 3; ++i) publication::apply_quality_poll_result(context(), "amb", verdict);
  EXPECT_EQ(events("amb"), "quality_poll_pending,quality_poll_pending,quality_poll_gave_up");
  EXPECT_EQ(row("amb", "status"), "attention");
}

TEST_F(PublicationProcessTest, RunFailureSettlement) {
  // One mapping serves the whole table, so the order of the cases matters. The first expects it
  // still enabled and the second disables it. The later ones expect disabled just because nothing
  // turns it back on.
  store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
             "created_at, updated_at) VALUES ('m1', 's1', 'US', 'k1', '账号一', '2026-12-01T00:00:00', "
             "'2026-12-01T00:00:00')");
  struct Case {
    std::string name;
    // An exception_ptr keeps the concrete type of the error, which a copy into a std::exception
    // would lose. The settlement needs that type to tell permission and attention errors from
    // others.
    std::exception_ptr error;
    std::string expected_row;  // status|progress_message
    std::string expected_mapping;
  };
  // The account key " k1 " must match the stored k1, so the blanks around it are dropped. Without
  // an observed account there is nothing to disable and the mapping stays as it is. The
  // closed-browser case is a plain runtime_error known by its text in whatever case, and its
  // message is replaced. The other runtime_error has no such text, so the task fails with the
  // error's own words.
  const std::vector<Case> cases = {
      {"permission error, no account observed",
       std::make_exception_ptr(publication::PublishAccountPermissionError("该账号无权添加商品")),
       "attention|该账号无权添加商品", "enabled"},
      {"permission error, account observed",
       std::make_exception_ptr(publication::PublishAccountPermissionError("该账号无权添加商品", " k1 ", "账号一")),
       "attention|该账号无权添加商品", "disabled"},
      {"closed browser", std::make_exception_ptr(std::runtime_error("Protocol error: TARGET Closed.")),
       "attention|浏览器页面已关闭，任务尚未完成商品选择；请重置后重试", "disabled"},
      {"other error", std::make_exception_ptr(std::runtime_error("页面加载超时")), "failed|页面加载超时", "disabled"},
      {"attention before the page",
       std::make_exception_ptr(publication::PublicationAttentionError("企业 Profile 浏览器目录不存在")),
       "attention|企业 Profile 浏览器目录不存在", "disabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(++n);
    task({.id = id, .asset_id = "a" + std::to_string(n), .shop_id = "s1", .profile_id = "p1", .status = "filling"});
    lease("p1", "publication:" + id);
    // Read before the settlement, so it is the record a run would hold while filling.
    const auto record = PublicationTaskFamily(context()).get_publication_task(id);
    publication::settle_publication_run_failure(context(), record, "ev/" + id, c.error);
    EXPECT_EQ(row(id, "status || '|' || progress_message"), c.expected_row) << c.name;
    EXPECT_EQ(value("SELECT status FROM tiktok_publish_account_mappings WHERE id = 'm1'"), c.expected_mapping)
        << c.name;
    // The next case leases p1 again under another owner, so the table is emptied between cases.
    store.exec("DELETE FROM profile_session_locks");
  }
}

TEST_F(PublicationProcessTest, PollOnlyComparesThePlanWithTheDesktopMinute) {
  struct Case {
    std::string mode;
    std::string date;
    std::string time;
    TimePoint now;
    bool poll_only;
  };
  // Builds a moment on the desktop clock in December 2026, whatever the host's zone is.
  const auto at = [](int day, int hour, int minute, int second) {
    return markets::desktop_time_point(2026, 12, day, hour, minute, second);
  };
  // The comparison goes by the minute. A plan of 10:00 is still ahead at 09:59:59, and from
  // 10:00:00 through 10:00:59 it has been reached. An empty time stands for the start of the day:
  // 23:59:59 on the 20th is before it, 00:00:30 on the 21st is not. Manual mode doesn't limit the
  // run to polling, even with a plan for tomorrow.
  const std::vector<Case> cases = {
      {"scheduled_publish", "2026-12-21", "10:00", at(21, 9, 59, 59), true},
      {"scheduled_publish", "2026-12-21", "10:00", at(21, 10, 0, 0), false},
      {"scheduled_publish", "2026-12-21", "10:00", at(21, 10, 0, 59), false},
      {"scheduled_publish", "2026-12-21", "", at(20, 23, 59, 59), true},
      {"scheduled_publish", "2026-12-21", "", at(21, 0, 0, 30), false},
      {"manual", "2026-12-22", "10:00", at(21, 10, 0, 0), false},
  };
  // The host's zone is UTC: the plan still reads on the desktop clock.
  for (const auto& c : cases) {
    // The three plan fields are enough for this rule, so no stored task is needed.
    const publication::TaskRecord record = {
        {"publish_mode", c.mode}, {"scheduled_date", c.date}, {"scheduled_time", c.time}};
    EXPECT_EQ(publication::quality_poll_only(record, c.now), c.poll_only) << c.date << "T" << c.time;
  }
}

TEST_F(PublicationProcessTest, HeartbeatRenewsTheLeaseUntilStopped) {
  lease("p1", "publication:h");
  // The lease starts with 600 seconds to run and a renewal sets 120, so the two texts differ and a
  // match proves that the heartbeat wrote. The store's clock stands still, so a later beat writes
  // the same text and the poll can't miss it.
  const auto renewed = format_local_iso(store.clock->now() + 120s);
  // Beats every 20 ms and renews for 120000 ms, the same 120 seconds as in the expected text.
  publication::LeaseHeartbeat heartbeat(context(), "p1", "publication:h", 20ms, 120000ms);
  EXPECT_TRUE(test::wait_until([&] {
    return value("SELECT expires_at FROM profile_session_locks WHERE owner_id = 'publication:h'") == renewed;
  }));
  // Must come before the update below. A beat still running could replace "kept" with a time
  // again.
  heartbeat.stop();
  store.exec("UPDATE profile_session_locks SET expires_at = 'kept' WHERE owner_id = 'publication:h'");
  EXPECT_EQ(value("SELECT expires_at FROM profile_session_locks WHERE owner_id = 'publication:h'"), "kept");
}

TEST_F(PublicationProcessTest, QualityPollLimitCancelsTheRunBeforeTheTimeOutIsWritten) {
  task({.id = "q", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality", .publish_mode = "manual"});
  // With a video id in place the check gets as far as the run function. Without one the task would
  // go to attention earlier, with a different message.
  store.exec("UPDATE publication_tasks SET external_video_id = '7300000000000000001' WHERE id = 'q'");
  lease("p1", "publication:q");
  lease("p2", "publication:other");
  // Atomic, so the flag can be set and read from different threads. It is set after the status
  // text is stored, so a true flag means that text is complete.
  std::atomic<bool> unwound{false};
  std::string status_at_unwind;
  ProcessParts parts;
  parts.clock = store.clock;
  // The function below sleeps for an hour, so with a limit of 100 ms the test can finish only if
  // the limit interrupts that sleep.
  parts.timings.quality_poll_limit = 100ms;
  parts.quality_poll_run = [&](publication::TikTokPublicationExecutor&, const publication::TaskRecord& record) {
    EXPECT_EQ(record.value("publish_mode", ""), "manual");
    // Its destructor runs when the interruption unwinds the stack, and reads the task's status at
    // that very moment. Had the time-out been written first, it would find attention there.
    struct Unwind {
      std::atomic<bool>& flag;
      std::string& status;
      const PublicationProcessTest& test;
      ~Unwind() {
        status = test.row("q", "status");
        flag = true;
      }
    } unwind{unwound, status_at_unwind, *this};
    // This sleep can be interrupted from outside; an ordinary one would hold the run for the full
    // hour.
    browser::interrupt::sleep_for(1h);
    // Gives the lambda its result type; an interrupted run doesn't get this far.
    return ordered_json::object();
  };
  publication::run_quality_poll_task(arguments("q"), parts);
  EXPECT_TRUE(unwound);
  // The status before the time-out was still in place during the unwinding, so the run had ended
  // before the task was handed over. No late write of the run can then overturn that ending.
  EXPECT_EQ(status_at_unwind, "ready_for_manual_publish");
  EXPECT_EQ(row("q", "status || '|' || progress_message"), "attention|检查 TikTok 质检结果超时，已转人工处理");
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:q'"), 0);
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:other'"), 1);
}

TEST_F(PublicationProcessTest, QualityPollErrorsAreSettled) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string expected_row;
  };
  // The second and third errors have the same type, so the text alone decides. "列表暂未加载" says the
  // list isn't loaded yet, so the task stays ready_for_manual_publish and can be checked again. A
  // crashed page goes to attention. The attention error gets a prefix of its own, which asks for a
  // person's confirmation.
  const std::vector<Case> cases = {
      {"attention", std::make_exception_ptr(publication::PublicationAttentionError("店铺不一致")),
       "attention|质检结果检查需要人工确认：店铺不一致"},
      {"other", std::make_exception_ptr(std::runtime_error("页面崩溃")), "attention|检查 TikTok 质检结果失败：页面崩溃"},
      {"still processing", std::make_exception_ptr(std::runtime_error("列表暂未加载")),
       "ready_for_manual_publish|检查 TikTok 质检结果失败：列表暂未加载"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e" + std::to_string(++n);
    task({.id = id, .asset_id = "a" + std::to_string(n), .shop_id = "s1", .profile_id = "p1",
          .status = "ready_for_manual_publish", .quality_status = "checking", .workflow = "western_quality"});
    store.exec("UPDATE publication_tasks SET external_video_id = '7300000000000000001' WHERE id = ?", {id});
    // Each pass leases the same profile again; the run of the pass before must have given its
    // lease back.
    lease("p1", "publication:" + id);
    ProcessParts parts;
    parts.clock = store.clock;
    // The return type is spelled out because the body only rethrows. It would otherwise be deduced
    // as void, which doesn't fit a function that has to return a verdict.
    parts.quality_poll_run = [&](publication::TikTokPublicationExecutor&,
                                 const publication::TaskRecord&) -> ordered_json { std::rethrow_exception(c.error); };
    publication::run_quality_poll_task(arguments(id), parts);
    EXPECT_EQ(row(id, "status || '|' || progress_message"), c.expected_row) << c.name;
    // No other owner holds a lease in this test, so the whole table must be empty, also after the
    // case that leaves the task waiting.
    EXPECT_EQ(count("profile_session_locks"), 0) << c.name;
  }
}

}  // namespace
}  // namespace korv
