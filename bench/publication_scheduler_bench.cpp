// The publication scheduler's cost when nothing is to be started: the three claims and the status
// read, and one whole tick (heartbeat and log included), on a store of 10,000 finished tasks and
// on one whose 500 due scheduled tasks a paused batch holds back; each as a ratio to the baseline
// unit of work of this run. And a launch up to its registry entry against a plain spawn of
// /bin/true.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/child_registry.h"
#include "platform/process.h"
#include "publication/publication_launcher.h"
#include "publication/publication_scheduler.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_quality_checks.h"
#include "store/reference/markets.h"
#include "support/temp_store.h"
#include "unit_of_work_baseline.h"

namespace {

// Times the scheduler's claims, its whole tick and a process launch over two seeded stores, one
// with finished tasks only and one with due tasks held by a paused batch. The stores are built on
// first use and then shared, so the benchmarks rely on leaving nothing claimed behind. Two helpers
// hold the timed loops for claims and ticks, and thin wrappers choose the store. The last pair
// compares a bare spawn with a launch through the launcher, both running the same trivial program.
constexpr int TASKS = 10000;
constexpr int HELD_DUE = 500;

// Lets a scheduler be built and ticked without starting a process: a launch request that does
// reach it is dropped.
class NoStarter final : public korv::publication::PublicationStarter {
 public:
  void launch_publication_task(const nlohmann::ordered_json&, bool, bool) const override {}
};

// 10,000 tasks on 10 profiles; with `held_due`, the first 500 are due scheduled tasks of a paused
// batch and the rest finished.
class SchedulerStore {
 public:
  // The store's clock is set to 10:00 on 21 December, while the tasks below are scheduled for
  // 20:00 on the 20th. Moving either one can turn the held tasks from due to not yet due.
  explicit SchedulerStore(bool held_due)
      : store(korv::markets::desktop_time_point(2026, 12, 21, 10, 0, 0)), repo(store.repository()) {
    store.database.connect([&](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', 'P', 't', 't')");
      for (int p = 0; p < 10; ++p) {
        const std::string n = std::to_string(p);
        conn.execute("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
                     "VALUES (?, ?, ?, 'available', 't', 't')",
                     {"p" + n, "E" + n, "tiktok-shop-profiles/p" + n});
        conn.execute("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
                     "VALUES (?, ?, ?, 't', 't')",
                     {"s" + n, "S" + n, "p" + n});
      }
      conn.execute("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
                   "account_policy, start_date, status, pause_reason, created_at, updated_at) VALUES ('b1', 's0', "
                   "'p0', 'all', 'scheduled_publish', 'round_robin', '2026-12-20', 'paused', '账号异常', 't', 't')");
      for (int i = 0; i < TASKS; ++i) {
        const std::string n = std::to_string(i);
        const std::string p = std::to_string(i % 10);
        // With `held_due`, task 499 is a scheduled draft in batch b1, and task 500 is manually
        // confirmed with no batch. Without it, each of the 10,000 tasks looks like task 500. As
        // profiles follow i % 10, the 500 held tasks fall 50 to a profile.
        const bool due = held_due && i < HELD_DUE;
        conn.execute("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
                     "VALUES (?, 'pr', ?, '美国', '英语', '2026-08-01T00:00:00')",
                     {"a" + n, "videos/a" + n + ".mp4"});
        conn.execute("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, "
                     "enterprise_profile_id, country, country_code, status, scheduled_date, scheduled_time, "
                     "publish_mode, publication_batch_id, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, '美国', 'US', ?, '2026-12-20', '20:00', ?, ?, ?, ?)",
                     {"t" + n, "a" + n, "s" + p, "s" + p, "p" + p, due ? "draft" : "manually_confirmed",
                      due ? "scheduled_publish" : "manual", due ? korv::SqlValue("b1") : korv::SqlValue(),
                      "2026-08-01T00:00:00", "2026-08-01T00:00:00"});
      }
      // Both switches are on, so a claim that finds nothing does so because of the tasks and the
      // batch, not because publishing is turned off.
      conn.execute("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('publishing_enabled', 'True', 't')");
      conn.execute(
          "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES ('scheduled_publication_enabled', 'True', 't')");
    });
    // The seeding's write-ahead log folded into the file, as a running console's checkpoints do.
    store.database.connect([](korv::RetryingConnection& conn) { conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }
  korv::test::TempStore store;
  korv::SchedulerRepository repo;
};

SchedulerStore& finished_store() {
  static SchedulerStore store(false);
  return store;
}
SchedulerStore& held_store() {
  static SchedulerStore store(true);
  return store;
}

void claims_and_status(benchmark::State& state, SchedulerStore& s) {
  const korv::PublicationClaimFamily claims(s.repo.shared_context());
  const korv::QualityCheckFamily checks(s.repo.shared_context());
  // Read once from the store's clock and passed to the calls below, so the iterations ask about
  // the same moment and find the same tasks due.
  const auto now = s.store.clock->now();
  for (auto _ : state) {
    auto quality = claims.claim_due_quality_submission_task(now);
    auto scheduled = claims.claim_due_scheduled_publication_task(now);
    auto check = checks.claim_due_scheduled_quality_publish_task(now);
    auto status = claims.get_publication_scheduler_status(now);
    // An empty result from each of the three claims is the condition for a valid figure. A
    // successful claim would be a different piece of work and could change the store for the
    // iterations after it.
    if (quality || scheduled || check) state.SkipWithError("a task was claimed");
    benchmark::DoNotOptimize(status);
  }
}

void BM_ClaimsAndStatusFinished(benchmark::State& state) { claims_and_status(state, finished_store()); }
void BM_ClaimsAndStatusHeldDue(benchmark::State& state) { claims_and_status(state, held_store()); }

void idle_tick(benchmark::State& state, SchedulerStore& s) {
  NoStarter starter;
  korv::platform::ChildRegistry publication;
  korv::platform::ChildRegistry quality;
  // The scheduler is handed the starter and both registries, so it is declared last and therefore
  // destroyed first.
  korv::publication::PublicationScheduler scheduler(s.repo, starter, publication, quality);
  for (auto _ : state) scheduler.tick();
}

void BM_IdleTickFinished(benchmark::State& state) { idle_tick(state, finished_store()); }
void BM_IdleTickHeldDue(benchmark::State& state) { idle_tick(state, held_store()); }

void BM_SpawnTrue(benchmark::State& state) {
  korv::platform::SpawnOptions options;
  options.argv = {"/bin/true"};
  for (auto _ : state) {
    auto child = korv::platform::spawn(options);
    // Only the spawn is timed. The wait still has to happen, as it reaps the child; without it
    // finished processes would pile up over the iterations.
    state.PauseTiming();
    child.wait();
    state.ResumeTiming();
  }
}

void BM_LaunchToRegistered(benchmark::State& state) {
  SchedulerStore& s = finished_store();
  korv::platform::ChildRegistry publication;
  korv::platform::ChildRegistry quality;
  const korv::publication::PublicationLauncher launcher(
      s.repo.shared_context(),
      {.data_root = s.store.root.path(), .resource_root = s.store.root.path(), .executable = "/bin/true", .extra_env = {}},
      publication, quality);
  // Matches the seeded row: task 1 belongs to profile 1 % 10, which is p1.
  const nlohmann::ordered_json task = {{"id", "t1"}, {"enterprise_profile_id", "p1"}};
  for (auto _ : state) {
    launcher.launch_publication_task(task);
    state.PauseTiming();
    // The launcher files the child under the task's id, so it is fetched by the same key and
    // waited for off the clock, before the next launch of the same task. The pause and resume here
    // mirror the plain spawn, so their overhead weighs on both sides of the comparison.
    if (auto child = publication.take("t1")) child->wait();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ClaimsAndStatusFinished)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClaimsAndStatusHeldDue)->Repetitions(5)->ReportAggregatesOnly(true);
// The finished and held variants run the same loop and differ only in the store, so the gap
// between them is the cost of the 500 due tasks.
BENCHMARK(BM_IdleTickFinished)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleTickHeldDue)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnTrue)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LaunchToRegistered)->Repetitions(5)->ReportAggregatesOnly(true);
