// The script routes over the real console with its real script runner and a fake vendor cloud:
// a task group's scripts and one job's script land through HTTP, and the runner takes part in
// what stops local work (update install, restore, data-location move).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloud/cloud_session.h"
#include "cloud/script_generation_runner.h"
#include "console/context.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/db/database.h"
#include "store/planning/repository_task_groups.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/task_requests.h"
#include "store/settings/repository_settings.h"
#include "support/app_fixture.h"
#include "support/catalogue_store.h"
#include "support/fake_server.h"
#include "support/store_rows.h"

namespace korv::test {
namespace {

using nlohmann::json;

// Runs the console with its script runner against a fake cloud that can be made to wait. A test
// posts to a route, the runner picks the work up and calls the cloud, and the handler answers once
// hold_ is false; the test then polls the store for the result. mutex_ guards hold_ and entered_,
// and both the handler and wait_entered sleep on changed_.
class ScriptRoutesTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the session and the chosen model reach an
  // application that already exists.
  ScriptRoutesTest() {
    cloud::CloudSession session;
    session.jwt = "j1";
    session.refresh_token = "r1";
    cloud::CloudSessionStore(app_.root()).save(session);
    app_.repo().context().database().connect(
        [&](RetryingConnection& conn) { upsert_setting(conn, "script_generation_model", "cloud", "2026-12-21T10:00:00"); });
    // One script per job the request names, after the test lets the answer go.
    cloud_.on("POST", "/api/korv-video/korv/script-ai/generate", [this](const FakeRequest& request) {
      {
        // The request is counted before it waits, so wait_entered can see one that is still held.
        // Waiting gives the mutex up, which lets hold, release and wait_entered take it meanwhile,
        // and the block ends before the answer is built.
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
      }
      json items = json::array();
      const json body = request.json();
      // The job's id is part of its script, so a test can tell that a script landed on its own
      // job: job "a" gets "云端脚本 a", and a mix-up between jobs would show in the text.
      for (const auto& job : body["jobs"]) {
        const std::string id = job["job_id"].get<std::string>();
        items.push_back({{"job_id", id}, {"scripts", json::array({"云端脚本 " + id})}});
      }
      return FakeResponse::json({{"items", items}});
    });
  }
  // An ASSERT that fails between hold() and release() leaves the test with the handler still
  // blocked. Letting it go here, before any member is destroyed, allows the server and the runner
  // to finish.
  ~ScriptRoutesTest() override { release(); }

  // Builds the product, its image and a group with one language task whose output_count is the
  // number of jobs, so group_of(3) leads to three generation jobs. Returns the group's id for use
  // in the paths.
  std::string group_of(int jobs) {
    schemas::ProductCreate product;
    product.name = "保温杯";
    const auto product_id = app_.repo().catalogue().create_product(product)["id"].get<std::string>();
    app_.repo().catalogue().add_product_image(product_id, "front.png", "image/png", testing::picture(8, 6));
    schemas::TaskGroupCreate create;
    create.product_id = product_id;
    create.scheduled_date = "2026-12-21";
    schemas::LanguageTaskCreate task;
    task.country = "美国";
    task.language = "英语";
    task.output_count = jobs;
    create.language_tasks = {task};
    return app_.repo().task_groups().create_task_group(create)["id"].get<std::string>();
  }
  // Queries without a WHERE clause rely on each test having a single task group.
  std::string value(const std::string& sql, const SqlParams& params = {}) {
    return StoreRows(app_.context().database()).value(sql, params);
  }
  // Reads the log from its start at each call, so counts taken from it are totals since the runner
  // first wrote. A log that cannot be opened reads as empty text, which a polling caller sees as
  // zero occurrences.
  std::string runner_log() {
    std::ifstream in(app_.context().script_runner().log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // The flag changes under the mutex, so a handler cannot check the old value and fall asleep
  // after the notification has gone out. Notifying after the block lets the woken handler take the
  // mutex at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  // entered_ is not reset between requests, so n is the total since the fixture was built, not the
  // number of new ones. Returns false when 20 seconds pass first.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

  // The handler uses these four members from the server's side, so they are declared before cloud_
  // and outlive it.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int entered_ = 0;
  FakeServer cloud_;
  ScopedEnv cloud_base_{"KORV_VIDEO_CLOUD_API_BASE_URL", cloud_.url("/api/korv-video")};
  // Declared last, so it starts with the cloud's address already in the environment and is
  // destroyed while the fake cloud can still answer its runner.
  RoutesApp app_{{}, [](console::AppOptions& options) { options.run_script_runner = true; }};
};

TEST_F(ScriptRoutesTest, AGroupsScriptsLandThroughTheRunnerAndOneJobsScriptAfterTheAnswer) {
  ASSERT_TRUE(app_.ready());
  const auto group = group_of(3);
  auto client = app_.client();
  run_route_table(client, {{"POST", "/api/task-groups/no-such-group/scripts", "", 404, "视频任务不存在"},
                           {"POST", "/api/generation-jobs/no-such-job/script", "", 404, "视频生成任务不存在"}});
  auto answer = client.Post("/api/task-groups/" + group + "/scripts", "", "application/json");
  ASSERT_TRUE(answer);
  // 202 means the work was taken on, not done; the scripts arrive through the runner, hence the
  // polling that follows.
  EXPECT_EQ(answer->status, 202) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["id"], group);
  ASSERT_TRUE(wait_until([&] { return value("SELECT script_generation_status FROM task_groups") == "ready"; },
                         std::chrono::seconds(20)))
      << value("SELECT status || '/' || error FROM script_generation_batches");
  EXPECT_EQ(value("SELECT COUNT(*) FROM generation_jobs WHERE script_status = 'ready' AND script_content LIKE '云端脚本 %'"), "3");
  // All three scripts are ready by now, so asking for the group again leaves nothing to do and is
  // refused. The single-job route below does accept a job whose script is ready.
  run_route_table(client, {{"POST", "/api/task-groups/" + group + "/scripts", "", 422, "该视频任务没有需要生成的脚本"}});

  const std::string job = value("SELECT id FROM generation_jobs ORDER BY sequence_number LIMIT 1");
  answer = client.Post("/api/generation-jobs/" + job + "/script", "", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["status"], "generating");
  ASSERT_TRUE(wait_until([&] { return value("SELECT script_status FROM generation_jobs WHERE id = ?", {job}) == "ready"; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(value("SELECT script_content FROM generation_jobs WHERE id = ?", {job}), "云端脚本 " + job);
  // Two requests in total: one carried all three jobs of the group, the other the single job. This
  // count is what proves the second fetch, since the fake cloud returns the same text for the same
  // job id. The keys must differ, or the repeated job could pass for a replay of the first
  // request.
  const auto keys = cloud_.requests_to("/api/korv-video/korv/script-ai/generate");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0].header("Idempotency-Key"), keys[1].header("Idempotency-Key"));
}

TEST_F(ScriptRoutesTest, AGroupCreatedOrGrownWithScriptsAskedGetsThemThroughTheRunner) {
  ASSERT_TRUE(app_.ready());
  schemas::ProductCreate product;
  product.name = "保温杯";
  const auto product_id = app_.repo().catalogue().create_product(product)["id"].get<std::string>();
  app_.repo().catalogue().add_product_image(product_id, "front.png", "image/png", testing::picture(8, 6));
  // Only output_count varies between calls, so what the later PUTs report depends on the number of
  // videos and nothing else.
  auto body = [&](int jobs) {
    return json{{"product_id", product_id},
                {"scheduled_date", "2026-12-21"},
                {"generate_scripts", true},
                {"language_tasks", json::array({{{"country", "美国"}, {"language", "英语"}, {"output_count", jobs}}})}}
        .dump();
  };
  auto client = app_.client();
  auto answer = client.Post("/api/task-groups", body(2), "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 201) << answer->body;
  const std::string group = json::parse(answer->body)["id"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return value("SELECT script_generation_status FROM task_groups") == "ready"; },
                         std::chrono::seconds(20)))
      << value("SELECT status || '/' || error FROM script_generation_batches");
  EXPECT_EQ(value("SELECT COUNT(*) FROM generation_jobs WHERE script_status = 'ready'"), "2");

  // The same request changes nothing to regenerate; one more video needs its script.
  answer = client.Put("/api/task-groups/" + group, body(2), "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["scripts_regenerated"], false);
  answer = client.Put("/api/task-groups/" + group, body(3), "application/json");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(json::parse(answer->body)["scripts_regenerated"], true);
  // Counts ready jobs instead of looking at the group's status, which was already "ready" after
  // the first round and could end the wait before the third script lands.
  ASSERT_TRUE(wait_until([&] { return value("SELECT COUNT(*) FROM generation_jobs WHERE script_status = 'ready'") == "3"; },
                         std::chrono::seconds(20)))
      << value("SELECT group_concat(script_status) FROM generation_jobs");
}

TEST_F(ScriptRoutesTest, TheUpdateInstallWaitsForABatchAndRestoreAndMoveStopAndStartTheRunner) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  // Waits until the runner has reported itself idle, so the starts and stops counted below begin
  // from a runner that is up.
  ASSERT_TRUE(wait_until([&] { return value("SELECT status FROM script_runner_runtime") == "idle"; }));

  // A batch the cloud has not answered yet: the install is refused.
  hold();
  const auto group = group_of(1);
  ASSERT_EQ(client.Post("/api/task-groups/" + group + "/scripts", "", "application/json")->status, 202);
  // The request has to be inside the cloud and the store has to say "running" before the install
  // is tried; otherwise the refusal could be tested against a runner that had not begun.
  ASSERT_TRUE(wait_entered(1));
  ASSERT_TRUE(wait_until([&] { return value("SELECT status FROM script_runner_runtime") == "running"; }));
  run_route_table(client, {{"POST", "/api/update/install", "", 409, "拍摄脚本正在生成，请等待当前批次完成后再更新"}});
  release();
  // The batch must be finished before the backup and restore, which are meant to meet an idle
  // runner.
  ASSERT_TRUE(wait_until([&] { return value("SELECT script_generation_status FROM task_groups") == "ready"; },
                         std::chrono::seconds(20)));

  // A restore stops the runner before the store file is replaced and starts it after the answer.
  const auto created = client.Post("/api/backups?include_profiles=false&include_tasks=true");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string name = json::parse(created->body)["name"].get<std::string>();
  const auto restored = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200) << restored->body;
  // One start from the application's launch and one after the restore make 2, against a single
  // stop. The start comes after the answer, so it has to be waited for; the stop line is older
  // than the second start and can be checked directly.
  ASSERT_TRUE(wait_until([&] { return occurrences(runner_log(), "INFO runner started\n") == 2; }));
  EXPECT_EQ(occurrences(runner_log(), "INFO runner stopped\n"), 1u);
  // The store file was just replaced, so whatever lease row came with it must be taken over by the
  // runner that is running now.
  ASSERT_TRUE(wait_until([&] { return value("SELECT lease_owner_id FROM script_runner_runtime") ==
                                      app_.context().script_runner().owner_id(); }));

  // A move refused after the stop starts the runner again as well.
  run_route_table(client, {{"POST", "/api/data-location/migrate", R"({"target_path": "relative/folder"})", 422,
                            "新的数据目录必须是绝对路径"}});
  // The relative path is refused once the runner is already down, so this adds one stop and one
  // start: 3 starts against 2 stops, which fits a runner that is up.
  ASSERT_TRUE(wait_until([&] { return occurrences(runner_log(), "INFO runner started\n") == 3; }));
  EXPECT_EQ(occurrences(runner_log(), "INFO runner stopped\n"), 2u);
  EXPECT_TRUE(app_.context().script_runner().is_running());
}

}  // namespace
}  // namespace korv::test
