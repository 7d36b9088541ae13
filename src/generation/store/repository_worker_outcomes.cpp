/*
 * Records in the database what became of a video generation job: archived, filled, waiting for
 * download, uncertain, retried or failed. The outcome methods follow one path: confirm inside an
 * immediate unit of work that the job is still "running", update the job with that status repeated
 * in the WHERE clause, write a timeline event, then refresh the task group and the worker's
 * runtime row. Profile marks change the account's row and leave the job to other calls. The
 * start-up repairs sort out what a stopped worker left behind, keeping jobs that may have reached
 * Doubao out of the queue.
 */
#include "generation/store/repository_worker_outcomes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>

#include "generation/store/repository_worker_runtime.h"
#include "store/base/clock.h"
#include "store/base/crypto.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/planning/execution_events.h"
#include "store/planning/repository_task_groups.h"
#include "store/profiles/profile_sessions.h"
#include "store/reference/doubao_chat_address.h"

namespace korv {

namespace fs = std::filesystem;

namespace {

// Limits `last_error` on the rows passed through `cut_error`. The execution event is handed the
// uncut message, so shortening the column does not shorten what the timeline receives.
constexpr std::size_t LAST_ERROR_MAX_CHARACTERS = 1000;
// Start of a lease owner id for a recovery download. The job id and a further colon follow it,
// which is how the start-up repair tells which job a lease belongs to.
constexpr std::string_view RECOVERY_SESSION_OWNER_PREFIX = "recovery-download:";

std::string cut_error(std::string_view message) { return text::cut(message, LAST_ERROR_MAX_CHARACTERS); }

// The job in hand with what its asset rows need, only while it still has the status.
std::optional<Row> guarded_job(RetryingConnection& conn, std::string_view job_id, std::string_view status) {
  // The inner joins supply the product, country and language that `insert_video_assets` reads from
  // the row. A wrong status gives no row, and so does a job whose group or language task is gone.
  return conn
      .execute(
          "SELECT j.*, g.product_id AS product_id, t.country AS country, t.language AS language "
          "FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
          "JOIN language_tasks t ON t.id = j.language_task_id WHERE j.id = ? AND j.status = ?",
          {job_id, status})
      .fetchone();
}

// The group of a job that is still running, or nothing when the job moved on.
std::optional<Row> running_job_group(RetryingConnection& conn, std::string_view job_id) {
  return conn.execute("SELECT task_group_id FROM generation_jobs WHERE id = ? AND status = 'running'", {job_id})
      .fetchone();
}

// A started attempt counts as much as a confirmed submission: once sending has begun nobody can
// tell whether Doubao took the request, so a resend could produce the videos twice.
bool has_submission_event(RetryingConnection& conn, std::string_view job_id) {
  return !conn.execute(
                  "SELECT 1 FROM execution_events WHERE generation_job_id = ? "
                  "AND event_type IN ('submitted', 'submission_attempt_started') LIMIT 1",
                  {job_id})
              .empty();
}

// NULL and an empty string both become "no profile", so callers need to test for one case instead
// of two.
std::optional<std::string> profile_of(const Row& row, std::string_view column) {
  std::optional<std::string> id = row.optional_text(column);
  if (id && id->empty()) id.reset();
  return id;
}

// Start-up repair of jobs whose videos Doubao made: each listed job still in `from` turns
// "download_pending" with its notice as error and event, so it is never sent again.
int settle_as_download_pending(RetryingConnection& conn, const StoreContext& ctx, const std::vector<Row>& jobs,
                               std::string_view from, std::string_view now,
                               const std::function<std::string(const Row&)>& notice_of) {
  int changed = 0;
  // The list was read earlier, so the update checks `from` again. A job that has changed status
  // since gives a row count of 0 and is skipped without an event, a group refresh or a place in
  // the returned count.
  for (const Row& job : jobs) {
    const std::string id = job.text("id");
    const std::string notice = notice_of(job);
    if (conn.execute(
                "UPDATE generation_jobs SET status = 'download_pending', next_attempt_at = NULL, last_error = ?, "
                "updated_at = ? WHERE id = ? AND status = ?",
                {notice, now, id, from})
            .rowcount() == 0)
      continue;
    ++changed;
    write_execution_event(conn, ctx, id, profile_of(job, "assigned_profile_id"), "download_pending", notice, "", now);
    TaskGroupFamily::sync_task_group_status(conn, job.text("task_group_id"), now);
  }
  return changed;
}

}  // namespace

// Decides by text alone whether a failure was about quota; `retry_worker_job` and the start-up
// requeue share it so that both judge alike. Only the message is folded, and only its ASCII
// letters, so a marker must itself be written in lower case to match.
bool is_quota_exhausted_message(std::string_view message) {
  const std::string folded = text::to_lower_ascii(message);
  return std::any_of(std::begin(QUOTA_EXHAUSTED_MESSAGE_MARKERS), std::end(QUOTA_EXHAUSTED_MESSAGE_MARKERS),
                     [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

// ---- helpers ----------------------------------------------------------------------------------------

void WorkerOutcomeFamily::increment_profile_daily_usage(RetryingConnection& conn, std::string_view profile_id,
                                                        std::string_view today, std::string_view now,
                                                        std::int64_t count) {
  // A generation that started before midnight and finished after it counts in the new day only.
  conn.execute(
      "UPDATE profiles SET "
      "status = CASE WHEN (CASE WHEN daily_usage_date = ?1 THEN daily_used + ?2 ELSE ?2 END) >= daily_capacity "
      "THEN 'quota_exhausted' ELSE 'available' END, "
      "blocked_date = CASE WHEN (CASE WHEN daily_usage_date = ?1 THEN daily_used + ?2 ELSE ?2 END) >= daily_capacity "
      "THEN ?1 ELSE '' END, "
      "last_error = CASE WHEN (CASE WHEN daily_usage_date = ?1 THEN daily_used + ?2 ELSE ?2 END) >= daily_capacity "
      "THEN ?3 ELSE '' END, "
      "daily_used = CASE WHEN daily_usage_date = ?1 THEN daily_used + ?2 ELSE ?2 END, "
      "daily_usage_date = ?1, last_submitted_at = ?4, updated_at = ?4 WHERE id = ?5",
      {today, count, MESSAGE_DAILY_CAPACITY_REACHED, now, profile_id});
}

// The hash covers the bytes of the file, so the same video saved under two names gives the same
// value.
std::string WorkerOutcomeFamily::video_content_hash(const fs::path& path) { return sha256_file_hex(path); }

// Hashes the files behind the job's archived assets. Rows whose file is missing or unreadable are
// left out, so the set can be smaller than the number of assets, and a file missing from it is not
// proof that the video was never archived.
std::set<std::string> WorkerOutcomeFamily::asset_content_hashes(RetryingConnection& conn, std::string_view job_id) {
  std::set<std::string> hashes;
  for (const Row& row : conn.execute("SELECT stored_path FROM video_assets WHERE generation_job_id = ?", {job_id})) {
    const fs::path path(row.text("stored_path"));
    std::error_code ec;
    // The `error_code` overload reports a failed lookup as "not a regular file" instead of
    // throwing, so one bad path does not end the loop.
    if (path.empty() || !fs::is_regular_file(path, ec)) continue;
    try {
      hashes.insert(video_content_hash(path));
    } catch (const std::exception&) {
      // An asset file that cannot be read cannot be matched either.
    }
  }
  return hashes;
}

// Splits by content, keeping the input order, and the first file with a given content wins. With
// A, B holding the same bytes as A, and C, `unique` becomes A, C and `duplicates` becomes B.
// Hashes passed in `known_hashes` count as already seen, so even the first file with such content
// is a duplicate.
DuplicateSplit WorkerOutcomeFamily::split_duplicate_video_paths(const std::vector<fs::path>& paths,
                                                                const std::set<std::string>& known_hashes) {
  DuplicateSplit split;
  std::set<std::string> seen = known_hashes;
  for (const fs::path& path : paths) {
    std::error_code ec;
    // Without a regular file there is nothing to hash, so the path cannot be shown to be a
    // duplicate and stays in `unique`.
    if (!fs::is_regular_file(path, ec)) {
      split.unique.push_back(path);
      continue;
    }
    // `insert` reports through `second` whether the hash was new, so the lookup and the
    // remembering are one step.
    if (seen.insert(video_content_hash(path)).second) {
      split.unique.push_back(path);
    } else {
      split.duplicates.push_back(path);
    }
  }
  return split;
}

// Numbering starts at 1 for a job without assets and continues after the highest index, not in the
// gaps: with 1, 2 and 4 present the next is 5. Read it in the same unit of work as the inserts, or
// another writer could take the same number.
std::int64_t WorkerOutcomeFamily::next_output_index(RetryingConnection& conn, std::string_view job_id) {
  return conn.execute("SELECT COALESCE(MAX(output_index), 0) + 1 FROM video_assets WHERE generation_job_id = ?",
                      {job_id})
      .fetchone()
      .value()[0]
      .as_int();
}

// Adds one row per path and returns the new ids in path order. `job` must come from `guarded_job`,
// since a plain job row lacks the joined product, country and language columns. The caller owns
// the unit of work, so the rows stand or fall with the job's status change.
std::vector<std::string> WorkerOutcomeFamily::insert_video_assets(RetryingConnection& conn, const StoreContext& ctx,
                                                                  const Row& job, const std::vector<fs::path>& paths,
                                                                  std::string_view now) {
  const std::string job_id = job.text("id");
  std::vector<std::string> ids;
  // Read once and then counted up locally: if two assets exist, two new files get 3 and 4.
  std::int64_t output_index = next_output_index(conn, job_id);
  for (const fs::path& path : paths) {
    ids.push_back(ctx.new_id());
    conn.execute(
        "INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, language, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {ids.back(), job.text("product_id"), job_id, output_index++, path.string(), job.text("country"),
         job.text("language"), now});
  }
  return ids;
}

// Call this after the unit of work has ended, as `complete_worker_job` does, so that the callback
// is told of rows already stored and its failure cannot undo them. Without a callback or without
// new ids it does nothing.
void WorkerOutcomeFamily::hand_new_assets_to_publication(const std::vector<std::string>& asset_ids) const {
  const auto& callback = ctx().auto_enqueue_publication_tasks();
  if (!callback || asset_ids.empty()) return;
  try {
    callback(asset_ids);
  } catch (...) {
    // A video that was archived stays archived whatever the publication side makes of it.
  }
}

// ---- job outcomes ---------------------------------------------------------------------------------

void WorkerOutcomeFamily::complete_worker_job(std::string_view job_id, std::string_view profile_id,
                                              const std::vector<fs::path>& stored_paths) const {
  // Rejected before any file is moved or any row is read, so an empty result leaves the job as it
  // was.
  if (stored_paths.empty()) throw ValidationError(std::string(MESSAGE_NO_VIDEO_FILES));
  // Hashing whole videos is slow, so it is done before the immediate unit of work opens and holds
  // off other writers. Repeats within the batch must be gone before counting, because the number
  // of distinct videos decides whether the job is complete.
  const DuplicateSplit split = split_duplicate_video_paths(stored_paths);
  for (const fs::path& duplicate : split.duplicates) ctx().move_to_trash(duplicate, TRASH_DUPLICATE_VIDEOS);

  const std::string now = ctx().now_iso();
  const std::string today = ctx().today();
  const std::string profile(profile_id);
  // The new asset ids are carried out of the unit of work so that publication can start after it.
  const std::vector<std::string> asset_ids = db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job = guarded_job(conn, job_id, "running");
    if (!job) throw ValidationError(std::string(MESSAGE_JOB_NOT_COMPLETABLE));
    // The job is complete when the distinct videos reach the requested number, where NULL means 1.
    // If 4 were requested and 4 files arrived, two of them identical, `archived` is 3: the job
    // becomes "download_pending" and its error text names 4 and 3.
    const auto archived = static_cast<std::int64_t>(split.unique.size());
    const std::int64_t requested = job->optional_integer("requested_video_count").value_or(1);
    const bool complete = archived >= requested;
    const std::string partial = "目标 " + std::to_string(requested) + " 条，已归档 " + std::to_string(archived) +
                                " 条；保留原豆包对话，等待补下载缺失结果。";
    conn.execute(
        "UPDATE generation_jobs SET status = ?, assigned_profile_id = ?, actual_video_count = ?, completed_at = ?, "
        "next_attempt_at = NULL, last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
        {complete ? "completed" : "download_pending", profile, archived, now, complete ? std::string() : partial, now,
         job_id});
    // `quota_counted_at` makes the daily charge happen once per job. The first completion charges
    // the profile with the archived count and sets the mark; a job that already carries it is
    // archived without a further charge.
    if (job->is_null("quota_counted_at")) {
      // The usage update reads the old row in all its CASE branches, as SQL does, which is why the
      // new total is spelled out repeatedly. With capacity 10 and 8 used today, 2 more give 10 and
      // the profile turns "quota_exhausted" until another day. If the stored usage date is an
      // earlier day, the same call starts again at 2 and leaves the profile "available" with its
      // error cleared.
      increment_profile_daily_usage(conn, profile, today, now, archived);
      conn.execute("UPDATE generation_jobs SET quota_counted_at = ? WHERE id = ?", {now, job_id});
    }

    // Uses the row read at the start, whose joined columns are still valid after the status
    // update.
    const std::vector<std::string> ids = insert_video_assets(conn, ctx(), *job, split.unique, now);

    // Both outcomes store the videos that did arrive; they differ in the event and in whether the
    // job still waits for the missing ones.
    if (complete) {
      write_execution_event(conn, ctx(), job_id, profile, "completed",
                            "已生成并归档 " + std::to_string(archived) + " 条视频", "", now);
    } else {
      write_execution_event(conn, ctx(), job_id, profile, "download_pending", partial, "", now);
    }
    if (!split.duplicates.empty())
      write_execution_event(conn, ctx(), job_id, profile, "duplicate_download_ignored",
                            "已忽略并移入回收站 " + std::to_string(split.duplicates.size()) + " 条内容指纹重复的下载文件",
                            "", now);
    // Must follow the usage update, because it reads the total just written. It tests the
    // profile's present state, so the event also appears when the limit had been reached before
    // this job.
    if (!conn.execute("SELECT 1 FROM profiles WHERE id = ? AND daily_used >= daily_capacity", {profile}).empty())
      write_execution_event(conn, ctx(), job_id, profile, "daily_capacity_exhausted",
                            "已达到该 Profile 的每日预计生成条数，今日无额度。", "", now);
    // Group and runtime are refreshed last, so that they see the job in its new status within the
    // same unit of work.
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now,
                                                        "已归档 " + std::to_string(archived) + " 条视频，继续检查队列");
    return ids;
  });
  // Reached only if the unit of work did not throw, so publication is never offered assets of a
  // job that was refused.
  hand_new_assets_to_publication(asset_ids);
}

// Ends a test run that filled in the prompt without sending it. No quota is charged and no assets
// are added. The "filled" event does matter later: it ends a profile's run of uncertain
// submissions in `mark_worker_generation_uncertain`.
void WorkerOutcomeFamily::complete_worker_fill_only_job(std::string_view job_id, std::string_view profile_id) const {
  const std::string now = ctx().now_iso();
  const std::string profile(profile_id);
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job = running_job_group(conn, job_id);
    if (!job) throw ValidationError(std::string(MESSAGE_JOB_NOT_COMPLETABLE));
    conn.execute(
        "UPDATE generation_jobs SET status = 'filled', assigned_profile_id = ?, completed_at = ?, "
        "next_attempt_at = NULL, last_error = '', updated_at = ? WHERE id = ? AND status = 'running'",
        {profile, now, now, job_id});
    write_execution_event(conn, ctx(), job_id, profile, "filled", "仅填充测试完成：未向豆包发送，未生成视频", "", now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now, "已完成提示词填充验证，继续检查队列");
  });
}

// For videos that exist at Doubao but were not fetched. The job keeps its profile, is not queued
// again and is not charged to the daily quota here. Unlike the two completion methods it returns
// quietly when the job is no longer running.
void WorkerOutcomeFamily::mark_worker_download_pending(std::string_view job_id, std::string_view profile_id,
                                                       std::string_view message, std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  const std::string profile(profile_id);
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job = running_job_group(conn, job_id);
    if (!job) return;
    conn.execute(
        "UPDATE generation_jobs SET status = 'download_pending', assigned_profile_id = ?, completed_at = ?, "
        "next_attempt_at = NULL, last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
        {profile, now, cut_error(message), now, job_id});
    write_execution_event(conn, ctx(), job_id, profile, "download_pending", message, evidence_path, now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now, "视频已生成，等待下载处理");
  });
}

// Parks a job whose submission may or may not have gone through, and returns true when the profile
// was stopped as well. The job keeps its profile but loses its reservation and retry time; being
// "recovery_required" instead of "queued", it is not picked up for dispatch.
bool WorkerOutcomeFamily::mark_worker_generation_uncertain(std::string_view job_id, std::string_view profile_id,
                                                           std::string_view message,
                                                           std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  const std::string profile(profile_id);
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job = running_job_group(conn, job_id);
    // False here means that nothing was changed, not that the profile was examined and found fit.
    if (!job) return false;
    // Insertion order is the row order of the event table.
    const std::int64_t streak =
        1 + conn.execute(
                    "SELECT COUNT(*) FROM execution_events WHERE profile_id = ?1 AND event_type = 'recovery_required' "
                    "AND rowid > COALESCE((SELECT MAX(rowid) FROM execution_events WHERE profile_id = ?1 "
                    "AND event_type IN ('completed', 'filled')), 0)",
                    {profile})
                .fetchone()
                .value()[0]
                .as_int();
    conn.execute(
        "UPDATE generation_jobs SET status = 'recovery_required', assigned_profile_id = ?, reserved_profile_id = NULL, "
        "reserved_at = NULL, next_attempt_at = NULL, last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
        {profile, cut_error(message), now, job_id});
    // Must come after the streak is counted: the count already adds 1 for this event, and writing
    // it earlier would count it twice.
    write_execution_event(conn, ctx(), job_id, profile, "recovery_required", message, evidence_path, now);
    // One earlier uncertain event since the profile's last "completed" or "filled" makes the
    // streak 2 and stops the profile. A success in between brings it back to 1. Setting the
    // profile available by hand does not reset it: without a success since, the next uncertain job
    // gives 3 and stops the profile again. The protected branch of `retry_worker_job` writes the
    // same event type with the job's profile, so it counts too.
    const bool stopped = streak >= 2;
    if (stopped) {
      const std::string notice = "该账号连续 " + std::to_string(streak) +
                                 " 次提交状态不确定，已暂停自动调度；请人工核对豆包页面后再恢复账号。";
      conn.execute("UPDATE profiles SET status = 'attention', last_error = ?, updated_at = ? WHERE id = ?",
                   {notice, now, profile});
      write_execution_event(conn, ctx(), job_id, profile, "profile_attention", notice, evidence_path, now);
    }
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(
        conn, now, stopped ? "账号连续提交状态不确定，已暂停该账号并切换后续任务" : "生成结果待人工核对，未自动重发");
    return stopped;
  });
}

// Leaves the job in the same state as an uncertain submission but under its own event type. The
// streak count therefore does not see it, and the profile's status is not touched.
void WorkerOutcomeFamily::mark_worker_composer_attachment_cleanup_required(std::string_view job_id,
                                                                           std::string_view profile_id,
                                                                           std::string_view message,
                                                                           std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  const std::string profile(profile_id);
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job = running_job_group(conn, job_id);
    if (!job) return;
    conn.execute(
        "UPDATE generation_jobs SET status = 'recovery_required', assigned_profile_id = ?, reserved_profile_id = NULL, "
        "reserved_at = NULL, next_attempt_at = NULL, last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
        {profile, cut_error(message), now, job_id});
    write_execution_event(conn, ctx(), job_id, profile, "composer_attachment_cleanup_required", message, evidence_path,
                          now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now, "输入区遗留附件等待人工处理");
  });
}

// Decides what follows a failed run and returns the result: "ignored" when the job is no longer
// running, "recovery_required" when it may have been submitted, "failed" when its attempts are
// used up, otherwise "queued". `attention` marks a failure that is not charged to the job, and
// `allow_submission_retry` lets a possibly submitted job be sent again.
std::string WorkerOutcomeFamily::retry_worker_job(std::string_view job_id, std::string_view message,
                                                  std::int64_t delay_seconds, std::string_view event_type,
                                                  bool attention, bool allow_submission_retry) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) -> std::string {
    const std::optional<Row> job =
        conn.execute(
                "SELECT task_group_id, attempt_count, max_attempts, assigned_profile_id, submitted_at, doubao_chat_url "
                "FROM generation_jobs WHERE id = ? AND status = 'running'",
                {job_id})
            .fetchone();
    if (!job) return "ignored";
    const std::string group = job->text("task_group_id");

    // Any one sign is enough: a submission event, a submission time or a recorded conversation
    // address. They are written by separate calls, so an interruption can leave one without the
    // others.
    const bool protected_submission = has_submission_event(conn, job_id) || !job->text("submitted_at").empty() ||
                                      !job->text("doubao_chat_url").empty();
    if (protected_submission && !allow_submission_retry) {
      // The assigned profile is left in place, so whoever checks the job knows which account holds
      // the conversation. No attempt is counted.
      conn.execute(
          "UPDATE generation_jobs SET status = 'recovery_required', reserved_profile_id = NULL, reserved_at = NULL, "
          "next_attempt_at = NULL, last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
          {cut_error(message), now, job_id});
      write_execution_event(conn, ctx(), job_id, profile_of(*job, "assigned_profile_id"), "recovery_required", message,
                            "", now);
      TaskGroupFamily::sync_task_group_status(conn, group, now);
      WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now, "提交状态受保护，已转人工核对以避免重复提交");
      return "recovery_required";
    }

    // The quota case is recognised from the message text, whatever event type the caller passed.
    const bool quota = is_quota_exhausted_message(message);
    // A stop caused by the account or its quota does not use up an attempt and cannot end the job.
    // For an ordinary failure with `max_attempts` 3, a stored count of 1 becomes 2 and the job is
    // queued; a count of 2 becomes 3 and the job fails.
    const std::int64_t attempts = job->integer("attempt_count") + ((attention || quota) ? 0 : 1);
    const bool terminal = !attention && !quota && attempts >= job->integer("max_attempts");
    // A negative delay is treated as 0, so the next attempt is never set in the past.
    std::int64_t delay = std::max<std::int64_t>(0, delay_seconds);
    // `attempts` already includes this failure, so the first one waits the plain base delay. With
    // 60 seconds the third waits 60 × 2² = 240, unless the cap is lower. Attention cases keep the
    // base delay unchanged, and 0 stays 0.
    if (!attention && delay > 0) {
      // Doubling from the base delay, capped; computed in floating point so a long streak cannot
      // overflow the shift.
      const double grown = static_cast<double>(delay) * std::pow(2.0, static_cast<double>(std::max<std::int64_t>(0, attempts - 1)));
      delay = static_cast<std::int64_t>(std::min<double>(grown, MAXIMUM_RETRY_DELAY_SECONDS));
    }
    // No time is stored for a failed job, which will not run, or for a quota case, which counts as
    // due at once and waits for a profile with room instead of for the clock.
    const SqlValue next_attempt =
        (quota || terminal) ? SqlValue() : SqlValue(format_local_iso(ctx().now() + std::chrono::seconds(delay)));
    // The fixed quota text goes first, so that it survives if a long original message makes
    // `cut_error` shorten the column.
    const std::string stored = quota ? std::string(MESSAGE_QUOTA_REQUEUED) + " 原始提示：" + std::string(message)
                                     : std::string(message);
    // Assignment and reservation are both released, so the next claim is free to choose another
    // profile.
    conn.execute(
        "UPDATE generation_jobs SET status = ?, attempt_count = ?, assigned_profile_id = NULL, "
        "reserved_profile_id = NULL, reserved_at = NULL, next_attempt_at = ?, last_error = ?, updated_at = ? "
        "WHERE id = ? AND status = 'running'",
        {terminal ? "failed" : "queued", attempts, next_attempt, cut_error(stored), now, job_id});
    // The caller's `event_type` is used just for an ordinary requeue; a final failure and a quota
    // case have fixed types. The event names no profile, matching the job row, which has lost its
    // own.
    write_execution_event(conn, ctx(), job_id, std::nullopt,
                          terminal ? std::string_view("failed") : quota ? std::string_view("quota_requeued") : event_type,
                          stored, "", now);
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(
        conn, now, quota ? "额度已用完，任务等待重新安排" : terminal ? "任务已失败" : "任务等待下一次执行");
    return terminal ? "failed" : "queued";
  });
}

std::string WorkerOutcomeFamily::requeue_worker_job_after_captcha_verified(std::string_view job_id,
                                                                           std::string_view profile_id,
                                                                           std::string_view message,
                                                                           std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  const std::string profile(profile_id);
  // A blank or whitespace-only message is replaced by a standard text, because the notice is used
  // in three places: the job's error, the event and the runtime message.
  std::string notice = text::trim(message);
  if (notice.empty())
    notice = "验证码已验证，平台已关闭弹窗；任务重新入队，优先原账号，不可用时改由其它可用账号安排。";
  return db().connect_immediate([&](RetryingConnection& conn) -> std::string {
    // The profile must match as well as the status, so a late report from an account the job has
    // since left is "ignored" and cannot take the job from its new profile.
    const std::optional<Row> job =
        conn.execute(
                "SELECT task_group_id FROM generation_jobs WHERE id = ? AND status = 'running' "
                "AND assigned_profile_id = ?",
                {job_id, profile})
            .fetchone();
    if (!job) return "ignored";
    // The captcha stopped the request on the page, so nothing reached Doubao: the job may run
    // again, preferably on the same profile. Attempts, submission time and address stay.
    conn.execute(
        "UPDATE generation_jobs SET status = 'queued', assigned_profile_id = NULL, reserved_profile_id = NULL, "
        "reserved_at = NULL, next_attempt_at = NULL, captcha_retry_preferred_profile_id = ?, last_error = ?, "
        "updated_at = ? WHERE id = ? AND status = 'running' AND assigned_profile_id = ?",
        {profile, cut_error(notice), now, job_id, profile});
    // The event still names the profile although the job row has just released it, so the timeline
    // shows where the captcha appeared.
    write_execution_event(conn, ctx(), job_id, profile, "captcha_verified_requeued", notice, evidence_path, now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    WorkerRuntimeFamily::sync_worker_runtime_from_slots(conn, now, notice);
    return "queued";
  });
}

// ---- profile marks ----------------------------------------------------------------------------------

void WorkerOutcomeFamily::mark_worker_profile_quota(std::string_view job_id, std::string_view profile_id,
                                                    std::string_view message, std::string_view evidence_path) const {
  // Changes the profile and adds an event under the job, but leaves the job's own status alone;
  // that needs a separate call such as `retry_worker_job`. Today's date in `blocked_date` ties the
  // block to this day, so that dispatch can lift it on a later one.
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE profiles SET status = 'quota_exhausted', blocked_date = ?, last_error = ?, updated_at = ? WHERE id = ?",
        {ctx().today(), cut_error(message), now, profile_id});
    write_execution_event(conn, ctx(), job_id, std::string(profile_id), "quota_exhausted", message, evidence_path, now);
  });
}

// Takes the account out of use until its status is changed, without a block date and without
// touching the job. `complete_worker_profile_verification` will not lift this mark unless the
// message happens to begin with the verification prefix.
void WorkerOutcomeFamily::mark_worker_profile_attention(std::string_view job_id, std::string_view profile_id,
                                                        std::string_view message,
                                                        std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    conn.execute("UPDATE profiles SET status = 'attention', last_error = ?, updated_at = ? WHERE id = ?",
                 {cut_error(message), now, profile_id});
    write_execution_event(conn, ctx(), job_id, std::string(profile_id), "profile_attention", message, evidence_path,
                          now);
  });
}

// Shares the "attention" status with other problems; the prefix at the start of `last_error` is
// what sets it apart. The prefix is added before the text is cut, so a long message loses its end
// and not its marker. Writes no event, as no job is given.
void WorkerOutcomeFamily::mark_worker_profile_verification_pending(std::string_view profile_id,
                                                                   std::string_view message) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE profiles SET status = 'attention', blocked_date = ?, last_error = ?, updated_at = ? WHERE id = ?",
        {ctx().today(), cut_error(std::string(MESSAGE_VERIFICATION_PENDING_PREFIX) + std::string(message)), now,
         profile_id});
  });
}

// Lifts the attention mark only if `last_error` still begins with the verification prefix. If the
// profile was meanwhile marked for another reason, the update matches no row and that reason
// stays. A match also clears the captcha rest time and its counter.
void WorkerOutcomeFamily::complete_worker_profile_verification(std::string_view profile_id) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE profiles SET status = 'available', last_error = '', captcha_rest_until = NULL, captcha_rest_count = 0, "
        "updated_at = ? WHERE id = ? AND status = 'attention' AND substr(last_error, 1, length(?)) = ?",
        {now, profile_id, MESSAGE_VERIFICATION_PENDING_PREFIX, MESSAGE_VERIFICATION_PENDING_PREFIX});
  });
}

// ---- timeline and submission ------------------------------------------------------------------------

void WorkerOutcomeFamily::record_worker_event(std::string_view job_id, const std::optional<std::string>& profile_id,
                                              std::string_view event_type, std::string_view message,
                                              std::string_view evidence_path) const {
  // Adds to the timeline whatever the job's status. The type has consequences: "submitted" or
  // "submission_attempt_started" makes `has_submission_event` true for this job from then on, so
  // retries and the start-up repair no longer resend it by themselves.
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    write_execution_event(conn, ctx(), job_id, profile_id, event_type, message, evidence_path, now);
  });
}

// Stores the conversation address and the submission time together. Both are signs that
// `retry_worker_job` reads, so from here on the job is protected from being resent by default.
void WorkerOutcomeFamily::record_submission_context(std::string_view job_id, std::string_view profile_id,
                                                    std::string_view chat_url) const {
  // An address that is not in canonical form is dropped without an error or an event, and the job
  // keeps the values it had.
  if (!is_canonical_doubao_chat_address(chat_url)) return;
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    // Status and profile must both match, so a late report cannot overwrite the conversation of a
    // job that has ended or moved to another account.
    const auto changed = conn.execute(
                                 "UPDATE generation_jobs SET submitted_at = ?, doubao_chat_url = ?, updated_at = ? "
                                 "WHERE id = ? AND status = 'running' AND assigned_profile_id = ?",
                                 {now, text::cut(chat_url, CHAT_ADDRESS_MAX_CHARACTERS), now, job_id, profile_id})
                             .rowcount();
    // The event follows the row count, so the timeline does not claim a saved conversation when
    // none was stored.
    if (changed > 0)
      write_execution_event(conn, ctx(), job_id, std::string(profile_id), "conversation_recorded",
                            "已保存本次豆包对话，用于中断后的核对与补下载", "", now);
  });
}

// Gives the job's archived content in the form `split_duplicate_video_paths` takes as
// `known_hashes`, so newly fetched files can be compared with those already kept.
std::set<std::string> WorkerOutcomeFamily::get_generation_job_video_hashes(std::string_view job_id) const {
  return db().connect([&](RetryingConnection& conn) { return asset_content_hashes(conn, job_id); });
}

// ---- start-up repairs -----------------------------------------------------------------------------------

int WorkerOutcomeFamily::recover_interrupted_worker_jobs() const {
  // Run this before a worker claims jobs: it takes any "running" job as abandoned, so calling it
  // beside a live worker would requeue or park work in progress. Returns the number of jobs
  // changed.
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    // Expired leases are cleared first, so that a dead process does not make its recovery download
    // look alive.
    profile_sessions::purge_expired(conn, now);
    int changed = 0;
    std::set<std::string> groups;

    // Recovery downloads whose child no longer holds its lease on the job's profile.
    std::vector<Row> vanished_recoveries;
    for (const Row& job : conn.execute(
             "SELECT id, task_group_id, assigned_profile_id FROM generation_jobs WHERE status = 'recovery_downloading'")) {
      // The colon after the id keeps ids apart: the prefix for job 1 is "recovery-download:1:",
      // which does not match an owner starting "recovery-download:12:".
      const std::string owner_prefix = std::string(RECOVERY_SESSION_OWNER_PREFIX) + job.text("id") + ":";
      // The prefix is compared with `substr` and not LIKE, where "%" or "_" in an id would act as
      // wildcards. Passing both times through `datetime` compares moments instead of differently
      // written strings.
      const bool leased = !conn.execute(
                                   "SELECT 1 FROM profile_session_locks WHERE resource_kind = 'doubao' "
                                   "AND resource_id = ? AND substr(owner_id, 1, length(?)) = ? "
                                   "AND datetime(expires_at) > datetime(?)",
                                   {job["assigned_profile_id"], owner_prefix, owner_prefix, now})
                               .empty();
      if (!leased) vanished_recoveries.push_back(job);
    }

    for (const Row& job : conn.execute("SELECT id, task_group_id FROM generation_jobs WHERE status = 'running'")) {
      const std::string id = job.text("id");
      // The dividing line is whether sending had begun. Before that the job can simply run again;
      // after it a resend might generate the videos twice, so a person has to check first.
      if (!has_submission_event(conn, id)) {
        // The job returns to the queue with no profile, reservation, captcha preference or waiting
        // time. Its attempt count stays, as the restart is not charged to it.
        changed += static_cast<int>(
            conn.execute(
                    "UPDATE generation_jobs SET status = 'queued', assigned_profile_id = NULL, reserved_profile_id = NULL, "
                    "captcha_retry_preferred_profile_id = NULL, reserved_at = NULL, next_attempt_at = NULL, "
                    "last_error = '本地 Worker 已重启，任务重新排队', updated_at = ? WHERE id = ? AND status = 'running'",
                    {now, id})
                .rowcount());
        write_execution_event(conn, ctx(), id, std::nullopt, "recovered", "本地 Worker 重启后恢复排队", "", now);
      } else {
        // `assigned_profile_id` is kept here, unlike in the requeue branch, because the
        // conversation to be checked belongs to that account.
        changed += static_cast<int>(
            conn.execute(
                    "UPDATE generation_jobs SET status = 'recovery_required', reserved_profile_id = NULL, "
                    "reserved_at = NULL, captcha_retry_preferred_profile_id = NULL, next_attempt_at = NULL, "
                    "last_error = 'Worker 在已提交豆包后中断；请先核对豆包对话，再手工确认重试。', updated_at = ? "
                    "WHERE id = ? AND status = 'running'",
                    {now, id})
                .rowcount());
        // No profile is given, so a restart does not add to the account's streak of uncertain
        // submissions.
        write_execution_event(conn, ctx(), id, std::nullopt, "recovery_required", "已提交远端，停止自动重发并等待人工核对",
                              "", now);
      }
      // Groups are collected in a set and refreshed after the loops, so a group with three
      // affected jobs is refreshed once, with all three in their final status.
      groups.insert(job.text("task_group_id"));
    }

    // The videos may still be in the conversation, so the job goes back to manual checking and not
    // to the queue, with its profile kept for reopening the chat.
    for (const Row& job : vanished_recoveries) {
      const std::string id = job.text("id");
      changed += static_cast<int>(
          conn.execute(
                  "UPDATE generation_jobs SET status = 'recovery_required', "
                  "last_error = '补下载窗口已中断；请重新打开原豆包对话核对并补下载', updated_at = ? "
                  "WHERE id = ? AND status = 'recovery_downloading'",
                  {now, id})
              .rowcount());
      write_execution_event(conn, ctx(), id, profile_of(job, "assigned_profile_id"), "recovery_download_interrupted",
                            "补下载窗口中断，已回到中断待核对", "", now);
      groups.insert(job.text("task_group_id"));
    }

    for (const std::string& group : groups) TaskGroupFamily::sync_task_group_status(conn, group, now);
    // Clears the profile and job shown as active, which belonged to the earlier run. This row is
    // not part of the returned count.
    conn.execute(
        "UPDATE worker_runtime SET status = 'stopped', active_profile_id = NULL, active_job_id = NULL, "
        "message = '等待本地 Worker 启动', updated_at = ? WHERE id = 1",
        {now});
    return changed;
  });
}

// Rescues failed jobs that have a "generation_completed" event but no archived asset: the videos
// were made, so what is missing is the download. A second run finds none of them, since their
// status is no longer "failed".
int WorkerOutcomeFamily::recover_generated_downloads() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::vector<Row> jobs =
        conn.execute(
                "SELECT id, task_group_id, assigned_profile_id FROM generation_jobs j WHERE status = 'failed' "
                "AND EXISTS (SELECT 1 FROM execution_events e WHERE e.generation_job_id = j.id "
                "AND e.event_type = 'generation_completed') "
                "AND NOT EXISTS (SELECT 1 FROM video_assets a WHERE a.generation_job_id = j.id)")
            .fetchall();
    return settle_as_download_pending(conn, ctx(), jobs, "failed", now, [](const Row&) {
      return std::string("豆包已生成视频，但自动下载超时；保留为待下载，避免重复提交。");
    });
  });
}

// Reopens jobs recorded as completed with fewer videos than requested, for instance 2 of 4,
// counting a missing request as 1. A profile and a conversation address are required, because the
// rest has to be fetched from that chat, and at least one asset must already exist.
int WorkerOutcomeFamily::recover_partial_generated_downloads() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::vector<Row> jobs =
        conn.execute(
                "SELECT id, task_group_id, assigned_profile_id, requested_video_count, actual_video_count "
                "FROM generation_jobs j WHERE status = 'completed' "
                "AND actual_video_count < COALESCE(requested_video_count, 1) "
                "AND COALESCE(assigned_profile_id, '') <> '' AND doubao_chat_url <> '' "
                "AND EXISTS (SELECT 1 FROM video_assets a WHERE a.generation_job_id = j.id)")
            .fetchall();
    return settle_as_download_pending(conn, ctx(), jobs, "completed", now, [](const Row& job) {
      return "目标 " + std::to_string(job.optional_integer("requested_video_count").value_or(1)) +
             " 条，历史 Worker 仅归档 " + std::to_string(job.integer("actual_video_count")) +
             " 条；已保留原豆包对话，可补下载缺失结果。";
    });
  });
}

// Gives failed jobs another chance when their stored error reads as a quota message, since running
// out of quota says nothing against the job. Jobs that failed for other reasons are left alone.
int WorkerOutcomeFamily::requeue_failed_quota_exhausted_jobs() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    int changed = 0;
    for (const Row& job :
         conn.execute("SELECT id, task_group_id, last_error FROM generation_jobs WHERE status = 'failed'")) {
      const std::string old_message = job.text("last_error");
      if (!is_quota_exhausted_message(old_message)) continue;
      const std::string id = job.text("id");
      // The attempt count goes back to 0, so the job gets its full number of tries. The status is
      // checked again, and a job that has moved on is neither counted nor given an event.
      if (conn.execute(
                  "UPDATE generation_jobs SET status = 'queued', attempt_count = 0, assigned_profile_id = NULL, "
                  "reserved_profile_id = NULL, reserved_at = NULL, next_attempt_at = NULL, last_error = ?, "
                  "updated_at = ? WHERE id = ? AND status = 'failed'",
                  {MESSAGE_QUOTA_REQUEUED, now, id})
              .rowcount() == 0)
        continue;
      ++changed;
      // The requeue text has just replaced `last_error` on the job, so the old message, read
      // beforehand, is passed to the event to keep the original reason.
      write_execution_event(conn, ctx(), id, std::nullopt, "quota_requeued",
                            std::string(MESSAGE_QUOTA_REQUEUED) + " 原失败信息：" + old_message, "", now);
      TaskGroupFamily::sync_task_group_status(conn, job.text("task_group_id"), now);
    }
    return changed;
  });
}

}  // namespace korv
