// Backup figures over one data root of about 1 GB (KORV_BENCH_BACKUP_MB, default 1024): product
// files that do not compress (as photographs) and profile files that do (as a browser's own),
// in files of 256 KiB to 2 MiB.
//   - create: `create_backup` with profiles against `zip -6 -r` of the same folders
//     (baseline BM_ZipBaseline; ratio BM_CreateBackup / BM_ZipBaseline, goal at most 1.0);
//   - validate: `extract_and_validate` of that package against `unzip -q` of it into an empty
//     folder (baseline BM_UnzipBaseline).
// Each runs once per repetition; the machine load at the start is in the context ("loadavg").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "console/backup_package.h"
#include "console/backup_service.h"
#include "store/db/database.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "load_context.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t total_bytes() {
  const char* mb = std::getenv("KORV_BENCH_BACKUP_MB");
  return static_cast<std::uint64_t>(mb ? std::atoll(mb) : 1024) << 20;
}

// Random bytes (photographs compress no further), or words from a small vocabulary (text
// compresses about four to one).
std::string content(std::mt19937_64& random, std::size_t size, bool compressible) {
  std::string bytes;
  bytes.reserve(size + 16);
  if (!compressible) {
    while (bytes.size() < size) {
      const std::uint64_t word = random();
      bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
  } else {
    static const std::vector<std::string> words = {"profile", "chrome", "\"value\":", "true", "false", "cookie", "{", "}",
                                                   "session", "https://", "extension", "0x1f", "null", ",", "\n"};
    while (bytes.size() < size) {
      bytes += words[random() % words.size()];
      bytes += std::to_string(random() % 1000);
    }
  }
  bytes.resize(size);
  return bytes;
}

struct DataRoot {
  korv::test::TempDataRoot root;
  korv::LocalDatabase database{root.app() / "korvel.db"};

  DataRoot() {
    database.initialize();
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> size(256 << 10, 2 << 20);
    std::uint64_t written = 0;
    for (int n = 0; written < total_bytes(); ++n) {
      const bool profile = n % 5 >= 3;  // two in five files are profile files
      const fs::path folder = profile ? root / "profiles" / ("shop-" + std::to_string(n % 7)) / "Default"
                                      : root.app() / "products" / ("p" + std::to_string(n % 50));
      fs::create_directories(folder);
      const std::string bytes = content(random, size(random), profile);
      std::ofstream(folder / ("f" + std::to_string(n)), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      written += bytes.size();
    }
    fs::create_directories(root / "tiktok-shop-profiles");
  }
};

DataRoot& data() {
  static DataRoot root;
  return root;
}

fs::path& package() {
  static fs::path path;
  return path;
}

void BM_CreateBackup(benchmark::State& state) {
  korv::console::LocalBackupService service(data().root.path(), data().database);
  for (auto _ : state) {
    if (!package().empty()) fs::remove(package());
    const auto record = service.create_backup(true, true);
    package() = service.backups_folder() / record["name"].get<std::string>();
  }
  state.counters["package_mb"] = static_cast<double>(fs::file_size(package())) / (1 << 20);
}

void BM_ZipBaseline(benchmark::State& state) {
  const fs::path out = data().root / "baseline.zip";
  for (auto _ : state) {
    fs::remove(out);
    const auto result = korv::test::run_program({"zip", "-6", "-r", "-q", out.string(), "data/app/products", "profiles",
                                                 "tiktok-shop-profiles"},
                                                {}, std::chrono::seconds(3600), data().root.path());
    if (result.exit_code != 0) state.SkipWithError(result.output.c_str());
  }
  state.counters["package_mb"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
  fs::remove(out);
}

void BM_ValidatePackage(benchmark::State& state) {
  if (package().empty()) {
    state.SkipWithError("run BM_CreateBackup first");
    return;
  }
  for (auto _ : state) {
    korv::test::TempDir staging("korv-bench-restore");
    korv::console::extract_and_validate(package(), staging.path());
  }
}

void BM_UnzipBaseline(benchmark::State& state) {
  if (package().empty()) {
    state.SkipWithError("run BM_CreateBackup first");
    return;
  }
  for (auto _ : state) {
    korv::test::TempDir staging("korv-bench-unzip");
    const auto result = korv::test::run_program({"unzip", "-q", package().string(), "-d", staging.path().string()}, {},
                                                std::chrono::seconds(3600));
    if (result.exit_code != 0) state.SkipWithError(result.output.c_str());
  }
}

}  // namespace

BENCHMARK(BM_CreateBackup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ZipBaseline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ValidatePackage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UnzipBaseline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
