// The publication summary and scheduler routes, and the two routes that start a run for one task
// (prepare and check-quality), in the console application. Runs are started as a stand-in
// publication process (a child role of this test program) that records its command line.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>

#include "platform/proc.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/publication_child.h"

// Lets this test binary act as the publication process when it is started again with
// KORV_TEST_CHILD_ROLE set to this name, which the fixture below puts into the child's
// environment.
KORV_CHILD_ROLE(publication_child) { return korv::test::publication_child(); }

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Yesterday on the desktop clock: a plan that is always reached.
std::string desktop_yesterday() {
  // Subtracting 24 hours before the zone conversion gives the previous local day. At 16:30 UTC on
  // the 10th it is 00:30 on the 11th in Shanghai; the result is 00:30 on the 10th, so the 10th is
  // returned.
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(24));
  return date::format("%F", date::make_zoned("Asia/Shanghai", t));
}

// What a derived fixture can change about the runs. Without an executable the test binary itself
// is started, and the scheduler loop is off, so a run starts only when a request asks for it.
struct RunOptions {
  std::optional<fs::path> executable{};
  std::string child_mode{};
  bool scheduler_loop = false;
};

// Base of the run tests: one product with six videos, and two profiles with one shop each, so that
// a test can have tasks on separate profiles.
class PublicationRunRoutes : public ::testing::Test {
 protected:
  // The options are captured by value, so the callback does not depend on the constructor argument
  // still existing when it is called.
  explicit PublicationRunRoutes(RunOptions run = {})
      : app({}, [this, run](AppOptions& options) {
          // The link is resolved here, in the test process, because /proc/self refers to whichever
          // process reads it. The console gets a real path it can start.
          options.publication_executable = run.executable ? *run.executable : fs::read_symlink("/proc/self/exe");
          options.publication_environment = {{"KORV_TEST_CHILD_ROLE", "publication_child"},
                                             {"KORV_TEST_PUBLICATION_RECORD", record_file.string()},
                                             {"KORV_TEST_PUBLICATION_CHILD", run.child_mode}};
          options.run_publication_scheduler = run.scheduler_loop;
        }) {
    exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', '商品', '2026-12-01T00:00:00', "
         "'2026-12-01T00:00:00')");
    // Six videos let a test give each of its tasks a video of its own; the quality test uses all
    // six.
    for (const char* id : {"a1", "a2", "a3", "a4", "a5", "a6"})
      exec("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
           "VALUES (?, 'pr', 'videos/x.mp4', '美国', '英语', '2026-12-21T09:00:00')",
           {id});
    // The id is bound three times, once for each placeholder: the key, the name and the folder
    // path.
    for (const char* id : {"p1", "p2"})
      exec("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
           "VALUES (?, '企业 ' || ?, 'tiktok-shop-profiles/' || ?, 'available', '2026-12-01T00:00:00', "
           "'2026-12-01T00:00:00')",
           {id, id, id});
    // s1 belongs to p1 and s2 to p2. The task helper relies on this pairing when it picks the shop
    // from the profile.
    exec("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
         "VALUES ('s1', '店铺', 'p1', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    exec("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
         "VALUES ('s2', '店铺二', 'p2', '2026-12-01T00:00:00', '2026-12-01T00:00:00')");
    // On by default here; a test that needs the 403 turns the switch off itself and then on again.
    setting("publishing_enabled", "True");
  }

  void exec(const std::string& sql, const SqlParams& params = {}) {
    app.repo().context().database().connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }
  std::string value(const std::string& sql, const SqlParams& params = {}) {
    return app.repo().context().database().connect([&](RetryingConnection& conn) {
      const auto row = conn.execute(sql, params).fetchone();
      return row ? (*row)[std::size_t{0}].as_text() : std::string("<none>");
    });
  }
  void setting(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-21T00:00:00')", {key, value});
  }
  // Inserts a complete manual draft of the direct workflow, then applies the assignments as an
  // UPDATE. The tests therefore spell out only the columns in which a task differs from that
  // draft.
  void task(const std::string& id, const std::string& asset, const std::string& assignments = "", SqlParams params = {},
            const std::string& profile = "p1") {
    exec("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, country, "
         "country_code, status, scheduled_date, publish_mode, publication_workflow, quality_status, created_at, "
         "updated_at) VALUES (?, ?, ?, ?, ?, '美国', 'US', 'draft', '2026-12-21', 'manual', 'western_direct', "
         "'not_required', '2026-12-21T09:00:00', '2026-12-21T09:00:00')",
         {id, asset, profile == "p1" ? "s1" : "s2", profile == "p1" ? "s1" : "s2", profile});
    if (!assignments.empty()) {
      // The placeholders in the assignments come before the one for the id, so the id must be
      // bound last. With "evidence_path = ?" and {path} the bound list becomes {path, id}. This is
      // why params is taken by value.
      params.push_back(id);
      exec("UPDATE publication_tasks SET " + assignments + " WHERE id = ?", params);
    }
  }
  std::int64_t events(const std::string& id, const std::string& type) {
    return std::stoll(value("SELECT COUNT(*) FROM publication_task_events WHERE publication_task_id = ? AND event_type = ?",
                            {id, type}));
  }
  // The task ids the stand-in processes were started for, with their mode switches.
  std::vector<std::string> started() {
    // Builds one entry per recorded start, such as "pending --quality-poll
    // --manual-quality-check", or just the task id for a run without mode switches.
    std::vector<std::string> out;
    for (const auto& record : test::publication_records(record_file)) {
      // A record can hold something other than a command line, such as the grandchild's pid that
      // the loop test reads.
      if (!record.contains("argv")) continue;
      const auto argv = record["argv"].get<std::vector<std::string>>();
      std::string entry;
      // Stopping one short of the end keeps argv[i + 1] in range when --task-id is the last
      // argument.
      for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--task-id") entry = argv[i + 1];
      // The switches are appended in command-line order, so the expected strings in the tests fix
      // that order as well.
      for (const auto& arg : argv)
        if (arg == "--quality-poll" || arg == "--manual-quality-check") entry += " " + arg;
      out.push_back(entry);
    }
    return out;
  }
  // Sends an empty body and checks the status. Without an answer it returns a null value, and a
  // body that is not JSON gives a discarded value instead of an exception, so the failed
  // expectation is what gets reported.
  json post(const std::string& path, int status) {
    auto client = app.client();
    auto answer = client.Post(path.c_str(), "", "application/json");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, status) << path << " " << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  // Declaration order matters: record_file is built from scratch, and the app's options read
  // record_file. Destruction runs the other way, so the app is gone before its record folder is.
  test::TempDir scratch{"korv-run-routes"};
  fs::path record_file = scratch / "records.jsonl";
  test::RoutesApp app;
};

TEST_F(PublicationRunRoutes, SchedulerStatusPauseAndAResumeThatStartsADueTask) {
  ASSERT_TRUE(app.ready());
  setting("scheduled_publication_enabled", "True");
  auto status = post("/api/publication-scheduler/pause", 200);
  EXPECT_EQ(status["status"], "paused");
  EXPECT_EQ(status["manual_pause_requested"], true);
  // This fixture runs no scheduler loop, so the runtime stays inactive whatever the pause state
  // says.
  EXPECT_EQ(status["runtime_active"], false);
  EXPECT_EQ(status["message"], "发布调度器已手动暂停；已打开的 TikTok 发布窗口不会被关闭。");
  auto client = app.client();
  auto read = client.Get("/api/publication-scheduler");
  ASSERT_TRUE(read);
  EXPECT_EQ(json::parse(read->body)["status"], "paused");

  // The task is already due when it is inserted, but scheduling is paused. With the loop off, the
  // resume request below is what has to start it.
  task("due", "a1", "publish_mode = 'scheduled_publish', scheduled_date = ?, scheduled_time = '08:00'",
       {desktop_yesterday()});
  status = post("/api/publication-scheduler/resume", 200);
  EXPECT_EQ(status["manual_pause_requested"], false);
  // The resume answer already counts the new run, so the task is claimed before the request
  // returns.
  EXPECT_EQ(status["active_count"], 1);
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 'due'"), "preparing");
  // The record is written by another process, so it can appear after the answer; the test has to
  // wait for it. Comparing the whole list also rules out a second start.
  EXPECT_TRUE(test::wait_until([&] { return started() == std::vector<std::string>{"due"}; }));

  auto summary = client.Get("/api/publication-summary?days=7");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, 200);
}

TEST_F(PublicationRunRoutes, PrepareRefusesThenStartsTheRun) {
  ASSERT_TRUE(app.ready());
  // t1 is refused first by the switch, then accepted, then refused again because it is running.
  // The 403 must leave it a draft, or the accepted request would fail.
  task("t1", "a1");
  task("done", "a2", "status = 'manually_confirmed'");
  setting("publishing_enabled", "False");
  auto client = app.client();
  test::run_route_table(client, {{"POST", "/api/publication-tasks/t1/prepare", "", 403, "TikTok Shop 视频发布功能当前已关闭"}});
  setting("publishing_enabled", "True");
  test::run_route_table(client, {
      {"POST", "/api/publication-tasks/missing/prepare", "", 404, "发布任务不存在"},
      {"POST", "/api/publication-tasks/done/prepare", "", 422, "已确认发布的任务不能再次准备"},
  });
  // The task must be in "preparing" in the answer itself; the child's own record is awaited
  // separately below.
  const auto answer = post("/api/publication-tasks/t1/prepare", 200);
  EXPECT_EQ(answer["browser_started"], true);
  EXPECT_EQ(answer["task"]["id"], "t1");
  EXPECT_EQ(answer["task"]["status"], "preparing");
  EXPECT_TRUE(test::wait_until([&] { return started() == std::vector<std::string>{"t1"}; }));
  test::run_route_table(client, {{"POST", "/api/publication-tasks/t1/prepare", "", 422, "该发布任务正在准备或等待人工发布"}});
}

// The tasks are arranged so that each is stopped by a different check, which shows the order of
// the checks through the message that comes back.
TEST_F(PublicationRunRoutes, CheckQualityRefusesInOrderAndReattachesFromEvidence) {
  ASSERT_TRUE(app.ready());
  const std::string quality = "publication_workflow = 'western_quality', ";
  task("direct", "a1");
  // Cancelled like "closed" below, but with its submission still pending, so it takes the
  // re-attachment path and gets that path's message.
  task("gone", "a2", quality + "quality_status = 'submission_pending', status = 'cancelled'");
  // The evidence path is stored while nothing has been written there yet, so the first request
  // finds no video id. The same task is used again once the evidence exists.
  task("pending", "a3", quality + "quality_status = 'submission_pending', status = 'attention', evidence_path = ?",
       {(app.root() / "evidence-a3").string()});
  task("failed", "a4", quality + "quality_status = 'failed', status = 'failed'");
  // "closed" has a video id and "no_id" has an open status, so each of the two fails for one
  // reason: the cancellation or the missing id.
  task("closed", "a5", quality + "quality_status = 'checking', status = 'cancelled', external_video_id = 'v1234567'");
  task("no_id", "a6", quality + "quality_status = 'checking', status = 'ready_for_manual_publish'");
  auto client = app.client();
  // The direct task gets 403 here and 422 once the switch is on, so the switch is checked before
  // the workflow.
  setting("publishing_enabled", "False");
  test::run_route_table(client, {{"POST", "/api/publication-tasks/direct/check-quality", "", 403,
                                  "TikTok Shop 视频发布功能当前已关闭"}});
  setting("publishing_enabled", "True");
  test::run_route_table(client, {
      {"POST", "/api/publication-tasks/missing/check-quality", "", 404, "发布任务不存在"},
      {"POST", "/api/publication-tasks/direct/check-quality", "", 422, "仅欧美质检流程任务可以检查 TikTok 质检结果"},
      {"POST", "/api/publication-tasks/gone/check-quality", "", 422,
       "该任务当前状态不允许回挂质检；请先刷新任务列表确认最新状态"},
      {"POST", "/api/publication-tasks/pending/check-quality", "", 422,
       "该任务的证据里没有 TikTok 视频 ID，无法精确关联质检结果；请先到 TikTok 后台核对这条视频，再决定是否重置任务"},
      {"POST", "/api/publication-tasks/failed/check-quality", "", 422,
       "仅「质检中」「待发布」，或已提交但未挂上质检的任务可以立即检查质检结果"},
      {"POST", "/api/publication-tasks/closed/check-quality", "", 422, "该任务已取消或已完成，不能再检查质检结果"},
      {"POST", "/api/publication-tasks/no_id/check-quality", "", 422,
       "该任务缺少 TikTok 视频 ID，无法精确关联质检结果；请先到 TikTok 后台核对，再重置任务"},
  });
  // A request for the wrong workflow leaves no event, while the five quality tasks get theirs
  // although they were refused. The event is therefore written after the workflow check and before
  // the checks on the task's state.
  EXPECT_EQ(events("direct", "quality_check_requested"), 0);
  for (const char* id : {"gone", "pending", "failed", "closed", "no_id"}) EXPECT_EQ(events(id, "quality_check_requested"), 1) << id;
  EXPECT_TRUE(started().empty());

  // The evidence folder now holds the linkage record of the accepted submission; the login
  // window of the profile (a "ui:" lease) still holds it.
  test::write_file(app.root() / "evidence-a3" / "automation-trace.jsonl",
                   R"({"message":"提交质检前记录账号、商品与视频标识","details":{"account_key":"K","account_name":"账号",)"
                   R"("product_id":"T-9","video_id":"7000000000000000009"}})" "\n");
  // The lease expires ten minutes from now on the local clock, so it is still in force when the
  // request comes.
  exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, "
       "expires_at) VALUES ('enterprise', 'p1', 'ui:login', '登录', datetime('now', 'localtime'), "
       "datetime('now', 'localtime'), datetime('now', 'localtime', '+10 minutes'))");
  test::run_route_table(client, {{"POST", "/api/publication-tasks/pending/check-quality", "", 409,
                                  "该任务的发布账号正在被占用，请稍后再试"}});
  // One event from the refusal in the table and one from this request.
  EXPECT_EQ(events("pending", "quality_check_requested"), 2);
  // The re-attachment is kept although the request ended in 409: the status and video id are
  // stored before the profile's lease is tried. A retry can therefore go straight to the check.
  EXPECT_EQ(value("SELECT quality_status || '|' || external_video_id FROM publication_tasks WHERE id = 'pending'"),
            "checking|7000000000000000009");
  exec("DELETE FROM profile_session_locks");

  // Re-attached before; now the check starts (no re-attachment this time: the task is checking).
  auto answer = post("/api/publication-tasks/pending/check-quality", 200);
  EXPECT_EQ(answer["browser_started"], true);
  EXPECT_EQ(answer["reattached"], false);
  // The list holds this one start, so the 409 before it started no process.
  EXPECT_TRUE(test::wait_until(
      [&] { return started() == std::vector<std::string>{"pending --quality-poll --manual-quality-check"}; }));
}

TEST_F(PublicationRunRoutes, ASubmissionPendingTaskIsReattachedAndCheckedInOneRequest) {
  ASSERT_TRUE(app.ready());
  const fs::path evidence = app.root() / "evidence-a1";
  // A failed task can still be re-attached while its quality status is submission_pending. The
  // "failed" task of the test above was refused because its quality status had failed too.
  task("pending", "a1",
       "publication_workflow = 'western_quality', quality_status = 'submission_pending', status = 'failed', "
       "evidence_path = ?",
       {evidence.string()});
  // This trace knows the account but has an empty video id, so the id has to come from the saved
  // page written next.
  test::write_file(evidence / "automation-trace.jsonl",
                   R"({"message":"提交质检前记录账号、商品与视频标识","details":{"account_key":"K","video_id":""}})" "\n");
  // The id is read from the VideoID parameter of the link: 7000000000000000042, as the answer
  // below must show.
  test::write_file(evidence / "quality-submitted.html", "<a href='?VideoID=7000000000000000042'>");
  const auto answer = post("/api/publication-tasks/pending/check-quality", 200);
  EXPECT_EQ(answer["reattached"], true);
  EXPECT_EQ(answer["browser_started"], true);
  EXPECT_EQ(answer["task"]["quality_status"], "checking");
  EXPECT_EQ(answer["task"]["external_video_id"], "7000000000000000042");
  // The account key comes from the trace and the video id from the page, so the two pieces of
  // evidence are combined.
  EXPECT_EQ(answer["task"]["tiktok_publish_account_key"], "K");
  EXPECT_TRUE(test::wait_until(
      [&] { return started() == std::vector<std::string>{"pending --quality-poll --manual-quality-check"}; }));
}

// Turns on the scheduler loop, so runs start without a request, and passes "hold" to the child as
// its mode.
class LoopRoutes : public PublicationRunRoutes {
 protected:
  LoopRoutes() : PublicationRunRoutes({.child_mode = "hold", .scheduler_loop = true}) {}
};

// The console's loop claims a due quality submission and starts its run; the shutdown ends that
// run's whole tree, Chrome's stand-in included, and gives its lease back.
TEST_F(LoopRoutes, TheLoopStartsADueRunAndTheShutdownEndsIt) {
  ASSERT_TRUE(app.ready());
  // A due time far in the past makes the submission due whenever the loop next looks.
  task("q1", "a1", "publication_workflow = 'western_quality', quality_submission_due_at = '2000-01-01T00:00:00'");
  pid_t grandchild = 0;
  // The grandchild's pid is kept for the check after the shutdown. Once it is recorded, the child
  // is known to have started as well.
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& record : test::publication_records(record_file))
          if (record.contains("grandchild")) grandchild = record["grandchild"].get<pid_t>();
        return grandchild > 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(started(), std::vector<std::string>{"q1"});
  // The pid has to be read now, because the entry for q1 is gone after the stop. at() throws if
  // the run is not registered.
  const pid_t child = app.context().publication_processes().with([](auto& children) { return children.at("q1").pid(); });
  // The loop's activity is polled through the status route; an answer without the field counts as
  // inactive.
  EXPECT_TRUE(test::wait_until([&] {
    auto client = app.client();
    auto status = client.Get("/api/publication-scheduler");
    return status && json::parse(status->body).value("runtime_active", false);
  }));
  // The lease owner is "publication:" followed by the task id, which ties the lease to this run.
  EXPECT_EQ(value("SELECT owner_id FROM profile_session_locks"), "publication:q1");

  // From here on no requests are possible; the checks read the process table, the database and the
  // context directly.
  app.stop();
  EXPECT_FALSE(platform::is_alive(child));
  // The grandchild is not a direct child of this process, so its end may become visible slightly
  // later and is waited for. The child itself must be gone as soon as stop() returns.
  EXPECT_TRUE(test::wait_until([&] { return !platform::is_alive(grandchild); }));
  EXPECT_EQ(value("SELECT COUNT(*) FROM profile_session_locks"), "0");
  EXPECT_FALSE(app.context().publication_processes().contains("q1"));
  // The task stays as the run left it; the next start settles it.
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 'q1'"), "preparing");
}

// Points the launcher at a path that does not exist, so the start fails after the request has
// passed its checks.
class BrokenLauncherRoutes : public PublicationRunRoutes {
 protected:
  BrokenLauncherRoutes() : PublicationRunRoutes({.executable = fs::path("/nonexistent/korvel")}) {}
};

TEST_F(BrokenLauncherRoutes, AFailedPrepareStartLeavesTheTaskInAttentionWithItsProfileFree) {
  ASSERT_TRUE(app.ready());
  task("t1", "a1");
  auto client = app.client();
  auto answer = client.Post("/api/publication-tasks/t1/prepare", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  // The text after the colon gives the cause and is not fixed here, so just the status and the
  // start of the message are compared.
  const std::string stored = value("SELECT status || '|' || progress_message FROM publication_tasks WHERE id = 't1'");
  EXPECT_EQ(stored.rfind("attention|启动发布页面失败：", 0), 0u) << stored;
  EXPECT_EQ(value("SELECT COUNT(*) FROM profile_session_locks"), "0");
  // The serial rule is not held: another profile's prepare goes on (and fails the same way).
  task("t2", "a2", "", {}, "p2");
  // Getting 500 again, not a refusal, shows that t2 reached the start of its process. A claim left
  // behind by t1 would have stopped it earlier.
  answer = client.Post("/api/publication-tasks/t2/prepare", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
}

}  // namespace
}  // namespace korv::console
