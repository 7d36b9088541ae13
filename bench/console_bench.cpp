// Console figures: start-up of the real korvel to its first 200 from /api/health, on a fresh data
// root and on a store holding 10,000 generation jobs; /api/health and store-backed GETs over one
// keep-alive connection. Each reports its median and p99 as counters (p50_*, p99_*), and the
// machine load at the start of the run is in the context ("loadavg").
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "console/app.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "platform/process.h"
#include "store/base/clock.h"
#include "store/db/database.h"
#include "load_context.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(30);

// build/bench/console_bench -> build/korvel (beside its resource root), with the source tree's
// resource files.
fs::path korvel_executable() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "korvel"; }

fs::path source_resources() {
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "resources" / "config" / "doubao_watermark_extension.json") && fs::exists(dir / "src")) {
      return dir / "resources";
    }
  }
  throw std::runtime_error("resources not found");
}

fs::path store_file(const fs::path& data_root) { return data_root / "data" / "app" / "korvel.db"; }

void record_percentiles(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_" + unit] = samples[samples.size() / 2];
  state.counters["p99_" + unit] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// A store as a user who has run the console for a while has it: one product, a hundred task
// groups of two language tasks, `job_count` generation jobs spread over them, mostly finished.
void seed_store(const fs::path& data_root, int job_count) {
  korv::LocalDatabase database(store_file(data_root));
  database.initialize();
  if (job_count == 0) return;
  constexpr int kGroups = 100;
  constexpr int kTasksPerGroup = 2;
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = korv::format_local_iso(now);
  const std::string snapshot = R"({"name":"Bench kettle","features":"1.7 L, steel","main_image_id":null,"images":[]})";
  database.connect([&](korv::RetryingConnection& conn) {
    conn.execute("INSERT INTO products (id, name, features, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                 {"product-1", "Bench kettle", "1.7 L, steel", stamp, stamp});
    const int jobs_per_task = (job_count + kGroups * kTasksPerGroup - 1) / (kGroups * kTasksPerGroup);
    std::vector<korv::SqlParams> groups, tasks, jobs;
    int created = 0;
    for (int g = 0; g < kGroups && created < job_count; ++g) {
      // Older groups are done; the last ones are still waiting or failed.
      const char* status = g < 80 ? "completed" : g < 90 ? "failed" : "queued";
      const std::string group_id = "group-" + std::to_string(g);
      const std::string date = korv::format_local_date(now - std::chrono::hours(24 * (kGroups - g)));
      const int group_jobs = std::min(job_count - created, jobs_per_task * kTasksPerGroup);
      groups.push_back({group_id, "product-1", date, group_jobs, 15, status, snapshot, stamp, stamp});
      for (int t = 0; t < kTasksPerGroup && created < job_count; ++t) {
        const std::string task_id = group_id + "-task-" + std::to_string(t);
        const int task_jobs = std::min(job_count - created, jobs_per_task);
        tasks.push_back({task_id, group_id, t == 0 ? "US" : "GB", "en", task_jobs, "global", status, stamp});
        for (int n = 1; n <= task_jobs; ++n, ++created) {
          const std::string job_status = std::string(status) == "failed" && n % 3 != 0 ? "completed" : status;
          jobs.push_back({task_id + "-job-" + std::to_string(n), group_id, task_id, n, job_status,
                          "A bench prompt for job " + std::to_string(n), job_status == "completed" ? 1 : 0, stamp,
                          stamp});
        }
      }
    }
    conn.executemany(
        "INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, status, "
        "product_snapshot, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        groups);
    conn.executemany(
        "INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, status, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        tasks);
    conn.executemany(
        "INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, final_prompt, "
        "actual_video_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        jobs);
  });
}

// A data root seeded once per benchmark; each run starts from its own copy, so what one start
// settles never reaches the next.
class SeededTemplate {
 public:
  explicit SeededTemplate(int job_count) : dir_("korv-bench-template") {
    if (job_count > 0) seed_store(dir_.path(), job_count);
  }
  void copy_to(const fs::path& data_root) const {
    fs::create_directories(data_root);
    if (fs::exists(dir_.path() / "data")) fs::copy(dir_.path() / "data", data_root / "data", fs::copy_options::recursive);
  }

 private:
  korv::test::TempDir dir_;
};

// A private installation: korvel linked beside a resource root of its own, and a per-user data
// folder inside the same temporary folder.
struct Installation {
  explicit Installation(const fs::path& resources) : dir("korv-bench-start") {
    const fs::path root = dir.path();
    fs::create_directories(root / "resources" / "config");
    fs::copy_file(resources / "config" / "doubao_watermark_extension.json",
                  root / "resources" / "config" / "doubao_watermark_extension.json");
    std::error_code error;
    fs::create_hard_link(korvel_executable(), root / "korvel", error);
    if (error) fs::copy_file(korvel_executable(), root / "korvel");
    data_root = root / "xdg" / "Korvel-bench";
  }
  korv::test::TempDir dir;
  fs::path data_root;
};

// Time from the spawn of korvel to its first 200 from /api/health; nullopt when it ended or did
// not answer in time.
std::optional<double> time_start_to_health(const Installation& install) {
  const int port = korv::test::free_loopback_port();
  korv::platform::SpawnOptions options;
  options.argv = {(install.dir.path() / "korvel").string(), "--no-browser", "--no-worker", "--port", std::to_string(port)};
  options.extra_env = {{"XDG_DATA_HOME", (install.dir.path() / "xdg").string()},
                       {"KORV_APP_DATA_DIRECTORY", "Korvel-bench"},
                       {"KORV_DESKTOP_TRAY", "off"},
                       {"PATH", install.dir.path().string()}};
  options.log_file = install.dir.path() / "console.log";

  const auto start = std::chrono::steady_clock::now();
  korv::platform::ChildProcess child = korv::platform::spawn(options);
  bool ready = false;
  while (!ready && child.running() && std::chrono::steady_clock::now() - start < kReadyDeadline) {
    korv::test::HttpClient client("127.0.0.1", port);
    client.set_timeout(std::chrono::milliseconds(500));
    auto answer = client.Get("/api/health");
    ready = answer && answer->status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  korv::platform::end_process_tree(child.pid(), std::chrono::seconds(5));
  child.wait();
  if (!ready) return std::nullopt;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Argument: generation jobs in the store before the start (0: a fresh data root).
void BM_StartupToFirstHealth(benchmark::State& state) {
  const fs::path resources = source_resources();
  const SeededTemplate seeded(static_cast<int>(state.range(0)));
  std::vector<double> millis;
  for (auto _ : state) {
    Installation install(resources);
    seeded.copy_to(install.data_root);
    const auto elapsed = time_start_to_health(install);
    if (!elapsed) {
      state.SkipWithError("korvel did not answer /api/health");
      break;
    }
    millis.push_back(*elapsed);
    state.SetIterationTime(*elapsed / 1000.0);
  }
  record_percentiles(state, std::move(millis), "ms");
}
BENCHMARK(BM_StartupToFirstHealth)
    ->ArgName("jobs")
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// One GET over one keep-alive connection to the console application on a store holding
// `job_count` generation jobs.
void BM_KeepAliveGet(benchmark::State& state, const char* path, int job_count) {
  const korv::test::TempDir root("korv-bench-get");
  SeededTemplate(job_count).copy_to(root.path());
  korv::console::AppOptions options;
  options.root = root.path();
  options.start_worker = false;
  options.lan_bound = false;
  auto app = korv::console::create_app(std::move(options));
  if (!app->bind("127.0.0.1", 0)) {
    state.SkipWithError("bind failed");
    return;
  }
  std::thread server([&] { app->serve(); });
  korv::test::HttpClient client("127.0.0.1", app->port());
  const auto waited_from = std::chrono::steady_clock::now();
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() - waited_from < kReadyDeadline) {
    auto answer = client.Get("/api/health");
    ready = answer && answer->status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::vector<double> micros;
  if (!ready) state.SkipWithError("the console did not answer /api/health");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Get(path);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer || answer->status != 200) {
      state.SkipWithError((std::string(path) + " did not answer 200").c_str());
      break;
    }
  }
  record_percentiles(state, std::move(micros), "us");
  app->request_shutdown();
  server.join();
}
BENCHMARK_CAPTURE(BM_KeepAliveGet, health_fresh_root, "/api/health", 0)->Unit(benchmark::kMicrosecond)->Iterations(5000);
BENCHMARK_CAPTURE(BM_KeepAliveGet, health_10000_jobs, "/api/health", 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);
BENCHMARK_CAPTURE(BM_KeepAliveGet, products_10000_jobs, "/api/products", 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);
BENCHMARK_CAPTURE(BM_KeepAliveGet, settings_10000_jobs, "/api/settings", 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

}  // namespace
