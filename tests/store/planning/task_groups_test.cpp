/*
 * Tests the task-group operations of the store by running them on a test database and then
 * comparing both the returned JSON and the stored rows. A group holds language tasks, and these
 * hold generation jobs; the group's status is derived from its jobs and stored with it. Tests that
 * change job rows with raw SQL therefore call sync_task_group_status where the next step depends
 * on the stored group status. Refusals are compared as one text made of status code and message,
 * so the wording is part of what is checked. The last test puts a competing write between an
 * operation's check and its own write.
 */
#include "store/planning/repository_task_groups.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "store/reference/builtin_creative_texts.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/planning/repository_prompts.h"
#include "support/task_group_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::status_error_of;
using testing::language_task;
using testing::TaskGroupStoreTest;
using testing::TODAY;
using testing::TOMORROW;


// googletest builds a new fixture object for each test, so ids and group handles are not shared
// between tests. The whole-table counts below, such as zero rows in task_groups, depend on a test
// starting without groups of its own.
class TaskGroups : public TaskGroupStoreTest {
 protected:
  // Taken from repo while the fixture is being constructed, which is after the base class
  // constructor and before SetUp, so repo has to be usable by then.
  TaskGroupFamily groups = repo.task_groups();

  // Returns just the id, for tests that read the group again later. at() throws if the answer has
  // no id, which ends the test at once. The parameter hides the method's own name inside the body.
  std::string create(const schemas::TaskGroupCreate& create) const {
    return groups.create_task_group(create).at("id").get<std::string>();
  }
  // A group of today with two jobs (one language task, two outputs).
  std::string two_job_group() const { return create(request(TODAY, {language_task("美国", "英语", 2)})); }
};

// ---- creation ---------------------------------------------------------------------------------------

TEST_F(TaskGroups, CreatesOneLanguageTaskPerMarketAndOneJobPerOutput) {
  // Two outputs for the first market and three for the second give five jobs.
  schemas::TaskGroupCreate plan = request(TODAY, {language_task("美国", "英语", 2), language_task("墨西哥", "西班牙语", 3)});
  plan.videos_per_request = 2;
  plan.creative_source_type = "system";
  plan.creative_card_index = 4;
  plan.auto_publication_enabled = true;
  // The padding is deliberate: the publication reference below must hold the trimmed "shop-1".
  plan.publication_shop_id = "  shop-1 ";
  plan.western_publication_workflow = "western_quality";
  const ordered_json group = groups.create_task_group(plan);

  EXPECT_EQ(group["status"], "draft");
  // Counts videos, not jobs: (2 + 3) outputs times 2 videos per request is 10, while job_counts
  // below adds up to 5.
  EXPECT_EQ(group["total_count"], 10);
  EXPECT_EQ(group["creative_source_type"], "system");
  EXPECT_EQ(group["creative_source_name"], std::string(CREATIVE_VARIANTS[4].name));
  EXPECT_EQ(group["publication_reference"],
            (ordered_json{{"enabled", true}, {"shop_id", "shop-1"}, {"western_workflow", "western_quality"}}));
  EXPECT_EQ(group["job_counts"], (ordered_json{{"draft", 5}}));
  EXPECT_EQ(group["script_counts"], (ordered_json{{"idle", 5}}));

  // The snapshot is JSON kept as text inside the answer, so it needs a parse of its own before its
  // fields can be read.
  const ordered_json snapshot = ordered_json::parse(group["product_snapshot"].get<std::string>());
  EXPECT_EQ(snapshot["name"], "折叠伞");
  EXPECT_EQ(snapshot["images"].size(), 3u);
  EXPECT_NE(group["product_snapshot"].get<std::string>().find("折叠伞"), std::string::npos) << "non-ASCII unescaped";

  ASSERT_EQ(group["language_tasks"].size(), 2u);
  EXPECT_EQ(group["language_tasks"][0]["country"], "美国");
  EXPECT_EQ(group["language_tasks"][1]["country"], "墨西哥");
  // Both tasks carry the same creation time, so created_at alone cannot tell which comes first;
  // the order of the request still has to survive.
  EXPECT_EQ(group["language_tasks"][0]["created_at"], group["language_tasks"][1]["created_at"]);

  const ordered_json& jobs = group["jobs"];
  ASSERT_EQ(jobs.size(), 5u);
  // Numbering restarts with each language task: 1, 2 for the first and 1, 2, 3 for the second.
  const std::vector<int> sequences = {1, 2, 1, 2, 3};
  const std::string main_image = snapshot["main_image_id"].get<std::string>();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i]["sequence_number"], sequences[i]);
    EXPECT_EQ(jobs[i]["requested_video_count"], 2);
    EXPECT_EQ(jobs[i]["status"], "draft");
    EXPECT_EQ(jobs[i]["run_priority"], 100);
    // The brief is chosen by the job's position in the whole group, unlike sequence_number. The
    // job at index 2 has sequence number 1, but its brief is made from 2.
    EXPECT_EQ(jobs[i]["creative_brief"],
              prompts::task_creative_brief(static_cast<std::int64_t>(i), snapshot, CREATIVE_VARIANTS[4].direction));
    const std::string prompt = jobs[i]["final_prompt"].get<std::string>();
    EXPECT_NE(prompt.find("创作2条彼此独立"), std::string::npos);
    // Jobs 0 and 1 belong to the English task, jobs 2 to 4 to the Spanish one.
    EXPECT_NE(prompt.find(i < 2 ? "画面字幕和配音必须使用英语" : "画面字幕和配音必须使用西班牙语"), std::string::npos);
    EXPECT_EQ(jobs[i]["effective_prompt"], prompt);
    const ordered_json images = ordered_json::parse(jobs[i]["reference_image_ids"].get<std::string>());
    // A job refers to two or three images, with the main image first. This has to be an ASSERT,
    // since images[0] is read next and must exist.
    ASSERT_GE(images.size(), 2u);
    ASSERT_LE(images.size(), 3u);
    EXPECT_EQ(images[0], main_image);
    // A job without videos answers with an empty list, a null id, false and an empty version; the
    // keys are present all the same.
    EXPECT_EQ(jobs[i]["video_asset_ids"], ordered_json::array());
    EXPECT_EQ(jobs[i]["video_asset_id"], nullptr);
    EXPECT_EQ(jobs[i]["video_file_available"], false);
    EXPECT_EQ(jobs[i]["video_file_version"], "");
  }
  EXPECT_EQ(jobs[2]["country"], "墨西哥");
}

TEST_F(TaskGroups, CreationNeedsAProductWithImagesAndCreatesNothingOtherwise) {
  schemas::TaskGroupCreate bare = request();
  // The product exists but has no images, which gives a 422, whereas the unknown product further
  // down gives a 404.
  bare.product_id = make_product("空商品", "", 0);
  EXPECT_EQ(status_error_of([&] { groups.create_task_group(bare); }), "422 商品至少需要一张图片后才能创建视频任务");
  schemas::TaskGroupCreate missing = request();
  missing.product_id = "nope";
  EXPECT_EQ(status_error_of([&] { groups.create_task_group(missing); }), "404 商品不存在");
  schemas::TaskGroupCreate big_card = request();
  big_card.creative_source_type = "system";
  // Index 4 is accepted in the test above; 10 lies outside the cards and is refused rather than
  // replaced by another card.
  big_card.creative_card_index = 10;
  EXPECT_EQ(status_error_of([&] { groups.create_task_group(big_card); }), "422 创意卡不存在");
  // Counted after all three refusals, so a row left behind by one of them would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs"), 0);
}

// ---- edits ------------------------------------------------------------------------------------------

TEST_F(TaskGroups, EditKeepingTheScriptInputsKeepsEveryJobBriefPromptAndScript) {
  schemas::TaskGroupCreate plan = request(TODAY, {language_task("美国", "英语", 1), language_task("英国", "英语", 1)});
  const std::string id = create(plan);
  // Gives both jobs a finished script, so that generate_scripts in the edit finds nothing left to
  // do.
  store.exec("UPDATE generation_jobs SET script_status = 'ready', script_content = '镜头一' WHERE task_group_id = ?", {id});
  const std::vector<Row> before = jobs_of(id);

  schemas::TaskGroupCreate edit = plan;
  edit.scheduled_date = TOMORROW;
  edit.auto_publication_enabled = true;
  edit.publication_shop_id = "shop-9";
  std::swap(edit.language_tasks[0], edit.language_tasks[1]);  // only the order: no change
  edit.generate_scripts = true;
  store.clock->advance(std::chrono::seconds(60));
  const ordered_json answer = groups.update_task_group(id, edit);

  EXPECT_EQ(answer["scheduled_date"], TOMORROW);
  EXPECT_EQ(answer["publication_reference"]["shop_id"], "shop-9");
  EXPECT_EQ(answer["scripts_regenerated"], false) << "every kept job already has a ready script";
  const std::vector<Row> after = jobs_of(id);
  ASSERT_EQ(after.size(), before.size());
  // Compares by position, so the swapped language tasks must not reorder the jobs either. Equal
  // ids show that the rows were kept and not rebuilt with the same content.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].text("id"), before[i].text("id"));
    EXPECT_EQ(after[i].text("final_prompt"), before[i].text("final_prompt"));
    EXPECT_EQ(after[i].text("creative_brief"), before[i].text("creative_brief"));
    EXPECT_EQ(after[i].text("reference_image_ids"), before[i].text("reference_image_ids"));
    EXPECT_EQ(after[i].text("script_content"), "镜头一");
  }
}

TEST_F(TaskGroups, EditChangingTheStyleReplacesTheJobsAndResetsTheScriptState) {
  const std::string id = two_job_group();
  // Sets three script fields to values that differ from the expected ones, so that the reset can
  // be seen.
  store.exec("UPDATE task_groups SET script_generation_status = 'completed', script_generation_error = 'x', "
             "script_generation_started_at = '2026-12-21T09:00:00' WHERE id = ?",
             {id});
  // A run belonging to the old scripts; the edit has to remove it along with the jobs it replaces.
  store.exec("INSERT INTO script_generation_runs (id, task_group_id, created_at, updated_at) "
             "VALUES ('run1', ?, '2026-12-21T09:00:00', '2026-12-21T09:00:00')",
             {id});
  const std::vector<Row> before = jobs_of(id);

  // Repeats the language task of two_job_group, so the style is the script input that changes and
  // the one that causes the replacement.
  schemas::TaskGroupCreate edit = request(TODAY, {language_task("美国", "英语", 2)});
  edit.style = "明亮清新";
  edit.generate_scripts = true;
  const ordered_json answer = groups.update_task_group(id, edit);

  EXPECT_EQ(answer["script_generation_status"], "idle");
  EXPECT_EQ(answer["script_generation_error"], "");
  EXPECT_EQ(answer["script_generation_started_at"], nullptr);
  // The same flag gave false in the test above, where the kept jobs had ready scripts. Here the
  // jobs are new, so scripts are needed again.
  EXPECT_EQ(answer["scripts_regenerated"], true);
  EXPECT_EQ(answer["status"], "draft");
  EXPECT_EQ(count("SELECT COUNT(*) FROM script_generation_runs"), 0);
  const std::vector<Row> after = jobs_of(id);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0].text("id"), before[0].text("id"));
  EXPECT_NE(after[0].text("final_prompt").find("明亮清新"), std::string::npos);
  // One row means the edit did not leave the old language task beside a new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_tasks"), 1);
}

TEST_F(TaskGroups, EditsAndDeletionAreRefusedOutsideDraftWithTheCurrentStatus) {
  // Pairs the status given to the job with the group status the refusal must quote. They differ
  // for download_pending, which makes the group "attention".
  struct Case {
    const char* job_status;
    const char* group_status;
  };
  for (const Case& c : {Case{"queued", "queued"}, Case{"running", "running"}, Case{"completed", "completed"},
                        Case{"download_pending", "attention"}, Case{"failed", "failed"}}) {
    SCOPED_TRACE(c.job_status);
    const std::string id = create(request());
    // The raw update touches the job alone. The sync then derives and stores the group status,
    // which the refusal below puts into its message.
    store.database.connect([&](RetryingConnection& conn) {
      conn.execute("UPDATE generation_jobs SET status = ? WHERE task_group_id = ?", {c.job_status, id});
      TaskGroupFamily::sync_task_group_status(conn, id, "2026-12-21T10:00:00");
    });
    EXPECT_EQ(status_error_of([&] { groups.update_task_group(id, request(TOMORROW)); }),
              "422 只有草稿状态的视频任务可以编辑；当前状态：" + std::string(c.group_status) + "。已入队任务请先移出队列");
    EXPECT_EQ(status_error_of([&] { groups.delete_task_group(id); }),
              "422 只有草稿状态的视频任务可以删除；当前状态：" + std::string(c.group_status) +
                  "。已入队任务请先移出队列；已生成完成的任务请改用“基于此新建”");
    // Reading the group back covers both refusals: the deletion left it in place and the edit did
    // not move it to tomorrow.
    EXPECT_EQ(groups.get_task_group(id)["scheduled_date"], TODAY);
  }
  // An unknown id is reported as 404, not as a group in the wrong status.
  EXPECT_EQ(status_error_of([&] { groups.update_task_group("nope", request()); }), "404 视频任务不存在");
  EXPECT_EQ(status_error_of([&] { groups.delete_task_group("nope"); }), "404 视频任务不存在");
  EXPECT_EQ(status_error_of([&] { groups.reschedule_task_group("nope", TOMORROW); }), "404 视频任务不存在");
}

TEST_F(TaskGroups, RescheduleWaitsForRunningJobsAndTurnsFailedJobsIntoDrafts) {
  // One active job is enough to block the move: the second job of the group is still a draft.
  for (const char* active : {"running", "recovery_downloading"}) {
    const std::string id = two_job_group();
    set_job_status(jobs_of(id)[0].text("id"), active);
    EXPECT_EQ(status_error_of([&] { groups.reschedule_task_group(id, TOMORROW); }), "422 请先等待正在执行或补下载的子任务完成");
  }

  const std::string id = two_job_group();
  const std::vector<Row> jobs = jobs_of(id);
  // Fills every field that the move should clear or keep with a telling value; priority -5, for
  // instance, makes the return to 100 visible.
  store.exec("UPDATE generation_jobs SET status = 'failed', attempt_count = 2, last_error = '超时', run_priority = -5, "
             "next_attempt_at = '2026-12-21T11:00:00' WHERE id = ?",
             {jobs[0].text("id")});
  set_job_status(jobs[1].text("id"), "completed");
  // Passes the date in the update struct, where the calls above pass the bare date.
  schemas::TaskGroupScheduleUpdate move;
  move.scheduled_date = TOMORROW;
  const ordered_json answer = groups.reschedule_task_group(id, move);
  EXPECT_EQ(answer["scheduled_date"], TOMORROW);
  // One completed job and one that is a draft again derive to "draft", so the completed job does
  // not hold the group back.
  EXPECT_EQ(answer["status"], "draft");
  const Row failed = job(jobs[0].text("id"));
  EXPECT_EQ(failed.text("status"), "draft");
  // This differs from restore_failed_task_group, which sets the count back to 0.
  EXPECT_EQ(failed.integer("attempt_count"), 2) << "rescheduling keeps the attempts";
  EXPECT_EQ(failed.text("last_error"), "");
  EXPECT_EQ(failed.integer("run_priority"), 100);
  EXPECT_TRUE(failed.is_null("next_attempt_at"));
  // Moving the date does not reopen finished work.
  EXPECT_EQ(job(jobs[1].text("id")).text("status"), "completed");
}

TEST_F(TaskGroups, DeletionRemovesTheGroupWithItsChildrenUnlessVideosBlockIt) {
  const std::string id = two_job_group();
  const std::string job_id = jobs_of(id)[0].text("id");
  // An event hangs on a job, two levels below the group, apart from the language task between
  // them. Its removal shows that the deletion reaches that far down.
  store.exec("INSERT INTO execution_events (id, generation_job_id, event_type, created_at) "
             "VALUES ('e1', ?, 'x', '2026-12-21T10:00:00')",
             {job_id});
  groups.delete_task_group(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM language_tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events"), 0);

  // A finished job with a video beside a draft: the group is "draft", but the video's foreign
  // key keeps it.
  const std::string kept = two_job_group();
  const std::vector<Row> jobs = jobs_of(kept);
  set_job_status(jobs[0].text("id"), "completed");
  // The row alone blocks the deletion; whether a file exists at stored_path plays no part in the
  // foreign key.
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, stored_path, country, language, created_at) "
             "VALUES ('v1', ?, ?, '/nowhere.mp4', '美国', '英语', '2026-12-21T10:00:00')",
             {product_id, jobs[0].text("id")});
  // The draft check lets the group through, so the refusal comes from the database as an integrity
  // error and not as a 422.
  EXPECT_THROW(groups.delete_task_group(kept), SqliteIntegrityError);
  // Nor may an edit replace the job that made the video.
  schemas::TaskGroupCreate restyled = request(TODAY, {language_task("美国", "英语", 2)});
  // A new style would replace the jobs, and so delete the one the video points to.
  restyled.style = "新风格";
  EXPECT_THROW(groups.update_task_group(kept, restyled), SqliteIntegrityError);
  // The failed edit leaves no trace: the style is still empty and both jobs are there, so its
  // writes stand or fall together.
  EXPECT_EQ(groups.get_task_group(kept)["style"], "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs WHERE task_group_id = ?", {kept}), 2);
}

// ---- derived status ------------------------------------------------------------------------------

TEST(DeriveTaskGroupStatus, FollowsTheFirstRuleThatApplies) {
  // Job counts by status, and the group status they must give.
  struct Case {
    std::map<std::string, std::int64_t> jobs;
    const char* status;
  };
  // Read as a ranking, the mixed cases give running, recovery_downloading, queued, attention,
  // recovery_required, download_pending (shown as attention), draft, failed. Filled beats
  // completed, and no jobs at all means draft. The size of a count does not matter: one draft
  // outranks three failed jobs.
  const std::vector<Case> cases = {
      {{}, "draft"},
      {{{"completed", 2}}, "completed"},
      {{{"completed", 1}, {"filled", 1}}, "filled"},
      {{{"completed", 1}, {"download_pending", 1}}, "attention"},
      {{{"completed", 1}, {"failed", 1}}, "failed"},
      {{{"completed", 1}, {"draft", 1}}, "draft"},
      {{{"running", 1}, {"recovery_downloading", 1}, {"queued", 1}}, "running"},
      {{{"recovery_downloading", 1}, {"queued", 1}}, "recovery_downloading"},
      {{{"queued", 1}, {"attention", 1}, {"draft", 1}}, "queued"},
      {{{"attention", 1}, {"recovery_required", 1}}, "attention"},
      {{{"recovery_required", 1}, {"download_pending", 1}}, "recovery_required"},
      {{{"download_pending", 1}, {"draft", 1}}, "attention"},
      {{{"draft", 1}, {"failed", 3}}, "draft"},
      {{{"failed", 1}}, "failed"},
      {{{"completed", 0}, {"failed", 1}}, "failed"},
  };
  for (const Case& c : cases) {
    // Spells out the counts for the failure message, such as "completed=1 failed=1 ", as the cases
    // have no names.
    std::string label;
    for (const auto& [status, n] : c.jobs) label += status + "=" + std::to_string(n) + " ";
    EXPECT_EQ(derive_task_group_status(c.jobs), c.status) << label;
  }
}

TEST_F(TaskGroups, SyncWritesTheDerivedStatusWithTheCallersTimeStamp) {
  const std::string id = two_job_group();
  const std::vector<Row> jobs = jobs_of(id);
  // One completed and one filled job must give "filled", as in the table above.
  set_job_status(jobs[0].text("id"), "completed");
  set_job_status(jobs[1].text("id"), "filled");
  // The sync works on the caller's connection and returns the status it derived; connect passes
  // that value on.
  const std::string status = store.database.connect([&](RetryingConnection& conn) {
    return TaskGroupFamily::sync_task_group_status(conn, id, "2026-12-21T12:34:56");
  });
  EXPECT_EQ(status, "filled");
  // Reads the row itself, since a correct return value would not show that the status and the
  // given time were stored.
  const Row group = store.query("SELECT status, updated_at FROM task_groups WHERE id = ?", {id}).at(0);
  EXPECT_EQ(group.text("status"), "filled");
  EXPECT_EQ(group.text("updated_at"), "2026-12-21T12:34:56");
}

// ---- queue actions -----------------------------------------------------------------------------------

TEST_F(TaskGroups, QueueActionsMoveOnlyJobsInTheirStatusAndDeriveTheGroup) {
  const std::string id = create(request(TODAY, {language_task("美国", "英语", 3)}));
  const std::vector<Row> jobs = jobs_of(id);
  // A finished job beside two drafts: queueing must move the drafts and leave this one alone.
  set_job_status(jobs[2].text("id"), "completed");

  EXPECT_EQ(groups.queue_task_group(id)["status"], "queued");
  // A second call finds no drafts left and is refused instead of passing as a success that did
  // nothing.
  EXPECT_EQ(status_error_of([&] { groups.queue_task_group(id); }), "422 该视频任务没有可加入队列的草稿子任务");

  // The worker claims one job; dequeuing leaves it running.
  store.exec("UPDATE generation_jobs SET status = 'running', assigned_profile_id = NULL WHERE id = ?",
             {jobs[0].text("id")});
  // An unusual priority on the job still queued, so that dequeuing can be seen to set it back to
  // 100.
  store.exec("UPDATE generation_jobs SET run_priority = -7 WHERE id = ?", {jobs[1].text("id")});
  const ordered_json dequeued = groups.dequeue_task_group(id);
  // The jobs are now running, draft and completed, and running ranks first.
  EXPECT_EQ(dequeued["status"], "running");
  EXPECT_EQ(job(jobs[0].text("id")).text("status"), "running");
  EXPECT_EQ(job(jobs[1].text("id")).text("status"), "draft");
  EXPECT_EQ(job(jobs[1].text("id")).integer("run_priority"), 100);
  EXPECT_EQ(status_error_of([&] { groups.dequeue_task_group(id); }),
            "422 该视频任务没有可移出的排队子任务；正在执行的任务不会被取消");

  // With no filled and no failed job, both restores refuse, each with its own message.
  EXPECT_EQ(status_error_of([&] { groups.restore_filled_task_group(id); }), "422 该视频任务没有可恢复为草稿的已填充子任务");
  EXPECT_EQ(status_error_of([&] { groups.restore_failed_task_group(id); }), "422 该任务组没有可恢复的失败子任务");
  EXPECT_EQ(status_error_of([&] { groups.queue_task_group("nope"); }), "404 视频任务不存在");
}

TEST_F(TaskGroups, FinishedGroupsAreNotQueuedAndRestoresReturnJobsToDraft) {
  const std::string id = two_job_group();
  const std::vector<Row> jobs = jobs_of(id);
  // The attempts, the error and both times are filled in so that the restore has something to
  // clear.
  store.exec("UPDATE generation_jobs SET status = 'failed', attempt_count = 2, last_error = '超时', "
             "started_at = '2026-12-21T09:00:00', completed_at = '2026-12-21T09:05:00' WHERE task_group_id = ?",
             {id});
  // Without this sync the stored status would still be "draft" and the next call would not meet a
  // finished group. Nothing in this test reads the time stamp, so "t" will do.
  store.database.connect([&](RetryingConnection& conn) { TaskGroupFamily::sync_task_group_status(conn, id, "t"); });
  // A finished group gets its own message, not the one for a group without drafts.
  EXPECT_EQ(status_error_of([&] { groups.queue_task_group(id); }), "422 已结束的视频任务不能再加入队列");

  // Restoring starts the jobs afresh: attempts return to 0 and the error and times are emptied,
  // while rescheduling keeps the attempts.
  const ordered_json restored = groups.restore_failed_task_group(id);
  EXPECT_EQ(restored["status"], "draft");
  const Row first = job(jobs[0].text("id"));
  EXPECT_EQ(first.integer("attempt_count"), 0);
  EXPECT_EQ(first.text("last_error"), "");
  EXPECT_TRUE(first.is_null("started_at"));
  EXPECT_TRUE(first.is_null("completed_at"));

  // No sync follows this update, so the restore has to find the filled jobs in the job rows
  // themselves.
  store.exec("UPDATE generation_jobs SET status = 'filled', completed_at = '2026-12-21T09:05:00' WHERE task_group_id = ?",
             {id});
  EXPECT_EQ(groups.restore_filled_task_group(id)["status"], "draft");
  EXPECT_TRUE(job(jobs[1].text("id")).is_null("completed_at"));
}

// ---- views -------------------------------------------------------------------------------------------

TEST_F(TaskGroups, PagingAnswersTheLastPageBeyondTheEndAndRefusesInvalidParameters) {
  // Uses the default page 1 and size 20. An empty store still reports one page, so page 1 stays a
  // valid answer.
  const ordered_json empty = groups.list_task_groups_page();
  EXPECT_EQ(empty, (ordered_json{{"items", ordered_json::array()}, {"page", 1}, {"page_size", 20}, {"total", 0},
                                 {"total_pages", 1}}));

  std::vector<std::string> ids;
  // The dates are out of order and 2026-12-22 occurs twice, so that neither creation order nor
  // date alone gives the expected result.
  for (const char* date : {"2026-12-20", "2026-12-22", "2026-12-21", "2026-12-22", "2026-12-19"}) {
    ids.push_back(create(request(date)));
    // Gives each group a later creation time, which settles the order between the two of the same
    // date.
    store.clock->advance(std::chrono::seconds(1));
  }
  // Newest date first, then newest created first.
  const std::vector<std::string> expected = {ids[3], ids[1], ids[2], ids[0], ids[4]};
  std::vector<std::string> seen;
  // Five groups at two a page fill the pages with 2, 2 and 1. Collecting the ids across them would
  // reveal a group repeated or skipped at a page border.
  for (int page = 1; page <= 3; ++page) {
    const ordered_json answer = groups.list_task_groups_page(page, 2);
    EXPECT_EQ(answer["total"], 5);
    EXPECT_EQ(answer["total_pages"], 3);
    for (const auto& item : answer["items"]) {
      EXPECT_FALSE(item.contains("jobs"));
      EXPECT_EQ(item["job_counts"], (ordered_json{{"draft", 1}}));
      seen.push_back(item["id"].get<std::string>());
    }
  }
  EXPECT_EQ(seen, expected);

  // Page 5 of 3 is answered with page 3, and the answer names the page really given. It holds the
  // one group left over.
  const ordered_json beyond = groups.list_task_groups_page(5, 2);
  EXPECT_EQ(beyond["page"], 3);
  ASSERT_EQ(beyond["items"].size(), 1u);
  EXPECT_EQ(beyond["items"][0]["id"], ids[4]);
  EXPECT_EQ(groups.list_task_groups_page(1, 100)["items"].size(), 5u);

  // Page numbers below 1 are refused, though numbers past the end are not. Sizes run from 1 to
  // 100: 100 is accepted above, 101 is not. The lambda copies page and size by name because
  // structured bindings cannot be captured by reference before C++20.
  for (auto [page, size] : std::vector<std::pair<int, int>>{{0, 20}, {-1, 20}, {1, 0}, {1, 101}, {1, -5}})
    EXPECT_EQ(status_error_of([&, page = page, size = size] { groups.list_task_groups_page(page, size); }), "422 分页参数无效")
        << page << "/" << size;

  // The list without pages must follow the same order as the pages.
  std::vector<std::string> listed;
  for (const auto& group : groups.list_task_groups()) listed.push_back(group["id"].get<std::string>());
  EXPECT_EQ(listed, expected);
  const ordered_json of_date = groups.list_task_groups(std::string("2026-12-22"));
  ASSERT_EQ(of_date.size(), 2u);
  EXPECT_EQ(of_date[0]["id"], ids[3]);
  // Full groups carry their jobs here, which the paged items leave out.
  EXPECT_TRUE(of_date[0].contains("jobs"));
}

TEST_F(TaskGroups, TodayViewsListTheDatesGroupsInCreationOrder) {
  EXPECT_EQ(groups.list_today_summaries(TODAY), ordered_json::array());
  // Two outputs and one output give the three jobs counted below.
  schemas::TaskGroupCreate guided = request(TODAY, {language_task("美国", "英语", 2), language_task("英国", "英语", 1)});
  guided.global_prompt = "真实自然";
  const std::string first = create(guided);
  store.clock->advance(std::chrono::seconds(1));
  const std::string second = create(request());
  // Belongs to another date and must not appear in the views of today.
  create(request(TOMORROW));
  set_job_status(jobs_of(second)[0].text("id"), "completed");
  // One of three scripts is ready, hence the expected counts of two idle and one ready.
  store.exec("UPDATE generation_jobs SET script_status = 'ready' WHERE id = ?", {jobs_of(first)[0].text("id")});

  const ordered_json summaries = groups.list_today_summaries(TODAY);
  ASSERT_EQ(summaries.size(), 2u);
  // The oldest group comes first, the reverse of the list above, where the newest leads.
  EXPECT_EQ(summaries[0]["id"], first);
  // The group does have a prompt, but the summaries of the day send it empty. The full view and
  // the single summary below return it.
  EXPECT_EQ(summaries[0]["global_prompt"], "");
  EXPECT_EQ(summaries[0]["language_tasks"].size(), 2u);
  EXPECT_EQ(summaries[0]["job_counts"], (ordered_json{{"draft", 3}}));
  EXPECT_EQ(summaries[0]["script_counts"], (ordered_json{{"idle", 2}, {"ready", 1}}));
  EXPECT_EQ(summaries[1]["id"], second);
  EXPECT_EQ(summaries[1]["job_counts"], (ordered_json{{"completed", 1}}));
  EXPECT_TRUE(summaries[0]["publication_reference"].is_object());
  EXPECT_FALSE(summaries[0].contains("jobs"));

  const ordered_json full = groups.list_today(TODAY);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0]["global_prompt"], "真实自然");
  EXPECT_EQ(full[0]["jobs"].size(), 3u);

  const ordered_json summary = groups.get_task_group_summary(first);
  EXPECT_FALSE(summary.contains("jobs"));
  EXPECT_EQ(summary["global_prompt"], "真实自然");
  EXPECT_EQ(status_error_of([&] { groups.get_task_group_summary("nope"); }), "404 视频任务不存在");
}

TEST_F(TaskGroups, GroupAnswerReportsEachJobsVideosAndThumbnails) {
  const std::string id = two_job_group();
  const std::string job_id = jobs_of(id)[0].text("id");
  // Real files are needed, since the answer depends on whether the stored paths exist.
  const fs::path video = store.root.app() / "videos" / "a.mp4";
  const fs::path thumb = store.root.app() / "video-thumbnails" / "a.jpg";
  fs::create_directories(video.parent_path());
  fs::create_directories(thumb.parent_path());
  std::ofstream(video) << "video";
  std::ofstream(thumb) << "jpeg";
  set_job_status(job_id, "completed");
  // The second output is inserted first and both rows share one time, so the expected order v1, v2
  // cannot come from insertion or creation time.
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
             "language, thumbnail_path, created_at) VALUES ('v2', ?, ?, 2, '/gone.mp4', '美国', '英语', '', "
             "'2026-12-21T10:00:00'), ('v1', ?, ?, 1, ?, '美国', '英语', ?, '2026-12-21T10:00:00')",
             {product_id, job_id, product_id, job_id, video.string(), thumb.string()});
  // Text that is not JSON must read as an empty object and not make the whole group unreadable.
  store.exec("UPDATE task_groups SET publication_reference = 'not json' WHERE id = ?", {id});

  const ordered_json group = groups.get_task_group(id);
  EXPECT_EQ(group["publication_reference"], ordered_json::object());
  const ordered_json& entry = group["jobs"][0];
  EXPECT_EQ(entry["video_asset_ids"], (ordered_json{"v1", "v2"}));
  EXPECT_EQ(entry["video_asset_id"], "v1");
  // The first video does have its file, so one present file is not enough here.
  EXPECT_EQ(entry["video_file_available"], false) << "the second file is missing";
  EXPECT_EQ(entry["video_file_version"], "") << "the version is the last asset's";
  // The second video has no thumbnail path, yet the job reports one: the first video's thumbnail
  // counts.
  EXPECT_EQ(entry["video_thumbnail_available"], true);
  EXPECT_EQ(entry["video_thumbnail_version"], file_version_text(thumb));
  // The comparison before this would also hold if both sides were empty; this rules that out.
  EXPECT_NE(entry["video_thumbnail_version"], "");
  EXPECT_EQ(entry["profile_name"], nullptr);

  // With v2 gone, v1 is the last asset, and its file now decides both availability and version.
  store.exec("DELETE FROM video_assets WHERE id = 'v2'");
  const ordered_json again = groups.get_task_group(id)["jobs"][0];
  EXPECT_EQ(again["video_file_available"], true);
  EXPECT_EQ(again["video_file_version"], file_version_text(video));
}

// ---- races with the worker -------------------------------------------------------------------------------

// The worker queues and claims a job exactly between the operation's draft check and its write.
TEST_F(TaskGroups, EditRescheduleAndDeleteNeverTouchAJobClaimedAfterTheirCheck) {
  const std::string id = two_job_group();
  const std::string claimed = jobs_of(id)[0].text("id");
  std::vector<std::string> seen;
  // The hook goes on a family object of its own, leaving groups for the plain reads between the
  // steps.
  TaskGroupFamily racing = repo.task_groups();
  // Runs inside the operation under test, after it has read the state. It marks the job as running
  // and syncs the group through a connect call of its own, so the operation goes on with a check
  // that no longer holds.
  racing.set_state_read_hook([&](std::string_view operation) {
    seen.emplace_back(operation);
    store.database.connect([&](RetryingConnection& conn) {
      conn.execute("UPDATE generation_jobs SET status = 'running' WHERE id = ?", {claimed});
      TaskGroupFamily::sync_task_group_status(conn, id, "2026-12-21T10:00:01");
    });
  });
  // Returns the job and the group to draft. Otherwise the next operation would be refused by its
  // first check, and the race would not happen.
  const auto reset = [&] {
    store.database.connect([&](RetryingConnection& conn) {
      conn.execute("UPDATE generation_jobs SET status = 'draft' WHERE id = ?", {claimed});
      TaskGroupFamily::sync_task_group_status(conn, id, "2026-12-21T10:00:00");
    });
  };

  // The message differs from the ordinary refusal of a group that is not a draft, which shows that
  // the change was noticed after the first check.
  EXPECT_EQ(status_error_of([&] { racing.delete_task_group(id); }), "422 任务状态已变化，请刷新后重试");
  EXPECT_EQ(job(claimed).text("status"), "running") << "the cascade never deletes a running job";

  reset();
  schemas::TaskGroupCreate restyled = request(TODAY, {language_task("美国", "英语", 2)});
  // Changes a script input on purpose: such an edit replaces the jobs and would delete the claimed
  // one.
  restyled.style = "新风格";
  EXPECT_EQ(status_error_of([&] { racing.update_task_group(id, restyled); }), "422 任务状态已变化，请刷新后重试");
  EXPECT_EQ(job(claimed).text("status"), "running");
  EXPECT_EQ(groups.get_task_group(id)["style"], "");

  reset();
  EXPECT_EQ(status_error_of([&] { racing.reschedule_task_group(id, TOMORROW); }), "422 任务状态已变化，请刷新后重试");
  EXPECT_EQ(groups.get_task_group(id)["scheduled_date"], TODAY);

  // Confirms that the hook fired once per operation and in this order. Without it, a refusal
  // raised before the hook point could pass for a handled race.
  EXPECT_EQ(seen, (std::vector<std::string>{"delete_task_group", "update_task_group", "reschedule_task_group"}));
  EXPECT_EQ(jobs_of(id).size(), 2u);
}

}  // namespace
}  // namespace korv
