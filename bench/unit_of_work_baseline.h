#pragma once
// The baseline of the store's benchmarks: one unit of work with one indexed read on a file of
// 1,000 products, so other programs can state their figures as a ratio to it in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "store/db/database.h"
#include "support/temp_dir.h"

namespace {

struct BenchFile {
  korv::test::TempDir folder{"korv-bench"};
  std::filesystem::path path = folder.path() / "data" / "app" / "korvel.db";
  korv::LocalDatabase db{path};

  BenchFile() {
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

}  // namespace

BENCHMARK(BM_UnitOfWorkIndexedRead)->Repetitions(5)->ReportAggregatesOnly(true);
