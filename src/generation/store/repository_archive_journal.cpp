#include "generation/store/repository_archive_journal.h"

#include <unistd.h>

#include <system_error>

#include "generation/store/repository_recovery_downloads.h"
#include "generation/store/repository_worker_outcomes.h"
#include "platform/move.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/runtime/process_utils.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t ARCHIVE_ERROR_MAX_CHARACTERS = 1000;

// Linux file names may be any bytes; the list keeps them as text with bad sequences replaced.
std::string path_list(const std::vector<fs::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const fs::path& path : paths) list.push_back(path.string());
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<fs::path> parse_path_list(const std::string& stored) {
  std::vector<fs::path> paths;
  const ordered_json list = ordered_json::parse(stored, nullptr, false);
  if (!list.is_array()) return paths;
  for (const auto& item : list)
    if (item.is_string()) paths.emplace_back(item.get<std::string>());
  return paths;
}

bool is_non_empty_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

std::string job_status(RetryingConnection& conn, std::string_view job_id) {
  const std::optional<Row> row = conn.execute("SELECT status FROM generation_jobs WHERE id = ?", {job_id}).fetchone();
  return row ? row->text("status") : std::string();
}

}  // namespace

std::string ArchiveJournalFamily::begin_video_archive_transaction(std::string_view job_id, std::string_view profile_id,
                                                                  std::string_view flow,
                                                                  const std::vector<fs::path>& source_paths,
                                                                  const std::vector<fs::path>& target_paths,
                                                                  std::optional<std::int64_t> owner_pid) const {
  if (flow != "worker" && flow != "recovery") throw ValidationError(std::string(MESSAGE_ARCHIVE_FLOW_INVALID));
  if (source_paths.empty() || source_paths.size() != target_paths.size())
    throw ValidationError(std::string(MESSAGE_ARCHIVE_PATHS_MISMATCH));
  const std::string now = ctx().now_iso();
  const std::string id = ctx().new_id();
  db().connect_immediate([&](RetryingConnection& conn) {
    if (conn.execute("SELECT 1 FROM generation_jobs WHERE id = ? AND assigned_profile_id = ? AND status = ?",
                     {job_id, profile_id, flow == "worker" ? "running" : "recovery_downloading"})
            .empty())
      throw ValidationError(std::string(MESSAGE_JOB_NOT_ARCHIVABLE));
    conn.execute(
        "INSERT INTO video_archive_transactions (id, generation_job_id, profile_id, flow, state, owner_pid, "
        "source_paths, target_paths, created_at, updated_at) VALUES (?, ?, ?, ?, 'prepared', ?, ?, ?, ?, ?)",
        {id, job_id, profile_id, flow, owner_pid.value_or(static_cast<std::int64_t>(::getpid())),
         path_list(source_paths), path_list(target_paths), now, now});
  });
  return id;
}

void ArchiveJournalFamily::mark_video_archive_transaction(std::string_view transaction_id, std::string_view state,
                                                          std::string_view error) const {
  if (state != "prepared" && state != "moving" && state != "moved" && state != "committed" && state != "failed")
    throw ValidationError(std::string(MESSAGE_ARCHIVE_STATE_INVALID));
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE video_archive_transactions SET state = ?, error = ?, updated_at = ?, "
        "committed_at = CASE WHEN ? = 'committed' THEN ? ELSE committed_at END WHERE id = ?",
        {state, text::cut(error, ARCHIVE_ERROR_MAX_CHARACTERS), now, state, now, transaction_id});
  });
}

VideoArchiveTransaction ArchiveJournalFamily::video_archive_transaction(std::string_view transaction_id) const {
  const std::optional<Row> row = db().connect([&](RetryingConnection& conn) {
    return conn.execute("SELECT * FROM video_archive_transactions WHERE id = ?", {transaction_id}).fetchone();
  });
  if (!row) throw NotFoundError(std::string(MESSAGE_ARCHIVE_NOT_FOUND));
  VideoArchiveTransaction entry;
  entry.id = row->text("id");
  entry.generation_job_id = row->text("generation_job_id");
  entry.profile_id = row->text("profile_id");
  entry.flow = row->text("flow");
  entry.state = row->text("state");
  entry.owner_pid = row->integer("owner_pid");
  entry.source_paths = parse_path_list(row->text("source_paths"));
  entry.target_paths = parse_path_list(row->text("target_paths"));
  entry.error = row->text("error");
  return entry;
}

std::string ArchiveJournalFamily::finalize_video_archive_transaction(
    std::string_view transaction_id, const std::optional<std::vector<fs::path>>& stored_paths) const {
  const VideoArchiveTransaction entry = video_archive_transaction(transaction_id);
  const auto current_status = [&] {
    return db().connect([&](RetryingConnection& conn) { return job_status(conn, entry.generation_job_id); });
  };
  if (entry.state == "committed") return current_status();

  std::vector<fs::path> paths;
  if (stored_paths) {
    paths = *stored_paths;
  } else {
    for (const fs::path& target : entry.target_paths)
      if (is_non_empty_file(target)) paths.push_back(target);
  }
  if (paths.empty()) throw ValidationError(std::string(MESSAGE_ARCHIVE_NOTHING_TO_COMMIT));
  try {
    if (entry.flow == "worker") {
      WorkerOutcomeFamily(shared_context()).complete_worker_job(entry.generation_job_id, entry.profile_id, paths);
    } else {
      RecoveryDownloadFamily(shared_context()).complete_recovery_download(entry.generation_job_id, entry.profile_id, paths);
    }
  } catch (const ValidationError&) {
    // The completion was committed before and the process died before this mark: go on.
    const std::string status = current_status();
    if (status != "completed" && status != "download_pending") throw;
  }
  mark_video_archive_transaction(entry.id, "committed");
  return current_status();
}

std::string ArchiveJournalFamily::recover_video_archive_transaction(std::string_view transaction_id) const {
  const VideoArchiveTransaction entry = video_archive_transaction(transaction_id);
  if (entry.state == "committed") return finalize_video_archive_transaction(transaction_id);
  mark_video_archive_transaction(entry.id, "moving");
  std::vector<fs::path> counted;
  try {
    for (std::size_t i = 0; i < entry.source_paths.size() && i < entry.target_paths.size(); ++i) {
      const fs::path& source = entry.source_paths[i];
      const fs::path& target = entry.target_paths[i];
      if (is_non_empty_file(target)) {
        counted.push_back(target);
      } else if (is_non_empty_file(source)) {
        fs::create_directories(target.parent_path());
        platform::move_path(source, target);
        counted.push_back(target);
      }
    }
    if (counted.empty()) throw ValidationError(std::string(MESSAGE_ARCHIVE_FILES_UNAVAILABLE));
    mark_video_archive_transaction(entry.id, "moved");
    return finalize_video_archive_transaction(entry.id, counted);
  } catch (const std::exception& error) {
    mark_video_archive_transaction(entry.id, counted.empty() ? "prepared" : "moved", error.what());
    throw;
  }
}

ordered_json ArchiveJournalFamily::reconcile_interrupted_video_archive_transactions() const {
  const std::vector<Row> entries = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute("SELECT id, owner_pid FROM video_archive_transactions WHERE state IN ('prepared', 'moving', 'moved') "
                 "ORDER BY created_at, rowid")
        .fetchall();
  });
  ordered_json results = ordered_json::array();
  for (const Row& entry : entries) {
    const std::int64_t owner = entry.integer("owner_pid");
    // A writer that still runs settles its own entry.
    if (owner != 0 && process_utils::is_process_alive(owner)) continue;
    ordered_json result = ordered_json::object();
    result["id"] = entry.text("id");
    try {
      result["status"] = recover_video_archive_transaction(entry.text("id"));
    } catch (const std::exception& error) {
      result["status"] = "failed";
      result["error"] = text::sanitize_utf8(error.what());
    }
    results.push_back(result);
  }
  return results;
}

}  // namespace korv
