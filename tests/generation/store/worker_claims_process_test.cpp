// Two worker processes drain one queue: the claim's guarded update in an immediate unit of work
// must hand every job to exactly one of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "generation/store/repository_worker_dispatch.h"
#include "generation/store/repository_worker_outcomes.h"
#include "store/base/clock.h"
#include "support/child_run.h"
#include "support/temp_store.h"

namespace korv {
namespace {

// Serves both as the group's total_count and as the number of job rows, and the final counts are
// compared with it.
constexpr int QUEUE_LENGTH = 2000;
// The child is a separate process, so the store's folder reaches it through its environment.
constexpr const char* STORE_ENV = "KORV_TEST_WORKER_STORE";

// One worker: claim, complete as fill-only, until the queue is empty. Prints how many it took.
KORV_CHILD_ROLE(fill_only_worker) {
  const char* app = std::getenv(STORE_ENV);
  // An exit code other than 0 fails the test, so a missing variable cannot pass for an empty
  // queue.
  if (app == nullptr) return 2;
  const std::filesystem::path app_root(app);
  // Each process opens the database file for itself, so the claims can be kept apart by nothing
  // but the database.
  SchedulerRepository repo(LocalDatabase(app_root / "korvel.db"), app_root / "products");
  const WorkerDispatchFamily dispatch(repo.shared_context());
  const WorkerOutcomeFamily outcomes(repo.shared_context());
  const std::string today = repo.context().today();
  int claimed = 0;
  while (auto assignment = dispatch.claim_next_worker_assignment(today)) {
    // Settling a job before the next claim means a worker holds one job at a time.
    outcomes.complete_worker_fill_only_job(assignment->job.at("id").get<std::string>(),
                                           assignment->profile.at("id").get<std::string>());
    ++claimed;
  }
  std::cout << "claimed " << claimed << "\n";
  return 0;
}

TEST(WorkerClaimsAcrossProcesses, EveryJobIsClaimedExactlyOnce) {
  test::TempStore store;
  // The children ask for their own current date, so the group must be scheduled for the real day
  // and not a fixed one.
  const std::string today = format_local_date(std::chrono::system_clock::now());
  store.database.connect([&](RetryingConnection& conn) {
    conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '折叠伞', ?, ?)",
                 {"2026-12-21T08:00:00", "2026-12-21T08:00:00"});
    // No cooldown and a capacity far above 2000, so neither limit can stop a worker while jobs are
    // left.
    for (const char* profile : {"A", "B", "C", "D"})
      conn.execute("INSERT INTO profiles (id, name, local_path, cooldown_seconds, daily_capacity, created_at, updated_at) "
                   "VALUES (?, ?, ?, 0, 100000, '2026-12-21T08:00:00', '2026-12-21T08:00:00')",
                   {profile, profile, std::string("profiles/") + profile});
    conn.execute("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
                 "product_snapshot, created_at, updated_at) VALUES ('g', 'p1', ?, ?, 10, '{}', ?, ?)",
                 {today, QUEUE_LENGTH, "2026-12-21T08:00:00", "2026-12-21T08:00:00"});
    conn.execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
                 "created_at) VALUES ('l', 'g', '美国', '英语', 100, 'global', '2026-12-21T08:00:00')");
    std::vector<SqlParams> jobs;
    for (int i = 0; i < QUEUE_LENGTH; ++i)
      jobs.push_back({"j" + std::to_string(i), i + 1});
    conn.executemany("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, "
                     "created_at, updated_at) VALUES (?, 'g', 'l', ?, 'queued', '2026-12-21T08:00:00', "
                     "'2026-12-21T08:00:00')",
                     jobs);
  });

  const test::Env env{{STORE_ENV, store.root.app().string()}};
  test::ChildResult first;
  test::ChildResult second;
  // Running a child blocks until it ends, so one runs on a second thread to make the two overlap.
  // The join must come before `second` is read.
  std::thread other([&] { second = test::run_child_role("fill_only_worker", env, std::chrono::seconds(240)); });
  first = test::run_child_role("fill_only_worker", env, std::chrono::seconds(240));
  other.join();
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(second.exit_code, 0) << second.output;

  const auto count = [&](const std::string& sql) { return store.query(sql).at(0)[0].as_int(); };
  // A job claimed twice would give 2001 "started" events but 2000 distinct ids; a job left
  // unclaimed would give 1999 distinct ids. Comparing both with 2000 rules out either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM generation_jobs WHERE status = 'filled'"), QUEUE_LENGTH);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE event_type = 'started'"), QUEUE_LENGTH);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT generation_job_id) FROM execution_events WHERE event_type = 'started'"),
            QUEUE_LENGTH);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE event_type = 'filled'"), QUEUE_LENGTH);
  // How the two shared the queue is printed and not asserted, since it depends on timing.
  std::cout << first.output << second.output;
}

}  // namespace
}  // namespace korv
