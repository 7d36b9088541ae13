#include "generation/doubao_recovery_download.h"

#include <CLI/CLI.hpp>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "browser/interrupt.h"
#include "generation/child_session.h"
#include "generation/executor/errors.h"
#include "generation/executor/selectors.h"
#include "generation/status_file.h"
#include "generation/store/repository_archive_journal.h"
#include "generation/store/repository_recovery_downloads.h"
#include "generation/store/repository_worker_outcomes.h"
#include "generation/video_asset_storage.h"
#include "generation/worker_executor.h"
#include "platform/log.h"
#include "platform/move.h"
#include "store/base/clock.h"
#include "store/base/crypto.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"

namespace korv::generation {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* LOG_TAG = "recovery-download";
constexpr std::size_t SYSTEM_THREAD_NAME_BYTES = 15;
constexpr std::chrono::seconds LEASE_RENEWAL_INTERVAL{profile_sessions::RECOVERY_DOWNLOAD_HEARTBEAT_SECONDS};
constexpr std::chrono::seconds LEASE_KEEPER_STOP_WAIT{1};
constexpr const char* MESSAGE_PROFILE_MISMATCH = "补下载 Profile 与已锁定 Profile 不一致";
constexpr const char* MESSAGE_PROFILE_FOLDER_MISSING = "Profile 浏览器目录缺失；请还原包含 Profile 的备份或重新登录";
constexpr const char* MESSAGE_DUPLICATE_DETECTED =
    "补下载文件与已归档视频完全相同，未计入结果；请在原豆包对话选择另一条视频。";
constexpr const char* MESSAGE_ONLY_DUPLICATES = "补下载文件与已归档视频相同，任务仍等待另一条视频。";
constexpr const char* MESSAGE_ARCHIVING = "正在归档补下载视频并同步任务状态";
constexpr const char* MESSAGE_STILL_MISSING = "补下载已归档，仍有缺失视频可继续从原豆包对话补下载";

// The status file of one attempt, shared by the browser flow and the lease keeper. Once the
// lease is lost the keeper's write is the last one: later reports are dropped.
class Attempt {
 public:
  explicit Attempt(fs::path status_path) : status_path_(std::move(status_path)) {}

  void report(const std::string& state, const std::string& message, const json& extra = json::object()) {
    std::lock_guard lock(mutex_);
    if (lease_lost_) return;
    write_recovery_download_status(status_path_, state, message, extra);
  }
  void lose_lease() {
    std::lock_guard lock(mutex_);
    if (lease_lost_) return;
    try {
      write_recovery_download_status(status_path_, "failed", MESSAGE_RECOVERY_LEASE_LOST);
    } catch (const std::exception& error) {
      platform::log_error(LOG_TAG, std::string("the status could not be written: ") + error.what());
    }
    lease_lost_ = true;
    stop_.request_stop();
  }
  bool lease_lost() {
    std::lock_guard lock(mutex_);
    return lease_lost_;
  }
  // Ends the attempt before its next step once the lease is gone.
  void check() {
    if (lease_lost()) throw std::runtime_error(MESSAGE_RECOVERY_LEASE_LOST);
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  fs::path status_path_;
  std::mutex mutex_;
  bool lease_lost_ = false;
  std::stop_source stop_;
};

// Renews the attempt's lease on a thread of its own until told to stop; a refused renewal
// ends the attempt. The thread may outlive a stop that takes too long, so what it uses is shared.
class LeaseKeeper {
 public:
  LeaseKeeper(LocalDatabase database, std::string profile_id, std::string owner_id, std::shared_ptr<Attempt> attempt)
      : state_(std::make_shared<State>()) {
    auto state = state_;
    thread_ = std::thread([state, database = std::move(database), profile_id = std::move(profile_id),
                           owner_id = std::move(owner_id), attempt = std::move(attempt)] {
      const std::string name = std::string(RECOVERY_LEASE_THREAD_NAME).substr(0, SYSTEM_THREAD_NAME_BYTES);
      pthread_setname_np(pthread_self(), name.c_str());
      platform::log_info(LOG_TAG, std::string(RECOVERY_LEASE_THREAD_NAME) + " renews the lease of " + owner_id);
      std::unique_lock lock(state->mutex);
      while (!state->changed.wait_for(lock, LEASE_RENEWAL_INTERVAL, [&] { return state->stop; })) {
        lock.unlock();
        bool renewed = true;
        try {
          renewed = profile_sessions::heartbeat(database, "doubao", profile_id, owner_id,
                                                profile_sessions::RECOVERY_DOWNLOAD_LEASE_SECONDS);
        } catch (const std::exception& error) {
          // A busy store is not a refusal: the next renewal tries again.
          platform::log_warning(LOG_TAG, std::string(RECOVERY_LEASE_THREAD_NAME) +
                                             ": the lease could not be renewed: " + error.what());
        }
        lock.lock();
        if (!renewed) {
          platform::log_error(LOG_TAG, std::string(RECOVERY_LEASE_THREAD_NAME) + ": the lease of " + owner_id +
                                           " was refused; the attempt stops");
          lock.unlock();
          attempt->lose_lease();
          lock.lock();
          break;
        }
      }
      state->done = true;
      state->changed.notify_all();
    });
  }
  ~LeaseKeeper() { stop(); }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Asks the thread to end and waits up to a second for it.
  void stop() {
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    const bool ended = state_->changed.wait_for(lock, LEASE_KEEPER_STOP_WAIT, [&] { return state_->done; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      platform::log_warning(LOG_TAG, std::string(RECOVERY_LEASE_THREAD_NAME) + " did not end within a second");
      thread_.detach();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

std::string text_of(const ordered_json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int count_of(const ordered_json& record, const char* key, int fallback) {
  const auto found = record.find(key);
  return found != record.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

std::string suffix_of(const fs::path& file) {
  const std::string extension = text::to_lower_ascii(file.extension().string());
  return extension.empty() ? std::string(DEFAULT_VIDEO_SUFFIX) : extension;
}

// Moves the kept files into the library through the journal and answers the job's status.
std::string archive_kept_files(const ArchiveJournalFamily& journal, const std::string& entry,
                               const std::vector<fs::path>& kept, const std::vector<fs::path>& targets) {
  try {
    journal.mark_video_archive_transaction(entry, "moving");
    for (std::size_t i = 0; i < kept.size(); ++i) archive_recovery_video(kept[i], targets[i]);
    journal.mark_video_archive_transaction(entry, "moved");
    return journal.finalize_video_archive_transaction(entry, targets);
  } catch (const std::exception& failure) {
    platform::log_warning(LOG_TAG, std::string("archiving failed, the journal entry is replayed: ") + failure.what());
    return journal.recover_video_archive_transaction(entry);
  }
}

// Steps after the store is open; raises what ends the attempt.
void recover(const SchedulerRepository& repo, const fs::path& app, const fs::path& selectors_path,
             const std::string& job_id, const std::string& session_profile_id, const std::string& session_owner_id,
             const std::shared_ptr<Attempt>& attempt, std::string& profile_id, std::string& reported_evidence,
             std::unique_ptr<LeaseKeeper>& keeper) {
  const auto store = repo.shared_context();
  const RecoveryDownloadFamily recovery(store);
  const ordered_json job = recovery.begin_recovery_download(job_id);
  profile_id = text_of(job, "assigned_profile_id");
  if (!session_profile_id.empty() && !session_owner_id.empty()) {
    if (session_profile_id != profile_id) throw std::runtime_error(MESSAGE_PROFILE_MISMATCH);
    keeper = std::make_unique<LeaseKeeper>(store->database(), profile_id, session_owner_id, attempt);
  }

  ExecutorHooks hooks([](std::chrono::milliseconds pause) { browser::interrupt::sleep_for(pause); });
  DoubaoBrowserExecutor executor(load_selectors(selectors_path), app / "downloads", app / "evidence", {},
                                 std::move(hooks));
  const auto folder = repo.resolve_profile_path(text_of(job, "local_path"), "doubao");
  std::error_code missing;
  if (!folder || !fs::is_directory(*folder, missing)) throw std::runtime_error(MESSAGE_PROFILE_FOLDER_MISSING);

  const int requested = count_of(job, "requested_video_count", 1);
  const int archived = count_of(job, "actual_video_count", 0);
  const auto report = [&](const std::string& state, const std::string& message, const std::optional<json>& extra) {
    if (state == "failed" && extra && extra->is_object() && extra->contains("evidence_path") &&
        (*extra)["evidence_path"].is_string())
      reported_evidence = (*extra)["evidence_path"].get<std::string>();
    attempt->report(state, message, extra.value_or(json::object()));
  };
  std::vector<fs::path> recovered;
  {
    // Every wait of the browser flow ends once the lease keeper gave the attempt up.
    browser::interrupt::Scope interruptible(attempt->token());
    recovered = executor.recover_extension_download(*folder, text_of(job, "doubao_chat_url"), job_id,
                                                    count_of(job, "sequence_number", 0), requested, archived, report,
                                                    job.value("manual_chat_selection", false),
                                                    RECOVERY_DOWNLOAD_WAIT_SECONDS);
  }
  attempt->check();

  std::set<std::string> known = WorkerOutcomeFamily(store).get_generation_job_video_hashes(job_id);
  std::vector<fs::path> kept;
  for (const fs::path& file : recovered) {
    if (known.insert(sha256_file_hex(file)).second) {
      kept.push_back(file);
    } else {
      attempt->report("duplicate_detected", MESSAGE_DUPLICATE_DETECTED);
    }
  }
  attempt->check();
  if (kept.empty()) {
    recovery.complete_recovery_download(job_id, profile_id, recovered);
    attempt->report("recovery_required", MESSAGE_ONLY_DUPLICATES);
    return;
  }

  std::vector<std::string> suffixes;
  for (const fs::path& file : kept) suffixes.push_back(suffix_of(file));
  const std::vector<fs::path> targets =
      plan_generated_video_archive_paths(app / "videos", job, std::nullopt, suffixes, archived + 1);
  const ArchiveJournalFamily journal(store);
  const std::string entry = journal.begin_video_archive_transaction(job_id, profile_id, "recovery", kept, targets);
  attempt->report("archiving", MESSAGE_ARCHIVING, {{"profile_id", profile_id}, {"archive_transaction_id", entry}});
  const std::string status = archive_kept_files(journal, entry, kept, targets);

  json output_paths = json::array();
  for (const fs::path& target : targets) output_paths.push_back(text::sanitize_utf8(target.string()));
  attempt->report(status,
                  status == "completed" ? "已补下载并归档 " + std::to_string(kept.size()) + " 条视频，任务已标记为已生成"
                                        : std::string(MESSAGE_STILL_MISSING),
                  {{"output_paths", output_paths}});
}

}  // namespace

void write_recovery_download_status(const fs::path& path, const std::string& state, const std::string& message,
                                    const json& extra) {
  write_child_status(path, state, message, extra, {"pid", "owner_id", "profile_id", "started_at", "lease_seconds"});
}

fs::path archive_recovery_video(const fs::path& source, const fs::path& target) {
  std::error_code error;
  const bool usable = fs::is_regular_file(source, error) && fs::file_size(source, error) > 0 && !error;
  if (!usable) throw std::runtime_error(std::string(MESSAGE_RECOVERY_NO_FILES));
  fs::create_directories(target.parent_path());
  platform::move_path(source, target);
  const fs::path recovery_folder = source.parent_path();
  const fs::path job_folder = recovery_folder.parent_path();
  if (recovery_folder.filename() == "recovery" && job_folder.parent_path().filename() == ".staging") {
    // fs::remove leaves a folder that is not empty, and the walk stops there.
    if (fs::remove(recovery_folder, error) && !error) fs::remove(job_folder, error);
  }
  return target;
}

void run_recovery_download(const fs::path& root, const fs::path& selectors_path, const std::string& job_id,
                           const fs::path& status_path, const std::string& session_profile_id,
                           const std::string& session_owner_id, const RecoveryDownloadOptions& options) {
  const fs::path app = root / "data" / "app";
  auto attempt = std::make_shared<Attempt>(status_path);
  std::optional<LocalDatabase> database;
  std::optional<SchedulerRepository> repo;
  try {
    database.emplace(app / "korvel.db");
    database->initialize();
    StoreOptions store_options;
    store_options.profiles_root = root / "profiles";
    // New videos go on to publication; the context exists only once the store does.
    auto context_slot = std::make_shared<std::shared_ptr<const StoreContext>>();
    if (options.auto_enqueue) {
      store_options.auto_enqueue_publication_tasks = [context_slot, hand_on = options.auto_enqueue](
                                                         const std::vector<std::string>& asset_ids) {
        if (*context_slot) hand_on(*context_slot, asset_ids);
      };
    }
    repo.emplace(*database, app / "products", std::move(store_options));
    *context_slot = repo->shared_context();
  } catch (const std::exception& error) {
    attempt->report("failed", error.what(), {{"evidence_path", ""}});
    return;
  }

  std::string profile_id;
  std::string reported_evidence;
  std::unique_ptr<LeaseKeeper> keeper;
  try {
    recover(*repo, app, selectors_path, job_id, session_profile_id, session_owner_id, attempt, profile_id,
            reported_evidence, keeper);
  } catch (const std::exception& error) {
    const bool lease_lost = attempt->lease_lost();
    const std::string message = lease_lost ? std::string(MESSAGE_RECOVERY_LEASE_LOST) : std::string(error.what());
    std::string evidence;
    if (const auto* execution = dynamic_cast<const DoubaoExecutionError*>(&error);
        execution && execution->evidence_path()) {
      evidence = execution->evidence_path()->string();
    } else if (!lease_lost) {
      evidence = reported_evidence;
    }
    if (!profile_id.empty()) {
      try {
        RecoveryDownloadFamily(repo->shared_context()).fail_recovery_download(job_id, profile_id, message, evidence);
      } catch (const std::exception& failure) {
        platform::log_error(LOG_TAG, std::string("the job could not be returned: ") + failure.what());
      }
    }
    attempt->report("failed", message, {{"evidence_path", text::sanitize_utf8(evidence)}});
  }
  if (keeper) keeper->stop();
}

int recovery_download_main(std::vector<std::string> arguments, RecoveryDownloadOptions defaults) {
  CLI::App parser{"从已保存的豆包对话补下载无水印视频"};
  std::string root, selectors, job_id, status_path;
  ChildSession session;
  parser.add_option("--root", root, "Data root")->required();
  parser.add_option("--selectors", selectors, "Page-selector file")->required();
  parser.add_option("--job-id", job_id, "Generation job to recover")->required();
  parser.add_option("--status-path", status_path, "Status file to write")->required();
  session.add_options(parser);
  if (const auto refused = parse_child_arguments(parser, arguments)) return *refused;
  platform::set_log_role(LOG_TAG);
  try {
    write_recovery_download_status(status_path, "starting", MESSAGE_RECOVERY_STARTING,
                                   {{"pid", static_cast<long long>(::getpid())},
                                    {"owner_id", session.owner_id},
                                    {"profile_id", session.profile_id},
                                    {"started_at", format_utc_offset(system_clock()->now())},
                                    {"lease_seconds", profile_sessions::RECOVERY_DOWNLOAD_LEASE_SECONDS}});
    run_recovery_download(fs::absolute(root), selectors, job_id, status_path, session.profile_id, session.owner_id,
                          defaults);
  } catch (const std::exception& error) {
    platform::log_error(LOG_TAG, std::string("the status could not be written: ") + error.what());
  }
  session.release(LOG_TAG);
  return 0;
}

}  // namespace korv::generation
