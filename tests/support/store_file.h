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
#include "support/temp_dir.h"
#include "support/temp_store.h"

namespace korv::testing {

// A retry schedule short enough that a busy test takes milliseconds, with the same six tries.
inline RetryPolicy fast_retry_policy() {
  RetryPolicy policy;
  policy.initial_sleep = std::chrono::duration<double>(0.001);
  policy.busy_timeout_ms = 0;
  return policy;
}

// A store file on which no set-up has run yet: the schema tests write older layouts into it.
struct StoreFile : test::StoreRows {
  StoreFile() : test::StoreRows(db) {}

  test::TempDir folder{"korv-store"};
  std::filesystem::path path = folder.path() / "data" / "app" / "korvel.db";
  LocalDatabase db{path};

  // Writes an older layout (or any rows) straight into the file, before any set-up ran.
  void script(const std::string& sql) const {
    std::filesystem::create_directories(path.parent_path());
    RetryingConnection conn = db.open();
    conn.executescript(sql);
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
