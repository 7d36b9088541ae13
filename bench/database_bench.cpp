// The cost of the store's units of work against the plain SQLite C API doing the same: open, the
// two pragmas every unit runs, one indexed read, close. Also the set-up on a current file, which
// every process start pays.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "store/db/database.h"
#include "unit_of_work_baseline.h"

namespace {

// state.range(0), what the last connection's close does with the write-ahead log: 0 checkpoints
// and removes it (SQLite's default), 1 leaves it unchecked (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE),
// 2 checkpoints and empties it but keeps the file (SQLITE_FCNTL_PERSIST_WAL with a
// journal_size_limit, as the store's connections do). state.range(1): rows written through such
// a connection before the reads, as the console's store has them after some work.
void open_plain(sqlite3** db, const std::filesystem::path& path, int close_mode) {
  sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, close_mode == 1 ? 1 : 0, nullptr);
  int persist = close_mode == 2 ? 1 : 0;
  sqlite3_file_control(*db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (close_mode == 2) sqlite3_exec(*db, "PRAGMA journal_size_limit = 4194304", nullptr, nullptr, nullptr);
}

void BM_PlainSqliteIndexedRead(benchmark::State& state) {
  BenchFile file;
  int i = 0;
  const int close_mode = static_cast<int>(state.range(0));
  {
    sqlite3* db = nullptr;
    open_plain(&db, file.path, close_mode);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int n = 0; n < state.range(1); ++n) {
      const std::string sql = "INSERT INTO products (id, name, features, created_at, updated_at) VALUES ('w" +
                              std::to_string(n) + "', 'Written " + std::to_string(n) + "', '" + std::string(200, 'f') +
                              "', 't', 't')";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    open_plain(&db, file.path, close_mode);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kIndexedRead, -1, &stmt, nullptr);
    const std::string id = "p" + std::to_string(i++ % 1000);
    sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    std::string path;
    if (sqlite3_step(stmt) == SQLITE_ROW) path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_PlainSqliteIndexedRead)
    ->ArgNames({"close", "written"})
    ->ArgsProduct({{0, 1, 2}, {0, 5000}})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_InitializeCurrentFile(benchmark::State& state) {
  BenchFile file;
  for (auto _ : state) file.db.initialize();
}
BENCHMARK(BM_InitializeCurrentFile)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
