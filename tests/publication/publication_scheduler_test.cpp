// One tick of the publication scheduler at a time, with a recording starter in place of the
// launcher, on a manual clock with the host on the desktop's zone: the state log, the claims of
// each kind (at most one per tick), failed starts, the stuck-run guard, reaped quality checks,
// blocked reasons logged when they change, and a failing tick recorded.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/proc.h"
#include "publication/publication_scheduler.h"
#include "publication/store/repository_publication_claims.h"
#include "store/base/clock.h"
#include "store/reference/markets.h"
#include "support/child_run.h"
#include "support/publication_store.h"

namespace korv::publication {
namespace {

using nlohmann::ordered_json;

// Starts a real operating-system process for the guard and reaper test. The arguments are moved
// into the spawn options, so the first entry is the program to run.
platform::ChildProcess spawn_program(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  return platform::spawn(options);
}

// Records every start; ids in `failing` raise instead.
class RecordingStarter final : public PublicationStarter {
 public:
  // The flags become suffixes, so one string shows both the task and how it was started: a quality
  // poll of c1 is recorded as "c1/poll", a plain run of t1 as "t1". An id in failing throws before
  // the push, so a failed start leaves no entry in starts.
  void launch_publication_task(const ordered_json& task, bool quality_poll, bool manual) const override {
    const std::string id = task.value("id", "");
    if (failing.count(id)) throw std::runtime_error("boom");
    starts.push_back(id + (quality_poll ? "/poll" : "") + (manual ? "/manual" : ""));
  }
  std::set<std::string> failing;
  // Mutable because the interface's launch method is const, yet each successful start has to be
  // appended here.
  mutable std::vector<std::string> starts;
};

// Bases are built in the order listed, so the host zone object exists before the store rows and
// their clock are made, and it outlives them on the way down. Swapping the two would break that
// nesting.
class PublicationSchedulerTest : public ::testing::Test,
                                 public testing::ScopedHostZone,
                                 public testing::PublicationRows {
 protected:
  // The clock stands at 10:00:00 desktop time, and the due times in the helpers are chosen around
  // it. Each shop has its own profile, so tasks on different shops do not compete for a profile
  // lock. Both publishing switches start on; a test that needs one off overwrites it.
  PublicationSchedulerTest()
      : ScopedHostZone("Asia/Shanghai"), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    product("pr");
    for (const char* p : {"p1", "p2", "p3"}) profile(p);
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p2"});
    shop({.id = "s3", .profile_id = "p3"});
    for (int i = 1; i <= 6; ++i) asset("a" + std::to_string(i), "pr");
    setting("publishing_enabled", "True");
    setting("scheduled_publication_enabled", "True");
  }

  // INSERT OR REPLACE lets a test overwrite a switch the constructor has already set, without a
  // clash on the key.
  void setting(const std::string& key, const std::string& value) const {
    store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-21T00:00:00')", {key, value});
  }
  // The parameters are taken by value so that the id can be appended for the WHERE clause. The
  // assignments must therefore hold their placeholders in the same order as params.
  void set(const std::string& id, const std::string& assignments, SqlParams params = {}) const {
    params.push_back(id);
    store.exec("UPDATE publication_tasks SET " + assignments + " WHERE id = ?", params);
  }
  // A negative number gives a moment in the past: with the clock at 10:00, local(-5) is 09:55 on
  // the same day. The stamp follows the store's manual clock, not real time.
  std::string local(int minutes) const { return format_local_iso(store.clock->now() + std::chrono::minutes(minutes)); }
  // The submission fell due five minutes before the clock's present time, so the next tick can
  // claim it at once.
  void quality_task(const std::string& id, const std::string& asset, const std::string& shop, const std::string& profile) const {
    task({.id = id, .asset_id = asset, .shop_id = shop, .profile_id = profile, .workflow = "western_quality"});
    set(id, "quality_submission_due_at = ?", {local(-5)});
  }
  // The default 09:50 lies ten minutes before the fixture's 10:00, so the task is already due.
  // Tests pass other times when the order between two due tasks matters.
  void scheduled_task(const std::string& id, const std::string& asset, const std::string& shop,
                      const std::string& profile, const std::string& time = "09:50") const {
    task({.id = id, .asset_id = asset, .shop_id = shop, .profile_id = profile, .publish_mode = "scheduled_publish"});
    set(id, "scheduled_time = ?", {time});
  }
  // A NULL message would turn the whole SQL concatenation into NULL, hence the COALESCE. An
  // untouched task reads as "draft|", with nothing after the bar.
  std::string status_of(const std::string& id) const {
    return value("SELECT status || '|' || COALESCE(progress_message, '') FROM publication_tasks WHERE id = ?", {id});
  }
  // The log's messages without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_file(scheduler.log_path()));
    // The stamp has a T between date and time and so no space of its own; cutting after the first
    // space turns "2026-12-21T10:00:00 scheduler_state=paused" into "scheduler_state=paused". A
    // line without a space is kept whole, because npos + 1 wraps to 0.
    for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // Returns the lines this one tick added, by counting the log's lines beforehand and skipping
  // that many afterwards. This relies on the log growing at its end; a tick that logs nothing
  // gives an empty list.
  std::vector<std::string> tick() {
    const std::size_t before = messages().size();
    scheduler.tick();
    const auto all = messages();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  RecordingStarter starter;
  platform::ChildRegistry publication_processes;
  platform::ChildRegistry quality_poll_processes;
  // Declared last because members are built in order: the starter and both registries must exist
  // before the scheduler receives them, and they are destroyed after it.
  PublicationScheduler scheduler{repo, starter, publication_processes, quality_poll_processes};
};

TEST_F(PublicationSchedulerTest, APausedSchedulerClaimsNothingLogsOnceAndStaysAlive) {
  quality_task("q1", "a1", "s1", "p1");
  scheduled_task("t1", "a2", "s2", "p2");
  // Both tasks above are due, so an empty list of starts can be put down to the pause and not to a
  // lack of work.
  PublicationClaimFamily(context()).set_publication_scheduler_manual_pause(true);
  EXPECT_EQ(tick(), (std::vector<std::string>{"scheduler_state=paused", "blocked_reasons=[]"}));
  // Neither the state nor the blocked reasons have changed since the first tick, so the second one
  // adds no line.
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_TRUE(starter.starts.empty());
  EXPECT_EQ(status_of("q1"), "draft|");
  // The first line is 43 characters long: a 19-character stamp, a space, 22 characters of message
  // and the newline. This pins the stamp that messages() cuts away.
  EXPECT_EQ(test::read_file(scheduler.log_path()).substr(0, 43), "2026-12-21T10:00:00 scheduler_state=paused\n");
  const auto status = PublicationClaimFamily(context()).get_publication_scheduler_status();
  EXPECT_EQ(status["heartbeat_at"], "2026-12-21T10:00:00");
  EXPECT_TRUE(status["heartbeat_is_fresh"].get<bool>());

  // Publishing off reads as its own state; the heartbeat goes on.
  PublicationClaimFamily(context()).set_publication_scheduler_manual_pause(false);
  setting("publishing_enabled", "False");
  EXPECT_EQ(tick(), (std::vector<std::string>{"scheduler_state=disabled"}));
  EXPECT_TRUE(starter.starts.empty());
}

TEST_F(PublicationSchedulerTest, ScheduledPublicationOffStillStartsQualitySubmissions) {
  setting("scheduled_publication_enabled", "False");
  quality_task("q1", "a1", "s1", "p1");
  scheduled_task("t1", "a2", "s2", "p2");
  // The state still reads "running" with scheduled publication off; the switch holds back t1,
  // although it is due, and leaves q1 alone.
  EXPECT_EQ(tick(), (std::vector<std::string>{"scheduler_state=running", "quality_submission_launched task=q1",
                                              "blocked_reasons=[]"}));
  EXPECT_EQ(starter.starts, std::vector<std::string>{"q1"});
  EXPECT_EQ(status_of("t1"), "draft|");
}

TEST_F(PublicationSchedulerTest, OneClaimOfEachKindPerTick) {
  scheduled_task("t1", "a1", "s1", "p1", "09:40");
  scheduled_task("t2", "a2", "s2", "p2", "09:45");
  // c1 has passed its quality check and already has a video id, so it is started as a quality poll
  // and not as a new publishing run. Its kind is counted apart from t1 and t2.
  task({.id = "c1", .asset_id = "a3", .shop_id = "s3", .profile_id = "p3", .status = "ready_for_manual_publish",
        .quality_status = "passed_ready_to_publish", .workflow = "western_quality", .publish_mode = "scheduled_publish"});
  set("c1", "scheduled_time = '09:30', external_video_id = '7000000000000000001'");
  // t1 and t2 are both due and the earlier one, 09:40 against 09:45, is claimed. c1 still goes out
  // in the same tick because the limit applies to each kind separately.
  EXPECT_EQ(tick(), (std::vector<std::string>{"scheduler_state=running", "claimed task=t1 scheduled=2026-12-21 09:40",
                                              "launched task=t1", "scheduled_quality_publish_launched task=c1",
                                              "blocked_reasons=[]"}));
  EXPECT_EQ(starter.starts, (std::vector<std::string>{"t1", "c1/poll"}));
  // The second scheduled task, on another profile, waits while the first run is being prepared
  // (global serial rule) and is the claim of a later tick.
  tick();
  EXPECT_EQ(status_of("t2"), "draft|");
  set("t1", "status = 'ready_for_manual_publish'");
  // The recorder does no work, so t1 would stay in preparation for good. Moving its status on by
  // hand ends the serial wait, and this tick can claim t2.
  tick();
  EXPECT_EQ(starter.starts, (std::vector<std::string>{"t1", "c1/poll", "t2"}));

  // Two due quality submissions on two profiles: one per tick.
  quality_task("q1", "a4", "s1", "p1");
  quality_task("q2", "a5", "s2", "p2");
  // No child runs here to give back the locks of the earlier claims. Deleting them frees p1 and p2
  // for the two submissions, while p3 stays held for c1.
  store.exec("DELETE FROM profile_session_locks WHERE owner_id <> 'publication:c1'");
  tick();
  // t2 was launched and has not moved on, yet a quality submission starts, so the serial rule that
  // held t2 back does not apply to this kind. The total goes from three to four, not five.
  EXPECT_EQ(starter.starts.size(), 4u);
  tick();
  EXPECT_EQ(starter.starts, (std::vector<std::string>{"t1", "c1/poll", "t2", "q1", "q2"}));
}

TEST_F(PublicationSchedulerTest, FailedStartsLeaveTheTaskSettledAndItsProfileFree) {
  quality_task("q1", "a1", "s1", "p1");
  scheduled_task("t1", "a2", "s2", "p2");
  task({.id = "c1", .asset_id = "a3", .shop_id = "s3", .profile_id = "p3", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality", .publish_mode = "scheduled_publish"});
  set("c1", "scheduled_time = '09:30', external_video_id = '7000000000000000001'");
  // One task of each kind fails in the same tick, which shows that a failure in one kind does not
  // keep the later kinds from being tried.
  starter.failing = {"q1", "t1", "c1"};
  const auto lines = tick();
  EXPECT_EQ(lines, (std::vector<std::string>{"scheduler_state=running", "quality_submission_launch_failed task=q1 error=boom",
                                             "claimed task=t1 scheduled=2026-12-21 09:50",
                                             "launch_failed task=t1 error=boom",
                                             "scheduled_quality_publish_launch_failed task=c1 error=boom",
                                             "blocked_reasons=[]"}));
  EXPECT_EQ(status_of("q1"), "attention|启动质检提交失败：boom");
  EXPECT_EQ(status_of("t1"), "attention|定时启动发布页面失败：boom");
  EXPECT_EQ(value("SELECT message FROM publication_task_events WHERE publication_task_id = 'c1' "
                  "AND event_type = 'quality_poll_process_failed'"),
            "启动质检结果检查失败：boom");
  // The claims took profile locks before the starts were tried. A lock left behind would block the
  // profile although no process is running on it.
  EXPECT_EQ(count("profile_session_locks"), 0);
}

TEST_F(PublicationSchedulerTest, TheGuardStopsAStuckRunAndTheReaperRecordsAFailedCheck) {
  task({.id = "stuck", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "filling"});
  set("stuck", "updated_at = ?", {local(-31)});
  task({.id = "fresh", .asset_id = "a2", .shop_id = "s2", .profile_id = "p2", .status = "filling"});
  set("fresh", "updated_at = ?", {local(-29)});
  // A real process that far outlasts the test, so finding it dead after the tick means the guard
  // ended it. The registry gets a copy, and the local handle keeps the pid for that check.
  platform::ChildProcess sleeper = spawn_program({"sleep", "600"});
  publication_processes.put("stuck", sleeper);

  task({.id = "poll", .asset_id = "a3", .shop_id = "s3", .profile_id = "p3", .status = "ready_for_manual_publish",
        .quality_status = "checking", .workflow = "western_quality"});
  set("poll", "external_video_id = '7000000000000000001'");
  // The lock has ten minutes left on the manual clock, so its absence after the tick comes from a
  // release and not from expiry.
  store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
             "heartbeat_at, expires_at) VALUES ('enterprise', 'p3', 'publication:poll', 'x', ?, ?, ?)",
             {local(0), local(0), local(10)});
  quality_poll_processes.put("poll", spawn_program({"false"}));
  // The child must have ended before the tick. If it were still alive, there would be no exit code
  // to reap and the expected failure line could be missing.
  ASSERT_TRUE(test::wait_until([&] { return !platform::is_alive(quality_poll_processes.with([](auto& c) { return c.at("poll").pid(); })); }));

  const auto lines = tick();
  // The guard's line comes before the state line. The 30-minute limit is bracketed by the two
  // tasks: 31 minutes without an update is reaped, 29 is left alone.
  EXPECT_EQ(lines, (std::vector<std::string>{"reaped_stuck_tasks tasks=stuck", "scheduler_state=running",
                                             "quality_poll_process_failed task=poll exit_code=1",
                                             "blocked_reasons=[]"}));
  EXPECT_FALSE(platform::is_alive(sleeper.pid()));
  EXPECT_FALSE(publication_processes.contains("stuck"));
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 'stuck'"), "draft");
  EXPECT_EQ(value("SELECT message FROM publication_task_events WHERE publication_task_id = 'stuck' "
                  "AND event_type = 'watchdog_timeout'"),
            "发布进程超过 30 分钟没有任何进度，已强制结束并释放发布账号；请到 TikTok 后台核对该视频是否已发布，确认未发布后再重置任务重试。");
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 'fresh'"), "filling");
  EXPECT_EQ(value("SELECT message FROM publication_task_events WHERE publication_task_id = 'poll' "
                  "AND event_type = 'quality_poll_process_failed'"),
            "质检结果检查子进程异常退出（退出码 1）");
  EXPECT_FALSE(quality_poll_processes.contains("poll"));
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:poll'"), 0);
}

TEST_F(PublicationSchedulerTest, BlockedReasonsAreLoggedWhenTheyChange) {
  EXPECT_EQ(tick(), (std::vector<std::string>{"scheduler_state=running", "blocked_reasons=[]"}));
  scheduled_task("t1", "a1", "s1", "p1");
  store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
             "heartbeat_at, expires_at) VALUES ('enterprise', 'p1', 'ui:login', 'x', ?, ?, ?)",
             {local(0), local(0), local(10)});
  // The lock belongs to a login and not to a publishing task, yet it blocks t1 all the same. The
  // state is unchanged, so the new reason is the single line logged.
  const auto blocked = tick();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0], "blocked_reasons=[{\"reason\": \"企业后台正在执行其他发布任务\", \"count\": 1}]");
  EXPECT_EQ(tick(), std::vector<std::string>{});
  store.exec("DELETE FROM profile_session_locks");
  // Going back to an empty list is a change too, so "[]" is logged again after the claim.
  EXPECT_EQ(tick(), (std::vector<std::string>{"claimed task=t1 scheduled=2026-12-21 09:50", "launched task=t1",
                                              "blocked_reasons=[]"}));
}

TEST_F(PublicationSchedulerTest, AFailingTickIsLoggedAndRecorded) {
  store.exec("DROP TABLE settings");
  // The error is caught inside the tick, so the call returns normally. The missing table stops the
  // tick before its state line, which leaves this one line in the log.
  EXPECT_EQ(tick(), std::vector<std::string>{"scheduler_cycle_failed error=SqliteOperationalError: no such table: settings"});
  const auto status = PublicationClaimFamily(context()).get_publication_scheduler_status();
  EXPECT_EQ(status["last_error"], "SqliteOperationalError: no such table: settings");
}

TEST_F(PublicationSchedulerTest, AHeldStoreFileStopsTheWholeTick) {
  quality_task("q1", "a1", "s1", "p1");
  bool held = true;
  // The gate captures held by reference and is asked again at a later tick, so flipping the
  // variable is enough to let the same scheduler go on. Here the gate is closed first, and the due
  // q1 must stay unclaimed.
  PublicationScheduler gated(repo, starter, publication_processes, quality_poll_processes, [&] { return held; });
  gated.tick();
  EXPECT_TRUE(starter.starts.empty());
  EXPECT_EQ(messages(), std::vector<std::string>{});
  held = false;
  gated.tick();
  EXPECT_EQ(starter.starts, std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace korv::publication
