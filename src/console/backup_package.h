#pragma once
// The backup package format: a ZIP file whose first entry "manifest.json" describes every other
// entry (the database snapshot first, then product files, then the profile folders), and the
// rules by which a package from outside is judged before any of it is trusted. The service
// (backup_service.h) builds packages with these pieces and swaps restored data in.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/errors.h"

namespace korv {
class RetryingConnection;
}

namespace korv::console {

// Every refusal of the backup service; a kind of validation error with one Chinese message.
class BackupError : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

inline constexpr const char* BACKUP_FORMAT = "korvel-backup";
inline constexpr int BACKUP_VERSION = 1;
// An upload, and the sum of the declared uncompressed sizes of a package's entries.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 2147483648ULL;
// Entries of a package, folder entries counted.
inline constexpr std::int64_t MAX_ARCHIVE_FILES = 50000;
inline constexpr std::size_t BACKUP_CHUNK_BYTES = 1048576;
inline constexpr int BACKUP_DEFLATE_LEVEL = 6;
// The manifest of the largest allowed package is a few megabytes; one far beyond that is no
// manifest of ours, and is never read into memory.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 64ULL << 20;

inline constexpr const char* MANIFEST_ENTRY = "manifest.json";
inline constexpr const char* DATABASE_ENTRY = "database/korvel.db";
inline constexpr const char* LABEL_MANUAL = "manual";
inline constexpr const char* LABEL_PRE_RESTORE = "pre-restore";

// Emptied, in this order, in a package without task data.
inline const std::vector<std::string> TASK_DATA_TABLES = {
    "publication_task_events", "publication_tasks",      "video_assets",   "execution_events", "script_generation_batches",
    "script_generation_runs",  "generation_jobs",        "language_tasks", "task_groups"};

// One entry of a package as the manifest lists it.
struct PackageEntry {
  std::string name;  // entry name, "/" separated
  std::filesystem::path source;
};

// Runtime rows of every snapshot and of the live store after a restore: the worker, its slots
// and the script runner stopped, every profile lease gone; each table only when it exists.
void sanitize_runtime_state(RetryingConnection& conn);
// Deletes every row of the task-data tables that exist, in their order (foreign keys on).
void clear_task_data(RetryingConnection& conn);

// The entries of a package over its staged database: the database, every regular file below
// `products` ("products/..."), and with profiles those below `profiles` and `tiktok-shop-profiles`,
// folders walked in name order, symbolic links skipped.
std::vector<PackageEntry> package_entries(const std::filesystem::path& staged_database,
                                          const std::filesystem::path& products,
                                          const std::optional<std::filesystem::path>& profiles,
                                          const std::optional<std::filesystem::path>& enterprise_profiles);

struct ManifestFlags {
  std::string created_at;  // UTC, "+00:00"
  std::string label;
  bool includes_profiles = false;
  bool includes_tasks = false;
};
// Hashes the entries, writes the manifest and the entries into `package` (deflate level 6, no
// folder entries). File-system and ZIP writing errors throw BackupWriteError.
void write_package(const std::filesystem::path& package, const ManifestFlags& flags,
                   const std::vector<PackageEntry>& entries);

class BackupWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The manifest rules: format and version, a non-empty file list, unique paths holding the
// database, paths equal to the package's file entries other than the manifest, text digests.
void validate_manifest(const nlohmann::json& manifest, const std::vector<std::string>& file_entries);
// The entry-name rule: refused when absolute, with a ".." component, or outside the package's
// top-level names; a symbolic link by the Unix mode in the upper bits of the external attributes.
void validate_archive_name(std::string_view name, std::uint32_t external_attributes);

// The manifest of a package that passes the manifest rules, else nullopt (no ZIP, no manifest,
// unreadable or invalid manifest). For the list, which leaves such packages out.
std::optional<nlohmann::json> read_valid_manifest(const std::filesystem::path& package);

// Opens, validates and extracts the package into `staging` (which must exist and be empty),
// refusing with the first failing rule; answers the manifest. Nothing is written outside
// `staging`, and no entry is extracted beyond its declared size.
nlohmann::json extract_and_validate(const std::filesystem::path& package, const std::filesystem::path& staging);

// The manifest's flag, with its default when absent.
bool manifest_flag(const nlohmann::json& manifest, const char* key, bool fallback);

}  // namespace korv::console
