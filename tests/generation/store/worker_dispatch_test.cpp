/*
 * Checks how the next queued job is matched with a profile and what is written when that happens.
 * The rotation lives in the worker_runtime row and in the rotation_cycle of the jobs, so claims
 * within a test build on the ones before them, and the fixture can set up a half-used cycle by
 * writing those rows. Later tests cover moving a running job to another profile, counting
 * page-entry failures and stopping the worker on an outage. The last one tests the ordering
 * function by itself, with no store.
 */
#include "generation/store/repository_worker_dispatch.h"

#include <gtest/gtest.h>

#include "store/base/clock.h"
#include "support/worker_store.h"

namespace korv {
namespace {

using testing::at;
using testing::status_error_of;
using testing::TODAY;
using testing::TOMORROW;
using testing::WorkerStoreTest;
using testing::YESTERDAY;

// used() and current() both write cycle 1 of TODAY; they must agree, or the videos added by the
// one would not count in the cycle set by the other.
class Dispatch : public WorkerStoreTest {
 protected:
  // Claims the next job and settles it at once as completed with all its videos; answers the
  // profile that took it, or "-" when nothing was claimed.
  std::string claim_and_complete() {
    const auto assignment = dispatch().claim_next_worker_assignment(TODAY);
    if (!assignment) return "-";
    const std::string id = assignment->job.at("id").get<std::string>();
    // Written with SQL and not through the outcome methods, so none of their bookkeeping runs;
    // actual_video_count is what uses up the profile's share of the cycle.
    store.exec("UPDATE generation_jobs SET status = 'completed', actual_video_count = requested_video_count "
               "WHERE id = ?",
               {id});
    return assignment->profile.at("id").get<std::string>();
  }
  // Videos already used by a profile in the current cycle of today.
  void used(const std::string& profile_id, int videos) {
    const std::string id = add_job("completed", TODAY, 1);
    store.exec("UPDATE generation_jobs SET assigned_profile_id = ?, actual_video_count = ?, rotation_cycle = ? "
               "WHERE id = ?",
               {profile_id, videos, std::string(TODAY) + ":1", id});
  }
  void current(const std::string& profile_id) const {
    store.exec("UPDATE worker_runtime SET rotation_scheduled_date = ?, rotation_cycle_number = 1, "
               "rotation_current_profile_id = ? WHERE id = 1",
               {TODAY, profile_id});
  }
};

TEST_F(Dispatch, ProfilesTakeFourVideosEachThenTheCycleStartsAgain) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  for (int i = 0; i < 10; ++i) add_job();
  std::vector<std::string> takers;
  for (int i = 0; i < 10; ++i) takers.push_back(claim_and_complete());
  // Eight jobs of one video fill cycle 1, four for each profile; the ninth finds nobody with room,
  // so cycle 2 begins with "pa", which takes the last two.
  EXPECT_EQ(takers, (std::vector<std::string>{"pa", "pa", "pa", "pa", "pb", "pb", "pb", "pb", "pa", "pa"}));
  EXPECT_EQ(runtime_row().integer("rotation_cycle_number"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs WHERE rotation_cycle = '2026-12-21:2'"), 2);
  EXPECT_EQ(claim_and_complete(), "-");
}

TEST_F(Dispatch, AClaimRecordsTheProfileTheCycleAndTheStart) {
  add_profile("pa", "A");
  const std::string id = add_job();
  const auto assignment = dispatch().claim_next_worker_assignment(TODAY);
  ASSERT_TRUE(assignment);
  EXPECT_EQ(assignment->job.at("id"), id);
  EXPECT_EQ(assignment->job.at("product_id"), "p1");
  EXPECT_EQ(assignment->job.at("country"), "美国");
  EXPECT_EQ(assignment->job.at("language"), "英语");
  EXPECT_EQ(assignment->job.at("product_snapshot"), "{\"name\":\"折叠伞\"}");
  EXPECT_EQ(assignment->job.at("status"), "running");
  EXPECT_EQ(assignment->profile.at("name"), "A");
  const Row row = job(id);
  EXPECT_EQ(row.text("started_at"), at(0));
  EXPECT_EQ(row.text("rotation_cycle"), "2026-12-21:1");
  EXPECT_EQ(group_status(id), "running");
  EXPECT_EQ(runtime_row().text("rotation_current_profile_id"), "pa");
  EXPECT_EQ(events(id), (std::vector<std::string>{"started pa Worker 已按四视频轮次领取任务"}));
}

TEST_F(Dispatch, ATwoVideoJobMovesOnAtThreeUsedAndTheNewProfileStaysCurrent) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  used("pa", 3);
  current("pa");
  add_job("queued", TODAY, 2);
  add_job();
  add_job();
  // "pa" has used 3, and 3 + 2 passes the limit of 4, so "pb" takes the job and has used 2. The
  // two single jobs bring it to 4; "pa" still had room for one but is no longer current.
  EXPECT_EQ(claim_and_complete(), "pb");
  EXPECT_EQ(claim_and_complete(), "pb");
  EXPECT_EQ(claim_and_complete(), "pb");
}

TEST_F(Dispatch, ALaterSmallerJobGoesFirstWhenNobodyHasRoomForTheFirst) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  used("pa", 3);
  used("pb", 4);
  current("pa");
  const std::string big = add_job("queued", TODAY, 2);
  const std::string small = add_job();
  const auto assignment = dispatch().claim_next_worker_assignment(TODAY);
  ASSERT_TRUE(assignment);
  // For the first job "pa" would reach 5 and "pb" 6; the second brings "pa" to exactly 4. A job
  // that fits is sought along the queue before a new cycle is begun, so the cycle number stays 1.
  EXPECT_EQ(assignment->job.at("id"), small);
  EXPECT_EQ(assignment->profile.at("id"), "pa");
  EXPECT_EQ(job(big).text("status"), "queued");
  EXPECT_EQ(runtime_row().integer("rotation_cycle_number"), 1);
}

TEST_F(Dispatch, TheCaptchaPreferredProfileWinsAndThePreferenceIsCleared) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  current("pa");
  const std::string id = add_job();
  store.exec("UPDATE generation_jobs SET captcha_retry_preferred_profile_id = 'pb' WHERE id = ?", {id});
  // "pa" is current and has room, so it would win without the preference. The claim clears the
  // preference, so it holds for one claim.
  EXPECT_EQ(claim_and_complete(), "pb");
  EXPECT_TRUE(job(id).is_null("captcha_retry_preferred_profile_id"));
}

TEST_F(Dispatch, FutureAndTomorrowsJobsAreNeverClaimedToday) {
  add_profile("pa", "A");
  const std::string later = add_job();
  store.exec("UPDATE generation_jobs SET next_attempt_at = ? WHERE id = ?", {at(30), later});
  add_job("queued", TOMORROW);
  add_job("draft");
  EXPECT_FALSE(dispatch().has_claimable_worker_job(TODAY));
  EXPECT_EQ(claim_and_complete(), "-");
  // The clock now equals next_attempt_at, and a job due at exactly this moment counts as
  // claimable.
  store.clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(dispatch().has_claimable_worker_job(TODAY));
  EXPECT_EQ(claim_and_complete(), "pa");
}

TEST_F(Dispatch, TheSecondPassAdvanceStaysRecordedEvenWhenItClaimsNothing) {
  add_profile("pa", "A");
  store.exec("UPDATE profiles SET enabled = 0");
  add_job();
  // The single profile is disabled, so the pass in cycle 1 finds nobody, the cycle moves to 2 and
  // the second pass fails too. The empty answer does not roll the move back.
  EXPECT_EQ(claim_and_complete(), "-");
  EXPECT_EQ(runtime_row().integer("rotation_cycle_number"), 2);
  EXPECT_EQ(runtime_row().text("rotation_scheduled_date"), TODAY);
  // A new queue date starts at cycle 1 again.
  store.clock->advance(std::chrono::hours(24));
  add_job("queued", TOMORROW);
  store.exec("UPDATE profiles SET enabled = 1");
  ASSERT_TRUE(dispatch().claim_next_worker_assignment(TOMORROW));
  EXPECT_EQ(runtime_row().integer("rotation_cycle_number"), 1);
}

TEST_F(Dispatch, AvailableProfilesAreRepairedAndFiltered) {
  struct Case {
    const char* name;
    std::string profile_sql;
    bool claimed;
    // Checked for refused profiles too: one held back by a limit or a timer keeps "available", so
    // the status alone does not tell whether it can be claimed.
    std::string status_after;
  };
  const std::string rest_ahead = at(600);
  // Yesterday's blocks and counts lapse, today's hold. A cooldown of 480 seconds from 09:52 ends
  // at 10:00, from 09:59 at 10:07. A captcha rest counts only while last_error still bears its
  // notice, so another message there lifts it.
  const std::vector<Case> cases{
      {"browser-closed notice", "status = 'attention', last_error = 'Profile 浏览器在生成时被关闭'", true, "available"},
      {"other attention", "status = 'attention', last_error = '需要重新登录'", false, "attention"},
      {"yesterday's quota", "status = 'quota_exhausted', blocked_date = '2026-12-20', last_error = '额度用完'", true,
       "available"},
      {"today's quota", "status = 'quota_exhausted', blocked_date = '2026-12-21'", false, "quota_exhausted"},
      {"yesterday's count", "daily_usage_date = '2026-12-20', daily_used = 50", true, "available"},
      {"at capacity today", "daily_used = 50", false, "available"},
      {"cooling down", "last_submitted_at = '2026-12-21T09:59:00', cooldown_seconds = 480", false, "available"},
      {"cooled down", "last_submitted_at = '2026-12-21T09:52:00', cooldown_seconds = 480", true, "available"},
      {"page-entry retry ahead", "page_entry_retry_after = '" + rest_ahead + "'", false, "available"},
      {"captcha rest ahead", "captcha_rest_until = '" + rest_ahead + "', last_error = '验证码休息中，将于 …'", false,
       "available"},
      {"captcha rest whose notice changed", "captcha_rest_until = '" + rest_ahead + "', last_error = '其它错误'", true,
       "available"},
      {"disabled", "enabled = 0", false, "available"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(++n);
    add_profile(id, id);
    store.exec("UPDATE profiles SET " + c.profile_sql + " WHERE id = ?", {id});
    const std::string job_id = add_job();
    EXPECT_EQ(claim_and_complete(), c.claimed ? id : "-");
    EXPECT_EQ(profile(id).text("status"), c.status_after);
    // The next case needs an empty queue and no current profile. Rows that name the profile are
    // cleared before the profile itself is deleted.
    store.exec("DELETE FROM execution_events");
    store.exec("DELETE FROM generation_jobs");
    store.exec("UPDATE worker_runtime SET rotation_current_profile_id = NULL");
    store.exec("DELETE FROM profiles");
  }
}

TEST_F(Dispatch, AssignAndSwitch) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  const std::string id = add_job();
  ASSERT_EQ(claim_and_complete(), "pa");
  EXPECT_EQ(status_error_of([&] { dispatch().assign_worker_profile(id, "pa"); }), "422 任务已不处于可执行状态");

  const std::string running = running_job("pa");
  dispatch().assign_worker_profile(running, "pa");
  EXPECT_EQ(runtime_row().text("status"), "running");
  EXPECT_EQ(runtime_row().text("active_job_id"), running);
  EXPECT_EQ(runtime_row().text("message"), "正在通过 Profile 执行视频生成");

  // Excluding "pa" leaves "pb"; the runtime's current profile moves along with the job.
  const auto switched = dispatch().switch_worker_assignment_profile(running, TODAY, {"pa"});
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->at("id"), "pb");
  EXPECT_EQ(job(running).text("assigned_profile_id"), "pb");
  EXPECT_EQ(runtime_row().text("rotation_current_profile_id"), "pb");
  EXPECT_FALSE(dispatch().switch_worker_assignment_profile(running, TODAY, {"pa", "pb"}));

  store.exec("UPDATE generation_jobs SET submitted_at = ? WHERE id = ?", {at(0), running});
  // "pa" is not excluded here, so it is the recorded submission that holds the job to its profile.
  EXPECT_FALSE(dispatch().switch_worker_assignment_profile(running, TODAY, {"pb"}));
  EXPECT_EQ(job(running).text("assigned_profile_id"), "pb");
}

TEST_F(Dispatch, PageEntryFailuresCoolDownThenQuarantineAndCountAnOutage) {
  for (const char* id : {"pa", "pb", "pc"}) add_profile(id, id);
  const std::string id = running_job("pa");
  PageEntryFailure failure = dispatch().record_worker_page_entry_failure(id, "pa", "入口未激活", "/evidence/1.png");
  EXPECT_EQ(failure.failure_count, 1);
  EXPECT_FALSE(failure.quarantined);
  // The first failure sets a pause of 180 seconds; the steps of 200 below are past it but keep the
  // failures at 0, 200 and 400 inside the window of 600.
  EXPECT_EQ(profile("pa").text("page_entry_retry_after"), at(180));
  EXPECT_EQ(profile("pa").text("last_error"), "豆包视频入口未激活，10 分钟内第 1 次失败；该账号冷却至 " + at(180) + "。");

  store.clock->advance(std::chrono::seconds(200));
  dispatch().record_worker_page_entry_failure(id, "pa", "入口未激活");
  store.clock->advance(std::chrono::seconds(200));
  failure = dispatch().record_worker_page_entry_failure(id, "pa", "入口未激活");
  EXPECT_EQ(failure.failure_count, 3);
  EXPECT_TRUE(failure.quarantined);
  // Three failures, but from one profile; an outage is judged by the number of failing profiles.
  EXPECT_FALSE(failure.outage_detected);
  const Row quarantined = profile("pa");
  EXPECT_EQ(quarantined.text("status"), "attention");
  EXPECT_TRUE(quarantined.is_null("page_entry_retry_after"));
  EXPECT_EQ(quarantined.text("last_error"), "豆包视频入口未激活，10 分钟内第 3 次失败；已暂停该账号，需人工核对后恢复。");
  EXPECT_EQ(events(id).back(),
            "profile_page_entry_attention pa 豆包视频入口未激活，10 分钟内第 3 次失败；已暂停该账号，需人工核对后恢复。");

  // 11 minutes after the window began, the count restarts.
  store.clock->advance(std::chrono::seconds(260));
  // 200 + 200 + 260 = 660 seconds since the first failure, past the 600 of the window.
  EXPECT_EQ(dispatch().record_worker_page_entry_failure(id, "pa", "入口未激活").failure_count, 1);

  // Two failing profiles in the window are no outage; three are.
  EXPECT_FALSE(dispatch().record_worker_page_entry_failure(id, "pb", "入口未激活").outage_detected);
  EXPECT_TRUE(dispatch().record_worker_page_entry_failure(id, "pc", "入口未激活").outage_detected);
  EXPECT_EQ(status_error_of([&] { dispatch().record_worker_page_entry_failure(id, "nobody", "x"); }), "404 Profile 不存在");

  dispatch().reset_worker_profile_page_entry_failures("pb");
  const Row reset = profile("pb");
  EXPECT_EQ(reset.integer("page_entry_failure_count"), 0);
  EXPECT_TRUE(reset.is_null("page_entry_retry_after"));
  EXPECT_EQ(reset.text("last_error"), "");
}

TEST_F(Dispatch, AnOutageStopRequeuesTheJobAndBlocksTheWorker) {
  add_profile("pa", "A");
  const std::string id = running_job("pa");
  EXPECT_EQ(dispatch().block_worker_for_page_entry_outage(id, std::string(MESSAGE_PAGE_ENTRY_OUTAGE)), "blocked");
  const Row row = job(id);
  EXPECT_EQ(row.text("status"), "queued");
  // The job gives up its profile along with its running state, so it is back in the queue as an
  // unassigned one.
  EXPECT_TRUE(row.is_null("assigned_profile_id"));
  EXPECT_EQ(row.text("last_error"), "多个 Doubao 账号的视频生成入口未激活，已暂停 Worker；请核对页面后在执行中心手动恢复。");
  EXPECT_EQ(group_status(id), "queued");
  EXPECT_EQ(runtime_row().text("status"), "blocked");
  EXPECT_EQ(events(id).back(),
            "page_entry_automation_blocked - 多个 Doubao 账号的视频生成入口未激活，已暂停 Worker；请核对页面后在执行中心手动恢复。");
  // The job is queued again and no longer running, so a repeated stop is ignored.
  EXPECT_EQ(dispatch().block_worker_for_page_entry_outage(id, "again"), "ignored");
}

TEST(RotationOrder, RingAfterTheCurrentProfile) {
  // The listed order is the ring; after "d" it goes round to "a".
  const std::vector<RotationProfile> base{{"a", 100, "A"}, {"b", 100, "B"}, {"c", 100, "C"}, {"d", 200, "A"}};
  struct Case {
    std::map<std::string, std::int64_t> used;
    std::int64_t requested;
    std::optional<std::string> current;
    std::set<std::string> excluded;
    // When false, the current profile is left out of the result and not merely moved to the end.
    bool prefer_current;
    std::optional<std::string> preferred;
    std::vector<std::string> expected;
  };
  // With "b" at 3 and 2 requested, 3 + 2 passes 4, so "b" drops out, "c" is excluded and "d", "a"
  // remain. An unknown current profile starts the ring at its head. A preferred profile becomes
  // the start, giving "d", "a", "b", "c", unless it is full, in which case the order runs from the
  // current one.
  const std::vector<Case> cases{
      {{}, 1, std::nullopt, {}, true, std::nullopt, {"a", "b", "c", "d"}},
      {{}, 1, "b", {}, true, std::nullopt, {"b", "c", "d", "a"}},
      {{}, 1, "b", {}, false, std::nullopt, {"c", "d", "a"}},
      {{{"b", 4}}, 1, "b", {}, true, std::nullopt, {"c", "d", "a"}},
      {{{"b", 3}}, 2, "b", {"c"}, true, std::nullopt, {"d", "a"}},
      {{}, 1, "gone", {}, true, std::nullopt, {"a", "b", "c", "d"}},
      {{}, 1, "b", {}, true, "d", {"d", "a", "b", "c"}},
      {{{"d", 4}}, 1, "b", {}, true, "d", {"b", "c", "a"}},
      {{{"a", 4}, {"b", 4}, {"c", 4}, {"d", 4}}, 1, "a", {}, true, std::nullopt, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ordered_rotation_profiles(base, c.used, c.requested, c.current, c.excluded, c.prefer_current, c.preferred),
              c.expected);
}

}  // namespace
}  // namespace korv
