// Recovery downloads over the real application: the launcher's refusals and a real child, the
// status read and its settlement of ended children, the today view's settle-all step, and the
// stop, which a peer on another machine may not ask for and which never signals a process that
// is not the attempt's own child.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/routes/route_families.h"
#include "generation/store/repository_archive_journal.h"
#include "generation/worker_manager.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "store/profiles/profile_sessions.h"
#include "support/app_fixture.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv::console {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Stored by job() as the conversation of each job it creates.
constexpr const char* CHAT = "https://www.doubao.com/chat/7300000000001";
// Record ids are 32 characters long, which the owner-id length check in the launch test counts on.
// The four ids differ in their last digit, so one test can hold several jobs.
constexpr const char* JOB_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* JOB_B = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2";
constexpr const char* JOB_C = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3";
constexpr const char* JOB_D = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa4";

// The pid of a process that has ended and was reaped.
long long dead_pid() {
  platform::SpawnOptions options;
  options.argv = {"true"};
  auto child = platform::spawn(options);
  // The wait has to come before the pid is handed out: on POSIX an ended child that was not waited
  // for stays a zombie and its pid still exists.
  child.wait();
  return child.pid();
}

// A process that stays until it is ended, with `arguments` on its command line.
platform::ChildProcess lingering(const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  // The trailing ":" keeps the shell itself running. With sleep as the last command some shells
  // replace themselves with it, and the arguments added below would vanish from the command line.
  options.argv = {"sh", "-c", "sleep 60; :"};
  // Words after the script of "sh -c" become $0, $1 and so on. The script ignores them, but they
  // show on the command line, which is how the stop test makes a process look like a recovery
  // child or not.
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return platform::spawn(options);
}

class RecoveryRoutes : public ::testing::Test {
 protected:
  RecoveryRoutes()
      : app({}, [](AppOptions& options) {
          // The launch test needs a real program to start as its child, so the controller is given
          // the path of the built executable.
          options.adjust_worker_controller = [](generation::WorkerControllerOptions& worker) {
            worker.executable = test::korvel_executable();
          };
        }) {}

  // A fatal failure here keeps the test body from running. Product p1 must exist first because the
  // task groups made by job() refer to it.
  void SetUp() override {
    ASSERT_TRUE(app.ready());
    rows.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '折叠伞', 'x', 'x')");
  }

  // A job of its own group and profile (folder created), assigned to that profile with a
  // recorded conversation.
  void job(const std::string& id, const std::string& profile, const std::string& status, int requested = 1) {
    // Rows are written in the order of their references: profile, group, language task, job. Group
    // and language ids are the job id with "g" or "l" in front, so a job id and a profile can each
    // be used once per test.
    rows.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) VALUES (?, ?, ?, 'available', 'x', 'x')",
              {profile, profile, "profiles/" + profile});
    // The folder must exist for a launch to get past the profile check; the refusal test deletes
    // one to reach that message.
    fs::create_directories(app.root() / "profiles" / profile);
    rows.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
              "created_at, updated_at) VALUES (?, 'p1', '2026-12-26', ?, 10, '{\"name\":\"折叠伞\"}', 'x', 'x')",
              {"g" + id, requested});
    rows.exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
              "VALUES (?, ?, '美国', '英语', 1, 'global', 'x')",
              {"l" + id, "g" + id});
    // The requested count goes into the job and its group alike; settlement compares the videos
    // found with it to choose between finished and still pending.
    rows.exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, requested_video_count, "
              "status, assigned_profile_id, doubao_chat_url, created_at, updated_at) VALUES (?, ?, ?, 1, ?, ?, ?, ?, 'x', 'x')",
              {id, "g" + id, "l" + id, requested, status, profile, CHAT});
  }
  // The lease is taken through the same store function the application offers, so the routes meet
  // an ordinary held profile.
  void lease(const std::string& profile, const std::string& owner) {
    profile_sessions::acquire(app.context().database(), "doubao", profile, owner, "原豆包对话补下载", 600);
  }
  std::string lease_owner(const std::string& profile) const {
    return rows.value("SELECT owner_id FROM profile_session_locks WHERE resource_id = ?", {profile});
  }
  std::string job_status(const std::string& id) const {
    return rows.value("SELECT status FROM generation_jobs WHERE id = ?", {id});
  }
  // The file name is the job id, which ties a status file to its job.
  fs::path status_file(const std::string& id) const { return app.app_root() / "recovery-downloads" / (id + ".json"); }
  void write_status(const std::string& id, const ordered_json& record) const {
    test::write_file(status_file(id), record.dump(2));
  }
  // Parsing into ordered_json keeps the key order, so a dump can be compared with the record that
  // was written.
  ordered_json file_of(const std::string& id) const { return ordered_json::parse(test::read_file(status_file(id))); }
  // A staged video of the job and the entry that moves it into the library, its writer gone.
  std::string journal_entry(const std::string& id, const std::string& profile) {
    // Just the staged file is created. The library target does not exist yet, so an asset
    // appearing there shows that settlement carried out the move.
    const fs::path staged = app.app_root() / "downloads" / ".staging" / id / "recovery" / "recovery-001-001.mp4";
    test::write_file(staged, "video of " + id);
    const fs::path target = app.app_root() / "videos" / "折叠伞_p1" / ("英语_2026-12-26_" + id + "_001.mp4");
    // The pid of an ended process is recorded as the writer, so the entry counts as abandoned. The
    // returned id is what a status file carries as "archive_transaction_id".
    return ArchiveJournalFamily(app.repo().shared_context())
        .begin_video_archive_transaction(id, profile, "recovery", {staged}, {target}, dead_pid());
  }
  // A library file a crashed attempt moved and never recorded.
  fs::path orphan(const std::string& id, int number) const {
    // The folder and name follow the journal target above, with the job id in the name to link
    // file and job. The "_00" prefix gives three digits for numbers 1 to 9 alone: 1 becomes
    // "_001".
    const fs::path file = app.app_root() / "videos" / "折叠伞_p1" /
                          ("英语_2026-12-26_" + id + "_00" + std::to_string(number) + ".mp4");
    test::write_file(file, "orphan of " + id);
    return file;
  }
  // The checks are non-fatal because gtest's fatal ones need a void function; without an answer
  // the caller gets a null value.
  json get_status(const std::string& id) {
    const auto answer = client.Get(("/api/generation-jobs/" + id + "/recovery-download").c_str());
    EXPECT_TRUE(answer);
    if (!answer) return json();
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body);
  }

  // Members are built in declaration order, and both rows and client are initialised from app, so
  // app has to stay first.
  test::RoutesApp app;
  test::StoreRows rows{app.context().database()};
  test::HttpClient client = app.client();
};

TEST_F(RecoveryRoutes, LaunchRefusalsAndTheIdTable) {
  // Each job is set up to fail at a different check: A has a status that allows no recovery, B has
  // lost its profile folder, and C's profile is leased to another owner.
  job(JOB_A, "pa", "queued");
  job(JOB_B, "pb", "recovery_required");
  fs::remove(app.root() / "profiles" / "pb");
  job(JOB_C, "pc", "recovery_required");
  lease("pc", "ui:other");
  // JOB_D has a status file but no job row. An array is valid JSON but not the object a record
  // must be, which gives a different message from the unparsable file below.
  write_status(JOB_D, ordered_json::array({1, 2}));
  test::write_file(status_file("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), "{not json");
  // A launch answers 422 for an unknown id and a malformed one alike, whereas the status read and
  // the stop answer 404. Ids are case-sensitive: the uppercase form of JOB_A is not accepted as
  // JOB_A.
  run_route_table(client, {
      {"POST", std::string("/api/generation-jobs/") + JOB_A + "/recovery-download", "", 422,
       "只有中断待核对或已生成待下载的任务可以补下载"},
      {"POST", "/api/generation-jobs/cccccccccccccccccccccccccccccccc/recovery-download", "", 422, "视频生成任务不存在"},
      {"POST", "/api/generation-jobs/ABC/recovery-download", "", 422, "视频生成任务不存在"},
      {"POST", std::string("/api/generation-jobs/") + JOB_B + "/recovery-download", "", 422,
       "豆包 Profile 浏览器目录缺失；请重新登录后再补下载"},
      {"GET", "/api/generation-jobs/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1/recovery-download", "", 404, "补下载记录不存在"},
      {"GET", "/api/generation-jobs/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/recovery-download", "", 404, "补下载记录不存在"},
      {"GET", std::string("/api/generation-jobs/") + JOB_A + "/recovery-download", "", 404, "补下载记录不存在"},
      {"GET", std::string("/api/generation-jobs/") + JOB_D + "/recovery-download", "", 500, "补下载状态格式无效"},
      {"POST", "/api/generation-jobs/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1/recovery-download/stop", "", 404, "补下载记录不存在"},
  });
  const auto held = client.Post((std::string("/api/generation-jobs/") + JOB_C + "/recovery-download").c_str());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 422);
  // The message goes on with variable text after the bracket, so it is matched by its beginning:
  // rfind with position 0 returns 0 only for a prefix. That is why this request is not a table
  // row.
  EXPECT_EQ(json::parse(held->body)["detail"].get<std::string>().rfind("该 Profile 正在被其他浏览器流程占用（", 0), 0u)
      << held->body;
  const auto unreadable = client.Get("/api/generation-jobs/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/recovery-download");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 500);
  EXPECT_EQ(json::parse(unreadable->body)["detail"].get<std::string>().rfind("补下载状态无法读取：", 0), 0u);
  // A refused launch must leave nothing behind: no status file, no change to the other owner's
  // lease, and the job in its former status.
  for (const char* refused : {JOB_A, JOB_B, JOB_C}) EXPECT_FALSE(fs::exists(status_file(refused))) << refused;
  EXPECT_EQ(lease_owner("pc"), "ui:other");
  EXPECT_EQ(job_status(JOB_A), "queued");
}

// The real child, started by the launcher: without a selector file it ends "failed", gives the
// lease back and returns the job; the status read then shows it ended.
TEST_F(RecoveryRoutes, TheLauncherStartsTheChildWithItsLease) {
  job(JOB_A, "pa", "recovery_required");
  const auto started = client.Post((std::string("/api/generation-jobs/") + JOB_A + "/recovery-download").c_str());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202) << started->body;
  // Comparing the dumps of ordered values checks the key order of the answer as well as its
  // contents.
  EXPECT_EQ(ordered_json::parse(started->body).dump(),
            ordered_json({{"job_id", JOB_A},
                          {"status", "starting"},
                          {"message", "正在打开原豆包对话，请在窗口中核对视频后点击扩展下载"}})
                .dump());
  const auto launched = file_of(JOB_A);
  EXPECT_GT(launched.value("pid", 0), 0);
  EXPECT_EQ(launched["owner_id"].get<std::string>().rfind(std::string("recovery-download:") + JOB_A + ":", 0), 0u);
  // The owner id is the prefix of 18 characters, the job id of 32, a colon and 32 more characters,
  // 83 in all. The last part tells one attempt on a job from another.
  EXPECT_EQ(launched["owner_id"].get<std::string>().size(), std::string("recovery-download:").size() + 32 + 1 + 32);
  EXPECT_EQ(launched["profile_id"], "pa");
  EXPECT_EQ(launched["lease_seconds"], 120);

  json status;
  // The child records "failed" while it is still running, so both the status and the end of the
  // process are awaited. The defaults "" and true keep the loop waiting while a field is absent.
  ASSERT_TRUE(test::wait_until(
      [&] {
        status = get_status(JOB_A);
        return status.value("status", "") == "failed" && !status.value("process_alive", true);
      },
      std::chrono::seconds(30)))
      << status.dump();
  EXPECT_EQ(status["job_id"], JOB_A);
  EXPECT_EQ(status["pid"], launched["pid"]);
  EXPECT_EQ(status["owner_id"], launched["owner_id"]);
  // The first 19 characters are the date and time down to the second, so the rest being "+00:00"
  // means UTC with no fraction.
  EXPECT_EQ(status["updated_at"].get<std::string>().substr(19), "+00:00");
  EXPECT_EQ(job_status(JOB_A), "recovery_required");
  // The job row and the status file must give the same reason for the failure.
  EXPECT_EQ(rows.value("SELECT last_error FROM generation_jobs WHERE id = ?", {JOB_A}), status["message"].get<std::string>());
  EXPECT_EQ(lease_owner("pa"), "<none>");
  // The console must also forget the ended child, or its list of running recoveries would keep the
  // job's key.
  EXPECT_EQ(app.context().recovery_processes().keys(), std::vector<std::string>{});
}

// Each row: a job, its status file as an ended child left it, what the read makes of it.
TEST_F(RecoveryRoutes, TheStatusReadSettlesAnEndedChild) {
  struct Case {
    std::string name, job_id, profile, job_status;
    int requested;
    std::string file_status;
    std::function<void(ordered_json&)> leave;  // files and rows the child left
    bool own_lease;                            // the attempt's lease is still there
    std::string expected_status, expected_message, expected_job_status;
    std::string lease_left;  // "<none>" or the owner still holding the profile
  };
  // The first row asks for one video and finds one through the journal, so the job completes. The
  // second asks for two and finds one orphan, so it stays pending. In the third another owner
  // holds the profile, and that lease must survive because settlement releases the attempt's own
  // lease only. In the fourth the state is already final and stays.
  const std::vector<Case> cases = {
      {"a named journal entry", JOB_A, "pa", "recovery_downloading", 1, "archiving",
       [&](ordered_json& file) { file["archive_transaction_id"] = journal_entry(JOB_A, "pa"); }, true, "completed",
       "已从归档事务恢复视频资产，任务已标记为已生成。", "completed", "<none>"},
      {"orphaned library files", JOB_B, "pb", "recovery_downloading", 2, "downloading",
       [&](ordered_json&) { orphan(JOB_B, 1); }, true, "download_pending",
       "已核对异常退出前归档的 1 条视频；当前共 1 条，仍可继续补下载缺失视频。", "download_pending", "<none>"},
      {"a vanished child with an active state", JOB_C, "pc", "recovery_downloading", 1, "downloading",
       [&](ordered_json&) { lease("pc", "ui:other"); }, false, "recovery_required",
       "补下载进程已停止；已释放 Profile，请重新打开原豆包对话核对并补下载", "recovery_required", "ui:other"},
      {"a dead pid with nothing to settle", JOB_D, "pd", "recovery_required", 1, "failed", [&](ordered_json&) {}, false,
       "failed", "去水印扩展未在补下载窗口加载", "recovery_required", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job(c.job_id, c.profile, c.job_status, c.requested);
    const std::string owner = "recovery-download:" + c.job_id + ":0123456789abcdef0123456789abcdef";
    // All rows start with the same message. It comes back unchanged in the last row, where nothing
    // is settled, and is replaced in the others.
    ordered_json file = {{"status", c.file_status}, {"message", "去水印扩展未在补下载窗口加载"}, {"pid", dead_pid()},
                         {"owner_id", owner}, {"profile_id", c.profile}, {"lease_seconds", 120}};
    // This runs before the file is written because it may add the journal id to the record. It may
    // also lease the profile to someone else, and such a row has own_lease false, as a profile has
    // one holder at a time.
    if (c.leave) c.leave(file);
    if (c.own_lease) lease(c.profile, owner);
    write_status(c.job_id, file);

    // The read itself performs the settlement, so the file, job and lease are checked after it.
    const json answer = get_status(c.job_id);
    EXPECT_EQ(answer["job_id"], c.job_id);
    EXPECT_EQ(answer["status"], c.expected_status);
    EXPECT_EQ(answer["message"], c.expected_message);
    EXPECT_EQ(answer["process_alive"], false);
    EXPECT_EQ(answer["owner_id"], owner);
    // The outcome must be saved and not merely returned, so the file is read from disk again.
    EXPECT_EQ(file_of(c.job_id)["status"], c.expected_status);
    EXPECT_EQ(job_status(c.job_id), c.expected_job_status);
    EXPECT_EQ(lease_owner(c.profile), c.lease_left);
  }
  // The settled files name what reached the library.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM video_assets WHERE generation_job_id = ?", {JOB_A}), 1);
  // One path is listed although two videos were requested: the list holds what was found. This
  // second read also shows that a settled record can be read again.
  EXPECT_EQ(get_status(JOB_B)["output_paths"],
            json::array({(app.app_root() / "videos" / "折叠伞_p1" / ("英语_2026-12-26_" + std::string(JOB_B) + "_001.mp4"))
                             .string()}));
  // Nothing to settle leaves the file as the child wrote it.
  EXPECT_FALSE(file_of(JOB_D).contains("process_alive"));
}

// The today view settles ended children before it answers; it never turns an active file into
// "recovery_required" (that is the status read's), and reads only files named by a record id.
TEST_F(RecoveryRoutes, TheTodayViewSettlesEveryEndedChildFirst) {
  job(JOB_A, "pa", "recovery_downloading");
  job(JOB_C, "pc", "recovery_downloading");
  const std::string owner = std::string("recovery-download:") + JOB_A + ":0123456789abcdef0123456789abcdef";
  lease("pa", owner);
  // This record names a journal entry and so can be settled, unlike the one for JOB_C, which has
  // an equally dead pid but nothing to recover from.
  write_status(JOB_A, {{"status", "archiving"}, {"message", "正在归档补下载视频并同步任务状态"}, {"pid", dead_pid()},
                       {"owner_id", owner}, {"profile_id", "pa"}, {"archive_transaction_id", journal_entry(JOB_A, "pa")}});
  const ordered_json active = {{"status", "downloading"}, {"message", "正在下载"}, {"pid", dead_pid()}};
  write_status(JOB_C, active);
  write_status("not-a-record-id", {{"status", "downloading"}, {"archive_transaction_id", "x"}});
  // A record of the wrong shape under a valid id must not make the whole view fail; the 200 below
  // depends on it being passed over.
  write_status("cccccccccccccccccccccccccccccccc", ordered_json::array());

  const auto today = client.Get("/api/today?scheduled_date=2026-12-26");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200) << today->body;
  EXPECT_EQ(file_of(JOB_A)["status"], "completed");
  EXPECT_EQ(file_of(JOB_A)["process_alive"], false);
  EXPECT_EQ(job_status(JOB_A), "completed");
  EXPECT_EQ(lease_owner("pa"), "<none>");
  // Equal dumps show that the view did not rewrite the file, not even to add "process_alive".
  EXPECT_EQ(file_of(JOB_C).dump(), active.dump());
  EXPECT_EQ(job_status(JOB_C), "recovery_downloading");
  EXPECT_EQ(file_of("not-a-record-id")["status"], "downloading");
}

// The stop ends only the attempt's own child; a process that merely holds the recorded pid is
// left alone.
TEST_F(RecoveryRoutes, TheStopEndsOnlyTheAttemptsOwnChild) {
  job(JOB_A, "pa", "recovery_downloading");
  const std::string owner = std::string("recovery-download:") + JOB_A + ":0123456789abcdef0123456789abcdef";
  lease("pa", owner);
  // Its pid is alive but its command line names neither the recovery mode nor the owner, as when
  // the system has given a recorded pid to another program.
  auto stranger = lingering({"unrelated"});
  const ordered_json held = {{"status", "downloading"}, {"message", "正在下载"}, {"pid", stranger.pid()},
                             {"owner_id", owner}, {"profile_id", "pa"}};
  write_status(JOB_A, held);
  const std::string stop = std::string("/api/generation-jobs/") + JOB_A + "/recovery-download/stop";
  // The refusal has to leave everything as it was, so the process, the file and the job are each
  // checked afterwards.
  run_route_table(client, {{"POST", stop, "", 409, "补下载由此前启动的应用保留；请先关闭其窗口，再刷新此页以安全恢复"}});
  EXPECT_TRUE(platform::is_alive(stranger.pid()));
  EXPECT_EQ(file_of(JOB_A).dump(), held.dump());
  EXPECT_EQ(job_status(JOB_A), "recovery_downloading");

  // A child of an earlier console: its command line names the mode and the attempt's owner.
  auto earlier = lingering({"--doubao-recovery-download", "--session-owner-id", owner});
  // The pid is the one field that differs from the refused record, so the command line of the
  // process behind it decides the outcome.
  ordered_json running = held;
  running["pid"] = earlier.pid();
  write_status(JOB_A, running);
  const auto stopped = client.Post(stop.c_str());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  const json answer = json::parse(stopped->body);
  EXPECT_EQ(answer["job_id"], JOB_A);
  EXPECT_EQ(answer["status"], "recovery_required");
  EXPECT_EQ(answer["message"], "已停止补下载并释放 Profile；请在原豆包对话核对结果后重试补下载");
  EXPECT_EQ(answer["process_alive"], false);
  // Polling allows the process to disappear a moment after the answer was sent.
  EXPECT_TRUE(test::wait_until([&] { return !platform::is_alive(earlier.pid()); }));
  EXPECT_EQ(file_of(JOB_A)["status"], "recovery_required");
  EXPECT_EQ(job_status(JOB_A), "recovery_required");
  EXPECT_EQ(lease_owner("pa"), "<none>");
  EXPECT_TRUE(platform::is_alive(stranger.pid()));
  // The stranger is still running at this point, so the test ends it and then waits for both
  // children to reap them.
  platform::end_process_tree(stranger.pid());
  stranger.wait();
  earlier.wait();
}

// A console page on another machine of the LAN may not stop a recovery: the handler sees its peer.
TEST(RecoveryStopHostOnly, APeerOnAnotherMachineIsRefused) {
  test::TempDir root("korv-recovery-stop");
  // No server is started here. A test client on this machine could not arrive from another
  // address, so the handler is called directly with a peer set by hand.
  ConsoleContext context(ContextOptions{root.path(), root.path(), false, true, false, true});
  context.database().initialize();
  const ordered_json file = {{"status", "downloading"}, {"message", "正在下载"}, {"pid", dead_pid()}};
  // The path must be the one the context derives from its root, or the final comparison would
  // watch a file the handler does not use.
  const fs::path path = root / "data" / "app" / "recovery-downloads" / (std::string(JOB_A) + ".json");
  test::write_file(path, file.dump(2));
  test::RecordedRoutes routes;
  register_recovery_download_routes(routes, context);
  for (const std::optional<std::string>& peer :
       {std::optional<std::string>("192.168.1.77"), std::optional<std::string>("100.100.1.1"),
        std::optional<std::string>()}) {
    SCOPED_TRACE(peer.value_or("(none)"));
    Request stop;
    stop.method = "POST";
    stop.peer_address = peer;
    stop.path_params["job_id"] = JOB_A;
    Response refused;
    try {
      // Called without the server around it, the handler lets its HttpError reach the test, so
      // status and detail are read from the exception. The line after it runs only if nothing was
      // thrown.
      routes.route("POST /api/generation-jobs/{job_id}/recovery-download/stop")(stop, refused);
      ADD_FAILURE() << "the stop was accepted";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.status(), 403);
      EXPECT_EQ(error.detail(), "仅本机控制台可以停止补下载");
    }
  }
  // Compared once after all three attempts: the dead pid would give a stop something to settle, so
  // unchanged text shows the refusal came before any write.
  EXPECT_EQ(test::read_file(path), file.dump(2));
}

}  // namespace
}  // namespace korv::console
