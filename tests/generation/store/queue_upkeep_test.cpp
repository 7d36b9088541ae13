/*
 * Checks the upkeep of the queue: queueing the day's drafts, releasing profiles on a new day,
 * trimming old events and timing rests. The tests set up rows with SQL, call the family and read
 * the rows back, with a clock they can move by hand. Steps meant to run once leave a date or a
 * revision in settings, and a repeated call is decided by that mark. Rests are stored as end times
 * on the worker's row or the profile's, and the time left is worked out from the clock.
 */
#include "generation/store/repository_queue_upkeep.h"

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

class Upkeep : public WorkerStoreTest {
 protected:
  QueueUpkeepFamily upkeep() const { return QueueUpkeepFamily(repo.shared_context()); }
  // No value means there is no such row, which differs from a row with empty text; the clean-up
  // test relies on this to show that no date was written.
  std::optional<std::string> setting(const std::string& key) const {
    const std::vector<Row> rows = store.query("SELECT value FROM settings WHERE key = ?", {key});
    if (rows.empty()) return std::nullopt;
    return rows[0].text("value");
  }
  void set_setting(const std::string& key, const std::string& value) const {
    store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)", {key, value, at(0)});
  }
  // `n` events of the job, a second apart, the first `days_old` days before now.
  void old_events(const std::string& job_id, int n, int days_old = 4) const {
    // The message holds the event's number, counted from 0 at the oldest, so a test can tell which
    // events were removed. The default of four days is old enough for the default clean-up to take
    // them.
    store.database.connect([&](RetryingConnection& conn) {
      for (int i = 0; i < n; ++i)
        conn.execute("INSERT INTO execution_events (id, generation_job_id, event_type, message, created_at) "
                     "VALUES (?, ?, 'note', ?, ?)",
                     {job_id + "-e" + std::to_string(i), job_id, std::to_string(i), at(-days_old * 86400 + i)});
    });
  }
};

// Only drafts of the given date are taken, and no mark is left, so a draft added later the same
// day goes in with the next call.
TEST_F(Upkeep, DailyAutoQueueTakesTheDatesDraftsEachTime) {
  const std::string first = add_job("draft");
  add_job("draft");
  const std::string tomorrow = add_job("draft", TOMORROW);
  // Leftovers from an earlier attempt, set so that queueing can be seen to clear them: priority 5
  // becomes 100 and the waiting time is dropped.
  store.exec("UPDATE generation_jobs SET run_priority = 5, next_attempt_at = ? WHERE id = ?", {at(60), first});
  EXPECT_EQ(upkeep().auto_queue_daily_drafts(TODAY), 2);
  EXPECT_EQ(job(first).text("status"), "queued");
  EXPECT_EQ(job(first).integer("run_priority"), 100);
  EXPECT_TRUE(job(first).is_null("next_attempt_at"));
  EXPECT_EQ(group_status(first), "queued");
  EXPECT_EQ(job(tomorrow).text("status"), "draft");
  const std::string later = add_job("draft");
  EXPECT_EQ(upkeep().auto_queue_daily_drafts(TODAY), 1);
  EXPECT_EQ(job(later).text("status"), "queued");
}

// A stored 30 becomes 60, while any other choice, such as 45, is kept.
TEST_F(Upkeep, CaptchaRestDefaultUpgradesOnlyThirtyAndOnlyOnce) {
  for (const auto& [stored, changed, after] :
       std::vector<std::tuple<std::string, bool, std::string>>{{"30", true, "60"}, {"45", false, "45"}}) {
    // Also removes the revision left by the previous round; with it in place the 45 would be kept
    // merely because the upgrade had already run.
    store.exec("DELETE FROM settings");
    set_setting("captcha_rest_minutes", stored);
    EXPECT_EQ(upkeep().upgrade_captcha_rest_default(), changed) << stored;
    EXPECT_EQ(setting("captcha_rest_minutes"), after);
    // The revision is written even when the value was not changed. That is why a 30 chosen
    // afterwards is respected and not raised to 60.
    EXPECT_EQ(setting("captcha_rest_default_revision"), "2");
    set_setting("captcha_rest_minutes", "30");
    EXPECT_FALSE(upkeep().upgrade_captcha_rest_default());
    EXPECT_EQ(setting("captcha_rest_minutes"), "30");
  }
}

// Four profiles cover the choices: a verification block from yesterday, one from today, a rest
// that has not run out and a lost login.
TEST_F(Upkeep, NewDayRecoveryRunsOncePerDate) {
  add_profile("yesterday", "Y");
  add_profile("today", "T");
  add_profile("rest", "R");
  add_profile("login", "L");
  store.exec("UPDATE profiles SET status = 'attention', last_error = '等待人工完成豆包验证：滑块', blocked_date = ? "
             "WHERE id = 'yesterday'",
             {YESTERDAY});
  store.exec("UPDATE profiles SET status = 'attention', last_error = '等待人工完成豆包验证：滑块', blocked_date = ? "
             "WHERE id = 'today'",
             {TODAY});
  store.exec("UPDATE profiles SET captcha_rest_until = ?, captcha_rest_count = 2, last_error = '验证码休息中' "
             "WHERE id = 'rest'",
             {at(600)});
  store.exec("UPDATE profiles SET status = 'attention', last_error = '需要重新登录', captcha_rest_count = 1 "
             "WHERE id = 'login'");
  store.exec("UPDATE worker_runtime SET status = 'blocked', manual_pause_requested = 1, stop_requested_at = ? "
             "WHERE id = 1",
             {at(-60)});

  const DailyQueueRecovery first = upkeep().recover_daily_queue_state(TODAY);
  EXPECT_TRUE(first.executed);
  // Yesterday's block, the rest and the login are released, which makes three. The rest ends
  // although it had 600 seconds to go.
  EXPECT_EQ(first.released_profiles, 3);
  EXPECT_TRUE(first.queue_resumed);
  EXPECT_EQ(first.event_cleanup.at("executed"), true);
  for (const char* id : {"yesterday", "rest", "login"}) {
    EXPECT_EQ(profile(id).text("status"), "available") << id;
    EXPECT_EQ(profile(id).text("last_error"), "") << id;
    EXPECT_EQ(profile(id).integer("captcha_rest_count"), 0) << id;
  }
  // A block dated today is not stale yet, so this profile keeps waiting.
  EXPECT_EQ(profile("today").text("status"), "attention");
  const Row row = runtime_row();
  EXPECT_EQ(row.text("status"), "idle");
  EXPECT_EQ(row.integer("manual_pause_requested"), 0);
  EXPECT_TRUE(row.is_null("stop_requested_at"));
  EXPECT_EQ(row.text("message"), "新的一天：已自动解除队列暂停，等待队列任务");
  // This date is what makes the next call for the same day do nothing.
  EXPECT_EQ(setting("daily_queue_recovery_date"), TODAY);

  // A pause made after the day's recovery has to last; a second run that resumed the queue would
  // undo it.
  store.exec("UPDATE worker_runtime SET status = 'paused' WHERE id = 1");
  const DailyQueueRecovery second = upkeep().recover_daily_queue_state(TODAY);
  EXPECT_FALSE(second.executed);
  EXPECT_EQ(second.released_profiles, 0);
  EXPECT_FALSE(second.queue_resumed);
  EXPECT_EQ(second.event_cleanup.at("executed"), false);
  EXPECT_EQ(runtime_row().text("status"), "paused");
}

// All three jobs have events of the same age, so only the job's status decides whose events may
// go.
TEST_F(Upkeep, RetentionTakesTheOldestFiveHundredOfFinishedJobsOnly) {
  const std::string done = add_job("completed");
  const std::string running = add_job("running");
  const std::string waiting = add_job("recovery_required");
  old_events(done, 1200);
  old_events(running, 10);
  old_events(waiting, 10);
  store.exec("INSERT INTO execution_events (id, generation_job_id, event_type, created_at) VALUES "
             "('fresh', ?, 'note', ?)",
             {done, at(-86400)});
  const nlohmann::ordered_json counts = upkeep().cleanup_terminal_events();
  EXPECT_EQ(counts.at("execution_events"), 500);
  EXPECT_EQ(counts.at("publication_task_events"), 0);
  // The finished job had 1200 old events and one fresh one. Taking 500 from 1201 leaves 701.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE generation_job_id = ?", {done}), 701);
  // The messages are text, in which 1000 sorts before 500, hence the cast. A lowest number of 500
  // means that 0 to 499 went, the oldest first. The fresh event carries no number and is left out.
  EXPECT_EQ(count("SELECT MIN(CAST(message AS INTEGER)) FROM execution_events WHERE generation_job_id = ? "
                  "AND id <> 'fresh'",
                  {done}),
            500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE generation_job_id IN (?, ?)", {running, waiting}), 20);
  // Zero is refused for the days as well as for the batch size.
  EXPECT_EQ(status_error_of([&] { upkeep().cleanup_terminal_events(0, 500); }), "422 事件留存参数无效");
  EXPECT_EQ(status_error_of([&] { upkeep().cleanup_terminal_events(3, 0); }), "422 事件留存参数无效");
}

// A locked database must not make the daily step throw: it reports the skip and leaves the day
// open for another try.
TEST_F(Upkeep, ALockedStoreSkipsTheDailyCleanUpUntilTheNextCall) {
  const std::string done = add_job("completed");
  old_events(done, 3);
  // Gives up on a busy database almost at once, so the test does not sit through the normal waits.
  RetryPolicy quick;
  quick.initial_sleep = std::chrono::duration<double>(0.001);
  quick.busy_timeout_ms = 0;
  StoreOptions options;
  options.clock = store.clock;
  const SchedulerRepository impatient(LocalDatabase(store.database.path(), quick), store.root.app() / "products",
                                      options);
  const QueueUpkeepFamily family(impatient.shared_context());

  RetryingConnection holder = store.database.open();
  // An exclusive transaction on a second connection keeps the family's connection from writing
  // until the rollback.
  holder.executescript("BEGIN EXCLUSIVE");
  const nlohmann::ordered_json skipped = family.cleanup_terminal_events_for_day(TODAY);
  holder.rollback();
  EXPECT_EQ(skipped.at("executed"), false);
  EXPECT_EQ(skipped.at("skipped"), "locked");
  EXPECT_FALSE(skipped.at("detail").get<std::string>().empty());
  // No date was stored for the skipped run. Had it been, the next call would count the day as done
  // and the three events would stay.
  EXPECT_EQ(setting("daily_terminal_event_cleanup_date"), std::nullopt);

  const nlohmann::ordered_json cleaned = family.cleanup_terminal_events_for_day(TODAY);
  EXPECT_EQ(cleaned.at("executed"), true);
  EXPECT_EQ(cleaned.at("execution_events"), 3);
  EXPECT_EQ(setting("daily_terminal_event_cleanup_date"), TODAY);
  EXPECT_EQ(family.cleanup_terminal_events_for_day(TODAY).at("executed"), false);
}

// The arguments are the number of jobs between rests and the rest in minutes; the result is the
// rest in seconds, or 0 when none starts. The third call gives 20 * 60 = 1200 and sets the count
// back to 0.
TEST_F(Upkeep, TaskRestAfterEveryThirdJobAndAfterMidnightTheCountStartsAgain) {
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 0);
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 0);
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 1200);
  EXPECT_EQ(runtime_row().text("rest_until"), at(1200));
  EXPECT_EQ(runtime_row().integer("rest_completed_count"), 0);
  EXPECT_EQ(upkeep().worker_rest_remaining_seconds(), 1200);
  // This is 300 seconds past the end of the rest, and the remaining time reads 0, not a negative
  // number.
  store.clock->advance(std::chrono::seconds(1500));
  EXPECT_EQ(upkeep().worker_rest_remaining_seconds(), 0);

  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 0);
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 0);
  // Two jobs were counted before midnight. The next would be the third and start a rest, but the
  // date has changed, so it counts as the first of the new day.
  store.clock->set(local_time_point(2026, 12, 22, 0, 0, 5));
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 20), 0);
  EXPECT_EQ(runtime_row().integer("rest_completed_count"), 1);
  EXPECT_EQ(runtime_row().text("rest_completed_date"), TOMORROW);

  const Row before = runtime_row();
  // A rest of 0 minutes turns the feature off: the whole row stays as it was, so the job is not
  // even counted.
  EXPECT_EQ(upkeep().register_worker_task_completion(3, 0), 0);
  EXPECT_EQ(runtime_row().values(), before.values());
}

TEST_F(Upkeep, QueueAndProfileRestsAndResumeNow) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  // Zero minutes is raised to one, so the rest ends at 60 seconds.
  EXPECT_EQ(upkeep().rest_worker_for_minutes(0), at(60));
  EXPECT_EQ(upkeep().rest_worker_for_minutes(5), at(300));
  EXPECT_EQ(upkeep().worker_rest_remaining_seconds(), 300);
  // Text that is no time counts as no rest, so a damaged value cannot hold up the queue.
  store.exec("UPDATE worker_runtime SET rest_until = 'soon' WHERE id = 1");
  EXPECT_EQ(upkeep().worker_rest_remaining_seconds(), 0);

  EXPECT_EQ(upkeep().mark_profile_captcha_rest("pa", "出现验证码", 60), at(3600));
  EXPECT_EQ(profile("pa").text("last_error"), "验证码休息中，将于 " + at(3600) + " 自动重试：出现验证码");
  // A resting profile keeps its status; only the end time, the count and the message show the
  // rest.
  EXPECT_EQ(profile("pa").text("status"), "available");
  upkeep().mark_profile_captcha_rest("pa", "又出现验证码", 60);
  EXPECT_EQ(profile("pa").integer("captcha_rest_count"), 2);
  upkeep().mark_profile_captcha_rest("pb", "出现验证码", 60);
  // pb is reset by itself first, which leaves pa as the one profile that resuming has to clear.
  upkeep().reset_profile_captcha_rest("pb");
  EXPECT_TRUE(profile("pb").is_null("captcha_rest_until"));
  EXPECT_EQ(profile("pb").text("last_error"), "");

  // Without a queue rest the profiles' rests still end.
  store.exec("UPDATE worker_runtime SET rest_until = NULL WHERE id = 1");
  const ScheduleResume resumed = upkeep().resume_schedule_now();
  EXPECT_EQ(resumed.rest_until, std::nullopt);
  EXPECT_EQ(resumed.cleared_profiles, 1);
  EXPECT_TRUE(profile("pa").is_null("captcha_rest_until"));
  EXPECT_EQ(profile("pa").integer("captcha_rest_count"), 0);
  EXPECT_EQ(profile("pa").text("last_error"), "");

  upkeep().rest_worker_for_minutes(5);
  // Resuming returns the end time of the rest it cut short, read before the column is cleared.
  EXPECT_EQ(upkeep().resume_schedule_now().rest_until, at(300));
  EXPECT_TRUE(runtime_row().is_null("rest_until"));
}

}  // namespace
}  // namespace korv
