// The script-batch queue over a real store file: planning, claims and expiry, running batches
// against a scripted generator, the mapping of answer items, restart recovery and single jobs.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_api_error.h"
#include "cloud/store/repository_script_batches.h"
#include "store/base/errors.h"
#include "store/planning/repository_prompts.h"
#include "store/planning/repository_task_groups.h"
#include "support/scripted_generator.h"
#include "support/task_group_store.h"

namespace korv::testing {
namespace {

using nlohmann::ordered_json;

// Fixture for the queue over the store that TaskGroupStoreTest opens. Groups are made through
// repo, while the queue under test works on the shared context of a second repository, which
// carries the scripted generator. The helpers read results back with SQL, so checks on them see
// the stored rows.
class ScriptBatchTest : public TaskGroupStoreTest {
 protected:
  ScriptBatchTest() : scripted(store.repository(with_generator())), queue(scripted.shared_context()) {}

  StoreOptions with_generator() {
    StoreOptions options;
    options.script_generator = generator;
    return options;
  }
  // A draft group of `jobs` single-video jobs, every job on the same reference images.
  std::string group_of(int jobs) {
    const std::string id =
        repo.task_groups().create_task_group(request(TODAY, {language_task("美国", "英语", jobs)})).at("id").get<std::string>();
    // One shared image list puts the jobs of a batch into a single generator call; jobs with
    // different lists are sent in separate calls, as the image-group test below shows.
    store.exec("UPDATE generation_jobs SET reference_image_ids = '' WHERE task_group_id = ?", {id});
    return id;
  }
  std::vector<std::string> batch_ids() const {
    std::vector<std::string> ids;
    // The clock stands still unless a test moves it, so batches of one request can share
    // created_at; rowid then keeps them in the order of insertion.
    for (const Row& row : store.query("SELECT id FROM script_generation_batches ORDER BY created_at, rowid"))
      ids.push_back(row.text("id"));
    return ids;
  }
  // The column text is pasted into the SQL, so a caller may pass an expression such as status ||
  // '/' || error; only the id is bound. In SQLite one NULL part makes the whole concatenation
  // NULL, so a joined check also proves that each part was set.
  std::string batch_value(const std::string& column, const std::string& id) const {
    return store.value("SELECT " + column + " FROM script_generation_batches WHERE id = ?", {id});
  }
  std::string job_value(const std::string& column, const std::string& id) const {
    return store.value("SELECT " + column + " FROM generation_jobs WHERE id = ?", {id});
  }
  std::vector<std::string> job_ids(const std::string& group_id) const {
    std::vector<std::string> ids;
    for (const Row& row : jobs_of(group_id)) ids.push_back(row.text("id"));
    return ids;
  }
  // Claims and runs every batch that is due now.
  void run_due_batches() {
    while (const auto batch = queue.claim_next_script_generation_batch()) queue.generate_script_batch(*batch);
  }

  // Declaration order matters: scripted is built from with_generator(), which reads generator, and
  // queue is built from scripted. With generator below scripted, with_generator() would read a
  // pointer that is not constructed yet.
  std::shared_ptr<test::ScriptedGenerator> generator = std::make_shared<test::ScriptedGenerator>();
  SchedulerRepository scripted;
  ScriptBatchFamily queue;
};

TEST_F(ScriptBatchTest, ThirteenJobsGiveBatchesOfSixSixAndOneWithStaggeredDeadlines) {
  const auto group = group_of(13);
  const auto answer = queue.request_task_group_script_generation(group);
  EXPECT_EQ(answer.at("id"), group);
  const auto batches = store.query("SELECT job_ids, status, deadline_at FROM script_generation_batches ORDER BY created_at, rowid");
  ASSERT_EQ(batches.size(), 3u);
  // Six jobs fill a batch, so 13 split into 6, 6 and 1. The clock stands at 10:00:00 and each
  // place in the line adds ten minutes: 10:10, 10:20, 10:30.
  const std::vector<std::pair<std::size_t, std::string>> expected = {
      {6, "2026-12-21T10:10:00"}, {6, "2026-12-21T10:20:00"}, {1, "2026-12-21T10:30:00"}};
  const auto jobs = job_ids(group);
  // next runs on across the batches, so the second must begin with jobs[6] and the third with
  // jobs[12]. A job that is repeated, dropped or out of order breaks the comparison.
  std::size_t next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto ids = ordered_json::parse(batches[i].text("job_ids"));
    EXPECT_EQ(ids.size(), expected[i].first);
    for (const auto& id : ids) EXPECT_EQ(id, jobs.at(next++));
    EXPECT_EQ(batches[i].text("status"), "queued");
    EXPECT_EQ(batches[i].text("deadline_at"), expected[i].second);
  }
  EXPECT_EQ(store.value("SELECT status || '/' || total_jobs FROM script_generation_runs"), "queued/13");
  EXPECT_EQ(store.value("SELECT script_generation_requested || '/' || script_generation_status FROM task_groups"), "1/pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs WHERE script_status = 'pending'"), 13);
}

TEST_F(ScriptBatchTest, RequestsAreRefusedWithTheirTexts) {
  const auto group = group_of(2);
  const auto jobs = job_ids(group);
  store.exec("UPDATE generation_jobs SET creative_brief = '在厨房使用' WHERE task_group_id = ?", {group});
  // setup is SQL that spoils one precondition after the reset in the loop; empty means the call
  // itself is wrong. not_found tells which of the two exception types must come.
  struct Case {
    std::string setup;
    std::function<void()> call;
    bool not_found;
    std::string text;
  };
  // The brief of a single blank shows that white space alone does not count as a filled brief.
  const std::vector<Case> cases = {
      {"", [&] { queue.request_task_group_script_generation("no-such-group"); }, true, "视频任务不存在"},
      {"UPDATE task_groups SET status = 'running'", [&] { queue.request_task_group_script_generation(group); }, false,
       "已执行结束的视频任务不能批量生成脚本"},
      {"UPDATE generation_jobs SET script_status = 'ready'", [&] { queue.request_task_group_script_generation(group); },
       false, "该视频任务没有需要生成的脚本"},
      {"INSERT INTO script_generation_runs (id, task_group_id, status, created_at, updated_at) "
       "SELECT 'r0', id, 'generating', 'x', 'x' FROM task_groups",
       [&] { queue.request_task_group_script_generation(group); }, false, "该视频任务的拍摄脚本正在生成中"},
      {"", [&] { queue.request_job_script("no-such-job"); }, true, "视频生成任务不存在"},
      {"UPDATE generation_jobs SET status = 'queued'", [&] { queue.request_job_script(jobs[0]); }, false,
       "已入队或已执行的视频不能生成新脚本；请先移出队列"},
      {"UPDATE generation_jobs SET creative_brief = ' '", [&] { queue.request_job_script(jobs[0]); }, false,
       "请先填写拍摄需求"},
      {"UPDATE generation_jobs SET script_status = 'generating'", [&] { queue.request_job_script(jobs[0]); }, false,
       "脚本正在生成中，请稍候"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Undo the previous case first: the setups update whole tables, and a group left as running
    // would be refused with that text instead of the one the next case expects.
    store.exec("UPDATE task_groups SET status = 'draft'");
    store.exec("UPDATE generation_jobs SET status = 'draft', script_status = 'idle', creative_brief = '在厨房使用'");
    store.exec("DELETE FROM script_generation_runs");
    if (!c.setup.empty()) store.exec(c.setup);
    try {
      c.call();
      ADD_FAILURE() << "no refusal";
    } catch (const NotFoundError& error) {
      EXPECT_TRUE(c.not_found);
      EXPECT_EQ(std::string(error.what()), c.text);
    } catch (const ValidationError& error) {
      EXPECT_FALSE(c.not_found);
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
}

TEST_F(ScriptBatchTest, ClaimsTakeDueBatchesCountAttemptsAndKeepTheDeadlineAfterRemotePending) {
  const auto group = group_of(1);
  queue.request_task_group_script_generation(group);
  const auto batch = batch_ids().at(0);
  struct Case {
    std::string state;  // SET clause put on the batch before the claim
    bool claimed;
    std::string attempts;
    std::string deadline;
  };
  // With the clock at 10:00:00, a queued batch or one whose lease has run out counts a new attempt
  // and gets a deadline ten minutes ahead. A remote_pending batch keeps both its count and its
  // deadline, since it still waits for the same request. A retry time equal to now is due, one
  // second later is not; a deadline equal to now has already passed.
  const std::vector<Case> cases = {
      {"status = 'queued', attempt_count = 0", true, "1", "2026-12-21T10:10:00"},
      {"status = 'remote_pending', attempt_count = 1, retry_after_at = '2026-12-21T10:00:01', "
       "deadline_at = '2026-12-21T10:05:00'",
       false, "1", "2026-12-21T10:05:00"},
      {"status = 'remote_pending', attempt_count = 1, retry_after_at = '2026-12-21T10:00:00', "
       "deadline_at = '2026-12-21T10:05:00'",
       true, "1", "2026-12-21T10:05:00"},
      {"status = 'running', attempt_count = 1, lease_expires_at = '2026-12-21T10:00:01'", false, "1", "2026-12-21T10:30:00"},
      {"status = 'running', attempt_count = 1, lease_expires_at = '2026-12-21T09:59:59'", true, "2", "2026-12-21T10:10:00"},
      {"status = 'queued', attempt_count = 0, deadline_at = '2026-12-21T10:00:00'", false, "0", "2026-12-21T10:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Clears what the previous claim wrote. The 10:30 deadline differs from the 10:10 that a new
    // attempt sets, so the checks can tell a kept deadline from a replaced one.
    store.exec("UPDATE script_generation_batches SET lease_expires_at = NULL, retry_after_at = NULL, "
               "deadline_at = '2026-12-21T10:30:00'");
    store.exec("UPDATE script_generation_batches SET " + c.state);
    store.exec("UPDATE generation_jobs SET script_status = 'pending'");
    const auto claim = queue.claim_next_script_generation_batch();
    EXPECT_EQ(claim.has_value(), c.claimed);
    EXPECT_EQ(batch_value("attempt_count", batch), c.attempts);
    EXPECT_EQ(batch_value("deadline_at", batch), c.deadline);
    if (c.claimed) {
      EXPECT_EQ(batch_value("lease_expires_at", batch), "2026-12-21T10:12:00");
      EXPECT_EQ(job_value("script_status", job_ids(group)[0]), "generating");
      EXPECT_EQ(store.value("SELECT script_generation_status FROM task_groups"), "generating");
    }
  }
  // The deadline passes: the batch fails unclaimed with the time-out text, its job too.
  store.exec("UPDATE script_generation_batches SET status = 'queued', deadline_at = '2026-12-21T10:00:00'");
  // The clock still stands at 10:00:00, so a deadline equal to now is enough to expire the batch.
  // The run fails with it because it has no other batch.
  EXPECT_EQ(queue.expire_script_generation_batches(), 1);
  EXPECT_EQ(batch_value("status || '/' || error", batch), "failed/拍摄脚本生成超时（10 分钟未完成）");
  EXPECT_EQ(job_value("script_status || '/' || script_error", job_ids(group)[0]), "failed/拍摄脚本生成超时（10 分钟未完成）");
  EXPECT_EQ(store.value("SELECT status FROM script_generation_runs"), "failed");
}

TEST_F(ScriptBatchTest, ABatchStoresEveryScriptWithItsPromptAndTheGroupBecomesReady) {
  const auto group = group_of(3);
  queue.request_task_group_script_generation(group);
  run_due_batches();
  for (const auto& id : job_ids(group)) {
    SCOPED_TRACE(id);
    EXPECT_EQ(job_value("script_status", id), "ready");
    EXPECT_EQ(job_value("script_content", id), "脚本 " + id);
    EXPECT_NE(job_value("final_prompt", id).find("脚本 " + id), std::string::npos);
    EXPECT_NE(job_value("final_prompt", id).find("【拍摄执行脚本】"), std::string::npos);
    EXPECT_EQ(ordered_json::parse(job_value("script_route", id)).size(), 5u);
  }
  EXPECT_EQ(store.value("SELECT status FROM script_generation_batches"), "ready");
  EXPECT_EQ(store.value("SELECT script_generation_status FROM task_groups"), "ready");
  EXPECT_EQ(generator->batch_calls().size(), 1u);
  EXPECT_EQ(generator->scopes().at(0), store.value("SELECT id FROM script_generation_runs"));
}

TEST_F(ScriptBatchTest, TheSecondImageGroupFailingKeepsTheFirstAndTheRetrySendsOnlyTheSecond) {
  const auto group = group_of(4);
  const auto jobs = job_ids(group);
  const auto images = store.query("SELECT id FROM product_images ORDER BY sort_order, rowid");
  const std::string first = "[\"" + images.at(0).text("id") + "\"]";
  const std::string second = "[\"" + images.at(1).text("id") + "\"]";
  // Four jobs fit one batch, but two image lists split it into two generator calls: jobs 0 and 1,
  // then 2 and 3.
  store.exec("UPDATE generation_jobs SET reference_image_ids = ? WHERE id IN (?, ?)", {first, jobs[0], jobs[1]});
  store.exec("UPDATE generation_jobs SET reference_image_ids = ? WHERE id IN (?, ?)", {second, jobs[2], jobs[3]});
  queue.request_task_group_script_generation(group);
  // Counts calls over the whole test, and only the second throws: the first run stores jobs 0 and
  // 1 and loses 2 and 3, and the retry, which is call three, succeeds.
  int calls = 0;
  generator->answer_batches([&](const std::vector<cloud::ScriptJob>& batch) {
    if (++calls == 2) throw cloud::ScriptGeneratorError("模型超时");
    return test::ScriptedGenerator::one_each(batch);
  });
  // Runs a single pass by hand. run_due_batches() would claim the requeued batch again at once and
  // hide the state in between.
  queue.generate_script_batch(queue.claim_next_script_generation_batch().value());
  const auto batch = batch_ids().at(0);
  EXPECT_EQ(batch_value("status || '/' || error", batch), "queued/模型超时");
  EXPECT_EQ(ordered_json::parse(batch_value("job_ids", batch)), ordered_json({jobs[2], jobs[3]}));
  EXPECT_EQ(job_value("script_status", jobs[0]), "ready");
  EXPECT_EQ(job_value("script_status || '/' || script_error", jobs[2]), "pending/模型超时");
  // The diagnostic is named after the batch id and still lists the four jobs the attempt began
  // with, next to the two results it got before the error.
  const auto diagnostic = ordered_json::parse(std::ifstream(store.root.app() / "evidence" / "script-generation" / (batch + ".json")));
  EXPECT_EQ(diagnostic["error"], "模型超时");
  EXPECT_EQ(diagnostic["parsed_results"].size(), 2u);
  EXPECT_EQ(diagnostic["expected_job_ids"].size(), 4u);

  run_due_batches();
  const auto sent = generator->batch_calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (std::vector<std::string>{jobs[2], jobs[3]}));
  EXPECT_EQ(batch_value("status || '/' || attempt_count", batch), "ready/2");
  EXPECT_EQ(store.value("SELECT status FROM script_generation_runs"), "ready");
}

TEST(ScriptMappingTest, ItemsGoToTheirJobsThenSpareItemsToJobsWithout) {
  using Items = std::vector<ordered_json>;
  struct Case {
    std::string name;
    std::vector<ScriptMappingJob> jobs;
    Items items;
    std::vector<std::pair<std::string, std::string>> mapped;  // job id, stored text
  };
  // In the first case bb matches no job, so its script goes to b, which has none, trimmed from " B
  // " to B. In the second, a keeps A1 and the spare A2 goes to b. Nulls and blanks are dropped
  // before counting: 一, null, 二, 三 for two videos leaves 一 and 二, stored as JSON, while a single
  // video gets plain text. Too few scripts map to nothing, so the job is absent from the result.
  const std::vector<Case> cases = {
      {"misspelt id fills the job without one",
       {{"a", 1}, {"b", 1}},
       {ordered_json{{"job_id", "a"}, {"script", "A"}}, ordered_json{{"job_id", "bb"}, {"script", " B "}}},
       {{"a", "A"}, {"b", "B"}}},
      {"repeated id goes to another job",
       {{"a", 1}, {"b", 1}},
       {ordered_json{{"job_id", "a"}, {"script", "A1"}}, ordered_json{{"job_id", "a"}, {"scripts", {"A2"}}}},
       {{"a", "A1"}, {"b", "A2"}}},
      {"three scripts for two videos keep the first two",
       {{"a", 2}},
       {ordered_json{{"job_id", "a"}, {"scripts", {"一", nullptr, "二", "三"}}}},
       {{"a", R"({"scripts":["一","二"]})"}}},
      {"one script for two videos is no script", {{"a", 2}}, {ordered_json{{"job_id", "a"}, {"scripts", {"一"}}}}, {}},
      {"empty and null scripts are skipped",
       {{"a", 1}},
       {ordered_json{{"job_id", "a"}, {"script", nullptr}}, ordered_json{{"job_id", "a"}, {"scripts", {" ", "好"}}}},
       {{"a", "好"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapped = ScriptBatchFamily::map_script_results_to_jobs(c.jobs, c.items);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : mapped) got.emplace_back(m.job_id, m.content);
    EXPECT_EQ(got, c.mapped);
  }
  // The route: the model's keys trimmed, the first script for what is missing.
  const auto mapped = ScriptBatchFamily::map_script_results_to_jobs(
      {{"a", 1}}, {ordered_json{{"job_id", "a"}, {"script", "开场"}, {"route", {{"hook", " 钩子 "}, {"scene", ""}}}}});
  // The blank scene counts as missing and takes the script 开场, just as the absent keys do.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(mapped.at(0).route.dump(),
            R"({"hook":"钩子","scene":"开场","focus":"开场","camera":"开场","ending":"开场"})");
}

TEST_F(ScriptBatchTest, DerivedStatusesAndTheCloudsTwoConflicts) {
  // Seven jobs: the first batch succeeds, the second fails twice, so the run is partly failed.
  const auto group = group_of(7);
  queue.request_task_group_script_generation(group);
  generator->answer_batches([](const std::vector<cloud::ScriptJob>& jobs) {
    if (jobs.size() == 1) throw std::runtime_error("网络中断");
    return test::ScriptedGenerator::one_each(jobs);
  });
  // The first failure puts the single-job batch back in the queue, and this same loop claims it
  // again; the failure of the second attempt is final, which ends the loop.
  run_due_batches();
  const auto batches = batch_ids();
  EXPECT_EQ(batch_value("status", batches[0]), "ready");
  EXPECT_EQ(batch_value("status || '/' || attempt_count || '/' || error", batches[1]), "failed/2/网络中断");
  EXPECT_EQ(store.value("SELECT status || '/' || error FROM script_generation_runs"), "partial_failed/网络中断");
  EXPECT_EQ(store.value("SELECT script_generation_status || '/' || script_generation_error FROM task_groups"),
            "partial_failed/网络中断");

  // A new request for the failed job: the cloud is still working on it, then it has settled it.
  queue.request_task_group_script_generation(group);
  const auto batch = batch_ids().back();
  // The return type must be written out: a lambda that only throws would be deduced as returning
  // void, which does not fit the callback.
  generator->answer_batches([](const std::vector<cloud::ScriptJob>&) -> std::vector<ordered_json> {
    throw cloud::CloudApiError(409, "处理中", "operation_in_progress");
  });
  // The loop ends although the batch is unfinished, because its retry time of 10:00:20 lies ahead
  // of a clock that stands still.
  run_due_batches();
  EXPECT_EQ(batch_value("status || '/' || attempt_count || '/' || retry_after_at || '/' || deadline_at", batch),
            "remote_pending/1/2026-12-21T10:00:20/2026-12-21T10:10:00");
  EXPECT_EQ(batch_value("error", batch), "云端仍在处理本次脚本请求，等待结果确认后再继续");
  store.clock->advance(std::chrono::seconds(20));
  generator->answer_batches([](const std::vector<cloud::ScriptJob>&) -> std::vector<ordered_json> {
    throw cloud::CloudApiError(409, "已处理", "operation_already_processed");
  });
  run_due_batches();
  // This conflict is final at once: the batch fails on attempt 1 without being queued again,
  // unlike the network error above.
  EXPECT_EQ(batch_value("status || '/' || attempt_count || '/' || deadline_at", batch), "failed/1/2026-12-21T10:10:00");
  EXPECT_EQ(batch_value("error", batch), "云端已结算过本次脚本请求（不会重复扣费）。请点“重新生成脚本”发起新请求。");
  EXPECT_EQ(store.value("SELECT status FROM script_generation_runs ORDER BY created_at DESC, rowid DESC LIMIT 1"), "failed");
}

TEST_F(ScriptBatchTest, ARestartTurnsRunningBatchesIntoRemotePendingAndTheReclaimResumesTheirJobs) {
  const auto group = group_of(2);
  queue.request_task_group_script_generation(group);
  const auto batch = queue.claim_next_script_generation_batch().value();
  // The console restarts: single jobs first, then the runner's start.
  EXPECT_EQ(queue.recover_interrupted_script_jobs(), 2);
  // The recovery of single jobs has already set both jobs to failed. The batch is kept as
  // remote_pending for 20 seconds, and the reclaim below sets its jobs back to generating.
  EXPECT_EQ(queue.recover_pending_script_generation_batches(), 1);
  EXPECT_EQ(batch_value("status || '/' || retry_after_at || '/' || error", batch),
            "remote_pending/2026-12-21T10:00:20/应用重启，正在等待云端原请求结果");
  EXPECT_EQ(job_value("script_status || '/' || script_error", job_ids(group)[0]), "failed/本地服务已重启，请重新生成脚本");
  EXPECT_FALSE(queue.claim_next_script_generation_batch());
  store.clock->advance(std::chrono::seconds(20));
  EXPECT_EQ(queue.claim_next_script_generation_batch(), batch);
  EXPECT_EQ(job_value("script_status", job_ids(group)[1]), "generating");
  EXPECT_EQ(batch_value("attempt_count", batch), "1");
}

TEST_F(ScriptBatchTest, ASingleDraftJobLosesItsOldSectionAndGetsItsScriptOrItsFailure) {
  const auto group = group_of(1);
  const auto job = job_ids(group).at(0);
  // The prompt is stored with the old script already merged in, so the check for 基础提示 below shows
  // that the request cuts that section off.
  store.exec("UPDATE generation_jobs SET creative_brief = '在厨房使用', final_prompt = ?, script_status = 'ready', "
             "script_content = '旧脚本'",
             {prompts::effective_prompt("基础提示", "旧脚本", "ready")});
  const auto answer = queue.request_job_script(job);
  EXPECT_EQ(answer.at("status"), "generating");
  EXPECT_EQ(job_value("final_prompt", job), "基础提示");
  EXPECT_EQ(job_value("length(script_request_token)", job), "32");
  // The request just sets the job to generating and gives it a 32-character token; the script is
  // produced by this separate call, which sends the stripped prompt and uses the token in its
  // scope.
  queue.generate_job_script(job);
  EXPECT_EQ(job_value("script_status || '/' || script_content", job), "ready/单条脚本");
  EXPECT_EQ(generator->base_prompts().at(0), "基础提示");
  EXPECT_EQ(generator->scopes().at(0), "job-request:" + job_value("script_request_token", job));
  EXPECT_NE(job_value("final_prompt", job).find("单条脚本"), std::string::npos);

  queue.request_job_script(job);
  // A message of blanks alone is replaced by the general text 脚本生成失败, so that the job does not
  // show an empty error.
  generator->answer_single([](const std::string&) -> std::string { throw cloud::ScriptGeneratorError("  "); });
  queue.generate_job_script(job);
  EXPECT_EQ(job_value("script_status || '/' || script_error", job), "failed/脚本生成失败");
}

}  // namespace
}  // namespace korv::testing
