/*
 * Starts, watches and winds up the child process that downloads a job's videos again from its
 * Doubao chat. Three records are kept in step: the job's JSON status file, the profile lease in
 * the store and the in-memory child registry. A launch takes the lease, writes the file, spawns
 * the child, registers it and adds its pid to the file. Status reads, stops and the sweep then
 * work from registry and file, so an attempt begun by an earlier console can still be recognised
 * by its pid and owner id. Work on the status files happens under one mutex, which the public
 * functions take and the helpers expect to be held.
 */
#include "console/recovery_downloads.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "console/context.h"
#include "console/http.h"
#include "console/status_records.h"
#include "generation/doubao_recovery_download.h"
#include "generation/status_file.h"
#include "generation/store/repository_archive_journal.h"
#include "generation/store/repository_recovery_downloads.h"
#include "generation/worker_manager.h"
#include "platform/log.h"
#include "platform/process.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/planning/repository_jobs.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"
#include "store/runtime/process_utils.h"

namespace korv::console {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* LOG_TAG = "recovery-download";
constexpr const char* RECOVERY_PURPOSE = "原豆包对话补下载";
constexpr const char* MESSAGE_LAUNCH_ANSWER = "正在打开原豆包对话，请在窗口中核对视频后点击扩展下载";
constexpr const char* MESSAGE_FOLDER_MISSING = "豆包 Profile 浏览器目录缺失；请重新登录后再补下载";
constexpr const char* MESSAGE_START_FAILED = "无法启动补下载：";
constexpr const char* MESSAGE_NOT_FOUND = "补下载记录不存在";
constexpr const char* MESSAGE_UNREADABLE = "补下载状态无法读取：";
constexpr const char* MESSAGE_NOT_AN_OBJECT = "补下载状态格式无效";
constexpr const char* MESSAGE_HELD_ELSEWHERE = "补下载由此前启动的应用保留；请先关闭其窗口，再刷新此页以安全恢复";
constexpr const char* MESSAGE_CHILD_GONE = "补下载进程已停止；已释放 Profile，请重新打开原豆包对话核对并补下载";
constexpr const char* MESSAGE_STOPPED = "已停止补下载并释放 Profile；请在原豆包对话核对结果后重试补下载";
constexpr const char* MESSAGE_JOURNAL_COMPLETED = "已从归档事务恢复视频资产，任务已标记为已生成。";
constexpr const char* MESSAGE_JOURNAL_PARTIAL = "已从归档事务恢复视频资产；仍可继续补下载缺失视频。";
// States in which a dead child means an interrupted attempt. A status missing from this list is
// left as it stands when its child is gone, so a new in-progress state has to be added here too.
constexpr std::string_view ACTIVE_STATES[] = {"opening",    "starting",  "archiving",
                                              "capturing",  "downloaded", "downloading",
                                              "waiting_for_extension_item"};

// Status files are read, settled and rewritten under one lock, so two today views never settle
// the same attempt twice and a launch's write-back never races a settlement.
std::mutex& files_mutex() {
  // Built on first use, with initialisation that the language makes thread-safe. The mutex is not
  // recursive, so a helper called under the lock must not take it again.
  static std::mutex mutex;
  return mutex;
}

fs::path recovery_folder(const ConsoleContext& context) { return context.app_root() / "recovery-downloads"; }

fs::path status_path(const ConsoleContext& context, const std::string& job_id) {
  // The id goes into the file name unchanged, so callers check it with is_record_id first.
  return recovery_folder(context) / (job_id + ".json");
}

std::string text_of(const ordered_json& record, const char* key) {
  const auto found = record.find(key);
  // A missing key and a value that is not a string both give an empty string, which callers treat
  // as absent.
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

long long pid_of(const ordered_json& record) {
  const auto found = record.find("pid");
  // Zero stands for no known process. The file has no pid between the launch's first write and its
  // write-back.
  return found != record.end() && found->is_number_integer() ? found->get<long long>() : 0;
}

bool is_active_state(const std::string& status) {
  for (std::string_view state : ACTIVE_STATES)
    if (status == state) return true;
  return false;
}

// Local time to the microsecond, no zone.
std::string local_iso_microseconds(std::chrono::system_clock::time_point now) {
  // Keeps only the part below one second: 1700000000000042 microseconds leave 42, printed as
  // ".000042" with leading zeros so that the fraction has six digits.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char fraction[24];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return format_local_iso(now) + fraction;
}

// The arguments after the program: the mode word, the attempt's paths, then the lease's four.
std::vector<std::string> recovery_arguments(ConsoleContext& context, const std::string& job_id, const fs::path& status,
                                            const std::string& profile_id, const std::string& owner_id) {
  // is_recovery_child looks for the mode word and the owner id in the running process's command
  // line, so both must stay in it as plain arguments.
  return {generation::RECOVERY_DOWNLOAD_MODE,
          "--root", context.data_root().string(),
          "--selectors", (context.resource_root() / "config" / "selectors.yaml").string(),
          "--job-id", job_id,
          "--status-path", status.string(),
          "--database", context.database().path().string(),
          "--session-kind", "doubao",
          "--session-profile-id", profile_id,
          "--session-owner-id", owner_id};
}

// The status file as an object; HttpError 404 / 500 otherwise.
ordered_json read_checked(const ConsoleContext& context, const std::string& job_id) {
  if (!is_record_id(job_id)) throw HttpError(404, MESSAGE_NOT_FOUND);
  std::optional<ordered_json> record;
  try {
    record = read_status_json(status_path(context, job_id));
  } catch (const std::runtime_error& failure) {
    throw HttpError(500, MESSAGE_UNREADABLE + std::string(failure.what()));
  }
  if (!record) throw HttpError(404, MESSAGE_NOT_FOUND);
  if (!record->is_object()) throw HttpError(500, MESSAGE_NOT_AN_OBJECT);
  return *record;
}

// The registry is reaped at every read: an ended child leaves it here.
void reap_ended(ConsoleContext& context) { context.recovery_processes().remove_ended(); }

// Removes the attempt's child from the registry (it has ended or was ended) and reaps it.
void drop_registered(ConsoleContext& context, const std::string& job_id) {
  // Taking the child moves it out of the registry. An attempt started by an earlier console has no
  // entry, and the call then does nothing, as it does when repeated.
  if (auto child = context.recovery_processes().take(job_id)) platform::reap_in_background(std::move(*child));
}

// Whether the pid is this attempt's recovery child: its command line names the mode and the
// attempt's lease owner.
bool is_recovery_child(long long pid, const std::string& owner_id) {
  std::vector<std::string> tokens{generation::RECOVERY_DOWNLOAD_MODE};
  if (!owner_id.empty()) tokens.push_back(owner_id);
  return process_utils::process_command_line_contains(pid, tokens);
}

// A child this console started counts while it has not ended; a child of an earlier console
// while its pid runs as that attempt's recovery child (a pid the system gave to another
// program since does not keep the attempt alive).
bool child_alive(ConsoleContext& context, const std::string& job_id, const ordered_json& record) {
  // Reaping has to come first: it takes ended children out, so that a remaining entry can count as
  // a live one.
  reap_ended(context);
  if (context.recovery_processes().contains(job_id)) return true;
  const long long pid = pid_of(record);
  return pid > 0 && process_utils::is_process_alive(pid) && is_recovery_child(pid, text_of(record, "owner_id"));
}

void release_lease(const ConsoleContext& context, const std::string& profile_id, const std::string& owner_id) {
  // A record without a profile or an owner names no lease, so there is nothing to give back.
  if (profile_id.empty() || owner_id.empty()) return;
  context.repo().profile_sessions().release_profile_session("doubao", profile_id, owner_id);
}

// One attempt whose child is no longer alive; true when it was settled (the file rewritten).
bool settle_one(ConsoleContext& context, const std::string& job_id, ordered_json& record) {
  const auto store = context.repo().shared_context();
  const std::string owner_id = text_of(record, "owner_id");
  const fs::path path = status_path(context, job_id);
  const std::string entry = text_of(record, "archive_transaction_id");
  if (!entry.empty()) {
    std::optional<std::string> status;
    try {
      // The three exception types caught below leave status empty, and control falls through to
      // the orphan check; other exceptions reach the caller. The file keeps its
      // archive_transaction_id after settling, so later reads with no live child replay the same
      // entry again.
      status = ArchiveJournalFamily(store).recover_video_archive_transaction(entry);
    } catch (const NotFoundError&) {
    } catch (const ValidationError&) {
    } catch (const fs::filesystem_error&) {
    }
    if (status) {
      // The file is rewritten after the lease is released. If that write throws, the file still
      // holds its old state and the next read goes through settlement again.
      release_lease(context, text_of(record, "profile_id"), owner_id);
      record["status"] = *status;
      record["message"] = *status == "completed" ? MESSAGE_JOURNAL_COMPLETED : MESSAGE_JOURNAL_PARTIAL;
      record["process_alive"] = false;
      generation::write_status_object(path, record);
      drop_registered(context, job_id);
      return true;
    }
  }
  // An empty result means no files were found to account for. The caller then decides whether the
  // attempt counts as interrupted.
  const auto orphans =
      RecoveryDownloadFamily(store).reconcile_orphaned_recovery_archive(job_id, context.app_root() / "videos");
  if (!orphans) return false;
  std::string profile_id = text_of(record, "profile_id");
  // The store's answer supplies the profile when the file does not name one; without it
  // release_lease would do nothing.
  if (profile_id.empty()) profile_id = text_of(*orphans, "profile_id");
  release_lease(context, profile_id, owner_id);
  const std::string status = text_of(*orphans, "status");
  // Missing counts read as 0. With archived_count 2 and actual_video_count 4 on a job not yet
  // completed, the message says that 2 videos were archived, that there are now 4, and that the
  // missing ones can still be downloaded.
  const std::string archived = std::to_string(orphans->value("archived_count", 0LL));
  const std::string total = std::to_string(orphans->value("actual_video_count", 0LL));
  record["status"] = status;
  record["message"] = status == "completed"
                          ? "已核对异常退出前归档的 " + archived + " 条视频；任务已标记为已生成（共 " + total + " 条）。"
                          : "已核对异常退出前归档的 " + archived + " 条视频；当前共 " + total +
                                " 条，仍可继续补下载缺失视频。";
  record["output_paths"] = orphans->at("output_paths");
  record["process_alive"] = false;
  generation::write_status_object(path, record);
  drop_registered(context, job_id);
  return true;
}

// The job back to "recovery_required" with `message`, the file saying so.
void interrupt_attempt(ConsoleContext& context, const std::string& job_id, ordered_json& record,
                       const char* message) {
  // The store changes before the file does. If this call throws, the file keeps its old status and
  // the registry entry stays, so the step can be tried again.
  RecoveryDownloadFamily(context.repo().shared_context())
      .interrupt_recovery_download(job_id, text_of(record, "owner_id"), message);
  record["status"] = "recovery_required";
  record["message"] = message;
  record["process_alive"] = false;
  generation::write_status_object(status_path(context, job_id), record);
  drop_registered(context, job_id);
}

ordered_json with_job_id(const std::string& job_id, const ordered_json& record) {
  // job_id is inserted first so that it leads the ordered answer. A job_id key inside the file
  // would replace the value but not the position.
  ordered_json answer = {{"job_id", job_id}};
  for (const auto& item : record.items()) answer[item.key()] = item.value();
  return answer;
}

}  // namespace

ordered_json launch_recovery_download(ConsoleContext& context, const std::string& job_id) {
  const SchedulerRepository& repo = context.repo();
  // Every refusal up to and including the lease is a 422 and comes before the status file is
  // touched.
  if (!is_record_id(job_id)) throw HttpError(422, std::string(MESSAGE_GENERATION_JOB_NOT_FOUND));
  const RecoveryDownloadFamily recovery(repo.shared_context());
  ordered_json job;
  try {
    job = recovery.get_recovery_download_context(job_id);
  } catch (const NotFoundError& error) {
    throw HttpError(422, error.what());
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  }
  const auto folder = repo.resolve_profile_path(text_of(job, "local_path"), "doubao");
  std::error_code missing;
  // The error_code overload does not throw, so a folder that cannot be examined is refused like a
  // missing one.
  if (!folder || !fs::is_directory(*folder, missing)) throw HttpError(422, MESSAGE_FOLDER_MISSING);

  const std::string profile_id = text_of(job, "assigned_profile_id");
  // The random suffix gives each launch its own owner, so a leftover owner id from an earlier
  // attempt at the same job does not match the new lease.
  const std::string owner_id = std::string(RECOVERY_DOWNLOAD_OWNER_PREFIX) + job_id + ":" + random_hex(16);
  const auto sessions = repo.profile_sessions();
  try {
    // Taken before the status file is written: a launch refused because the profile is in use
    // leaves the running attempt's file as it was.
    sessions.acquire_profile_session("doubao", profile_id, owner_id, RECOVERY_PURPOSE,
                                     profile_sessions::RECOVERY_DOWNLOAD_LEASE_SECONDS);
  } catch (const ValidationError& error) {
    throw HttpError(422, error.what());
  }

  // Held until the pid has been written back. A status read in between would find "starting" with
  // neither a registered child nor a pid, and would treat the attempt as dead.
  std::lock_guard lock(files_mutex());
  const fs::path path = status_path(context, job_id);
  platform::ChildProcess child;
  try {
    // Written before the spawn because the child writes the same file; writing it afterwards could
    // overwrite progress the child had already reported.
    generation::write_status_object(path, {{"status", "starting"},
                                           {"message", generation::MESSAGE_RECOVERY_STARTING},
                                           {"owner_id", owner_id},
                                           {"started_at", local_iso_microseconds(system_clock()->now())},
                                           {"profile_id", profile_id},
                                           {"lease_seconds", profile_sessions::RECOVERY_DOWNLOAD_LEASE_SECONDS}});
    platform::SpawnOptions options;
    options.argv.push_back(context.worker_controller().executable().string());
    for (auto& argument : recovery_arguments(context, job_id, path, profile_id, owner_id))
      options.argv.push_back(std::move(argument));
    options.working_directory = context.data_root();
    options.log_file = context.app_root() / "logs" / ("recovery-download-" + job_id + ".log");
    fs::create_directories(options.log_file->parent_path());
    child = platform::spawn(options);
  } catch (const std::exception& failure) {
    // Covers a failed file write as well as a failed spawn. A "starting" file may stay behind
    // without a pid; the next status read finds no live child and settles or interrupts it.
    sessions.release_profile_session("doubao", profile_id, owner_id);
    throw HttpError(500, MESSAGE_START_FAILED + std::string(failure.what()));
  }
  // Read before the move below, after which the local child object no longer stands for the
  // process.
  const long long pid = child.pid();
  context.recovery_processes().put(job_id, std::move(child));

  ordered_json record;
  try {
    // The child may already have moved the status on, so its current file is read again and the
    // launch's fields are merged into it. A failed read leaves a null record, which the minimal
    // one below replaces.
    record = read_status_json(path).value_or(ordered_json());
  } catch (const std::exception&) {
  }
  if (!record.is_object())
    record = {{"status", "starting"}, {"message", generation::MESSAGE_RECOVERY_STARTING}};
  record["pid"] = pid;
  record["owner_id"] = owner_id;
  record["profile_id"] = profile_id;
  record["lease_seconds"] = profile_sessions::RECOVERY_DOWNLOAD_LEASE_SECONDS;
  try {
    generation::write_status_object(path, record);
  } catch (const std::exception& failure) {
    // The child runs and writes the file itself; its pid is missing only until it does.
    platform::log_warning(LOG_TAG, std::string("the child's pid could not be recorded: ") + failure.what());
  }
  return {{"job_id", job_id}, {"status", "starting"}, {"message", MESSAGE_LAUNCH_ANSWER}};
}

ordered_json read_recovery_download(ConsoleContext& context, const std::string& job_id) {
  std::lock_guard lock(files_mutex());
  ordered_json record = read_checked(context, job_id);
  const bool alive = child_alive(context, job_id, record);
  // The order matters: settlement is tried first, and the status is looked at only if it found
  // nothing. A dead child at "capturing" with no recovered files becomes "recovery_required",
  // while a file at "completed" stays unchanged.
  if (!alive && !settle_one(context, job_id, record) && is_active_state(text_of(record, "status")))
    interrupt_attempt(context, job_id, record, MESSAGE_CHILD_GONE);
  ordered_json answer = with_job_id(job_id, record);
  // Replaces the stored flag with the result of the check just made, since the value in the file
  // may be out of date.
  answer["process_alive"] = alive;
  return answer;
}

ordered_json stop_recovery_download(ConsoleContext& context, const std::string& job_id) {
  std::lock_guard lock(files_mutex());
  ordered_json record = read_checked(context, job_id);
  reap_ended(context);
  const auto registered = context.recovery_processes().with([&](ChildRegistry::Children& children) -> long long {
    const auto found = children.find(job_id);
    // Zero covers both a job with no entry and a child that has ended, so a pid is signalled by
    // this route only while its child is still running.
    return found != children.end() && found->second.running() ? found->second.pid() : 0;
  });
  if (registered > 0) {
    platform::end_process_tree(static_cast<pid_t>(registered));
    drop_registered(context, job_id);
  } else if (const long long pid = pid_of(record); pid > 0 && process_utils::is_process_alive(pid)) {
    // The pid may belong to another program by now. The refusal comes before any signal or write,
    // so job and file stay as they were.
    if (!is_recovery_child(pid, text_of(record, "owner_id"))) throw HttpError(409, MESSAGE_HELD_ELSEWHERE);
    platform::end_process_tree(static_cast<pid_t>(pid));
  }
  // Also reached when no process was found; the stop then just resets the job and its file.
  interrupt_attempt(context, job_id, record, MESSAGE_STOPPED);
  return with_job_id(job_id, record);
}

void settle_recovery_downloads(ConsoleContext& context) {
  try {
    // Runs before the files are looked at, and a failure is only logged, so the sweep below still
    // takes place.
    ArchiveJournalFamily(context.repo().shared_context()).reconcile_interrupted_video_archive_transactions();
  } catch (const std::exception& error) {
    platform::log_warning(LOG_TAG, std::string("the archive journal could not be replayed: ") + error.what());
  }
  std::lock_guard lock(files_mutex());
  std::error_code error;
  fs::directory_iterator files(recovery_folder(context), error);
  // A folder that does not exist yet ends up here too: there are no attempts to settle.
  if (error) return;
  for (const fs::directory_iterator end; files != end; files.increment(error)) {
    if (error) return;
    const fs::path path = files->path();
    // Skips anything whose name is not a record id plus ".json", since the stem is used as the job
    // id from here on.
    if (path.extension() != ".json" || !is_record_id(path.stem().string())) continue;
    const std::string job_id = path.stem().string();
    try {
      const auto record = read_status_json(path);
      if (!record || !record->is_object()) continue;
      ordered_json settled = *record;
      // Unlike a status read, the sweep ignores a false result: an active state with nothing to
      // recover stays in the file until someone reads that job's status.
      if (!child_alive(context, job_id, settled)) settle_one(context, job_id, settled);
    } catch (const std::exception& failure) {
      // Caught per file, so one broken record does not keep the remaining ones from being settled.
      platform::log_warning(LOG_TAG, "the recovery of " + job_id + " could not be settled: " + failure.what());
    }
  }
}

}  // namespace korv::console
