/*
 * Runs the per-job operations of the generation job family against a real store: reset to draft,
 * run now, the prompt, script and job views, and the edits of a job's creative. A test creates a
 * group through make_jobs, forces the job into a state with set_job_status or plain SQL, calls the
 * operation and reads the rows back. Refusals are compared as one text of status code and message,
 * and the job row is often read again to show what was left alone. The race test uses the state
 * read hook, which runs inside an operation, to change the row before the operation writes.
 */
#include "store/planning/repository_jobs.h"

#include <gtest/gtest.h>

#include "store/reference/builtin_creative_texts.h"
#include "store/base/errors.h"
#include "store/catalogue/repository_cards.h"
#include "store/planning/repository_prompts.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/task_requests.h"
#include "support/task_group_store.h"

namespace korv {
namespace {

using nlohmann::ordered_json;
using testing::status_error_of;
using testing::language_task;
using testing::TaskGroupStoreTest;
using testing::TODAY;
using testing::TOMORROW;

// Whole seconds, the fraction cut off. The run priority of a job is the negative of this number,
// so two requests within the same second get equal priorities.
std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An empty prompt stands for "none given": the brief update then composes the prompt itself, while
// a non-empty one is stored as the user's own text.
schemas::GenerationJobCreativeUpdate creative(const std::string& brief, const std::string& prompt = "") {
  schemas::GenerationJobCreativeUpdate update;
  update.creative_brief = brief;
  update.final_prompt = prompt;
  return update;
}

// Works on the file behind the store as the worker would: helpers read rows and events back, and
// claim plays the worker. The helpers are const, so a hook or lambda can call them while an
// operation is under way.
class JobActions : public TaskGroupStoreTest {
 protected:
  // Carries no hook. The race test takes a second family from the repository for that, so the
  // other tests run without interference.
  GenerationJobFamily jobs = repo.generation_jobs();

  // The ids of the jobs of a new group of the date (one language task with `outputs` jobs).
  std::vector<std::string> make_jobs(const std::string& date, int outputs = 1, int videos_per_request = 1) const {
    // One language task is enough here: its output count alone sets the number of jobs, so outputs
    // = 3 gives three ids.
    schemas::TaskGroupCreate plan = request(date, {language_task("美国", "英语", outputs)});
    // Reaches the jobs as their requested video count; with 2 the composed prompt demands two
    // separate results.
    plan.videos_per_request = videos_per_request;
    const std::string group_id = repo.task_groups().create_task_group(plan).at("id").get<std::string>();
    std::vector<std::string> ids;
    for (const Row& row : jobs_of(group_id)) ids.push_back(row.text("id"));
    return ids;
  }
  std::string group_of(const std::string& job_id) const { return job(job_id).text("task_group_id"); }
  // Answers each event as "type: message". It also checks on the way that the event names no
  // profile and no evidence file, since these events come from the user's action and not from a
  // browser run.
  std::vector<std::string> events_of(const std::string& job_id) const {
    std::vector<std::string> types;
    for (const Row& row : store.query("SELECT event_type, message, profile_id, evidence_path FROM execution_events "
                                      "WHERE generation_job_id = ? ORDER BY created_at",
                                      {job_id})) {
      EXPECT_TRUE(row.is_null("profile_id"));
      EXPECT_EQ(row.text("evidence_path"), "");
      types.push_back(row.text("event_type") + ": " + row.text("message"));
    }
    return types;
  }
  // The order in which the worker claims queued jobs.
  std::vector<std::string> queue_order() const {
    // Smaller numbers go first, so the negative priority of a job run at once beats the ordinary
    // 100; created_at decides only between equal priorities.
    std::vector<std::string> ids;
    for (const Row& row :
         store.query("SELECT id FROM generation_jobs WHERE status = 'queued' ORDER BY run_priority, created_at"))
      ids.push_back(row.text("id"));
    return ids;
  }
  // The worker's claim, written straight into the file with the group status derived.
  void claim(const std::string& job_id) const {
    store.database.connect([&](RetryingConnection& conn) {
      // Takes the job whatever its status is, because the race test needs the claim to succeed at
      // the moment the hook fires.
      conn.execute("UPDATE generation_jobs SET status = 'running', attempt_count = attempt_count + 1 WHERE id = ?",
                   {job_id});
      // Must follow the job update: the group status is derived from the job rows, and the race
      // test expects the group to be "running" afterwards.
      TaskGroupFamily::sync_task_group_status(conn, group_of(job_id), "2026-12-21T10:00:01");
    });
  }
};

// ---- reset to draft ---------------------------------------------------------------------------------

TEST_F(JobActions, ResetTurnsFailedOrInterruptedJobsIntoDraftsKeepingTheirCreative) {
  // Each job has its own part: ids[0] takes the refused statuses, ids[1] fails and is reset,
  // ids[2] waits as interrupted to show its effect on the group.
  const std::vector<std::string> ids = make_jobs(TODAY, 3);
  for (const char* refused : {"completed", "draft", "queued", "running", "filled"}) {
    set_job_status(ids[0], refused);
    EXPECT_EQ(status_error_of([&] { jobs.reset_generation_job_to_draft(ids[0]); }),
              "422 只有失败或中断待核对的视频子任务可以重置为草稿")
        << refused;
  }
  EXPECT_EQ(status_error_of([&] { jobs.reset_generation_job_to_draft("nope"); }), "404 视频生成任务不存在");

  const Row before = job(ids[1]);
  // Every column the reset should clear gets a value that differs from a draft's, and so do the
  // two it should keep. A column that the reset forgot would otherwise look right by chance.
  store.exec("UPDATE generation_jobs SET status = 'failed', attempt_count = 2, last_error = '超时', run_priority = -9, "
             "started_at = 't', completed_at = 't', next_attempt_at = 't', submitted_at = 's', "
             "doubao_chat_url = 'https://chat/1' WHERE id = ?",
             {ids[1]});
  // Set before the first reset, so that the group status returned by that call still has an
  // interrupted job to reflect.
  set_job_status(ids[2], "recovery_required");
  const ordered_json group = jobs.reset_generation_job_to_draft(ids[1]);
  EXPECT_EQ(group["id"], group_of(ids[1]));
  const Row after = job(ids[1]);
  EXPECT_EQ(after.text("status"), "draft");
  EXPECT_EQ(after.integer("attempt_count"), 0);
  // Back from -9 to the ordinary priority; a job queued again later must not keep an old place at
  // the front.
  EXPECT_EQ(after.integer("run_priority"), 100);
  EXPECT_EQ(after.text("last_error"), "");
  EXPECT_TRUE(after.is_null("started_at") && after.is_null("completed_at") && after.is_null("next_attempt_at"));
  EXPECT_EQ(after.text("creative_brief"), before.text("creative_brief"));
  EXPECT_EQ(after.text("final_prompt"), before.text("final_prompt"));
  EXPECT_EQ(after.text("reference_image_ids"), before.text("reference_image_ids"));
  // The traces of the earlier submission survive the reset, so the chat that may hold a result can
  // still be found.
  EXPECT_EQ(after.text("submitted_at"), "s");
  EXPECT_EQ(after.text("doubao_chat_url"), "https://chat/1");
  // Exactly one event: the refused calls before it went to other ids, and this job had none.
  EXPECT_EQ(events_of(ids[1]),
            (std::vector<std::string>{"reset_to_draft: 用户将失败任务重置为草稿；已保留创意与提示词。"}));
  EXPECT_EQ(group["status"], "recovery_required") << "the other job still waits for the operator";

  jobs.reset_generation_job_to_draft(ids[2]);
  EXPECT_EQ(job(ids[2]).text("status"), "draft");
  // The group now holds one filled job and two drafts, and its derived status is "draft".
  EXPECT_EQ(group_status(group_of(ids[2])), "draft");
}

// ---- run now ------------------------------------------------------------------------------------------

TEST_F(JobActions, RunNowQueuesTodaysJobAheadOfTheQueueWithTheLatestRequestFirst) {
  // Three jobs of today compete for the queue; the one of tomorrow serves only for the date check.
  const std::vector<std::string> ids = make_jobs(TODAY, 3);
  const std::vector<std::string> later = make_jobs(TOMORROW);
  EXPECT_EQ(status_error_of([&] { jobs.request_job_now(later[0]); }), "422 立即生成仅适用于今天的任务；请先将生成日期调整为今天。");
  EXPECT_EQ(status_error_of([&] { jobs.request_job_now("nope"); }), "404 视频生成任务不存在");
  for (const char* refused : {"running", "completed", "failed", "filled", "recovery_downloading"}) {
    // The refused calls leave nothing to undo except this forced status, which is set to "queued"
    // after the loop.
    set_job_status(ids[2], refused);
    EXPECT_EQ(status_error_of([&] { jobs.request_job_now(ids[2]); }), "422 只有草稿、已入队或待人工核对的视频子任务可以立即生成")
        << refused;
  }
  set_job_status(ids[2], "queued");  // an ordinary queued job, priority 100

  const ordered_json group = jobs.request_job_now(ids[0]);
  EXPECT_EQ(group["status"], "queued");
  // The priority is the negated clock time in seconds. A later request has a larger time and so a
  // smaller number, which puts it first without touching the other rows.
  EXPECT_EQ(job(ids[0]).integer("run_priority"), -unix_seconds(store.clock->now()));
  EXPECT_EQ(job(ids[0]).text("status"), "queued");
  EXPECT_TRUE(events_of(ids[0]).empty()) << "a draft run at once writes no event";

  // The clock has to move by at least one second. With equal times both jobs would have the same
  // priority, and created_at would decide instead of the request order.
  store.clock->advance(std::chrono::seconds(5));
  jobs.request_job_now(ids[1]);
  // With N as the time of the first request, the priorities are -(N+5), -N and 100.
  EXPECT_EQ(queue_order(), (std::vector<std::string>{ids[1], ids[0], ids[2]}));

  // A queued job asked again moves to the front.
  store.clock->advance(std::chrono::seconds(5));
  // Ten seconds after the first request this job gets -(N+10) in place of -N, ahead of the other's
  // -(N+5). Its status was already "queued", so only the priority moves it.
  jobs.request_job_now(ids[0]);
  EXPECT_EQ(queue_order(), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
}

TEST_F(JobActions, RunNowOfAnInterruptedJobRecordsTheOperatorsRetry) {
  const std::vector<std::string> ids = make_jobs(TODAY);
  // The error and the planned next attempt are set so that the test can see both disappear when
  // the operator queues the job again.
  store.exec("UPDATE generation_jobs SET status = 'recovery_required', last_error = '中断', "
             "next_attempt_at = '2026-12-21T11:00:00' WHERE id = ?",
             {ids[0]});
  jobs.request_job_now(ids[0]);
  const Row queued = job(ids[0]);
  EXPECT_EQ(queued.text("status"), "queued");
  EXPECT_EQ(queued.text("last_error"), "");
  EXPECT_TRUE(queued.is_null("next_attempt_at"));
  // Unlike a draft run at once, this leaves an event, because an earlier submission may already
  // have produced a result and the message warns of a duplicate.
  EXPECT_EQ(events_of(ids[0]),
            (std::vector<std::string>{"manual_retry: 用户已确认重新提交；请注意豆包可能已有一条中断前的生成结果。"}));
}

// ---- races with the worker ------------------------------------------------------------------------------

// The worker claims the job exactly between the operation's status check and its write.
TEST_F(JobActions, NoActionRequeuesOrRewritesAJobClaimedAfterItsCheck) {
  const std::vector<std::string> ids = make_jobs(TODAY, 2);
  // Captured by reference in the hook and in the calls below, so it must name the job before an
  // operation starts.
  std::string target;
  std::vector<std::string> seen;
  GenerationJobFamily racing = repo.generation_jobs();
  // Called with the operation's name after it has read the job's state and before it writes.
  // Claiming here makes the state it read out of date, which a check at the start alone cannot
  // notice; the write itself must test the state again.
  racing.set_state_read_hook([&](std::string_view operation) {
    seen.emplace_back(operation);
    claim(target);
  });
  schemas::GenerationJobCreativeCardUpdate card;
  // An index that exists, so that the call gets past the card lookup and reaches the state check.
  card.creative_card_index = 2;
  const std::string saved = repo.creative_cards()
                                .create_creative_card(schemas::CreativeCardCreate{"卡片", "开箱展示"})
                                .at("id")
                                .get<std::string>();
  schemas::GenerationJobSavedCreativeCardUpdate saved_card;
  saved_card.creative_card_id = saved;

  struct Case {
    // Serves both as the trace text and as the operation name the hook should receive. Both card
    // actions report the name of the brief update.
    const char* label;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"request_job_now", [&] { racing.request_job_now(target); }},
      {"update_job_creative_brief", [&] { racing.update_job_creative_brief(target, creative("新的拍摄需求")); }},
      {"update_job_creative_brief", [&] { racing.apply_job_creative_card(target, card); }},
      {"update_job_creative_brief", [&] { racing.apply_job_saved_creative_card(target, saved_card); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    target = ids[0];
    // The previous case left the job claimed, with status "running" and one attempt counted. Each
    // case needs a draft again, or it would be refused by the first check and never reach the
    // hook.
    store.exec("UPDATE generation_jobs SET status = 'draft', run_priority = 100, attempt_count = 0 WHERE id = ?",
               {target});
    const Row before = job(target);
    seen.clear();
    EXPECT_EQ(status_error_of(c.call), "422 任务状态已变化，请刷新后重试");
    // One entry means one state read: after the lost race the operation gives up and does not try
    // again with the new state.
    EXPECT_EQ(seen, std::vector<std::string>{c.label});
    const Row after = job(target);
    EXPECT_EQ(after.text("status"), "running") << "never back into the queue";
    // For request_job_now this shows that not even the priority was written, although the refusal
    // concerns the status.
    EXPECT_EQ(after.integer("run_priority"), 100);
    EXPECT_EQ(after.text("creative_brief"), before.text("creative_brief"));
    EXPECT_EQ(after.text("final_prompt"), before.text("final_prompt"));
    // This status comes from the claim; the refused operation must not derive or write another one
    // over it.
    EXPECT_EQ(group_status(group_of(target)), "running");
  }

  // The script runner stores a script meanwhile: the edit does not overwrite it.
  target = ids[0];
  set_job_status(target, "draft");
  // The status stays "draft" here and only the script columns change, so a guard on the status
  // alone would let the edit through and lose the new script.
  racing.set_state_read_hook([&](std::string_view) {
    store.exec("UPDATE generation_jobs SET script_status = 'ready', script_content = '新脚本' WHERE id = ?", {target});
  });
  EXPECT_EQ(status_error_of([&] { racing.update_job_creative_brief(target, creative("新的拍摄需求")); }),
            "422 任务状态已变化，请刷新后重试");
  EXPECT_EQ(job(target).text("script_content"), "新脚本");

  target = ids[1];
  // Starts from a status the reset accepts, so the refusal below can only come from the change
  // made in the hook.
  set_job_status(target, "failed");
  seen.clear();
  // The worker's recovery moves a failed job meanwhile: the reset's guard sees it.
  racing.set_state_read_hook([&](std::string_view operation) {
    seen.emplace_back(operation);
    set_job_status(target, "queued");
  });
  EXPECT_EQ(status_error_of([&] { racing.reset_generation_job_to_draft(target); }), "422 任务状态已变化，请刷新后重试");
  EXPECT_EQ(job(target).text("status"), "queued");
  // The event belongs to a reset that took place; a refused one must not leave a record of it.
  EXPECT_TRUE(events_of(target).empty());
}

// ---- prompt and script views -------------------------------------------------------------------------

TEST_F(JobActions, PromptViewStoresTheComposedPromptOnce) {
  // Two videos per request, so the count in the composed prompt can be told from the default of
  // one.
  const std::vector<std::string> ids = make_jobs(TODAY, 1, 2);
  // A prompt of spaces counts as missing and is composed on the first read; the marker in
  // updated_at makes that write visible.
  store.exec("UPDATE generation_jobs SET final_prompt = '  ', updated_at = 'old' WHERE id = ?", {ids[0]});
  const ordered_json first = jobs.get_job_prompt(ids[0]);
  const Row stored = job(ids[0]);
  EXPECT_EQ(first["job_id"], ids[0]);
  EXPECT_EQ(first["prompt"], stored.text("final_prompt"));
  EXPECT_NE(stored.text("final_prompt").find("本次必须分别输出 2 条"), std::string::npos);
  EXPECT_NE(stored.text("final_prompt").find(stored.text("creative_brief")), std::string::npos);
  EXPECT_EQ(stored.text("updated_at"), "2026-12-21T10:00:00");

  // If the second read wrote again, updated_at would become 10:00:30.
  store.clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(jobs.get_job_prompt(ids[0]), first);
  EXPECT_EQ(job(ids[0]).text("updated_at"), "2026-12-21T10:00:00") << "the second read writes nothing";

  // A ready script is appended to what is sent, not stored again.
  store.exec("UPDATE generation_jobs SET script_status = 'ready', script_content = '镜头一：开伞' WHERE id = ?", {ids[0]});
  // The script is joined to the stored prompt at reading time. Storing the joined text would leave
  // an outdated script in the prompt once the script changes.
  const std::string sent = jobs.get_job_prompt(ids[0])["prompt"].get<std::string>();
  EXPECT_EQ(sent, prompts::effective_prompt(stored.text("final_prompt"), "镜头一：开伞", "ready"));
  EXPECT_EQ(job(ids[0]).text("final_prompt"), stored.text("final_prompt"));

  const ordered_json script = jobs.get_job_script(ids[0]);
  // The SQL above set no generation time, hence the null; the effective prompt must equal the one
  // the prompt view gave.
  EXPECT_EQ(script, (ordered_json{{"job_id", ids[0]}, {"status", "ready"}, {"content", "镜头一：开伞"},
                                  {"error", ""}, {"generated_at", nullptr}, {"effective_prompt", sent}}));
  EXPECT_EQ(status_error_of([&] { jobs.get_job_prompt("nope"); }), "404 视频生成任务不存在");
  EXPECT_EQ(status_error_of([&] { jobs.get_job_script("nope"); }), "404 视频生成任务不存在");
}

TEST_F(JobActions, JobViewAnswersItsFieldsWithTheProfileName) {
  const std::vector<std::string> ids = make_jobs(TODAY);
  store.exec("INSERT INTO profiles (id, name, local_path, created_at, updated_at) "
             "VALUES ('p1', '豆包一号', 'profiles/p1', 't', 't')");
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'p1' WHERE id = ?", {ids[0]});
  const ordered_json answer = jobs.get_generation_job(ids[0]);
  // ordered_json keeps the insertion order, so the comparison fixes the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sequence_number", "status", "run_priority", "attempt_count",
                                            "creative_brief", "final_prompt", "submitted_at", "doubao_chat_url",
                                            "script_status", "script_error", "script_generated_at", "country",
                                            "language", "profile_name", "effective_prompt"}));
  EXPECT_EQ(answer["profile_name"], "豆包一号");
  EXPECT_EQ(answer["country"], "美国");
  // No script is ready on this job, so nothing is appended to the stored prompt.
  EXPECT_EQ(answer["effective_prompt"], answer["final_prompt"]);
  EXPECT_EQ(status_error_of([&] { jobs.get_generation_job("nope"); }), "404 视频生成任务不存在");
}

// ---- creative edits -------------------------------------------------------------------------------------

TEST_F(JobActions, BriefEditComposesANewPromptAndKeepsOrDropsAReadyScript) {
  const std::vector<std::string> ids = make_jobs(TODAY, 2, 2);
  const std::string script = "镜头一：开伞";
  const std::string section = prompts::script_prompt_section(script);
  // Without a WHERE clause both jobs get the ready script: ids[0] goes on to keep it and ids[1] to
  // lose it.
  store.exec("UPDATE generation_jobs SET script_status = 'ready', script_content = ?, script_generated_at = 't'",
             {script});

  // No explicit prompt: a new composed prompt with the new brief, the same script section after it.
  const ordered_json edited = jobs.update_job_creative_brief(ids[0], creative("  雨天街头开伞  "));
  const Row first = job(ids[0]);
  EXPECT_EQ(first.text("creative_brief"), "雨天街头开伞");
  // The brief is trimmed and copied into creative_style, while scene_direction is emptied, so no
  // part of the earlier creative remains beside the new one.
  EXPECT_EQ(first.text("creative_style"), "雨天街头开伞");
  EXPECT_EQ(first.text("scene_direction"), "");
  EXPECT_NE(first.text("final_prompt").find("【本条拍摄需求】\n雨天街头开伞"), std::string::npos);
  EXPECT_NE(first.text("final_prompt").find("本次必须分别输出 2 条"), std::string::npos) << "the job's count stays";
  const std::string stored_prompt = first.text("final_prompt");
  // Tests that the prompt ends with the section. A prompt shorter than the section would make the
  // subtraction wrap and substr throw, which also fails the test.
  EXPECT_EQ(stored_prompt.substr(stored_prompt.size() - section.size()), section);
  EXPECT_EQ(first.text("script_status"), "ready");
  EXPECT_EQ(edited["final_prompt"], stored_prompt);
  EXPECT_EQ(edited["effective_prompt"], stored_prompt) << "the section is not appended twice";

  // An explicit prompt without the script heading replaces the script.
  jobs.update_job_creative_brief(ids[1], creative("自定义", "  我自己的提示词  "));
  const Row second = job(ids[1]);
  EXPECT_EQ(second.text("final_prompt"), "我自己的提示词");
  // The script is cleared together with its status and time. Left "ready", it would be appended to
  // the user's own prompt when that is sent.
  EXPECT_EQ(second.text("script_status"), "idle");
  EXPECT_EQ(second.text("script_content"), "");
  EXPECT_TRUE(second.is_null("script_generated_at"));

  // An explicit prompt carrying the heading keeps the script and the prompt as written.
  const std::string own = "我的提示词\n\n【拍摄执行脚本】\n改过的脚本";
  // The heading decides, not the script text: the section differs from the stored script, yet the
  // prompt stays as written and the script stays ready.
  jobs.update_job_creative_brief(ids[0], creative("再改", own));
  EXPECT_EQ(job(ids[0]).text("final_prompt"), own);
  EXPECT_EQ(job(ids[0]).text("script_status"), "ready");

  for (const char* refused : {"queued", "running", "completed", "failed"}) {
    set_job_status(ids[0], refused);
    EXPECT_EQ(status_error_of([&] { jobs.update_job_creative_brief(ids[0], creative("不允许")); }),
              "422 已入队或已执行的视频不能修改创意；请先移出队列")
        << refused;
  }
  // The last accepted edit is still there, so none of the refused calls wrote its brief before
  // failing.
  EXPECT_EQ(job(ids[0]).text("creative_brief"), "再改");
  EXPECT_EQ(status_error_of([&] { jobs.update_job_creative_brief("nope", creative("x")); }), "404 视频生成任务不存在");
}

TEST_F(JobActions, CreativeCardsGiveTheJobTheirBrief) {
  const std::vector<std::string> ids = make_jobs(TODAY);
  schemas::GenerationJobCreativeCardUpdate card;
  // Beyond the built-in cards. This is refused as invalid input with 422, whereas an unknown saved
  // card further down is a 404.
  card.creative_card_index = 12;
  EXPECT_EQ(status_error_of([&] { jobs.apply_job_creative_card(ids[0], card); }), "422 创意卡不存在");

  card.creative_card_index = 3;
  const ordered_json applied = jobs.apply_job_creative_card(ids[0], card);
  // Three facts: 3 modulo 3 is 0, the first fact.
  EXPECT_EQ(applied["creative_brief"], std::string(CREATIVE_VARIANTS[3].direction) + "；重点展示：防水面料");
  EXPECT_NE(applied["final_prompt"].get<std::string>().find(std::string(CREATIVE_VARIANTS[3].direction)),
            std::string::npos);

  schemas::GenerationJobSavedCreativeCardUpdate saved;
  saved.creative_card_id = "missing";
  EXPECT_EQ(status_error_of([&] { jobs.apply_job_saved_creative_card(ids[0], saved); }), "404 创意卡不存在");
  saved.creative_card_id = repo.creative_cards()
                               .create_creative_card(schemas::CreativeCardCreate{"雨天卡", "雨中撑伞走过街角"})
                               .at("id")
                               .get<std::string>();
  EXPECT_EQ(jobs.apply_job_saved_creative_card(ids[0], saved)["creative_brief"], "雨中撑伞走过街角");
  // Applying a card only edits the creative; the job still has to be queued separately.
  EXPECT_EQ(job(ids[0]).text("status"), "draft");
}

}  // namespace
}  // namespace korv
