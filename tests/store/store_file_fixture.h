#pragma once
// A store file in a temporary folder, and the readings the schema tests compare: a table's columns
// in order, the named indexes, and a sorted dump of the whole file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db/database.h"

namespace korv::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korv-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A retry schedule short enough that a busy test takes milliseconds, with the same six tries.
inline RetryPolicy fast_retry_policy() {
  RetryPolicy policy;
  policy.initial_sleep = std::chrono::duration<double>(0.001);
  policy.busy_timeout_ms = 0;
  return policy;
}

struct StoreFile {
  TempFolder folder;
  std::filesystem::path path = folder.path() / "data" / "app" / "korvel.db";
  LocalDatabase db{path};

  // Writes an older layout (or any rows) straight into the file, before any set-up ran.
  void script(const std::string& sql) const {
    std::filesystem::create_directories(path.parent_path());
    RetryingConnection conn = db.open();
    conn.executescript(sql);
  }
  std::vector<Row> query(const std::string& sql, const SqlParams& params = {}) const {
    return db.connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  }
  std::int64_t count(const std::string& sql, const SqlParams& params = {}) const {
    return query(sql, params).at(0)[0].as_int();
  }
  std::string value(const std::string& sql, const SqlParams& params = {}) const {
    return query(sql, params).at(0)[0].as_text();
  }
};

inline std::vector<std::string> column_names(const StoreFile& file, const std::string& table) {
  std::vector<std::string> names;
  for (const Row& row : file.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}))
    names.push_back(row.text("name"));
  return names;
}

inline std::vector<std::string> index_names(const StoreFile& file) {
  std::vector<std::string> names;
  for (const Row& row : file.query(
           "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"))
    names.push_back(row.text("name"));
  return names;
}

inline std::string render(const SqlValue& value) {
  if (value.is_null()) return "NULL";
  if (value.is_int()) return "i:" + value.as_text();
  return "t:" + value.as_text();
}

// Every schema entry and every row of every table, sorted; SQLite's statistics tables are left
// out because "PRAGMA optimize" may rewrite them at any run.
inline std::vector<std::string> sorted_dump(const StoreFile& file) {
  std::vector<std::string> lines;
  std::vector<std::string> tables;
  for (const Row& row : file.query(
           "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%'")) {
    lines.push_back("schema|" + row.text("type") + "|" + row.text("name") + "|" + row.text("sql"));
    if (row.text("type") == "table") tables.push_back(row.text("name"));
  }
  for (const std::string& table : tables) {
    for (const Row& row : file.query("SELECT * FROM \"" + table + "\"")) {
      std::string line = table;
      for (std::size_t i = 0; i < row.size(); ++i) line += "|" + row.columns()[i] + "=" + render(row[i]);
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace korv::testing
