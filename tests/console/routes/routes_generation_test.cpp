// The generation routes over the real application on a console without a worker: a task group
// from creation through the queue actions to its deletion, the single-job actions, the today views,
// the paged list and the query values that do not parse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "store/base/clock.h"

#include "store/catalogue/repository_catalogue.h"
#include "store/requests/catalogue_requests.h"
#include "support/app_fixture.h"
#include "support/pictures.h"
#include "support/temp_store.h"

namespace korv::console {
namespace {

using nlohmann::json;

// The fixture gives each test an application holding one product with a main image, and the
// application's own date for today. Tests create task groups for that product through the routes
// and drive them with call, which checks the status and parses the answer. Job states such as
// failed, filled or generated, as well as profiles and events, are written straight into the store
// with SQL, and the next route read must reflect them. Within a test the steps build on the state
// left by the earlier ones, so their order matters.
class GenerationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.ready());
    schemas::ProductCreate create;
    create.name = "折叠伞";
    create.features = "1. 防水面料；2、可折叠";
    product = app.repo().catalogue().create_product(create).at("id").get<std::string>();
    app.repo().catalogue().add_product_image(product, "photo.png", "image/png", testing::picture(4, 3), "main");
    // Taken from the application's context and not from the test's clock, so that the groups carry
    // the very date that run-now and the today views compare with.
    today = app.repo().context().today();
  }

  // Sends one request and returns the parsed answer. A wrong status is recorded with the method,
  // path and body but does not stop the test. No answer at all gives JSON null, and so does an
  // empty body such as that of a 204, which could not be parsed.
  json call(const std::string& method, const std::string& path, int status, const std::string& body = "") {
    auto answer = test::send(client, {method, path, body, status, std::nullopt});
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, status) << method << " " << path << " " << answer->body;
    return answer->body.empty() ? json() : json::parse(answer->body);
  }
  // Builds a group with a single language task; its output count becomes the number of jobs, so 2
  // gives a group with two drafts. The extra braces around the task make a list holding one
  // object; without them nlohmann would build the bare object.
  std::string group_body(const std::string& date, int outputs = 1) const {
    return json({{"product_id", product},
                 {"scheduled_date", date},
                 {"language_tasks", {{{"country", "美国"}, {"language", "英语"}, {"output_count", outputs}}}}})
        .dump();
  }
  std::string create_group(const std::string& date, int outputs = 1) {
    return call("POST", "/api/task-groups", 201, group_body(date, outputs)).value("id", "");
  }
  // Reads the group afresh on each call and keeps the answer's order, so a position here is the
  // same job as that index in the answer's jobs.
  std::vector<std::string> job_statuses(const std::string& group) {
    std::vector<std::string> out;
    const json answer = call("GET", "/api/task-groups/" + group, 200);
    for (const auto& job : answer["jobs"]) out.push_back(job["status"]);
    return out;
  }

  test::RoutesApp app;
  test::HttpClient client = app.client();
  std::string product;
  std::string today;
};

TEST_F(GenerationRoutes, TaskGroupFromCreationThroughTheQueueToItsDeletion) {
  // Two outputs, so that an action on one job can be told from an action on the whole group.
  const std::string group = create_group(today, 2);
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(job_statuses(group), (std::vector<std::string>{"draft", "draft"}));

  // Without a worker the queue answers worker_started false and the readiness of the profiles.
  auto queued = call("POST", "/api/task-groups/" + group + "/queue", 200);
  EXPECT_EQ(queued["worker_started"], false);
  EXPECT_EQ(queued["task_group"]["status"], "queued");
  EXPECT_EQ(queued["profile_readiness"]["available_profiles"], 0);
  EXPECT_EQ(job_statuses(group), (std::vector<std::string>{"queued", "queued"}));

  // A queued group cannot be deleted.
  call("DELETE", "/api/task-groups/" + group, 422);
  // The first call takes both jobs out of the queue. The second finds none queued and is refused,
  // so dequeue is not silently repeatable.
  EXPECT_EQ(call("POST", "/api/task-groups/" + group + "/dequeue", 200)["status"], "draft");
  EXPECT_EQ(call("POST", "/api/task-groups/" + group + "/dequeue", 422),
            json({{"detail", "该视频任务没有可移出的排队子任务；正在执行的任务不会被取消"}}));

  // Run-now only for today's groups.
  const std::string tomorrow_date = "2099-01-02";
  // Moves the group away from today so that run-now is refused, then back again below, so that the
  // same job is accepted. Only the date differs between the two attempts.
  EXPECT_EQ(call("PUT", "/api/task-groups/" + group + "/schedule", 200, json({{"scheduled_date", tomorrow_date}}).dump())
                ["scheduled_date"],
            tomorrow_date);
  const std::string job = call("GET", "/api/task-groups/" + group, 200)["jobs"][0]["id"];
  EXPECT_EQ(call("POST", "/api/generation-jobs/" + job + "/run-now", 422),
            json({{"detail", "立即生成仅适用于今天的任务；请先将生成日期调整为今天。"}}));
  call("PUT", "/api/task-groups/" + group + "/schedule", 200, json({{"scheduled_date", today}}).dump());
  auto now = call("POST", "/api/generation-jobs/" + job + "/run-now", 200);
  EXPECT_EQ(now["worker_started"], false);
  EXPECT_EQ(now["task_group"]["id"], group);
  // Run-now queued the chosen job alone; the other one in the group stays a draft.
  EXPECT_EQ(job_statuses(group), (std::vector<std::string>{"queued", "draft"}));

  // The today views list the group, in both forms.
  EXPECT_EQ(call("GET", "/api/today", 200)[0]["id"], group);
  EXPECT_EQ(call("GET", "/api/today?summary=true&scheduled_date=" + today, 200)[0]["id"], group);
  // The group was scheduled for this date for a while and then moved back, so the list must be
  // empty again.
  EXPECT_EQ(call("GET", "/api/today?scheduled_date=" + tomorrow_date, 200), json::array());
  EXPECT_EQ(call("GET", "/api/task-groups?scheduled_date=" + today, 200)[0]["id"], group);

  // A failed job goes back to a draft; restore-failed finds nothing left to restore.
  const test::StoreRows rows(app.context().database());
  // Overwrites the queued status left by run-now. The other job is still a draft, so this is the
  // group's only failed job, and resetting it alone leaves restore-failed nothing to do.
  rows.exec("UPDATE generation_jobs SET status = 'failed' WHERE id = ?", {job});
  EXPECT_EQ(call("POST", "/api/generation-jobs/" + job + "/reset-to-draft", 200)["id"], group);
  EXPECT_EQ(call("POST", "/api/task-groups/" + group + "/restore-failed", 422),
            json({{"detail", "该任务组没有可恢复的失败子任务"}}));
  // Selects by group and not by job, so both jobs become filled and the single restore-filled call
  // has to bring both back.
  rows.exec("UPDATE generation_jobs SET status = 'filled' WHERE task_group_id = ?", {group});
  call("POST", "/api/task-groups/" + group + "/restore-filled", 200);
  EXPECT_EQ(job_statuses(group), (std::vector<std::string>{"draft", "draft"}));

  // The job's prompt and its edits.
  EXPECT_EQ(call("GET", "/api/generation-jobs/" + job + "/prompt", 200)["job_id"], job);
  EXPECT_EQ(call("PUT", "/api/generation-jobs/" + job + "/creative-brief", 200,
                 json({{"creative_brief", "雨天街头打开雨伞"}, {"final_prompt", ""}}).dump())["creative_brief"],
            "雨天街头打开雨伞");
  call("PUT", "/api/generation-jobs/" + job + "/creative-card", 200, json({{"creative_card_index", 1}}).dump());
  EXPECT_EQ(call("GET", "/api/generation-jobs/" + job + "/script", 200)["job_id"], job);

  // Accepted now because both jobs are drafts again; the same request was refused while the group
  // was queued.
  call("DELETE", "/api/task-groups/" + group, 204);
  EXPECT_EQ(call("GET", "/api/task-groups/" + group, 404), json({{"detail", "视频任务不存在"}}));
}

TEST_F(GenerationRoutes, RefusalsAndQueryValues) {
  // An existing group whose one job is a draft: its restore-filled row is refused for want of a
  // filled job, not for a missing record.
  const std::string group = create_group(today);
  run_route_table(client, {
      // Queue actions and run-now answer a missing record as 422.
      {"POST", "/api/task-groups/nope/queue", "", 422, "视频任务不存在"},
      {"POST", "/api/task-groups/nope/restore-filled", "", 422, "视频任务不存在"},
      {"POST", "/api/generation-jobs/nope/run-now", "", 422, "视频生成任务不存在"},
      {"POST", "/api/generation-jobs/nope/reset-to-draft", "", 422, "视频生成任务不存在"},
      {"GET", "/api/generation-jobs/nope/prompt", "", 404, "视频生成任务不存在"},
      {"GET", "/api/generation-jobs/nope/script", "", 404, "视频生成任务不存在"},
      {"PUT", "/api/generation-jobs/nope/creative-card", R"({"creative_card_index":1})", 404, "视频生成任务不存在"},
      {"PUT", "/api/task-groups/nope/schedule", R"({"scheduled_date":"2099-01-01"})", 404, "视频任务不存在"},
      {"DELETE", "/api/task-groups/nope", "", 404, "视频任务不存在"},
      {"POST", "/api/task-groups/" + group + "/restore-filled", "", 422, "该视频任务没有可恢复为草稿的已填充子任务"},
      {"POST", "/api/task-groups", R"({"product_id":"nope","scheduled_date":"2099-01-01","language_tasks":[{"country":"美国","language":"英语","output_count":1}]})",
       404, "商品不存在"},
      // The store's own paging refusal stays its plain detail.
      {"GET", "/api/task-groups/page?page=0", "", 422, "分页参数无效"},
      {"GET", "/api/task-groups/page?page_size=101", "", 422, "分页参数无效"},
  });
  // These values do not parse: x and two are not numbers, 1.5 is not an integer and maybe is not a
  // boolean. page=0 above does parse and gets a plain detail, whereas these answer with a failure
  // located at the query parameter, which name holds.
  struct Case {
    std::string path;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{"/api/task-groups/page?page=x", "page"},
                                         {"/api/task-groups/page?page_size=1.5", "page_size"},
                                         {"/api/generation-summary?days=two", "days"},
                                         {"/api/today?summary=maybe", "summary"}}) {
    SCOPED_TRACE(c.path);
    auto answer = client.Get(c.path.c_str());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    // Two plain strings in braces give a JSON array such as ["query","page"]. nlohmann makes an
    // object only when each element is itself a pair that starts with a string.
    EXPECT_EQ(test::first_failure_loc(answer->body), json({"query", c.name}));
  }
}

TEST_F(GenerationRoutes, PagesAndTheSummary) {
  for (int i = 0; i < 3; ++i) create_group(today);
  // "page" is not taken for a group id; a page beyond the end answers the last one.
  auto page = call("GET", "/api/task-groups/page?page=9&page_size=2", 200);
  // Three groups at two per page make two pages, the second holding one group. The requested page
  // 9 is brought down to 2, so the answer's page can differ from the one asked for.
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["total_pages"], 2);
  EXPECT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/task-groups/page", 200)["page_size"], 20);
  EXPECT_EQ(call("GET", "/api/task-groups", 200).size(), 3u);
  EXPECT_TRUE(call("GET", "/api/generation-summary?days=3", 200).is_object());
}

TEST_F(GenerationRoutes, ExecutionCentreOfAFreshRootAndItsLiveForm) {
  // Read before any group or profile exists, so that the counts below start from zero and the
  // later ones come from the rows this test writes.
  const auto center = call("GET", "/api/execution-center", 200);
  EXPECT_EQ(center["worker"]["status"], "stopped");
  EXPECT_EQ(center["worker"]["manual_pause_requested"], false);
  EXPECT_EQ(center["worker"]["next_task_execution_at"], nullptr);
  // Compares the whole object, so an added or missing bucket fails the test just as a wrong count
  // does.
  EXPECT_EQ(center["job_counts"], json({{"queued", 0}, {"running", 0}, {"completed", 0}, {"download_pending", 0},
                                        {"filled", 0}, {"failed", 0}, {"draft", 0}}));
  EXPECT_EQ(center["quota_exhausted_count"], 0);
  EXPECT_EQ(center["retry_count"], 0);
  EXPECT_EQ(center["events"], json::array());
  EXPECT_EQ(center["publication"]["events"], json::array());
  EXPECT_EQ(center["profile_readiness"]["available_profiles"], 0);
  std::vector<std::string> keys;
  // call returns nlohmann::json, which sorts its keys, so the answer's own order is lost there.
  // The raw body is therefore fetched again and parsed as ordered_json to check the order of the
  // fields.
  const auto raw = client.Get("/api/execution-center");
  ASSERT_TRUE(raw);
  const auto ordered = nlohmann::ordered_json::parse(raw->body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"worker", "script_runner", "slots", "job_counts", "quota_exhausted_count",
                                            "retry_count", "profile_readiness", "events", "publication"}));

  // Counts by bucket and the events of both forms.
  const std::string group = create_group(today, 3);
  const test::StoreRows rows(app.context().database());
  const auto jobs = call("GET", "/api/task-groups/" + group, 200)["jobs"];
  const std::string j0 = jobs[0]["id"], j1 = jobs[1]["id"], j2 = jobs[2]["id"];
  // The three jobs land in three buckets: j0 as generated counts as completed, j1 as
  // recovery_required counts as failed, and the untouched j2 remains a draft.
  rows.exec("UPDATE generation_jobs SET status = 'generated' WHERE id = ?", {j0});
  rows.exec("UPDATE generation_jobs SET status = 'recovery_required' WHERE id = ?", {j1});
  // Both the status and the error text say that this profile waits for a person. The live form's
  // answer about event e1 rests on that state, and the update at the end of the test clears the
  // two together.
  rows.exec("INSERT INTO profiles (id, name, local_path, status, last_error, created_at, updated_at) "
            "VALUES ('p1', '账号一', 'profiles/p1', 'attention', '等待人工完成豆包验证：滑块', 'x', 'x')");
  // The events lie a minute apart, and the answer lists the newest first: e3 at index 0, e1 at
  // index 2. e3 has no profile and must still be listed, so an event may not be dropped because
  // its profile is null.
  rows.exec("INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, created_at) VALUES "
            "('e1', ?, 'p1', 'manual_verification_required', '请完成验证', '2026-01-01T08:00:00'), "
            "('e2', ?, 'p1', 'retry_scheduled', '稍后重试', '2026-01-01T08:01:00'), "
            "('e3', ?, NULL, 'quota_exhausted', '额度用完', '2026-01-01T08:02:00')",
            {j0, j1, j2});
  const auto full = call("GET", "/api/execution-center", 200);
  EXPECT_EQ(full["job_counts"]["completed"], 1);
  EXPECT_EQ(full["job_counts"]["failed"], 1);
  EXPECT_EQ(full["job_counts"]["draft"], 1);
  EXPECT_EQ(full["quota_exhausted_count"], 1);
  EXPECT_EQ(full["retry_count"], 1);
  ASSERT_EQ(full["events"].size(), 3u);
  EXPECT_EQ(full["events"][0]["id"], "e3");
  EXPECT_EQ(full["events"][0]["product_name"], "折叠伞");
  EXPECT_EQ(full["events"][2]["profile_name"], "账号一");
  const auto live = call("GET", "/api/execution-center/live", 200);
  // Of the three events, the live form keeps only e1, the request to a person; the scheduled retry
  // and the exhausted quota appear in the full form alone.
  ASSERT_EQ(live["events"].size(), 1u);
  EXPECT_EQ(live["events"][0]["id"], "e1");
  // Once the profile no longer waits for the person, its request leaves the live form.
  rows.exec("UPDATE profiles SET status = 'available', last_error = '' WHERE id = 'p1'");
  EXPECT_EQ(call("GET", "/api/execution-center/live", 200)["events"], json::array());
}

TEST_F(GenerationRoutes, PauseAndResumeWithoutAWorker) {
  // With nothing queued and no pause set, there is nothing to resume, so the call is refused. The
  // same call succeeds below once a pause has been requested, which is why this check comes first.
  EXPECT_EQ(call("POST", "/api/execution-center/worker/resume", 422),
            json({{"detail", "当前没有已入队的视频生成任务，无需启动 Worker"}}));
  const auto paused = call("POST", "/api/execution-center/worker/pause", 200);
  // No worker was running when the pause was requested, hence false. The pause takes hold all the
  // same: the reported worker status becomes paused instead of stopped.
  EXPECT_EQ(paused["pause_requested_while_running"], false);
  EXPECT_EQ(paused["execution_center"]["worker"]["manual_pause_requested"], true);
  EXPECT_EQ(paused["execution_center"]["worker"]["status"], "paused");
  EXPECT_EQ(paused["execution_center"]["worker"]["message"], "Worker 已手动暂停；恢复前不会领取或重试队列任务。");
  // Nothing queued: the pause alone is cleared.
  const auto resumed = call("POST", "/api/execution-center/worker/resume", 200);
  EXPECT_EQ(resumed["worker_started"], false);
  EXPECT_EQ(resumed["execution_center"]["worker"]["manual_pause_requested"], false);
  EXPECT_EQ(resumed["execution_center"]["worker"]["status"], "stopped");
  // Queued work without an available profile.
  const std::string group = create_group(today);
  // A queued job gets resume past its first refusal, so the next one is about profiles; this store
  // has none at all.
  call("POST", "/api/task-groups/" + group + "/queue", 200);
  EXPECT_EQ(call("POST", "/api/execution-center/worker/resume", 422),
            json({{"detail", "当前没有可用的豆包账号，请先完成登录、验证或额度处理"}}));
  // Accepted with the same queue and the same lack of profiles that made resume fail. There is no
  // rest to end and no profile to clear, hence null and 0.
  const auto schedule = call("POST", "/api/execution-center/worker/resume-schedule", 200);
  EXPECT_EQ(schedule["rest_until"], nullptr);
  EXPECT_EQ(schedule["cleared_profiles"], 0);
  EXPECT_TRUE(schedule["execution_center"].is_object());
}

TEST_F(GenerationRoutes, NextExecutionWaitsOutTheLastSubmissionsCooldown) {
  const std::string group = create_group(today);
  call("POST", "/api/task-groups/" + group + "/queue", 200);
  const test::StoreRows rows(app.context().database());
  // Queued but no profile to run it.
  EXPECT_EQ(call("GET", "/api/execution-center", 200)["worker"]["next_task_execution_at"], nullptr);
  // Cut to whole seconds, so that no fraction can make the stored time and the expected one format
  // differently. It lies 100 seconds back, inside the 480-second cooldown given to the profile
  // below.
  const TimePoint submitted = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                              std::chrono::seconds(100);
  rows.exec("INSERT INTO profiles (id, name, local_path, status, cooldown_seconds, last_submitted_at, created_at, "
            "updated_at) VALUES ('p1', '账号一', 'profiles/p1', 'available', 480, ?, 'x', 'x')",
            {format_local_iso(submitted)});
  // Of the 480 seconds 100 have passed, so the next execution is still about 380 seconds ahead, at
  // the submission time plus 480.
  EXPECT_EQ(call("GET", "/api/execution-center", 200)["worker"]["next_task_execution_at"],
            format_local_iso(submitted + std::chrono::seconds(480)));
  // A second, idle profile does not bring the queue's cooldown forward.
  rows.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) "
            "VALUES ('p2', '账号二', 'profiles/p2', 'available', 'x', 'x')");
  // p2 has no submission of its own and could run at once if cooldowns were counted for each
  // profile apart. The unchanged time shows that the last submission holds back the whole queue.
  EXPECT_EQ(call("GET", "/api/execution-center", 200)["worker"]["next_task_execution_at"],
            format_local_iso(submitted + std::chrono::seconds(480)));
  // A job due later than that waits for its own time.
  rows.exec("UPDATE generation_jobs SET next_attempt_at = '2099-01-01T09:30:00'");
  // The answer is the later of two times, the end of the cooldown and the job's own next attempt,
  // here the one in 2099. The update needs no condition because this store holds a single job.
  EXPECT_EQ(call("GET", "/api/execution-center", 200)["worker"]["next_task_execution_at"], "2099-01-01T09:30:00");
}

}  // namespace
}  // namespace korv::console
