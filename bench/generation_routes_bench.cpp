// Generation routes over one keep-alive connection to one console application: the execution
// centre and its live form on a store of 10,000 generation jobs, 50,000 execution events and
// 5,000 publication task events, against GET /api/health of the same console (the baseline);
// and the today view with 20 recovery status files left by children that are gone, against the
// same view without any. Each reports its median and p99 in microseconds (p50_us, p99_us); the
// machine load at the start is in the context ("loadavg").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/app.h"
#include "store/base/clock.h"
#include "store/db/database.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "load_context.h"

namespace fs = std::filesystem;

namespace {

constexpr int JOBS = 10000;
constexpr int GROUPS = 100;
constexpr int TASKS_PER_GROUP = 2;
constexpr int EVENTS_PER_JOB = 5;
constexpr int PUBLICATION_TASKS = 1000;
constexpr int EVENTS_PER_PUBLICATION_TASK = 5;
constexpr int RECOVERY_FILES = 20;
constexpr int ITERATIONS = 2000;
constexpr auto READY_DEADLINE = std::chrono::seconds(30);

void record_percentiles(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// 32 lower-case hex digits, as a job id that names a recovery status file must be.
std::string record_id(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n + 1);
  return id;
}

// A store of a console used for months: a hundred task groups of two language tasks, most jobs
// finished, today's last groups queued, five events per job over the last days, a thousand
// publication tasks with five events each, three Doubao profiles; and the jobs whose recovery
// children left the status files (still "recovery_downloading", nothing archived).
void seed_store(const fs::path& data_root) {
  korv::LocalDatabase database(data_root / "data" / "app" / "korvel.db");
  database.initialize();
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = korv::format_local_iso(now);
  const std::string snapshot = R"({"name":"Bench kettle"})";
  database.connect([&](korv::RetryingConnection& conn) {
    conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('product-1', 'Bench kettle', ?, ?)",
                 {stamp, stamp});
    for (int p = 1; p <= 3; ++p) {
      conn.execute(
          "INSERT INTO profiles (id, name, local_path, status, daily_capacity, cooldown_seconds, created_at, updated_at) "
          "VALUES (?, ?, ?, 'available', 50, 480, ?, ?)",
          {"profile-" + std::to_string(p), "账号" + std::to_string(p), "profiles/p" + std::to_string(p), stamp, stamp});
    }
    std::vector<korv::SqlParams> groups, tasks, jobs, events;
    const int jobs_per_task = JOBS / (GROUPS * TASKS_PER_GROUP);
    int created = 0;
    for (int g = 0; g < GROUPS; ++g) {
      const char* status = g < 80 ? "completed" : g < 95 ? "failed" : "queued";
      const std::string group_id = "group-" + std::to_string(g);
      const std::string date = korv::format_local_date(now - std::chrono::hours(24 * (GROUPS - 1 - g)));
      groups.push_back({group_id, date, jobs_per_task * TASKS_PER_GROUP, status, snapshot, stamp, stamp});
      for (int t = 0; t < TASKS_PER_GROUP; ++t) {
        const std::string task_id = group_id + "-task-" + std::to_string(t);
        tasks.push_back({task_id, group_id, jobs_per_task, status, stamp});
        for (int n = 1; n <= jobs_per_task; ++n, ++created) {
          const std::string job_id = task_id + "-job-" + std::to_string(n);
          jobs.push_back({job_id, group_id, task_id, n, status, std::string("profile-") + std::to_string(1 + created % 3),
                          stamp, stamp});
          for (int e = 0; e < EVENTS_PER_JOB; ++e) {
            const auto at = now - std::chrono::minutes((JOBS - created) * EVENTS_PER_JOB - e);
            events.push_back({job_id + "-event-" + std::to_string(e), job_id, "profile-1",
                              e == EVENTS_PER_JOB - 1 ? "completed" : "progress", "bench event", korv::format_local_iso(at)});
          }
        }
      }
    }
    for (int r = 0; r < RECOVERY_FILES; ++r) {
      jobs.push_back({record_id(r), "group-0", "group-0-task-0", 1000 + r, "recovery_downloading", "profile-1", stamp, stamp});
    }
    conn.executemany(
        "INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, status, product_snapshot, "
        "created_at, updated_at) VALUES (?, 'product-1', ?, ?, 15, ?, ?, ?, ?)",
        groups);
    conn.executemany(
        "INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, status, created_at) "
        "VALUES (?, ?, '美国', '英语', ?, 'global', ?, ?)",
        tasks);
    conn.executemany(
        "INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, assigned_profile_id, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        jobs);
    conn.executemany(
        "INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        events);

    conn.execute("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
                 "VALUES ('enterprise-1', 'E', 'tiktok-shop-profiles/e1', 'available', ?, ?)",
                 {stamp, stamp});
    conn.execute("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
                 "VALUES ('store-1', 'S', 'enterprise-1', ?, ?)",
                 {stamp, stamp});
    std::vector<korv::SqlParams> assets, publications, publication_events;
    for (int i = 0; i < PUBLICATION_TASKS; ++i) {
      const std::string n = std::to_string(i);
      assets.push_back({"asset-" + n, "videos/asset-" + n + ".mp4", stamp});
      publications.push_back({"publication-" + n, "asset-" + n, korv::format_local_date(now), stamp, stamp});
      for (int e = 0; e < EVENTS_PER_PUBLICATION_TASK; ++e) {
        const auto at = now - std::chrono::minutes((PUBLICATION_TASKS - i) * EVENTS_PER_PUBLICATION_TASK - e);
        publication_events.push_back({"publication-" + n + "-event-" + std::to_string(e), "publication-" + n,
                                      "progress", "bench event", korv::format_local_iso(at)});
      }
    }
    conn.executemany("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
                     "VALUES (?, 'product-1', ?, '美国', '英语', ?)",
                     assets);
    conn.executemany(
        "INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, country, "
        "country_code, scheduled_date, created_at, updated_at) VALUES (?, ?, 'store-1', 'store-1', 'enterprise-1', "
        "'美国', 'US', ?, ?, ?)",
        publications);
    conn.executemany(
        "INSERT INTO publication_task_events (id, publication_task_id, event_type, message, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        publication_events);
  });
}

// One console on the seeded store for every benchmark of the program, so each figure has the
// same console's /api/health beside it.
class BenchConsole {
 public:
  BenchConsole() : root_("korv-bench-generation-routes") {
    seed_store(root_.path());
    korv::console::AppOptions options;
    options.root = root_.path();
    options.start_worker = false;
    options.lan_bound = false;
    options.run_publication_scheduler = false;
    options.run_script_runner = false;
    app_ = korv::console::create_app(std::move(options));
    if (!app_->bind("127.0.0.1", 0)) return;
    server_ = std::thread([this] { app_->serve(); });
    client_ = std::make_unique<korv::test::HttpClient>("127.0.0.1", app_->port());
    const auto waited_from = std::chrono::steady_clock::now();
    while (!ready_ && std::chrono::steady_clock::now() - waited_from < READY_DEADLINE) {
      auto answer = client_->Get("/api/health");
      ready_ = answer && answer->status == 200;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BenchConsole() {
    app_->request_shutdown();
    if (server_.joinable()) server_.join();
  }

  bool ready() const { return ready_; }
  korv::test::HttpClient& client() { return *client_; }

  // Status files of recovery children that have ended (their pid is gone) while their job still
  // shows "recovery_downloading", with nothing archived to find.
  void write_recovery_files() const {
    for (int r = 0; r < RECOVERY_FILES; ++r) {
      korv::test::write_file(recovery_folder() / (record_id(r) + ".json"),
                             "{\"status\": \"downloading\", \"message\": \"正在下载\", \"pid\": 2147483000, "
                             "\"owner_id\": \"recovery-download:" + record_id(r) + ":" + record_id(1000 + r) +
                                 "\", \"profile_id\": \"profile-1\", \"lease_seconds\": 120}");
    }
  }
  void remove_recovery_files() const { fs::remove_all(recovery_folder()); }

 private:
  fs::path recovery_folder() const { return root_.path() / "data" / "app" / "recovery-downloads"; }

  korv::test::TempDir root_;
  std::unique_ptr<korv::console::ConsoleApp> app_;
  std::thread server_;
  std::unique_ptr<korv::test::HttpClient> client_;
  bool ready_ = false;
};

BenchConsole& bench_console() {
  static BenchConsole console;
  return console;
}

void time_gets(benchmark::State& state, const std::string& path) {
  BenchConsole& console = bench_console();
  if (!console.ready()) {
    state.SkipWithError("the console did not answer /api/health");
    return;
  }
  std::vector<double> micros;
  micros.reserve(ITERATIONS);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = console.client().Get(path.c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer || answer->status != 200) {
      state.SkipWithError((path + " did not answer 200").c_str());
      break;
    }
  }
  record_percentiles(state, std::move(micros));
}

void BM_Get(benchmark::State& state, const char* path) { time_gets(state, path); }
BENCHMARK_CAPTURE(BM_Get, health, "/api/health")->Unit(benchmark::kMicrosecond)->Iterations(ITERATIONS);
BENCHMARK_CAPTURE(BM_Get, execution_center, "/api/execution-center")->Unit(benchmark::kMicrosecond)->Iterations(ITERATIONS);
BENCHMARK_CAPTURE(BM_Get, execution_center_live, "/api/execution-center/live")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(ITERATIONS);

// Argument: recovery status files in data/app/recovery-downloads during the run.
void BM_Today(benchmark::State& state) {
  BenchConsole& console = bench_console();
  if (state.range(0) > 0) console.write_recovery_files();
  time_gets(state, "/api/today");
  console.remove_recovery_files();
}
BENCHMARK(BM_Today)->ArgName("recovery_files")->Arg(0)->Arg(RECOVERY_FILES)->Unit(benchmark::kMicrosecond)->Iterations(ITERATIONS);

}  // namespace
