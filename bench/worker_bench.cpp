// The worker's queue turn and the console's supervision tick, each against a named baseline
// measured in the same run on the same kind of file.
//
// - BM_WorkerFillOnlyTurns: fill-only turns of a `LocalWorker` (an executor that answers at
//   once) over a queue of 500 jobs, while a reader thread reads the execution-centre counts every
//   100 ms; against BM_BareClaimEventStatusLoop: one `UPDATE … RETURNING` claim, one event insert
//   and one status update per job on the same queue.
// - BM_SupervisionTickWithLiveWorker: `ensure_running()` while the real korvel worker runs idle
//   on the data root; against BM_StatAndRowRead: one `stat` of the executable plus one read of
//   the runtime row.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "generation/video_executor.h"
#include "generation/worker.h"
#include "generation/worker_manager.h"
#include "platform/process.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace {

namespace fs = std::filesystem;
// Both queue benchmarks rebuild the same queue of 500 jobs while the clock is paused, start a
// reader thread on the same database, and then work through the queue one job at a time. One does
// it through a LocalWorker with an executor that returns at once, the other through three bare
// statements per job. The supervision pair differs: one starts a real worker process and times the
// controller's check, the other times a file stat and one row read. fill_queue() must run before
// each pass, because a pass uses up every job.
constexpr int QUEUE_LENGTH = 500;
const std::string TODAY = "2026-12-21";

// Stands in for the browser side of a generation. generate() returns no file list, so a turn costs
// only what the worker and the store do around it.
class InstantExecutor final : public korv::generation::VideoExecutor {
 public:
  explicit InstantExecutor(fs::path downloads) : downloads_(std::move(downloads)) {}
  std::optional<std::vector<fs::path>> generate(const korv::generation::GenerationRequest&) override {
    return std::nullopt;
  }
  fs::path downloads_root() const override { return downloads_; }

 private:
  fs::path downloads_;
};

// Empties the tables and fills them again, so it works on a new store as well as on one that a
// previous pass has used. Everything runs in one connect() call, which spares the 500 inserts a
// unit of work each.
void fill_queue(korv::test::TempStore& store) {
  const fs::path image = store.root.app() / "products" / "p1" / "main.jpg";
  // The snapshot below names this path as the product's main image, so the file is created for the
  // jobs to refer to.
  korv::test::write_file(image, "jpeg");
  // Matches the local_path 'profiles/A' of the profile row inserted below, taken from the store's
  // root.
  fs::create_directories(store.root.path() / "profiles" / "A");
  const std::string snapshot =
      R"({"name":"Mug","images":[{"id":"img1","stored_path":")" + image.string() + R"(","role":"main"}]})";
  store.database.connect([&](korv::RetryingConnection& conn) {
    // References are cleared before the rows they point to are deleted, and child tables are
    // emptied before their parents: events, jobs, language tasks, groups, and then profiles and
    // products.
    conn.execute("UPDATE worker_runtime SET rotation_current_profile_id = NULL, active_profile_id = NULL, "
                 "active_job_id = NULL WHERE id = 1");
    conn.execute("UPDATE worker_slots SET profile_id = NULL, generation_job_id = NULL");
    conn.execute("DELETE FROM execution_events");
    conn.execute("DELETE FROM generation_jobs");
    conn.execute("DELETE FROM language_tasks");
    conn.execute("DELETE FROM task_groups");
    conn.execute("DELETE FROM profiles");
    conn.execute("DELETE FROM products");
    conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Mug', 't', 't')");
    // No cooldown and a capacity of 1,000,000 let this one profile take all 500 jobs without a
    // pause or a daily limit.
    conn.execute("INSERT INTO profiles (id, name, local_path, cooldown_seconds, daily_capacity, daily_usage_date, "
                 "created_at, updated_at) VALUES ('A', 'A', 'profiles/A', 0, 1000000, ?, 't', 't')",
                 {TODAY});
    conn.execute("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
                 "product_snapshot, created_at, updated_at) VALUES ('g', 'p1', ?, ?, 10, ?, 't', 't')",
                 {TODAY, QUEUE_LENGTH, snapshot});
    conn.execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
                 "created_at) VALUES ('l', 'g', 'US', 'en', 100, 'global', 't')");
    for (int i = 0; i < QUEUE_LENGTH; ++i) {
      char created[32];
      // Gives each job its own second, so sorting by created_at follows the insertion order. Job
      // 75 gets 08:01:15, and the last one, 499, gets 08:08:19.
      std::snprintf(created, sizeof created, "2026-12-21T08:%02d:%02d", (i / 60) % 60, i % 60);
      // The third placeholder is the creation time, and ?3 uses that value again for updated_at,
      // so three parameters fill four places.
      conn.execute("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, "
                   "final_prompt, reference_image_ids, created_at, updated_at) "
                   "VALUES (?, 'g', 'l', ?, 'queued', 'p', '[\"img1\"]', ?, ?3)",
                   {"j" + std::to_string(i), i + 1, std::string(created)});
    }
    // Puts the rotation back to its first cycle with no current profile and no rest period, so
    // every pass starts from the same state.
    conn.execute("UPDATE worker_runtime SET rotation_scheduled_date = '', rotation_cycle_number = 1, "
                 "rotation_current_profile_id = NULL, rest_until = NULL WHERE id = 1");
  });
}

// Reads what the execution centre shows, every 100 ms, until stopped.
class CountsReader {
 public:
  // The thread starts inside the constructor and reads `stop_` at once, which is why `stop_` is
  // declared before `thread_` and so initialised first. The lambda holds its own copy of the
  // database object.
  explicit CountsReader(const korv::LocalDatabase& database)
      : thread_([this, database] {
          while (!stop_) {
            database.connect([](korv::RetryingConnection& conn) {
              // fetchall() reads every row, so the query runs to its end and not just to its first
              // result.
              conn.execute("SELECT status, COUNT(*) FROM generation_jobs GROUP BY status").fetchall();
              conn.execute("SELECT * FROM worker_runtime WHERE id = 1").fetchall();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  // The flag must be set before the join, or the loop would never end. The thread looks at it only
  // between rounds, so the join can wait for a sleep of up to 100 ms.
  ~CountsReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_WorkerFillOnlyTurns(benchmark::State& state) {
  korv::test::TempStore store;
  korv::StoreOptions options;
  options.resource_root = korv::test::test_resource_root();
  const korv::SchedulerRepository repo = store.repository(options);
  // Puts the mode in the store before a worker is made. The statement replaces the setting if the
  // key already exists.
  store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('worker_execution_mode', 'fill_only', 't')");
  for (auto _ : state) {
    state.PauseTiming();
    fill_queue(store);
    // A new worker for each pass means that nothing it keeps in memory carries over to the rebuilt
    // queue.
    korv::generation::LocalWorker worker(repo, std::make_shared<InstantExecutor>(store.root.app() / "downloads"),
                                         store.root.app() / "videos");
    CountsReader reader(store.database);
    state.ResumeTiming();
    // Each turn is expected to fill exactly one job, so 500 turns empty the queue. Any other
    // answer marks the benchmark as failed and ends the pass.
    for (int i = 0; i < QUEUE_LENGTH; ++i) {
      if (worker.run_once(TODAY) != "filled") {
        state.SkipWithError("a turn did not fill");
        break;
      }
    }
  }
  // Reports a rate in jobs: three passes of 500 count as 1,500 items.
  state.SetItemsProcessed(state.iterations() * QUEUE_LENGTH);
}
BENCHMARK(BM_WorkerFillOnlyTurns)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BareClaimEventStatusLoop(benchmark::State& state) {
  korv::test::TempStore store;
  for (auto _ : state) {
    state.PauseTiming();
    fill_queue(store);
    CountsReader reader(store.database);
    state.ResumeTiming();
    for (int i = 0; i < QUEUE_LENGTH; ++i) {
      // Selects the oldest queued job and marks it as running in one statement, with RETURNING
      // handing back its id. The row is used without a test, which holds because 500 claims meet
      // 500 queued jobs.
      const auto id = store.database.connect_immediate([](korv::RetryingConnection& conn) {
        return conn
            .execute("UPDATE generation_jobs SET status = 'running', assigned_profile_id = 'A' WHERE id = "
                     "(SELECT id FROM generation_jobs WHERE status = 'queued' ORDER BY created_at LIMIT 1) "
                     "RETURNING id")
            .fetchone()
            ->text("id");
      });
      store.database.connect([&](korv::RetryingConnection& conn) {
        // The ids "e0" to "e499" repeat in every pass. They do not collide because fill_queue()
        // deletes the earlier events.
        conn.execute("INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, created_at) "
                     "VALUES (?, ?, 'A', 'started', 'claimed', 't')",
                     {"e" + std::to_string(i), id});
      });
      // Claim, event and status are three separate units of work, so each job pays for three of
      // them.
      store.database.connect([&](korv::RetryingConnection& conn) {
        conn.execute("UPDATE generation_jobs SET status = 'completed' WHERE id = ?", {id});
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * QUEUE_LENGTH);
}
BENCHMARK(BM_BareClaimEventStatusLoop)->Iterations(3)->Unit(benchmark::kMillisecond);

// The real worker, idle on an empty queue, for as long as the supervision benchmark runs.
struct LiveWorker {
  // Declared before the child, so the store is destroyed after the destructor below has ended the
  // process that works in it.
  korv::test::TempStore store;
  korv::platform::ChildProcess child;
  LiveWorker() {
    korv::platform::SpawnOptions spawn;
    spawn.argv = {korv::test::korvel_executable().string(), "--worker", "--resource-root",
                  korv::test::test_resource_root().string(), "--root", store.root.path().string()};
    spawn.working_directory = store.root.path();
    child = korv::platform::spawn(spawn);
    // The worker counts as started once it has written its process id to the runtime row; "<null>"
    // is how the store's helper shows an SQL NULL.
    korv::test::wait_until([&] { return store.value("SELECT worker_pid FROM worker_runtime WHERE id = 1") != "<null>"; });
  }
  ~LiveWorker() {
    // Ends the worker together with its own children, then waits for it to exit before the store
    // is taken down.
    korv::platform::end_process_tree(child.pid());
    child.wait();
  }
};

void BM_SupervisionTickWithLiveWorker(benchmark::State& state) {
  LiveWorker worker;
  korv::generation::WorkerControllerOptions options;
  // The controller is given the same data root and executable as the running worker, so it should
  // find that worker and have nothing to launch.
  options.root = worker.store.root.path();
  options.executable = korv::test::korvel_executable();
  korv::generation::LocalWorkerController controller(options);
  for (auto _ : state) {
    // True means that a process was launched. The tick measured here is the one that finds a live
    // worker, so a launch makes the result an error.
    if (controller.ensure_running()) state.SkipWithError("launched a second worker");
  }
}
BENCHMARK(BM_SupervisionTickWithLiveWorker)->Unit(benchmark::kMicrosecond);

void BM_StatAndRowRead(benchmark::State& state) {
  korv::test::TempStore store;
  const std::string executable = korv::test::korvel_executable().string();
  for (auto _ : state) {
    // The word `struct` is needed because the function stat has the same name as the type.
    struct stat info {};
    benchmark::DoNotOptimize(::stat(executable.c_str(), &info));
    benchmark::DoNotOptimize(store.database.connect([](korv::RetryingConnection& conn) {
      return conn.execute("SELECT worker_pid, worker_revision FROM worker_runtime WHERE id = 1").fetchone();
    }));
  }
}
BENCHMARK(BM_StatAndRowRead)->Unit(benchmark::kMicrosecond);

}  // namespace
