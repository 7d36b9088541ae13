/*
 * Keeps the daily queue moving: it queues drafts, lifts the previous day's stops, prunes old
 * events and keeps the rest periods of the worker and the profiles. The methods work together
 * through stored state: marker rows in `settings` say which one-time or daily step is done, row 1
 * of `worker_runtime` holds the worker's rest, and `profiles` holds each profile's captcha rest.
 * `recover_daily_queue_state` is the daily entry point and ends by running the event clean-up,
 * which has a marker of its own. Row 1 must exist before the methods that read the worker's rest
 * are called, since they throw without it.
 */
#include "generation/store/repository_queue_upkeep.h"

#include <algorithm>
#include <chrono>

#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/planning/repository_task_groups.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t LAST_ERROR_MAX_CHARACTERS = 1000;
// Must stay the same text as the prefix in the execution centre's code:
// `recover_daily_queue_state` releases profiles by it, and the centre lists their events by it.
constexpr std::string_view VERIFICATION_WAIT_PREFIX = "等待人工完成豆包验证：";

// Absent for a key that was never written. An empty optional is unequal to any text, so a marker
// comparison then fails and the step runs.
std::optional<std::string> setting(RetryingConnection& conn, std::string_view key) {
  const std::optional<Row> row = conn.execute("SELECT value FROM settings WHERE key = ?", {key}).fetchone();
  if (!row) return std::nullopt;
  return row->text("value");
}

// Inserts or overwrites in one statement; ON CONFLICT(key) relies on `key` being unique in the
// table.
void write_setting(RetryingConnection& conn, std::string_view key, std::string_view value, std::string_view now) {
  conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, now});
}

ordered_json cleanup_record(bool executed, std::int64_t execution_events, std::int64_t publication_task_events) {
  ordered_json record = ordered_json::object();
  record["executed"] = executed;
  record["execution_events"] = execution_events;
  record["publication_task_events"] = publication_task_events;
  return record;
}

}  // namespace

// Answers the number of jobs queued. Only drafts are touched, so a second call for the same date
// finds none left and answers 0. The jobs and their group's status change in the same unit.
int QueueUpkeepFamily::auto_queue_daily_drafts(std::string_view scheduled_date) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    int queued = 0;
    for (const Row& group : conn.execute("SELECT id FROM task_groups WHERE scheduled_date = ?", {scheduled_date})) {
      const std::string id = group.text("id");
      const auto changed =
          conn.execute(
                  "UPDATE generation_jobs SET status = 'queued', run_priority = 100, next_attempt_at = NULL, "
                  "updated_at = ? WHERE task_group_id = ? AND status = 'draft'",
                  {now, id})
              .rowcount();
      // A group without drafts keeps its status and is not synchronised.
      if (changed == 0) continue;
      queued += static_cast<int>(changed);
      TaskGroupFamily::sync_task_group_status(conn, id, now);
    }
    return queued;
  });
}

// Raises a stored "30" to "60" once per revision; true means that a value was changed. Any other
// value, such as "45", is left alone.
bool QueueUpkeepFamily::upgrade_captcha_rest_default() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    if (setting(conn, SETTING_CAPTCHA_REST_DEFAULT_REVISION) == CAPTCHA_REST_DEFAULT_REVISION) return false;
    const bool changed = conn.execute(
                                 "UPDATE settings SET value = '60', updated_at = ? "
                                 "WHERE key = 'captcha_rest_minutes' AND value = '30'",
                                 {now})
                             .rowcount() > 0;
    // Written even when nothing was changed. Without it, a 30 chosen later would be turned into 60
    // by the next call.
    write_setting(conn, SETTING_CAPTCHA_REST_DEFAULT_REVISION, CAPTCHA_REST_DEFAULT_REVISION, now);
    return changed;
  });
}

DailyQueueRecovery QueueUpkeepFamily::recover_daily_queue_state(std::string_view scheduled_date) const {
  const std::string now = ctx().now_iso();
  const std::string today(scheduled_date);
  // The marker is read and written in the unit of work of the changes, so two processes that
  // start the same day cannot both release the queue.
  DailyQueueRecovery recovery = db().connect_immediate([&](RetryingConnection& conn) {
    DailyQueueRecovery done;
    if (setting(conn, SETTING_DAILY_QUEUE_RECOVERY_DATE) == today) return done;
    done.executed = true;
    // Releases two kinds of profile: those waiting for verification since a day other than today,
    // and those with a captcha rest or a rest count. A profile blocked today that has neither a
    // rest nor a count goes on waiting for the person.
    done.released_profiles = static_cast<int>(
        conn.execute(
                "UPDATE profiles SET status = 'available', blocked_date = '', last_error = '', "
                "captcha_rest_until = NULL, captcha_rest_count = 0, updated_at = ? "
                "WHERE (status = 'attention' AND substr(last_error, 1, length(?)) = ? AND blocked_date <> ?) "
                "OR COALESCE(captcha_rest_until, '') <> '' OR captcha_rest_count > 0",
                {now, VERIFICATION_WAIT_PREFIX, VERIFICATION_WAIT_PREFIX, today})
            .rowcount());
    // The WHERE clause repeats the conditions being lifted, so the row count tells whether
    // anything was really held. A "running" worker with a pause requested stays "running" and only
    // loses the request; a "stopped" one is not set to "idle".
    done.queue_resumed =
        conn.execute(
                "UPDATE worker_runtime SET "
                "status = CASE WHEN status IN ('paused', 'blocked') THEN 'idle' ELSE status END, "
                "manual_pause_requested = 0, stop_requested_at = NULL, message = ?, updated_at = ? "
                "WHERE id = 1 AND (status IN ('paused', 'blocked') OR manual_pause_requested = 1 "
                "OR COALESCE(stop_requested_at, '') <> '')",
                {MESSAGE_NEW_DAY_RESUMED, now})
            .rowcount() > 0;
    write_setting(conn, SETTING_DAILY_QUEUE_RECOVERY_DATE, today, now);
    return done;
  });
  // Runs on every call, also when the marker ended the callback early, so a clean-up that was
  // skipped gets another chance the same day. It stands outside the recovery's unit, and a failure
  // here does not undo the release.
  recovery.event_cleanup = cleanup_terminal_events_for_day(today);
  return recovery;
}

// The check, the deletion and the marker are separate units. The marker comes last: if the process
// ends before it is written, the next call merely deletes another batch of expired events.
ordered_json QueueUpkeepFamily::cleanup_terminal_events_for_day(std::string_view today) const {
  const bool done = db().connect(
      [&](RetryingConnection& conn) { return setting(conn, SETTING_DAILY_EVENT_CLEANUP_DATE) == today; });
  if (done) return cleanup_record(false, 0, 0);
  try {
    const ordered_json counts = cleanup_terminal_events();
    db().connect([&](RetryingConnection& conn) {
      write_setting(conn, SETTING_DAILY_EVENT_CLEANUP_DATE, today, ctx().now_iso());
    });
    return cleanup_record(true, counts.at("execution_events").get<std::int64_t>(),
                          counts.at("publication_task_events").get<std::int64_t>());
  } catch (const SqliteOperationalError& error) {
    // A locked store skips the clean-up for now; the next call of the day tries again.
    ordered_json record = cleanup_record(false, 0, 0);
    // Tells a postponed clean-up from one already done today, whose record also has `executed`
    // false but lacks this key.
    record["skipped"] = "locked";
    record["detail"] = error.what();
    return record;
  }
}

ordered_json QueueUpkeepFamily::cleanup_terminal_events(int retention_days, int batch_size) const {
  // Zero days would put the cutoff at the present moment, and a negative batch size would lift the
  // limit, because SQLite reads a negative LIMIT as unlimited.
  if (retention_days < 1 || batch_size < 1) throw ValidationError(std::string(MESSAGE_EVENT_RETENTION_INVALID));
  const std::string cutoff = format_local_iso(ctx().now() - std::chrono::hours(24) * retention_days);
  // One short unit per pass: at most a batch of each kind, so the write lock is held only briefly
  // and a worker heartbeat is never kept waiting; a larger backlog drains over the next days.
  return db().connect_immediate([&](RetryingConnection& conn) {
    // The inner query picks the oldest rows first, so a backlog shrinks from its far end. Events
    // of jobs in other states are kept whatever their age, as are those whose time SQLite cannot
    // read: `datetime` gives NULL and the comparison does not hold.
    const std::int64_t execution_events =
        conn.execute(
                "DELETE FROM execution_events WHERE rowid IN (SELECT e.rowid FROM execution_events e "
                "JOIN generation_jobs j ON j.id = e.generation_job_id "
                "WHERE datetime(e.created_at) < datetime(?) AND j.status IN ('completed', 'failed', 'filled') "
                "ORDER BY e.created_at, e.rowid LIMIT ?)",
                {cutoff, batch_size})
            .rowcount();
    // Has the full batch size to itself, so one pass may delete up to twice `batch_size` rows in
    // all.
    const std::int64_t publication_task_events =
        conn.execute(
                "DELETE FROM publication_task_events WHERE rowid IN (SELECT e.rowid FROM publication_task_events e "
                "JOIN publication_tasks t ON t.id = e.publication_task_id "
                "WHERE datetime(e.created_at) < datetime(?) "
                "AND t.status IN ('manually_confirmed', 'failed', 'cancelled') "
                "ORDER BY e.created_at, e.rowid LIMIT ?)",
                {cutoff, batch_size})
            .rowcount();
    ordered_json counts = ordered_json::object();
    counts["execution_events"] = std::max<std::int64_t>(0, execution_events);
    counts["publication_task_events"] = std::max<std::int64_t>(0, publication_task_events);
    return counts;
  });
}

// Counts a finished task and answers the seconds of rest now due, or 0. With `every_tasks` 3 and
// `rest_minutes` 10, a stored count of 2 from today becomes 3, so the answer is 600 and the count
// starts again at 0.
std::int64_t QueueUpkeepFamily::register_worker_task_completion(int every_tasks, int rest_minutes) const {
  // Zero or less in either argument turns the rests off; the stored count is not touched.
  if (every_tasks <= 0 || rest_minutes <= 0) return 0;
  const std::string now = ctx().now_iso();
  const std::string today = ctx().today();
  return db().connect_immediate([&](RetryingConnection& conn) -> std::int64_t {
    const Row row =
        conn.execute("SELECT rest_completed_date, rest_completed_count FROM worker_runtime WHERE id = 1").fetchone().value();
    // A count from another day is dropped, so the first task of a day makes it 1.
    std::int64_t completed = (row.text("rest_completed_date") == today ? row.integer("rest_completed_count") : 0) + 1;
    std::int64_t rest_seconds = 0;
    if (completed >= std::max(1, every_tasks)) {
      rest_seconds = std::int64_t{std::max(1, rest_minutes)} * 60;
      completed = 0;
      // Written only when a rest begins; on the other calls `rest_until` keeps its value.
      conn.execute("UPDATE worker_runtime SET rest_until = ? WHERE id = 1",
                   {format_local_iso(ctx().now() + std::chrono::seconds(rest_seconds))});
    }
    conn.execute(
        "UPDATE worker_runtime SET rest_completed_date = ?, rest_completed_count = ?, updated_at = ? WHERE id = 1",
        {today, completed, now});
    return rest_seconds;
  });
}

// A missing or unreadable time means no rest. An end that has passed gives a negative difference,
// which is raised to 0, so an expired `rest_until` needs no clearing.
std::int64_t QueueUpkeepFamily::worker_rest_remaining_seconds() const {
  const std::optional<std::string> until = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT rest_until FROM worker_runtime WHERE id = 1").fetchone().value().optional_text("rest_until");
  });
  if (!until) return 0;
  const std::optional<TimePoint> end = parse_iso(*until);
  if (!end) return 0;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*end - ctx().now()).count());
}

// Replaces any rest already set, even a longer one, and leaves the count of completed tasks as it
// is. Less than one minute becomes one.
std::string QueueUpkeepFamily::rest_worker_for_minutes(int minutes) const {
  const std::string until = format_local_iso(ctx().now() + std::chrono::minutes(std::max(1, minutes)));
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute("UPDATE worker_runtime SET rest_until = ?, updated_at = ? WHERE id = 1", {until, now});
  });
  return until;
}

std::string QueueUpkeepFamily::mark_profile_captcha_rest(std::string_view profile_id, std::string_view message,
                                                         int minutes) const {
  const std::string until = format_local_iso(ctx().now() + std::chrono::minutes(std::max(1, minutes)));
  const std::string now = ctx().now_iso();
  // The prefix has to stand first, because `reset_profile_captcha_rest` and `resume_schedule_now`
  // recognise the notice by its start.
  const std::string notice = text::cut(
      std::string(CAPTCHA_REST_NOTICE_PREFIX) + "，将于 " + until + " 自动重试：" + std::string(message),
      LAST_ERROR_MAX_CHARACTERS);
  db().connect([&](RetryingConnection& conn) {
    // SQLite does the increment itself, so no earlier read of the count is needed. The profile's
    // `status` is not changed.
    conn.execute(
        "UPDATE profiles SET captcha_rest_until = ?, captcha_rest_count = captcha_rest_count + 1, last_error = ?, "
        "updated_at = ? WHERE id = ?",
        {until, notice, now, profile_id});
  });
  return until;
}

// Ends one profile's rest. `last_error` is emptied only if it begins with the rest notice, so an
// error recorded for another reason survives.
void QueueUpkeepFamily::reset_profile_captcha_rest(std::string_view profile_id) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE profiles SET captcha_rest_until = NULL, captcha_rest_count = 0, "
        "last_error = CASE WHEN substr(last_error, 1, length(?)) = ? THEN '' ELSE last_error END, updated_at = ? "
        "WHERE id = ?",
        {CAPTCHA_REST_NOTICE_PREFIX, CAPTCHA_REST_NOTICE_PREFIX, now, profile_id});
  });
}

// Ends the worker's rest and the rests of all profiles in one unit, and answers what was lifted.
ScheduleResume QueueUpkeepFamily::resume_schedule_now() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    ScheduleResume resume;
    // Must be read before the update below clears it, as the caller gets the old value.
    resume.rest_until =
        conn.execute("SELECT rest_until FROM worker_runtime WHERE id = 1").fetchone().value().optional_text("rest_until");
    // Empty text counts as no rest, in line with the COALESCE test on the profiles.
    if (resume.rest_until && resume.rest_until->empty()) resume.rest_until.reset();
    conn.execute("UPDATE worker_runtime SET rest_until = NULL, updated_at = ? WHERE id = 1", {now});
    // Narrower than the daily recovery: `status` and `blocked_date` stay, and a profile with a
    // rest count but no rest time is not touched.
    resume.cleared_profiles = static_cast<int>(
        conn.execute(
                "UPDATE profiles SET captcha_rest_until = NULL, captcha_rest_count = 0, "
                "last_error = CASE WHEN substr(last_error, 1, length(?)) = ? THEN '' ELSE last_error END, "
                "updated_at = ? WHERE COALESCE(captcha_rest_until, '') <> ''",
                {CAPTCHA_REST_NOTICE_PREFIX, CAPTCHA_REST_NOTICE_PREFIX, now})
            .rowcount());
    return resume;
  });
}

}  // namespace korv
