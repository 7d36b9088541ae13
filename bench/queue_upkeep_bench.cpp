// The daily event retention over a backlog of 100,000 old events of finished jobs: one store pass
// against two bare `DELETE … WHERE rowid IN (SELECT … LIMIT 500)` on the same file (the
// baseline); and the p99 of a worker heartbeat written from a second thread while passes run,
// against the same heartbeat on an idle store (the clean-up must not delay it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "generation/store/repository_queue_upkeep.h"
#include "generation/store/repository_worker_runtime.h"
#include "store/base/ids.h"
#include "support/temp_store.h"

namespace {

// Times event deletion and worker heartbeats on one shared store whose backlog shrinks as the
// benchmarks run. Each benchmark therefore refills the store before its loop, so that they start
// from the same size whatever ran earlier. The first two compare the retention pass with plain
// deletes, and the other two run one heartbeat loop with and without a cleaning thread beside it.
constexpr int BACKLOG = 100000;
constexpr int JOBS = 100;

korv::test::TempStore& backlog_file() {
  static std::unique_ptr<korv::test::TempStore> store = [] {
    auto made = std::make_unique<korv::test::TempStore>();
    made->database.connect([](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Mug', 't', 't')");
      conn.execute("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
                   "product_snapshot, created_at, updated_at) VALUES ('g', 'p1', '2026-12-10', 100, 10, '{}', 't', 't')");
      conn.execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
                   "created_at) VALUES ('l', 'g', 'US', 'en', 100, 'global', 't')");
      // The status is 'completed' so that the events count as those of finished jobs. Sequence
      // numbers run from 1 to 100, in line with the group's total count.
      for (int i = 0; i < JOBS; ++i)
        conn.execute("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, "
                     "created_at, updated_at) VALUES (?, 'g', 'l', ?, 'completed', 't', 't')",
                     {"j" + std::to_string(i), i + 1});
    });
    return made;
  }();
  return *store;
}

// Tops the backlog up to 100,000 events, all ten days old.
void refill(const korv::test::TempStore& store) {
  store.database.connect([](korv::RetryingConnection& conn) {
    const std::int64_t present = conn.execute("SELECT COUNT(*) FROM execution_events").fetchone()->values()[0].as_int();
    std::vector<korv::SqlParams> rows;
    // Starts at the number of events still present, so only the gap is filled: with 80,000 left it
    // adds 20,000, and with a full backlog none. Fresh record ids avoid clashes with rows that
    // survived earlier deletes.
    for (std::int64_t i = present; i < BACKLOG; ++i) {
      char created[32];
      // The index is read as seconds and wrapped within one day: 99,999 becomes 03:46:39. The date
      // stays the same, so each row is older than the cut-off used in the bare deletes.
      std::snprintf(created, sizeof created, "2026-12-11T%02d:%02d:%02d", static_cast<int>(i / 3600 % 24),
                    static_cast<int>(i / 60 % 60), static_cast<int>(i % 60));
      rows.push_back({korv::new_record_id(), "j" + std::to_string(i % JOBS), std::string(created)});
    }
    conn.executemany("INSERT INTO execution_events (id, generation_job_id, event_type, created_at) "
                     "VALUES (?, ?, 'note', ?)",
                     rows);
  });
}

void BM_RetentionPass(benchmark::State& state) {
  korv::test::TempStore& store = backlog_file();
  refill(store);
  const korv::QueueUpkeepFamily upkeep(store.repository().shared_context());
  for (auto _ : state) benchmark::DoNotOptimize(upkeep.cleanup_terminal_events());
}
// The iteration count is fixed because each pass uses up backlog; letting the library choose it
// could drain the store and time empty passes.
BENCHMARK(BM_RetentionPass)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_TwoBareBatchDeletes(benchmark::State& state) {
  korv::test::TempStore& store = backlog_file();
  refill(store);
  for (auto _ : state)
    store.database.connect([](korv::RetryingConnection& conn) {
      // The cut-off is compared as text, which works because both sides use the same fixed-width
      // form. Forty iterations remove at most 40 × 500 = 20,000 events, so this delete finds a
      // full batch each time.
      conn.execute("DELETE FROM execution_events WHERE rowid IN (SELECT rowid FROM execution_events "
                   "WHERE created_at < '2026-12-18T10:00:00' LIMIT 500)");
      // Nothing in these benchmarks fills this second table, so the statement adds the cost of a
      // search that finds nothing to delete.
      conn.execute("DELETE FROM publication_task_events WHERE rowid IN (SELECT rowid FROM publication_task_events "
                   "WHERE created_at < '2026-12-18T10:00:00' LIMIT 500)");
    });
}
BENCHMARK(BM_TwoBareBatchDeletes)->Iterations(40)->Unit(benchmark::kMillisecond);

// Heartbeats timed one by one; the p99 goes into the counter "p99_us".
void heartbeats(benchmark::State& state, bool with_retention) {
  korv::test::TempStore& store = backlog_file();
  refill(store);
  const korv::SchedulerRepository repo = store.repository();
  const korv::WorkerRuntimeFamily runtime(repo.shared_context());
  const korv::QueueUpkeepFamily upkeep(repo.shared_context());
  std::atomic<bool> stop{false};
  std::thread cleaner;
  if (with_retention)
    cleaner = std::thread([&] {
      while (!stop) upkeep.cleanup_terminal_events();
    });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each beat is timed separately, because an average would hide the few that had to wait for
    // the cleaner.
    runtime.heartbeat_worker();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // The cleaner uses `stop` and `upkeep` by reference, so it has to be joined before they go out
  // of scope. In the idle case no thread was started, `joinable` is false and the join is skipped.
  stop = true;
  if (cleaner.joinable()) cleaner.join();
  std::sort(micros.begin(), micros.end());
  // With 200 samples the index is 200 * 99 / 100 = 198, the second largest value, so a single
  // outlier does not decide the figure. The expression needs at least one sample, which the fixed
  // iteration count provides.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_HeartbeatIdleStore(benchmark::State& state) { heartbeats(state, false); }
BENCHMARK(BM_HeartbeatIdleStore)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HeartbeatDuringRetention(benchmark::State& state) { heartbeats(state, true); }
// Real time matters here: a heartbeat waiting for the store uses little CPU, so CPU time would
// miss the delay.
BENCHMARK(BM_HeartbeatDuringRetention)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
