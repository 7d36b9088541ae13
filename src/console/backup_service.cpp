#include "console/backup_service.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace korv::console {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNameInvalid = "备份文件名无效";
constexpr const char* kPathInvalid = "备份文件路径无效";
constexpr const char* kMissing = "备份文件不存在";
constexpr const char* kNotZipName = "请选择 .zip 格式的备份文件";
constexpr const char* kUploadTooLarge = "上传的备份文件过大";
constexpr const char* kIntegrityFailed = "备份数据库完整性校验失败";
constexpr const char* kDatabaseUnreadable = "备份数据库无法打开";
constexpr const char* kStoreInUse = "数据库仍被其他程序使用，请关闭后再还原";

// A work folder "<prefix>XXXXXX" inside the backups folder, removed with its content at the end.
class WorkFolder {
 public:
  WorkFolder(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a work folder", parent, std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
  }
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Hands the folder to the caller, who removes it.
  fs::path release() { return std::exchange(path_, fs::path()); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// "YYYYMMDD-HHMMSS" of the local time.
std::string name_stamp(TimePoint now) {
  std::string stamp;
  for (const char c : format_local_iso(now)) {
    if (c == 'T') {
      stamp.push_back('-');
    } else if (c != '-' && c != ':') {
      stamp.push_back(c);
    }
  }
  return stamp;
}

// All pages in one step, so the copy holds what the write-ahead log holds too.
void snapshot_database(const LocalDatabase& live, const fs::path& target) {
  RetryingConnection source = live.open();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> copy(raw, sqlite3_close_v2);
  if (opened != SQLITE_OK) throw SqliteOperationalError(opened, sqlite3_errstr(opened));
  retry_sqlite_busy_operation(
      [&] {
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.handle(), "main");
        if (backup == nullptr) throw SqliteOperationalError(sqlite3_extended_errcode(copy.get()), sqlite3_errmsg(copy.get()));
        const int stepped = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE) throw SqliteOperationalError(stepped, sqlite3_errstr(stepped));
      },
      live.policy());
}

void check_database(const fs::path& file) {
  std::string first;
  try {
    first = LocalDatabase(file).connect([](RetryingConnection& conn) {
      const auto row = conn.execute("PRAGMA integrity_check").fetchone();
      return row ? row->values()[0].as_text() : std::string();
    });
  } catch (const SqliteError&) {
    throw BackupError(kDatabaseUnreadable);
  }
  if (first != "ok") throw BackupError(kIntegrityFailed);
}

void remove_side_files(const fs::path& store_file) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(fs::path(store_file.string() + suffix), ignored);
  }
}

}  // namespace

// ---- uploads --------------------------------------------------------------------------------------

BackupUpload::BackupUpload(const fs::path& backups) {
  WorkFolder folder(backups, "upload-");
  file_ = folder.path() / "uploaded-backup.zip";
  sink_.emplace(file_, MAX_ARCHIVE_BYTES);
  folder_ = folder.release();
}

BackupUpload::~BackupUpload() {
  if (sink_) sink_->discard();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void BackupUpload::write(std::string_view chunk) {
  sink_->write(chunk);
  if (sink_->over_limit()) {
    sink_->discard();
    throw BackupError(kUploadTooLarge);
  }
}

const fs::path& BackupUpload::finish() {
  sink_->finish();
  return file_;
}

// ---- the service ----------------------------------------------------------------------------------

LocalBackupService::LocalBackupService(fs::path data_root, LocalDatabase database)
    : data_root_(std::move(data_root)), database_(std::move(database)) {}

fs::path LocalBackupService::backups_folder() const { return data_root_ / "data" / "app" / "backups"; }

nlohmann::ordered_json LocalBackupService::record(const fs::path& package, const nlohmann::json& manifest) const {
  return {
      {"name", package.filename().string()},
      {"created_at", manifest.value("created_at", nlohmann::json())},
      {"size", fs::file_size(package)},
      {"includes_profiles", manifest_flag(manifest, "includes_profiles", false)},
      {"includes_tasks", manifest_flag(manifest, "includes_tasks", true)},
      {"label", manifest.contains("label") ? manifest["label"] : nlohmann::json(LABEL_MANUAL)},
  };
}

nlohmann::ordered_json LocalBackupService::list_backups() const {
  const fs::path folder = backups_folder();
  fs::create_directories(folder);
  struct Found {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Found> packages;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code error;
    if (!fs::is_regular_file(entry.symlink_status(error)) || entry.path().extension() != ".zip") continue;
    const auto modified = fs::last_write_time(entry.path(), error);
    if (!error) packages.push_back({entry.path(), modified});
  }
  std::sort(packages.begin(), packages.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& package : packages) {
    const auto manifest = read_valid_manifest(package.path);
    if (!manifest || !manifest->contains("created_at")) continue;
    try {
      records.push_back(record(package.path, *manifest));
    } catch (const fs::filesystem_error&) {
      // Removed meanwhile.
    }
  }
  return records;
}

nlohmann::ordered_json LocalBackupService::create_backup(bool include_profiles, bool include_tasks,
                                                         std::string_view requested_label) const {
  std::lock_guard lock(*lock_);
  database_.initialize();
  const fs::path folder = backups_folder();
  fs::create_directories(folder);
  const TimePoint now = system_clock()->now();
  const std::string label = requested_label == LABEL_PRE_RESTORE ? LABEL_PRE_RESTORE : LABEL_MANUAL;
  const fs::path package = folder / ("Korvel-" + label + "-" + name_stamp(now) + "-" + new_record_id().substr(0, 8) + ".zip");

  WorkFolder work(folder, "backup-");
  const fs::path snapshot = work.path() / "korvel.db";
  snapshot_database(database_, snapshot);
  LocalDatabase(snapshot).connect([&](RetryingConnection& conn) {
    sanitize_runtime_state(conn);
    if (!include_tasks) clear_task_data(conn);
  });
  // Closing a connection leaves the write-ahead log in place, so the changes above would still
  // sit beside the copy; the rollback journal folds them into the one file the package holds.
  LocalDatabase(snapshot).connect([](RetryingConnection& conn) { conn.execute("PRAGMA journal_mode = DELETE"); });
  remove_side_files(snapshot);

  const fs::path app = data_root_ / "data" / "app";
  const auto entries = package_entries(snapshot, app / "products",
                                       include_profiles ? std::optional(data_root_ / "profiles") : std::nullopt,
                                       include_profiles ? std::optional(data_root_ / "tiktok-shop-profiles") : std::nullopt);
  write_package(package, {format_utc_offset(now), label, include_profiles, include_tasks}, entries);
  const auto manifest = read_valid_manifest(package);
  if (!manifest) throw BackupWriteError("备份文件写入后无法读取");
  return record(package, *manifest);
}

fs::path LocalBackupService::get_backup_path(std::string_view name) const {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     std::none_of(name.begin(), name.end(), [](char c) {
                       return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
                     });
  if (!plain || !ends_with(name, ".zip")) throw BackupError(kNameInvalid);
  const fs::path folder = fs::weakly_canonical(backups_folder());
  const fs::path resolved = fs::weakly_canonical(folder / std::string(name));
  if (!inside(resolved, folder)) throw BackupError(kPathInvalid);
  std::error_code error;
  if (!fs::is_regular_file(resolved, error)) throw BackupError(kMissing);
  return resolved;
}

void LocalBackupService::delete_backup(std::string_view name) const {
  std::lock_guard lock(*lock_);
  fs::remove(get_backup_path(name));
}

nlohmann::ordered_json LocalBackupService::restore_saved_backup(std::string_view name) const {
  std::lock_guard lock(*lock_);
  return restore_archive(get_backup_path(name));
}

std::unique_ptr<BackupUpload> LocalBackupService::begin_upload(std::string_view file_name) const {
  if (!ends_with(text::to_lower_ascii(file_name), ".zip")) throw BackupError(kNotZipName);
  fs::create_directories(backups_folder());
  return std::make_unique<BackupUpload>(backups_folder());
}

nlohmann::ordered_json LocalBackupService::restore_uploaded_backup(BackupUpload& upload) const {
  std::lock_guard lock(*lock_);
  return restore_archive(upload.finish());
}

nlohmann::ordered_json LocalBackupService::restore_archive(const fs::path& package) const {
  std::lock_guard lock(*lock_);
  fs::create_directories(backups_folder());
  WorkFolder staging(backups_folder(), "restore-");
  const nlohmann::json manifest = extract_and_validate(package, staging.path());
  check_database(staging.path() / "database" / "korvel.db");
  const bool includes_profiles = manifest_flag(manifest, "includes_profiles", false);
  const bool includes_tasks = manifest_flag(manifest, "includes_tasks", true);
  // Always with task data: restoring a package without it empties the task tables, and the data
  // replaced must survive in a package, as the answer says it does.
  auto pre_restore = create_backup(includes_profiles, true, LABEL_PRE_RESTORE);
  checkpoint_live_store();
  replace_restore_targets(staging.path(), includes_profiles);
  return {
      {"message", RESTORE_MESSAGE},
      {"pre_restore_backup", std::move(pre_restore)},
      {"includes_profiles", includes_profiles},
      {"includes_tasks", includes_tasks},
  };
}

void LocalBackupService::checkpoint_live_store() const {
  database_.connect([](RetryingConnection& conn) {
    const auto row = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone();
    // A reader in another process kept part of the log out of the file: moving the file now
    // would leave those transactions behind.
    if (row && row->values()[0].as_int() != 0) throw BackupError(kStoreInUse);
  });
}

void LocalBackupService::replace_restore_targets(const fs::path& staging, bool includes_profiles) const {
  struct Pair {
    fs::path source;
    fs::path target;
  };
  std::vector<Pair> pairs{{staging / "database" / "korvel.db", database_.path()},
                          {staging / "products", data_root_ / "data" / "app" / "products"}};
  if (includes_profiles) {
    pairs.push_back({staging / "profiles", data_root_ / "profiles"});
    pairs.push_back({staging / "tiktok-shop-profiles", data_root_ / "tiktok-shop-profiles"});
  }
  const fs::path rollback = staging / "rollback";
  fs::create_directory(rollback);
  std::vector<std::pair<fs::path, fs::path>> set_aside;  // live place, place in the rollback folder
  std::vector<fs::path> installed;
  try {
    for (const auto& pair : pairs) {
      fs::create_directories(pair.target.parent_path());
      if (fs::exists(fs::symlink_status(pair.target))) {
        const fs::path aside = rollback / (std::to_string(set_aside.size()) + "-" + pair.target.filename().string());
        fs::rename(pair.target, aside);
        set_aside.emplace_back(pair.target, aside);
      }
      if (fs::exists(fs::symlink_status(pair.source))) {
        fs::rename(pair.source, pair.target);
        installed.push_back(pair.target);
      }
    }
    remove_side_files(database_.path());
    database_.connect([](RetryingConnection& conn) { sanitize_runtime_state(conn); });
    database_.initialize();
  } catch (...) {
    // Side files left by a connection on the installed store belong to it, never to the store
    // that goes back in its place.
    remove_side_files(database_.path());
    for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
      std::error_code ignored;
      fs::remove_all(*it, ignored);
    }
    for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) {
      std::error_code ignored;
      fs::rename(it->second, it->first, ignored);
    }
    throw;
  }
}

}  // namespace korv::console
