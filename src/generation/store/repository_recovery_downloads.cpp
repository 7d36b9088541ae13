/*
 * Takes a generation job through the recovery of videos that its recorded Doubao conversation
 * still holds. get_recovery_download_context vets the job and may store a missing conversation
 * address on it; begin_recovery_download requires that stored address and sets
 * "recovery_downloading", the status that the completing, failing and interrupting calls look for
 * before they change anything. reconcile_orphaned_recovery_archive feeds files it finds on disk
 * into the same completing step. Each change of a job's status is followed by
 * sync_task_group_status inside the same connect_immediate call, so job and group move together.
 */
#include "generation/store/repository_recovery_downloads.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "generation/store/repository_worker_outcomes.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/planning/execution_events.h"
#include "store/planning/repository_jobs.h"
#include "store/planning/repository_task_groups.h"
#include "store/reference/doubao_chat_address.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Bounds last_error when a failure or interruption stores the caller's message; the execution
// event is handed the uncut message.
constexpr std::size_t TEXT_MAX_CHARACTERS = 1000;
// Repeats in SQL the test begin_recovery_download makes on the row it read, so the UPDATE applies
// it once more at the moment of change. Both forms must change together: a status accepted by the
// C++ test alone would end in the state-changed error.
constexpr std::string_view RECOVERABLE_STATUSES_SQL =
    "(status IN ('failed', 'download_pending', 'recovery_required') "
    "OR (status = 'completed' AND actual_video_count < COALESCE(requested_video_count, 1)))";
// Lower case, because recovery_file_number compares them with a lowered file name.
constexpr std::string_view RECOVERY_VIDEO_EXTENSIONS[] = {".mp4", ".mov", ".webm"};

// The LEFT JOIN keeps a job that has no profile row; profile_row_id is then null and
// require_profile refuses it with its own message. An inner join would report such a job as not
// found.
Row require_job_with_profile(RetryingConnection& conn, std::string_view job_id) {
  std::optional<Row> job =
      conn.execute(
              "SELECT j.*, g.product_id AS product_id, g.product_snapshot AS product_snapshot, t.language AS language, "
              "p.id AS profile_row_id, p.local_path AS local_path, p.name AS profile_name "
              "FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
              "JOIN language_tasks t ON t.id = j.language_task_id "
              "LEFT JOIN profiles p ON p.id = j.assigned_profile_id WHERE j.id = ?",
              {job_id})
          .fetchone();
  if (!job) throw NotFoundError(std::string(MESSAGE_GENERATION_JOB_NOT_FOUND));
  return std::move(*job);
}

// Tests the joined profile row and not assigned_profile_id, so an id that points to no existing
// profile is refused too.
void require_profile(const Row& job) {
  if (job.is_null("profile_row_id")) throw ValidationError(std::string(MESSAGE_RECOVERY_NO_PROFILE));
}

// The status comes from the argument because the row was read before the caller's UPDATE. The
// other columns are copied from the row in the order given, which ordered_json keeps.
ordered_json record_of(const Row& job, std::string_view status, std::initializer_list<const char*> columns) {
  ordered_json record = ordered_json::object();
  for (const char* column : columns)
    record[column] = std::string_view(column) == "status" ? ordered_json(status) : sql_value_to_json(job[column]);
  record["manual_chat_selection"] = false;
  return record;
}

// The output number of a library file of the job ("…_<job id>_<number>.<video extension>"),
// letter case of the extension ignored.
std::optional<std::int64_t> recovery_file_number(const std::string& name, std::string_view job_id) {
  // Lowering ASCII letters keeps the length, so a position found in the lowered copy is valid in
  // the original name. For job "j7", "clip_j7_3.MP4" has the stem "clip_j7_3" and gives 3.
  const std::string lower = text::to_lower_ascii(name);
  std::size_t stem_end = std::string::npos;
  for (std::string_view extension : RECOVERY_VIDEO_EXTENSIONS)
    if (lower.size() > extension.size() && lower.ends_with(extension)) stem_end = lower.size() - extension.size();
  if (stem_end == std::string::npos) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, stem_end);
  const std::size_t separator = stem.rfind('_');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view digits = stem.substr(separator + 1);
  // At most 12 digits, so std::stoll cannot overflow. The digit test also keeps out signs and
  // leading spaces, which std::stoll would accept.
  if (digits.empty() || digits.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The underscore before the id keeps apart a longer id with the same ending: for job "7",
  // "clip_17_2.mp4" is refused and "clip_7_2.mp4" gives 2.
  if (!stem.substr(0, separator).ends_with("_" + std::string(job_id))) return std::nullopt;
  return std::stoll(std::string(digits));
}

}  // namespace

// This is a write as well as a read: it may copy an address from an event onto the job and may end
// a running job. The refusals for status, profile and address come before the status change, so a
// running job without a usable address stays running.
ordered_json RecoveryDownloadFamily::get_recovery_download_context(std::string_view job_id) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const Row job = require_job_with_profile(conn, job_id);
    std::string status = job.text("status");
    if (status != "failed" && status != "running" && status != "download_pending" && status != "recovery_required")
      throw ValidationError(std::string(MESSAGE_RECOVERY_STATUS_REFUSED));
    require_profile(job);

    std::string address = job.text("doubao_chat_url");
    std::optional<std::string> submitted_at = job.optional_text("submitted_at");
    // The search is limited to events of the assigned profile and takes the newest one with
    // evidence, rowid deciding between equal times. If that evidence is no canonical address,
    // older events are not tried.
    if (!is_canonical_doubao_chat_address(address)) {
      // Earlier writers recorded the address only as the event's evidence.
      const std::optional<Row> event =
          conn.execute(
                  "SELECT evidence_path, created_at FROM execution_events WHERE generation_job_id = ? "
                  "AND profile_id = ? AND event_type = 'conversation_recorded' AND evidence_path <> '' "
                  "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                  {job_id, job["assigned_profile_id"]})
              .fetchone();
      if (event && is_canonical_doubao_chat_address(event->text("evidence_path"))) {
        address = text::cut(event->text("evidence_path"), CHAT_ADDRESS_MAX_CHARACTERS);
        // The event's time stands in for a submission time that is null or empty; an existing one
        // is kept.
        if (!submitted_at || submitted_at->empty()) submitted_at = event->text("created_at");
        // Stored on the job because begin_recovery_download reads the address from the job row and
        // does not look at events.
        conn.execute("UPDATE generation_jobs SET doubao_chat_url = ?, submitted_at = ?, updated_at = ? WHERE id = ?",
                     {address, submitted_at, now, job_id});
      }
    }
    // Tested again for both sources: the job's own address may be unusable with no event to
    // replace it, and an address cut to the maximum length may have lost its canonical form.
    if (!is_canonical_doubao_chat_address(address)) throw ValidationError(std::string(MESSAGE_RECOVERY_NO_ADDRESS));

    // begin_recovery_download does not accept "running", so this change is what opens the way to
    // it. The local status follows when a row really changed, which keeps the answer in line with
    // the store.
    if (status == "running" &&
        conn.execute(
                "UPDATE generation_jobs SET status = 'recovery_required', reserved_profile_id = NULL, reserved_at = NULL, "
                "next_attempt_at = NULL, last_error = '用户请求手动补下载，请在原豆包对话中核对结果', updated_at = ? "
                "WHERE id = ? AND status = 'running'",
                {now, job_id})
                .rowcount() > 0) {
      status = "recovery_required";
      TaskGroupFamily::sync_task_group_status(conn, job.text("task_group_id"), now);
    }
    ordered_json record = record_of(job, status, {"id", "task_group_id", "status", "assigned_profile_id"});
    record["doubao_chat_url"] = address;
    record["submitted_at"] = submitted_at ? ordered_json(*submitted_at) : ordered_json(nullptr);
    record["local_path"] = sql_value_to_json(job["local_path"]);
    record["profile_name"] = sql_value_to_json(job["profile_name"]);
    record["manual_chat_selection"] = false;
    return record;
  });
}

// Taking the job out of its recoverable status is what makes the attempt exclusive: a second call
// finds "recovery_downloading", which is not accepted here, and is refused.
ordered_json RecoveryDownloadFamily::begin_recovery_download(std::string_view job_id) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const Row job = require_job_with_profile(conn, job_id);
    const std::string status = job.text("status");
    // A completed job qualifies while videos are missing: 2 of 3 is accepted, 3 of 3 is refused. A
    // null requested count stands for 1.
    const bool partial = status == "completed" &&
                         job.integer("actual_video_count") < job.optional_integer("requested_video_count").value_or(1);
    if (status != "failed" && status != "download_pending" && status != "recovery_required" && !partial)
      throw ValidationError(std::string(MESSAGE_RECOVERY_STATUS_REFUSED));
    require_profile(job);
    if (!is_canonical_doubao_chat_address(job.text("doubao_chat_url")))
      throw ValidationError(std::string(MESSAGE_RECOVERY_NO_ADDRESS));
    const auto changed = conn.execute("UPDATE generation_jobs SET status = 'recovery_downloading', last_error = '', "
                                      "updated_at = ? WHERE id = ? AND " +
                                          std::string(RECOVERABLE_STATUSES_SQL),
                                      {now, job_id})
                             .rowcount();
    if (changed == 0) throw ValidationError(std::string(MESSAGE_STATE_CHANGED));
    write_execution_event(conn, ctx(), job_id, job.text("assigned_profile_id"), "recovery_download_started",
                          "已打开原豆包对话，等待去水印扩展下载", "", now);
    TaskGroupFamily::sync_task_group_status(conn, job.text("task_group_id"), now);
    // The answer carries the status read before the UPDATE, for example "failed", so the caller
    // learns what the job was and not that it is now "recovery_downloading".
    return record_of(job, status,
                     {"id", "task_group_id", "status", "assigned_profile_id", "doubao_chat_url", "sequence_number",
                      "requested_video_count", "actual_video_count", "product_id", "product_snapshot", "language",
                      "local_path", "profile_name"});
  });
}

// Settles an attempt: the files are split by content, and the job's count and the profile's daily
// use rise by the new videos alone. The job must still be "recovery_downloading" under the same
// profile, so a report that arrives after an interruption is refused.
std::int64_t RecoveryDownloadFamily::complete_recovery_download(std::string_view job_id, std::string_view profile_id,
                                                                const std::vector<fs::path>& stored_paths) const {
  // Refused up front, because an empty list would otherwise take the path for nothing but
  // duplicates below.
  if (stored_paths.empty()) throw ValidationError(std::string(MESSAGE_RECOVERY_NO_FILES));
  const std::string now = ctx().now_iso();
  const std::string today = ctx().today();
  const std::string profile(profile_id);
  std::vector<std::string> asset_ids;
  const std::int64_t archived = db().connect_immediate([&](RetryingConnection& conn) -> std::int64_t {
    const std::optional<Row> job =
        conn.execute(
                "SELECT j.*, g.product_id AS product_id, t.country AS country, t.language AS language "
                "FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
                "JOIN language_tasks t ON t.id = j.language_task_id "
                "WHERE j.id = ? AND j.status = 'recovery_downloading' AND j.assigned_profile_id = ?",
                {job_id, profile})
            .fetchone();
    if (!job) throw ValidationError(std::string(MESSAGE_RECOVERY_NOT_COMPLETABLE));
    const std::string group = job->text("task_group_id");

    const DuplicateSplit split = WorkerOutcomeFamily::split_duplicate_video_paths(
        stored_paths, WorkerOutcomeFamily::asset_content_hashes(conn, job_id));
    for (const fs::path& duplicate : split.duplicates) ctx().move_to_trash(duplicate, TRASH_DUPLICATE_VIDEOS);
    // With nothing new, the video count, daily use and assets stay untouched, and the job returns
    // to a status from which another attempt can begin.
    if (split.unique.empty()) {
      conn.execute(
          "UPDATE generation_jobs SET status = 'recovery_required', completed_at = NULL, last_error = ?, updated_at = ? "
          "WHERE id = ? AND status = 'recovery_downloading'",
          {MESSAGE_RECOVERY_ALL_DUPLICATES, now, job_id});
      write_execution_event(conn, ctx(), job_id, profile, "recovery_duplicate_download_ignored",
                            MESSAGE_RECOVERY_ALL_DUPLICATES, "", now);
      TaskGroupFamily::sync_task_group_status(conn, group, now);
      return 0;
    }

    const auto unique = static_cast<std::int64_t>(split.unique.size());
    // With 1 archived, 1 new and 3 requested the total is 2, so the job becomes "download_pending"
    // and keeps the partial text as last_error. One more new video gives 3, "completed" and an
    // empty last_error. The total is not capped at the request.
    const std::int64_t total = job->integer("actual_video_count") + unique;
    const std::int64_t requested = job->optional_integer("requested_video_count").value_or(1);
    const bool complete = total >= requested;
    const std::string partial = "目标 " + std::to_string(requested) + " 条，补下载后已归档 " + std::to_string(total) +
                                " 条；仍可从原豆包对话继续补下载。";
    // COALESCE keeps the first quota_counted_at of the job. completed_at is set on a partial
    // result too.
    conn.execute(
        "UPDATE generation_jobs SET status = ?, actual_video_count = ?, completed_at = ?, next_attempt_at = NULL, "
        "last_error = ?, quota_counted_at = COALESCE(quota_counted_at, ?), updated_at = ? "
        "WHERE id = ? AND status = 'recovery_downloading'",
        {complete ? "completed" : "download_pending", total, now, complete ? std::string() : partial, now, now, job_id});
    // Only the new files count: videos the worker archived were counted when it did.
    WorkerOutcomeFamily::increment_profile_daily_usage(conn, profile, today, now, unique);
    asset_ids = WorkerOutcomeFamily::insert_video_assets(conn, ctx(), *job, split.unique, now);
    if (complete) {
      write_execution_event(conn, ctx(), job_id, profile, "recovery_download_completed",
                            "已从原豆包对话补下载并归档，当前共 " + std::to_string(total) + " 条视频", "", now);
    } else {
      write_execution_event(conn, ctx(), job_id, profile, "download_pending", partial, "", now);
    }
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    return unique;
  });
  // Called after the unit of work has returned, with the ids of the asset rows it inserted. The
  // list is empty when all files were duplicates.
  WorkerOutcomeFamily(shared_context()).hand_new_assets_to_publication(asset_ids);
  return archived;
}

// Reads which output numbers are missing, searches the library outside any store callback and
// leaves the writing to complete_recovery_download. That call checks status and profile again, so
// a job that changed during the search raises its ValidationError.
std::optional<ordered_json> RecoveryDownloadFamily::reconcile_orphaned_recovery_archive(
    std::string_view job_id, const fs::path& videos_root) const {
  struct Orphans {
    std::string profile_id;
    std::int64_t first_missing = 0;
    std::int64_t last_missing = 0;
    std::vector<std::string> registered;
  };
  const std::optional<Orphans> wanted = db().connect([&](RetryingConnection& conn) -> std::optional<Orphans> {
    const std::optional<Row> job =
        conn.execute(
                "SELECT assigned_profile_id, actual_video_count, requested_video_count FROM generation_jobs "
                "WHERE id = ? AND status = 'recovery_downloading' AND COALESCE(assigned_profile_id, '') <> ''",
                {job_id})
            .fetchone();
    if (!job) return std::nullopt;
    // With 1 video archived and 3 requested, numbers 2 to 3 are missing. With 3 of 3 the range
    // runs from 4 to 3, which is empty and ends the call before the search.
    Orphans orphans{job->text("assigned_profile_id"), job->integer("actual_video_count") + 1,
                    job->optional_integer("requested_video_count").value_or(1), {}};
    // Covers the assets of all jobs. lexically_normal tidies the spelling without resolving links;
    // the walk normalises its paths the same way, so both sides can be compared as text. The walk
    // yields absolute paths, so a relative stored path would not match.
    for (const Row& asset : conn.execute("SELECT stored_path FROM video_assets", {}))
      orphans.registered.push_back(fs::path(asset.text("stored_path")).lexically_normal().string());
    return orphans;
  });
  if (!wanted || wanted->first_missing > wanted->last_missing) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::absolute(videos_root, ec);
  if (ec || !fs::is_directory(root, ec)) return std::nullopt;

  // Walked without following links: a link out of the library is never archived.
  std::vector<std::tuple<std::int64_t, std::string, fs::path>> found;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // symlink_status describes the link itself, so a link that points to a video is not a regular
    // file here and is skipped.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (status.type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    const std::optional<std::int64_t> number = recovery_file_number(name, job_id);
    if (!number || *number < wanted->first_missing || *number > wanted->last_missing) continue;
    // On an error file_size returns the largest possible value and not 0, hence the separate look
    // at ec. An empty file is skipped, while an unreadable size gives up the whole search.
    if (it->file_size(ec) == 0 || ec) {
      if (ec) return std::nullopt;
      continue;
    }
    // A file an asset already names is that asset's video, not an orphan.
    const std::string normal = it->path().lexically_normal().string();
    if (std::find(wanted->registered.begin(), wanted->registered.end(), normal) != wanted->registered.end()) continue;
    found.emplace_back(*number, name, it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check of ec. Without this test a walk that broke off would be archived as if it were
  // whole.
  if (ec) return std::nullopt;
  if (found.empty()) return std::nullopt;
  // Sorted by output number, then name and path, so the order of archiving does not depend on the
  // order of the directory walk.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  ordered_json output_paths = ordered_json::array();
  for (const auto& entry : found) {
    files.push_back(std::get<2>(entry));
    output_paths.push_back(text::sanitize_utf8(std::get<2>(entry).string()));
  }

  const std::int64_t archived = complete_recovery_download(job_id, wanted->profile_id, files);
  // Read back because complete_recovery_download answers just a count. last_error holds the
  // partial or duplicate text, and is empty for a completed job.
  const Row job = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT status, actual_video_count, last_error FROM generation_jobs WHERE id = ?", {job_id})
        .fetchone()
        .value();
  });
  ordered_json answer = ordered_json::object();
  answer["archived_count"] = archived;
  answer["status"] = job.text("status");
  answer["actual_video_count"] = job.integer("actual_video_count");
  answer["message"] = job.text("last_error");
  answer["profile_id"] = wanted->profile_id;
  answer["output_paths"] = output_paths;
  return answer;
}

// A report that no longer fits is dropped without an error: if the job has left
// "recovery_downloading" or has another profile, nothing is written.
void RecoveryDownloadFamily::fail_recovery_download(std::string_view job_id, std::string_view profile_id,
                                                    std::string_view message, std::string_view evidence_path) const {
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job =
        conn.execute("SELECT task_group_id FROM generation_jobs WHERE id = ? AND status = 'recovery_downloading' "
                     "AND assigned_profile_id = ?",
                     {job_id, profile_id})
            .fetchone();
    if (!job) return;
    conn.execute("UPDATE generation_jobs SET status = 'recovery_required', last_error = ?, updated_at = ? "
                 "WHERE id = ? AND status = 'recovery_downloading'",
                 {text::cut(message, TEXT_MAX_CHARACTERS), now, job_id});
    write_execution_event(conn, ctx(), job_id, std::string(profile_id), "recovery_download_failed", message,
                          evidence_path, now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
  });
}

// Takes the profile from the job, null included, where fail_recovery_download has the caller name
// it. The job is returned even when no lease row matched.
bool RecoveryDownloadFamily::interrupt_recovery_download(std::string_view job_id, std::string_view owner_id,
                                                         std::string_view message) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> job =
        conn.execute("SELECT task_group_id, assigned_profile_id FROM generation_jobs WHERE id = ? "
                     "AND status = 'recovery_downloading'",
                     {job_id})
            .fetchone();
    if (!job) return false;
    const SqlValue profile = (*job)["assigned_profile_id"];
    if (!owner_id.empty()) {
      conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'doubao' AND resource_id = ? "
                   "AND owner_id = ?",
                   {profile, owner_id});
    } else {
      // Never a lease by profile alone: a later attempt, a login window or the worker may own it.
      const std::string prefix = std::string(RECOVERY_DOWNLOAD_OWNER_PREFIX) + std::string(job_id) + ":";
      // The closing colon ends the job id, so the prefix for job 12 does not match a lease of job
      // 123. substr compares literally, where LIKE would read _ or % in an id as wildcards.
      conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'doubao' AND resource_id = ? "
                   "AND substr(owner_id, 1, length(?)) = ?",
                   {profile, prefix, prefix});
    }
    conn.execute("UPDATE generation_jobs SET status = 'recovery_required', last_error = ?, updated_at = ? "
                 "WHERE id = ? AND status = 'recovery_downloading'",
                 {text::cut(message, TEXT_MAX_CHARACTERS), now, job_id});
    write_execution_event(conn, ctx(), job_id, profile.as_optional_text(), "recovery_download_interrupted", message,
                          "", now);
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    return true;
  });
}

}  // namespace korv
