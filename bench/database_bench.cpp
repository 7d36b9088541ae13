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

// state.range(0): 1 keeps the write-ahead log when the last connection closes
// (SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, as the store's connections do), 0 lets the close
// checkpoint and remove it.
void BM_PlainSqliteIndexedRead(benchmark::State& state) {
  BenchFile file;
  int i = 0;
  const int keep_wal = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep_wal, nullptr);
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
BENCHMARK(BM_PlainSqliteIndexedRead)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_InitializeCurrentFile(benchmark::State& state) {
  BenchFile file;
  for (auto _ : state) file.db.initialize();
}
BENCHMARK(BM_InitializeCurrentFile)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
