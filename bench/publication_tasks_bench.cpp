// Reading publication tasks on a store of 10,000 tasks (100 plan dates, 100 tasks each): the task
// record and the list of one plan date, each as a ratio to the baseline unit of work in this run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "publication/store/repository_publication_tasks.h"
#include "support/temp_store.h"
#include "unit_of_work_baseline.h"

namespace {

// Fills a store with tasks spread evenly over a fixed set of dates, then times a lookup by id and
// a listing by date. The date function serves both sides: seeding stores its text in the rows, and
// the listing asks for the same text, so the two cannot drift apart. Both benchmarks share one
// store, built on first use and outside their timed loops.
constexpr int TASKS = 10000;
constexpr int PLAN_DATES = 100;

// One of 100 plan dates: the 1st to the 25th of four months.
std::string plan_date(int i) {
  // Index 0 gives 2026-09-01, and 99 gives month 9 + 3 and day 24 + 1, so 2026-12-25. Index 137
  // wraps to 37 and gives 2026-10-13. Stopping at day 25 keeps each date valid, and the zero
  // padding keeps the text at a fixed width.
  const int day = i % PLAN_DATES;
  const int month = 9 + day / 25;
  const int dom = day % 25 + 1;
  return "2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-" + (dom < 10 ? "0" : "") +
         std::to_string(dom);
}

class TaskStore {
 public:
  TaskStore() : repo(store.repository()) {
    store.database.connect([](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', 'P', 't', 't')");
      conn.execute("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
                   "VALUES ('p1', 'E', 'tiktok-shop-profiles/p1', 'available', 't', 't')");
      conn.execute("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
                   "VALUES ('s1', 'S', 'p1', 't', 't')");
      for (int i = 0; i < TASKS; ++i) {
        const std::string n = std::to_string(i);
        conn.execute("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
                     "VALUES (?, 'pr', ?, '美国', '英语', '2026-08-01T00:00:00')",
                     {"a" + n, "videos/a" + n + ".mp4"});
        conn.execute("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, "
                     "enterprise_profile_id, country, country_code, scheduled_date, created_at, updated_at) "
                     "VALUES (?, ?, 's1', 's1', 'p1', '美国', 'US', ?, ?, ?)",
                     {"t" + n, "a" + n, plan_date(i), "2026-08-01T00:00:00", "2026-08-01T00:00:00"});
      }
    });
  }
  korv::test::TempStore store;
  korv::SchedulerRepository repo;
};

TaskStore& task_store() {
  static TaskStore store;
  return store;
}

void BM_GetPublicationTask(benchmark::State& state) {
  const korv::PublicationTaskFamily tasks(task_store().repo.shared_context());
  int i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000, so the ids jump about (t0, t7919, t5838) and none repeats
    // within 10,000 lookups. Going up one by one would favour neighbouring rows that are already
    // cached.
    auto task = tasks.get_publication_task("t" + std::to_string((i++ * 7919) % TASKS));
    benchmark::DoNotOptimize(task);
  }
}
BENCHMARK(BM_GetPublicationTask)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListPublicationTasksForOneDate(benchmark::State& state) {
  const korv::PublicationTaskFamily tasks(task_store().repo.shared_context());
  int i = 0;
  for (auto _ : state) {
    // The counter needs no limit of its own here, since the date function wraps it: a date comes
    // round again after 100 iterations, and each has 100 seeded tasks.
    auto list = tasks.list_publication_tasks({}, plan_date(i++));
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListPublicationTasksForOneDate)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
