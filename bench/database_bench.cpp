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

namespace {

struct BenchFile {
  std::filesystem::path folder;
  std::filesystem::path path;
  korv::LocalDatabase db;

  static std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  BenchFile() : folder(make_folder()), path(folder / "data" / "app" / "korvel.db"), db(path) {
    db.initialize();
    db.connect([](korv::RetryingConnection& conn) {
      for (int i = 0; i < 1000; ++i) {
        conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES (?, ?, 't', 't')",
                     {"p" + std::to_string(i), "Product " + std::to_string(i)});
        conn.execute(
            "INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, sort_order, "
            "created_at) VALUES (?, ?, 'a.jpg', 'a.jpg', 'image/jpeg', 'x', 0, 't')",
            {"i" + std::to_string(i), "p" + std::to_string(i)});
      }
    });
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

constexpr const char* kIndexedRead =
    "SELECT id, stored_path FROM product_images WHERE product_id = ? ORDER BY sort_order LIMIT 1";

void BM_UnitOfWorkIndexedRead(benchmark::State& state) {
  BenchFile file;
  int i = 0;
  for (auto _ : state) {
    auto path = file.db.connect([&](korv::RetryingConnection& conn) {
      return conn.execute(kIndexedRead, {"p" + std::to_string(i++ % 1000)}).fetchone()->text("stored_path");
    });
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_UnitOfWorkIndexedRead)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlainSqliteIndexedRead(benchmark::State& state) {
  BenchFile file;
  int i = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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
BENCHMARK(BM_PlainSqliteIndexedRead)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_InitializeCurrentFile(benchmark::State& state) {
  BenchFile file;
  for (auto _ : state) file.db.initialize();
}
BENCHMARK(BM_InitializeCurrentFile)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace
