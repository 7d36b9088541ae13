// The storage and data-location routes over the real application: retention refusals, the
// summary and clean-up answers, the move's guards in their order with what each stops and
// starts again, and a move through the real korvel whose next start serves the new root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "console/maintenance_gate.h"
#include "platform/process.h"
#include "store/profiles/profile_sessions.h"
#include "support/app_fixture.h"
#include "support/console_install.h"
#include "support/files.h"
#include "support/loopback_port.h"
#include "support/maintenance_calls.h"
#include "support/temp_store.h"

namespace korv::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses with ordered_json because the plain json type sorts its keys; this way callers can check
// the order in which the answer sends them.
std::vector<std::string> keys_of(const std::string& body) {
  const auto object = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Runs the application with participants standing in for the work that a move stops and starts
// again. They record the calls in order, so a test can tell which steps a request reached. The
// closed state of the maintenance gate and the presence of the target folder complete the picture.
class StorageRoutes : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests need no readiness
  // check of their own.
  void SetUp() override { ASSERT_TRUE(app.ready()); }
  void exec(const std::string& sql, const SqlParams& params = {}) {
    app.context().database().connect([&](RetryingConnection& conn) { conn.execute(sql, params); });
  }

  // user_data and participants come before app: the first has to be in place when the application
  // starts, the second is captured by the lambda that fills its options. client needs app, so it
  // follows it.
  test::TempUserDataHome user_data;
  test::MaintenanceCalls participants;
  test::RoutesApp app{{}, [this](AppOptions& options) { participants.install(options); }};
  test::HttpClient client = app.client();
  test::TempDir elsewhere{"korv-move-target"};
};

TEST_F(StorageRoutes, RetentionOutsideItsRangeIsRefusedAndTheAnswersCarryTheirKeys) {
  const std::string range = "证据保留天数需在 1–365 之间";
  // 0 and 366 are the nearest values outside the range 1–365. The two rows with "other" show that
  // a value is checked even under an unknown key: "x" is refused, 3 passes. A body that is not an
  // object is refused too.
  test::run_route_table(client, {
                                    {"GET", "/api/storage/summary?generation_evidence_retention_days=0", "", 422, range},
                                    {"GET", "/api/storage/summary?publication_evidence_retention_days=366", "", 422, range},
                                    {"GET", "/api/storage/summary?generation_evidence_retention_days=abc", "", 422, std::nullopt},
                                    {"POST", "/api/storage/cleanup", R"({"generation_evidence_retention_days": 366})", 422, range},
                                    {"POST", "/api/storage/cleanup", R"({"publication_evidence_retention_days": 0})", 422, range},
                                    {"POST", "/api/storage/cleanup", R"({"other": "x"})", 422, std::nullopt},
                                    {"POST", "/api/storage/cleanup", R"([7])", 422, std::nullopt},
                                    {"POST", "/api/storage/cleanup", R"({"other": 3, "generation_evidence_retention_days": 30})", 200,
                                     std::nullopt},
                                });
  const std::string summary_body = test::answered(client.Get("/api/storage/summary")).body;
  const auto summary = json::parse(summary_body);
  EXPECT_EQ(keys_of(summary_body), (std::vector<std::string>{"generation_evidence_retention_days", "publication_evidence_retention_days",
                                                        "active_operations", "cleanup_blocked", "downloads", "evidence", "videos",
                                                        "reclaimable", "protected"}));
  // With no query the summary uses 7 and 2 days. The 30 sent to the clean-up above applied to that
  // request alone and was not stored.
  EXPECT_EQ(summary["generation_evidence_retention_days"], 7);
  EXPECT_EQ(summary["publication_evidence_retention_days"], 2);
  // An empty body is accepted. The summary in the answer equals the one read before, since it uses
  // the same days and this fresh root has nothing for the clean-up to remove.
  const auto cleaned = json::parse(test::answered(client.Post("/api/storage/cleanup", "", "application/json")).body);
  EXPECT_EQ(cleaned["message"], "本地临时文件与过期证据已清理");
  EXPECT_EQ(cleaned["summary"], summary);

  const std::string location_body = test::answered(client.Get("/api/data-location")).body;
  const auto location = json::parse(location_body);
  EXPECT_EQ(keys_of(location_body), (std::vector<std::string>{"root", "files", "bytes", "free_bytes", "migration_available"}));
  EXPECT_EQ(location["root"], fs::canonical(app.root()).string());
  EXPECT_EQ(location["migration_available"], true);
}

TEST_F(StorageRoutes, TheMoveGuardsRefuseInTheirOrderBeforeAnythingIsStopped) {
  exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
  exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
       "publication_reference, created_at, updated_at) VALUES ('g1', 'p1', '2026-12-21', 2, 10, '{}', '{}', 'x', 'x')");
  exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
       "VALUES ('l1', 'g1', '美国', '英语', 2, 'global', 'x')");
  // The running job that the first refusal counts. The group claims a total of 2, but the message
  // says 1, so the count comes from job rows. The product, group and language rows above exist to
  // give this one its parents.
  exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, updated_at) "
       "VALUES ('j1', 'g1', 'l1', 1, 'running', 'x', 'x')");
  const auto& database = app.context().database();
  // Taken on a clock set to 2020, so this lease ran out long ago by the application's clock. The
  // refusal below must name 手工打开豆包 alone, which shows that expired leases do not block a move.
  profile_sessions::acquire(database, "doubao", "expired", "ui:0", "早已结束的窗口", 30,
                            *std::make_shared<ManualClock>(local_time_point(2020, 1, 1, 8, 0, 0)));
  profile_sessions::acquire(database, "doubao", "a", "ui:1", "手工打开豆包");
  exec("UPDATE script_runner_runtime SET status = 'running' WHERE id = 1");
  const std::string body = json{{"target_path", (elsewhere / "moved").string()}}.dump();

  struct Step {
    std::string detail;
    std::string then;  // what the next row changes
  };
  // All three obstacles exist from the start and each step clears just the one it met, so the
  // sequence of messages is the order of the guards: jobs, then profiles, then scripts. With j1
  // running the answer names the job although the other two would refuse as well. The last
  // obstacle stays, so no request here gets as far as moving.
  const std::vector<Step> steps = {
      {"请先等待以下任务结束：1 个视频生成任务", "UPDATE generation_jobs SET status = 'completed'"},
      {"请先关闭正在使用 Profile 的窗口：手工打开豆包", ""},
      {"拍摄脚本正在生成，请等待当前批次完成后再迁移", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.detail);
    test::run_route_table(client, {{"POST", "/api/data-location/migrate", body, 409, step.detail}});
    if (!step.then.empty()) exec(step.then);
    // The profile is freed with the same kind, name and owner it was acquired with, which is why
    // this step has no SQL in its then field.
    if (step.detail.find("Profile") != std::string::npos) profile_sessions::release(database, "doubao", "a", "ui:1");
  }
  // An empty list means the refusals came before anything was stopped, so there was nothing to
  // start again.
  EXPECT_TRUE(participants.calls().empty());
  EXPECT_FALSE(app.context().maintenance_gate().closed());
  EXPECT_FALSE(fs::exists(elsewhere / "moved"));
}

TEST_F(StorageRoutes, ARefusedDestinationStartsAgainWhatTheMoveStopped) {
  test::run_route_table(client, {
                                    {"POST", "/api/data-location/migrate", R"({"target_path": ""})", 422, std::nullopt},
                                    {"POST", "/api/data-location/migrate", R"({"target_path": "relative/folder"})", 422,
                                     "新的数据目录必须是绝对路径"},
                                });
  // The restarts may come after the answer, so the list is waited for before its order is
  // compared. Five calls are a single round for two requests: one of them was refused without
  // stopping anything.
  EXPECT_TRUE(test::wait_until([&] { return participants.calls().size() == 5; }));
  // The worker is suspended first and resumed last, so the script runner stops and starts inside
  // that span.
  EXPECT_EQ(participants.calls(), (std::vector<std::string>{"suspend_worker", "stop_script_runner", "stop_worker",
                                                             "start_script_runner", "resume_worker"}));
  EXPECT_FALSE(app.context().maintenance_gate().closed());
  // The console goes on with its root.
  EXPECT_EQ(test::answered(client.Get("/api/storage/summary")).status, 200);
}

TEST_F(StorageRoutes, AWorkerOfThisRootStillAliveAfterTheStopRefusesTheMove) {
  // Stands for a worker that outlived its stop: a live process whose command line names the
  // worker mode and this data root.
  platform::SpawnOptions options;
  // The words after the script become $0 and $1 of the shell; they do nothing there but appear on
  // its command line. The trailing ":" gives the shell something to do after sleep, so it stays
  // alive instead of replacing itself with sleep, which would lose those words.
  options.argv = {"/bin/sh", "-c", "sleep 60; :", "--worker", app.context().data_root().string()};
  auto worker = platform::spawn(options);
  // Records the process as this root's worker, so the check after the stop has a live pid to find.
  exec("UPDATE worker_runtime SET worker_pid = ? WHERE id = 1", {static_cast<std::int64_t>(worker.pid())});
  test::run_route_table(client, {{"POST", "/api/data-location/migrate", json{{"target_path", (elsewhere / "moved").string()}}.dump(),
                                  422, "Worker 仍在运行，请稍后再试"}});
  // sleep is a child of the shell, so the whole tree is ended; wait then collects the shell so
  // that no dead process is left behind.
  platform::end_process_tree(worker.pid(), std::chrono::seconds(2));
  worker.wait();
  // The leftover worker is noticed after the stops, so this refusal too has to undo them: the same
  // five calls in the same order.
  EXPECT_TRUE(test::wait_until([&] { return participants.calls().size() == 5; }));
  EXPECT_EQ(participants.calls(), (std::vector<std::string>{"suspend_worker", "stop_script_runner", "stop_worker",
                                                             "start_script_runner", "resume_worker"}));
  EXPECT_FALSE(fs::exists(elsewhere / "moved"));
  EXPECT_FALSE(app.context().maintenance_gate().closed());
}

TEST(DataLocationMoveOfTheConsole, TheConsoleEndsAfterTheAnswerAndItsNextStartServesTheNewRoot) {
  test::ConsoleInstall install;
  test::TempDir elsewhere("korv-move-target");
  const fs::path target = elsewhere / "moved";
  const int port = test::free_loopback_port();
  // Both consoles get the same arguments, the port included, so nothing on the command line tells
  // the second one where the data went.
  const std::vector<std::string> args = {"--no-browser", "--port", std::to_string(port)};
  {
    test::RunningConsole console(install, args);
    ASSERT_TRUE(console.wait_ready(port)) << console.output();
    // The row below stores this file's absolute path, so a move has to rewrite the row as well as
    // carry the file.
    const fs::path image = install.data_root / "data" / "app" / "products" / "p1" / "main.jpg";
    test::write_file(image, "jpeg bytes");
    const LocalDatabase store(install.data_root / "data" / "app" / "korvel.db");
    store.connect([&](RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
      conn.execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, created_at) "
                   "VALUES ('i1', 'p1', 'main.jpg', ?, 'image/jpeg', '', 'x')",
                   {image.string()});
    });
    test::HttpClient client("127.0.0.1", port);
    const auto answer = client.Post("/api/data-location/migrate", json{{"target_path", target.string()}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body)["root"], target.string());
    EXPECT_EQ(json::parse(answer->body)["source_cleanup_warning"], "");
    // The console ends by itself after answering. The block keeps it and the test's own store
    // handle from reaching into the checks of the emptied folder.
    EXPECT_EQ(console.wait_exit(), 0) << console.output();
  }
  // The per-user folder was the data root: only its locator is left there.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(install.data_root)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"data-root.txt"});
  // The locator holds the bare path: a trailing line break would make this comparison fail.
  EXPECT_EQ(test::read_file(install.data_root / "data-root.txt"), target.string());
  const LocalDatabase moved(target / "data" / "app" / "korvel.db");
  // The part below the root is kept and the root is exchanged, so data/app/products/p1/main.jpg is
  // now looked for under the target.
  EXPECT_EQ(test::StoreRows(moved).value("SELECT stored_path FROM product_images"),
            (target / "data" / "app" / "products" / "p1" / "main.jpg").string());

  // Started from the same installation, whose folder now holds just the locator, so the root it
  // reports can only have come from there.
  test::RunningConsole next(install, args);
  ASSERT_TRUE(next.wait_ready(port)) << next.output();
  test::HttpClient client("127.0.0.1", port);
  EXPECT_EQ(json::parse(test::answered(client.Get("/api/data-location")).body)["root"], target.string());
}

}  // namespace
}  // namespace korv::console
