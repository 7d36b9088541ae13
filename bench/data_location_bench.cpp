// The data-location move of a data root of about 1 GB (KORV_BENCH_MOVE_MB, default 1024): a
// store file with rows and product and profile files of 64 KiB to 4 MiB.
//   - BM_MoveDataRoot: `DataLocationService::migrate` (statistics, checkpoint, copy with file
//     times, verification, path rebasing, integrity check, locator, removal of the old root);
//     each iteration moves the tree to the other of two folders, so the source is always whole;
//   - BM_CpBaseline: `cp -a` of the same tree into a new folder (its removal untimed);
//   - BM_CpRmBaseline: `cp -a` to the other folder and `rm -rf` of the source, a move by hand.
// Ratios: BM_MoveDataRoot / BM_CpBaseline and BM_MoveDataRoot / BM_CpRmBaseline. The machine load at the start is in the context.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "console/data_location.h"
#include "store/db/database.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "load_context.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t total_bytes() {
  const char* mb = std::getenv("KORV_BENCH_MOVE_MB");
  return static_cast<std::uint64_t>(mb ? std::atoll(mb) : 1024) << 20;
}

// One tree for the whole run, beside its locator's per-user folder.
struct Tree {
  Tree() : user_data(), folder("korv-move-bench"), a(folder / "a"), b(folder / "b") {
    const korv::LocalDatabase store(a / "data" / "app" / "korvel.db");
    store.initialize();
    store.connect([&](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
      for (int i = 0; i < 2000; ++i) {
        conn.execute("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, created_at) "
                     "VALUES (?, 'p1', 'main.jpg', ?, 'image/jpeg', '', 'x')",
                     {"i" + std::to_string(i), (a / "data" / "app" / "products" / "p1" / (std::to_string(i) + ".jpg")).string()});
      }
    });
    std::mt19937_64 random(42);
    std::uint64_t written = 0;
    for (int i = 0; written < total_bytes(); ++i) {
      const std::size_t size = (64U << 10) + static_cast<std::size_t>(random() % (4U << 20));
      std::string bytes(size, '\0');
      for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
      }
      const fs::path file = i % 2 == 0 ? a / "data" / "app" / "products" / "p1" / (std::to_string(i) + ".jpg")
                                       : a / "profiles" / "d1" / "Default" / ("blob-" + std::to_string(i));
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << bytes;
      written += size;
    }
  }
  korv::test::TempUserDataHome user_data;
  korv::test::TempDir folder;
  fs::path a, b;
};

Tree& tree() {
  static Tree instance;
  return instance;
}

// The folder that holds the tree now and the other one, where the next move takes it.
std::pair<fs::path, fs::path> next_move(const Tree& t) { return fs::exists(t.a) ? std::pair{t.a, t.b} : std::pair{t.b, t.a}; }

void BM_MoveDataRoot(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    const auto [from, to] = next_move(t);
    const korv::console::DataLocationService service(from, korv::LocalDatabase(from / "data" / "app" / "korvel.db"),
                                                     {t.user_data / "Korvel" / "data-root.txt"});
    const auto result = service.migrate(to.string());
    benchmark::DoNotOptimize(result);
    state.counters["tree_mb"] = static_cast<double>(result["bytes"].get<std::int64_t>()) / (1 << 20);
  }
}

void BM_CpBaseline(benchmark::State& state) {
  auto& t = tree();
  const fs::path from = next_move(t).first;
  const fs::path to = t.folder / "cp-copy";
  for (auto _ : state) {
    const auto result = korv::test::run_program({"cp", "-a", from.string(), to.string()}, {}, std::chrono::minutes(10));
    if (result.exit_code != 0) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
}

// What a move by hand does: `cp -a` to the other folder, then `rm -rf` of the source.
void BM_CpRmBaseline(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    const auto [from, to] = next_move(t);
    const auto copied = korv::test::run_program({"cp", "-a", from.string(), to.string()}, {}, std::chrono::minutes(10));
    const auto removed = korv::test::run_program({"rm", "-rf", from.string()}, {}, std::chrono::minutes(10));
    if (copied.exit_code != 0 || removed.exit_code != 0) state.SkipWithError("cp -a or rm -rf failed");
  }
}

}  // namespace

BENCHMARK(BM_CpRmBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MoveDataRoot)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
