#pragma once
// What the backup tests share: ZIP files built entry by entry (with a manifest that describes
// them, or one a test spoils), byte patches of the declared sizes, a seeded store in a temporary
// data root, and a listing of every file below a folder to show that nothing changed.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/base/crypto.h"
#include "store/base/files.h"
#include "store/db/database.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"

namespace korv::testing {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> unix_mode;  // e.g. S_IFLNK | 0777
};

// Writes the entries, in order, stored without compression (so their bytes can be patched).
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (entry.unix_mode) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// The manifest that describes the entries other than "manifest.json", as the service writes it.
inline nlohmann::ordered_json manifest_for(const std::vector<ZipEntry>& entries) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    if (entry.name == "manifest.json" || entry.name.ends_with("/")) continue;
    files.push_back({{"path", entry.name}, {"size", entry.content.size()}, {"sha256", sha256_hex(entry.content)}});
  }
  return {{"format", "korvel-backup"}, {"version", 1}, {"created_at", "2026-12-21T02:00:00+00:00"},
          {"label", "manual"}, {"includes_profiles", false}, {"includes_tasks", true},
          {"excluded", {"videos", "downloads", "logs", "evidence", "trash"}}, {"files", std::move(files)}};
}

// A package: the manifest first (from `spoil`'s change of the described one), then the entries.
inline void write_test_package(const fs::path& path, const std::vector<ZipEntry>& entries,
                          const std::function<void(nlohmann::ordered_json&)>& spoil = {}) {
  auto manifest = manifest_for(entries);
  if (spoil) spoil(manifest);
  std::vector<ZipEntry> all{{"manifest.json", manifest.dump(2), std::nullopt}};
  all.insert(all.end(), entries.begin(), entries.end());
  write_zip(path, all);
}

// Sets the declared uncompressed size of the named entry, in its local header and in the central
// directory, leaving its data as it is.
inline void patch_declared_size(const fs::path& path, const std::string& name, std::uint32_t size) {
  std::string bytes = read_file_bytes(path);
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const auto get16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  int patched = 0;
  for (std::size_t at = 0; at + 46 < bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0 && bytes.compare(at + 30, name.size(), name) == 0 && get16(at + 26) == name.size()) {
      put32(at + 22, size);
      ++patched;
    }
    if (bytes.compare(at, 4, "PK\x01\x02") == 0 && bytes.compare(at + 46, name.size(), name) == 0 && get16(at + 28) == name.size()) {
      put32(at + 24, size);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2);
  atomic_write_file(path, bytes);
}

// A real, initialised store file's bytes.
inline std::string database_bytes(const std::function<void(RetryingConnection&)>& seed = {}) {
  test::TempDir folder("korv-backup-db");
  LocalDatabase database(folder / "korvel.db");
  database.initialize();
  if (seed) database.connect(seed);
  // The last connection closed: the log is in the file.
  return read_file_bytes(folder / "korvel.db");
}

// Every regular file below `folder` with its content digest, the store's side files left out.
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    files[fs::relative(entry.path(), folder).string()] = sha256_file_hex(entry.path());
  }
  return files;
}

inline std::string integrity_of(const LocalDatabase& database) {
  return database.connect([](RetryingConnection& conn) { return conn.execute("PRAGMA integrity_check").fetchone()->values()[0].as_text(); });
}

inline std::int64_t count_of(const LocalDatabase& database, const std::string& table) {
  return database.connect([&](RetryingConnection& conn) { return conn.execute("SELECT COUNT(*) FROM " + table).fetchone()->values()[0].as_int(); });
}

// A connection of another process that committed and stays open without a transaction: while it
// is open, the units that close do not fold the log into the store file, so its rows are in the
// "-wal" file only.
class IdleWriter {
 public:
  IdleWriter(const fs::path& store_file, const std::string& sql) {
    EXPECT_EQ(sqlite3_open(store_file.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~IdleWriter() { sqlite3_close(db_); }
  IdleWriter(const IdleWriter&) = delete;
  IdleWriter& operator=(const IdleWriter&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace korv::testing
