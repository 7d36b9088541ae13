/*
 * Answers what the execution centre shows by reading SQLite and shaping the rows into one ordered
 * JSON object; nothing here writes to the store. The helpers take the connection that
 * `get_execution_center` already holds, so the runtime rows, slots, counts and events are gathered
 * in a single callback. The profiles' readiness and the next start time are added after that
 * callback, each through its own method. `next_task_execution_at` can also be called alone: it
 * loads today's queued jobs and the profiles first, then works out the time in memory.
 */
#include "generation/store/repository_execution_center.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "generation/store/repository_worker_runtime.h"
#include "store/profiles/repository_doubao_profiles.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// Compared with the start of `profiles.last_error` to tell a profile waiting for a person from one
// in "attention" for another reason. The queue upkeep code holds its own copy of this text, so the
// two must change together.
constexpr std::string_view VERIFICATION_WAIT_PREFIX = "等待人工完成豆包验证：";
constexpr std::string_view MESSAGE_WORKER_NOT_STARTED = "本地 Worker 尚未启动";
constexpr std::string_view MESSAGE_SCRIPT_RUNNER_NOT_STARTED = "拍摄脚本 Runner 尚未启动";

std::vector<ordered_json> rows_of(RetryingConnection& conn, std::string_view sql, const SqlParams& params = {}) {
  return rows_to_json(conn.execute(sql, params).fetchall());
}

// Reads the single runtime row with id 1. The left joins keep that row when no profile or job is
// active; the joined names are then null.
ordered_json worker_answer(RetryingConnection& conn) {
  const auto rows = conn.execute(
                            "SELECT w.status, w.message, w.started_at, w.heartbeat_at, w.updated_at, w.worker_pid, "
                            "w.worker_revision, w.restart_requested_revision, w.manual_pause_requested, "
                            "p.name AS active_profile_name, j.sequence_number AS active_sequence_number, "
                            "t.country AS active_country, t.language AS active_language "
                            "FROM worker_runtime w LEFT JOIN profiles p ON p.id = w.active_profile_id "
                            "LEFT JOIN generation_jobs j ON j.id = w.active_job_id "
                            "LEFT JOIN language_tasks t ON t.id = j.language_task_id WHERE w.id = 1")
                        .fetchall();
  // This answer has three keys only, so a reader of the JSON cannot count on `heartbeat_at` or the
  // `active_` fields being present.
  if (rows.empty())
    return {{"status", "stopped"}, {"message", MESSAGE_WORKER_NOT_STARTED}, {"manual_pause_requested", false}};
  ordered_json worker = row_to_json(rows.front());
  const bool paused = rows.front().integer("manual_pause_requested") != 0;
  // Replaces the stored integer with a JSON boolean, the type the answer without a row also uses.
  worker["manual_pause_requested"] = paused;
  // Changes the answer, not the row: a stopped worker with a pause requested is shown as paused.
  // With any other status the stored status and message stay, and only the flag tells of the
  // request.
  if (paused && worker["status"] == "stopped") {
    worker["status"] = "paused";
    worker["message"] = MESSAGE_WORKER_PAUSED;
  }
  return worker;
}

ordered_json script_runner_answer(RetryingConnection& conn) {
  const auto rows = conn.execute(
                            "SELECT status, active_batch_id, message, last_claimed_at, heartbeat_at, last_error, "
                            "started_at, updated_at FROM script_runner_runtime WHERE id = 1")
                        .fetchall();
  if (rows.empty()) return {{"status", "stopped"}, {"message", MESSAGE_SCRIPT_RUNNER_NOT_STARTED}};
  return row_to_json(rows.front());
}

// Rows of (status, n) summed into the answer's buckets; a status outside every bucket is left out.
ordered_json bucket_counts(RetryingConnection& conn, std::string_view table, ordered_json counts,
                           const std::map<std::string, std::string>& bucket_of) {
  // Several statuses may share a bucket, hence the adding: 2 "failed", 1 "attention" and 4
  // "recovery_required" jobs give "failed" 7. `counts` must arrive with a number for each bucket
  // named in `bucket_of`, because reading an integer from a key that is not there throws. The
  // table name is joined into the SQL since SQLite cannot bind names, so callers must pass a fixed
  // one.
  for (const Row& row : conn.execute("SELECT status, COUNT(*) AS n FROM " + std::string(table) + " GROUP BY status")) {
    const auto bucket = bucket_of.find(row.text("status"));
    if (bucket != bucket_of.end()) counts[bucket->second] = counts[bucket->second].get<std::int64_t>() + row.integer("n");
  }
  return counts;
}

// The sum of the buckets can be smaller than the number of jobs: a job in "recovery_downloading",
// for example, is in none of them.
ordered_json job_counts(RetryingConnection& conn) {
  static const std::map<std::string, std::string> BUCKET = {
      {"queued", "queued"},       {"running", "running"},          {"completed", "completed"},
      {"generated", "completed"}, {"download_pending", "download_pending"}, {"filled", "filled"},
      {"failed", "failed"},       {"attention", "failed"},         {"recovery_required", "failed"},
      {"draft", "draft"}};
  // The zeros keep each bucket in the answer when no job has its status, and their order here is
  // the order of the keys in the JSON.
  return bucket_counts(conn, "generation_jobs",
                       {{"queued", 0}, {"running", 0}, {"completed", 0}, {"download_pending", 0}, {"filled", 0},
                        {"failed", 0}, {"draft", 0}},
                       BUCKET);
}

ordered_json publication_task_counts(RetryingConnection& conn) {
  static const std::map<std::string, std::string> BUCKET = {
      {"draft", "draft"},          {"preparing", "running"}, {"filling", "running"},
      {"manually_confirmed", "published"}, {"failed", "attention"}, {"attention", "attention"},
      {"ready_for_manual_publish", "manual_confirmation"}};
  return bucket_counts(conn, "publication_tasks",
                       {{"draft", 0}, {"running", 0}, {"published", 0}, {"attention", 0}, {"manual_confirmation", 0}},
                       BUCKET);
}

// Inner joins: an event whose job, task, group or product is gone is not listed. CROSS JOIN keeps
// the events outermost, read newest first through their time index until the limit is reached:
// with the statistics of a grown store the planner would otherwise join every job first and
// sort all their events (tens of milliseconds at 50,000 events).
constexpr std::string_view EXECUTION_EVENT_SELECT =
    "SELECT e.id, e.generation_job_id, e.event_type, e.message, e.evidence_path, e.created_at, "
    "p.name AS profile_name, j.sequence_number, t.country, t.language, pr.name AS product_name "
    "FROM execution_events e CROSS JOIN generation_jobs j ON j.id = e.generation_job_id "
    "CROSS JOIN language_tasks t ON t.id = j.language_task_id CROSS JOIN task_groups g ON g.id = j.task_group_id "
    "CROSS JOIN products pr ON pr.id = g.product_id ";

// The query must return at least one row, as a plain COUNT(*) does even on an empty table; `at(0)`
// throws otherwise.
std::int64_t count_of(RetryingConnection& conn, std::string_view sql) {
  return conn.execute(sql).fetchall().at(0)[0].as_int();
}

// Null, empty and unreadable text all give the fallback.
TimePoint time_or(const std::optional<std::string>& text, TimePoint fallback) {
  if (!text || text->empty()) return fallback;
  return parse_iso(*text).value_or(fallback);
}

}  // namespace

ordered_json ExecutionCenterFamily::get_execution_center(bool include_events, int event_limit) const {
  // 0 or less becomes 1 and 500 becomes 200. The lower bound matters because SQLite takes a
  // negative LIMIT as no limit at all.
  const int limit = std::clamp(event_limit, 1, EXECUTION_EVENT_LIMIT_MAX);
  ordered_json answer = db().connect([&](RetryingConnection& conn) {
    ordered_json out;
    out["worker"] = worker_answer(conn);
    out["script_runner"] = script_runner_answer(conn);
    // A slot without a profile is still listed, with a reserved count of 0. `daily_used` belongs
    // to the day in `daily_usage_date`, so a count left from another day reads as 0 here without
    // the profile row being changed.
    out["slots"] = rows_of(
        conn,
        "SELECT s.slot_number, s.status, s.message, s.started_at, s.heartbeat_at, s.updated_at, "
        "p.name AS profile_name, j.sequence_number, t.country, t.language, "
        "(SELECT COUNT(*) FROM generation_jobs r WHERE r.status = 'queued' AND s.profile_id IS NOT NULL "
        "AND r.reserved_profile_id = s.profile_id) AS reserved_count, "
        "CASE WHEN p.daily_usage_date = ? THEN p.daily_used ELSE 0 END AS daily_used, "
        "p.daily_capacity AS daily_capacity "
        "FROM worker_slots s LEFT JOIN profiles p ON p.id = s.profile_id "
        "LEFT JOIN generation_jobs j ON j.id = s.generation_job_id "
        "LEFT JOIN language_tasks t ON t.id = j.language_task_id ORDER BY s.slot_number",
        {ctx().today()});
    out["job_counts"] = job_counts(conn);
    // This and the retry count cover only events still stored. `cleanup_terminal_events` deletes
    // old events of finished jobs, so both numbers can go down.
    out["quota_exhausted_count"] =
        count_of(conn, "SELECT COUNT(*) FROM execution_events WHERE event_type = 'quota_exhausted'");
    out["retry_count"] = count_of(
        conn, "SELECT COUNT(*) FROM execution_events WHERE event_type IN ('retry', 'retry_scheduled', 'retrying')");
    // Holds the key's place before "events", since ordered JSON keeps the order of insertion; the
    // value is set after the callback.
    out["profile_readiness"] = nullptr;
    if (include_events) {
      // The left join keeps events that name no existing profile; their `profile_name` is null.
      out["events"] = rows_of(conn,
                              std::string(EXECUTION_EVENT_SELECT) +
                                  "LEFT JOIN profiles p ON p.id = e.profile_id "
                                  "ORDER BY e.created_at DESC, e.rowid DESC LIMIT ?",
                              {limit});
    } else {
      // The inner join ties each event to the profile's present state, so a request drops out once
      // its profile leaves "attention" or its error text changes. Comparing with `substr` needs
      // the prefix bound twice but gives an exact match, without LIKE's wildcards. `event_limit`
      // plays no part in this form.
      out["events"] = rows_of(conn,
                              std::string(EXECUTION_EVENT_SELECT) +
                                  "JOIN profiles p ON p.id = e.profile_id "
                                  "WHERE e.event_type = 'manual_verification_required' AND p.status = 'attention' "
                                  "AND substr(p.last_error, 1, length(?)) = ? "
                                  "ORDER BY e.created_at DESC, e.rowid DESC LIMIT ?",
                              {VERIFICATION_WAIT_PREFIX, VERIFICATION_WAIT_PREFIX, LIVE_VERIFICATION_EVENT_LIMIT});
    }
    ordered_json publication = {{"task_counts", publication_task_counts(conn)}, {"events", ordered_json::array()}};
    if (include_events) {
      // INDEXED BY makes SQLite reject the statement when that index does not exist, so renaming
      // or dropping it breaks this read. The shop is taken from `shop_id`, else from
      // `country_store_id`; a task with neither is not listed.
      publication["events"] = rows_of(
          conn,
          "SELECT pe.id, pe.publication_task_id, pe.event_type, pe.message, pe.evidence_path, pe.created_at, "
          "pt.status AS task_status, pr.name AS product_name, ep.name AS enterprise_profile_name, "
          "s.name AS shop_name, pt.country "
          // Events outermost, newest first through their time index, as for the execution events
          // above (left to itself the planner reads them by task and sorts them all).
          "FROM publication_task_events pe INDEXED BY idx_publication_task_events_created CROSS JOIN publication_tasks pt ON pt.id = pe.publication_task_id "
          "CROSS JOIN video_assets va ON va.id = pt.video_asset_id CROSS JOIN products pr ON pr.id = va.product_id "
          "CROSS JOIN enterprise_profiles ep ON ep.id = pt.enterprise_profile_id "
          "CROSS JOIN stores s ON s.id = COALESCE(pt.shop_id, pt.country_store_id) "
          "ORDER BY pe.created_at DESC, pe.rowid DESC LIMIT ?",
          {limit});
    }
    out["publication"] = std::move(publication);
    return out;
  });
  // Set to null first so that the key is there even when no start time can be given.
  answer["worker"]["next_task_execution_at"] = nullptr;
  if (const auto next = next_task_execution_at()) answer["worker"]["next_task_execution_at"] = *next;
  answer["profile_readiness"] = DoubaoProfileFamily(shared_context()).get_profile_readiness();
  return answer;
}

std::optional<std::string> ExecutionCenterFamily::next_task_execution_at() const {
  const TimePoint now = ctx().now();
  const std::string today = ctx().today();
  struct Profile {
    bool eligible;
    std::optional<std::string> last_submitted_at;
    std::int64_t cooldown_seconds;
  };
  std::vector<std::optional<std::string>> due;
  std::vector<Profile> profiles;
  db().connect([&](RetryingConnection& conn) {
    for (const Row& row : conn.execute(
             "SELECT j.next_attempt_at FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
             "WHERE j.status = 'queued' AND g.scheduled_date = ?",
             {today}))
      due.push_back(row.optional_text("next_attempt_at"));
    // Profiles that cannot take a job are loaded too, because their last submission may still set
    // the queue's cooldown. Usage from another day counts as 0, so a profile that was full
    // yesterday is eligible today.
    for (const Row& row : conn.execute(
             "SELECT (enabled = 1 AND status = 'available' AND "
             "(CASE WHEN daily_usage_date = ? THEN daily_used ELSE 0 END) < daily_capacity) AS eligible, "
             "last_submitted_at, cooldown_seconds FROM profiles",
             {today}))
      profiles.push_back({row.integer("eligible") != 0, row.optional_text("last_submitted_at"),
                          std::max<std::int64_t>(0, row.integer("cooldown_seconds"))});
  });
  if (due.empty()) return std::nullopt;
  TimePoint earliest = TimePoint::max();
  // A job without a `next_attempt_at` is due now. `due` is not empty at this point, so the
  // starting maximum is always replaced.
  for (const auto& at : due) earliest = std::min(earliest, time_or(at, now));

  std::optional<TimePoint> profile_ready;
  std::optional<TimePoint> newest_submission;
  // Starting at now means that the queue adds no delay when no profile has ever submitted.
  TimePoint queue_cooldown = now;
  for (const auto& profile : profiles) {
    const bool submitted = profile.last_submitted_at && !profile.last_submitted_at->empty();
    // A timestamp that is present but unreadable counts as a submission made now, which puts the
    // whole cooldown ahead of that profile.
    const TimePoint last = time_or(profile.last_submitted_at, now);
    const TimePoint ready = submitted ? last + std::chrono::seconds(profile.cooldown_seconds) : now;
    if (profile.eligible) profile_ready = profile_ready ? std::min(*profile_ready, ready) : ready;
    // Runs for ineligible profiles as well: the queue waits out the cooldown of whichever profile
    // submitted last, using that profile's own length.
    if (submitted && (!newest_submission || last > *newest_submission)) {
      newest_submission = last;
      queue_cooldown = ready;
    }
  }
  if (!profile_ready) return std::nullopt;
  // The latest of four moments decides. Say it is 10:00, the first job is due at 10:03, profile A
  // submitted at 09:58 with a cooldown of 600 seconds, and eligible profile B has never submitted.
  // B is ready at 10:00, but A's submission holds the queue until 10:08, so the answer is 10:08.
  return format_local_iso(std::max({now, earliest, *profile_ready, queue_cooldown}));
}

}  // namespace korv
