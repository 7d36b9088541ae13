#pragma once
// `LocalBackupService`: backup packages in the `backups` folder of data/app (list, create,
// locate, delete) and the restore of a saved or uploaded package, which swaps the database, the
// product files and, when the package holds them, both profile folders in one step that is
// undone on any error. One re-entrant lock serialises create, delete and restore in the console;
// the list runs without it. The guard around a restore (running work, leases, the worker) is the
// routes' (restore_guard.h).
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/backup_package.h"
#include "store/base/upload_sink.h"
#include "store/db/database.h"

namespace korv::console {

inline constexpr const char* RESTORE_MESSAGE =
    "备份已还原，页面将自动刷新。还原前的数据已另存为一份本地备份；生成的视频未被改动。";

// An uploaded package on its way in: a part file in an "upload-" work folder of the backups
// folder, which goes with this object whatever happens.
class BackupUpload {
 public:
  explicit BackupUpload(const std::filesystem::path& backups);
  ~BackupUpload();
  BackupUpload(const BackupUpload&) = delete;
  BackupUpload& operator=(const BackupUpload&) = delete;

  // Appends a chunk; BackupError "上传的备份文件过大" (and nothing kept) once more than
  // MAX_ARCHIVE_BYTES have arrived.
  void write(std::string_view chunk);
  // The received file, complete.
  const std::filesystem::path& finish();

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::optional<UploadSink> sink_;
};

class LocalBackupService {
 public:
  LocalBackupService(std::filesystem::path data_root, LocalDatabase database);

  std::filesystem::path backups_folder() const;

  // Package records, newest modification first; packages without a valid manifest left out.
  nlohmann::ordered_json list_backups() const;
  // The new package's record. File-system and ZIP errors throw (BackupWriteError, filesystem_error).
  nlohmann::ordered_json create_backup(bool include_profiles = false, bool include_tasks = false,
                                       std::string_view label = LABEL_MANUAL) const;
  // BackupError "备份文件名无效", "备份文件路径无效" or "备份文件不存在".
  std::filesystem::path get_backup_path(std::string_view name) const;
  void delete_backup(std::string_view name) const;

  nlohmann::ordered_json restore_saved_backup(std::string_view name) const;
  // The file name must end with ".zip" in any letter case, else BackupError
  // "请选择 .zip 格式的备份文件"; checked before any byte is kept.
  std::unique_ptr<BackupUpload> begin_upload(std::string_view file_name) const;
  nlohmann::ordered_json restore_uploaded_backup(BackupUpload& upload) const;

 private:
  nlohmann::ordered_json restore_archive(const std::filesystem::path& package) const;
  void replace_restore_targets(const std::filesystem::path& staging, bool includes_profiles) const;
  // Brings the live store's write-ahead log into the file, so the file moved aside holds every
  // committed transaction.
  void checkpoint_live_store() const;
  nlohmann::ordered_json record(const std::filesystem::path& package, const nlohmann::json& manifest) const;

  std::filesystem::path data_root_;
  LocalDatabase database_;
  std::unique_ptr<std::recursive_mutex> lock_ = std::make_unique<std::recursive_mutex>();
};

}  // namespace korv::console
