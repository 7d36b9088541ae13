// The worker's claim with its Doubao profile rotation, plus the fill-only completion, per job of
// a queue of 10,000 over four profiles, against a bare `UPDATE … RETURNING` claim of the same rows
// on the same file (the baseline). Both start from the same queue: every job queued again.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "generation/store/repository_worker_dispatch.h"
#include "generation/store/repository_worker_outcomes.h"
#include "support/temp_store.h"

namespace {

// Both benchmarks share one store with 10,000 queued jobs, built on first use and kept until the
// program ends. Each begins by putting the whole queue back to its starting state, so the result
// does not depend on which of them ran before. Then 2,000 claims are timed, which leaves 8,000
// jobs queued at the end. The first claims through the dispatch family and completes each job
// through the outcome family; the baseline only marks rows as running.
constexpr int QUEUE_LENGTH = 10000;
constexpr int CLAIMS_PER_RUN = 2000;
constexpr const char* TODAY = "2026-12-21";

// The lambda runs on the first call only. That call comes before a timed loop, so filling the
// tables is not measured.
korv::test::TempStore& queue_file() {
  static std::unique_ptr<korv::test::TempStore> store = [] {
    auto made = std::make_unique<korv::test::TempStore>();
    made->database.connect([](korv::RetryingConnection& conn) {
      conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Mug', 't', 't')");
      // The four profiles have no cooldown and a capacity far above the number of claims, so
      // neither limit stands in the way of a claim.
      for (const char* profile : {"A", "B", "C", "D"})
        conn.execute("INSERT INTO profiles (id, name, local_path, cooldown_seconds, daily_capacity, created_at, "
                     "updated_at) VALUES (?, ?, ?, 0, 1000000, 't', 't')",
                     {profile, profile, std::string("profiles/") + profile});
      conn.execute("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, "
                   "product_snapshot, created_at, updated_at) VALUES ('g', 'p1', ?, ?, 10, '{}', 't', 't')",
                   {TODAY, QUEUE_LENGTH});
      conn.execute("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
                   "created_at) VALUES ('l', 'g', 'US', 'en', 100, 'global', 't')");
      std::vector<korv::SqlParams> jobs;
      for (int i = 0; i < QUEUE_LENGTH; ++i) {
        char created[32];
        // Minutes wrap after 3,600 jobs, so times repeat: jobs 0, 3600 and 7200 all get 08:00:00.
        // Ordering by created_at alone therefore does not settle which of them comes first.
        std::snprintf(created, sizeof created, "2026-12-21T08:%02d:%02d", (i / 60) % 60, i % 60);
        jobs.push_back({"j" + std::to_string(i), i + 1, std::string(created)});
      }
      conn.executemany("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, "
                       "created_at, updated_at) VALUES (?, 'g', 'l', ?, 'queued', ?, ?3)",
                       jobs);
    });
    return made;
  }();
  return *store;
}

// Undoes what a run leaves behind: the state and profile of each job, the events, and the
// rotation's date, cycle and current profile. Products, profiles and groups are not changed by it.
void requeue_everything(const korv::test::TempStore& store) {
  store.exec("UPDATE generation_jobs SET status = 'queued', assigned_profile_id = NULL, rotation_cycle = '', "
             "started_at = NULL, completed_at = NULL");
  store.exec("DELETE FROM execution_events");
  store.exec("UPDATE worker_runtime SET rotation_scheduled_date = '', rotation_cycle_number = 1, "
             "rotation_current_profile_id = NULL");
}

void BM_WorkerClaimAndFillOnlyCompletion(benchmark::State& state) {
  korv::test::TempStore& store = queue_file();
  requeue_everything(store);
  const korv::SchedulerRepository repo = store.repository();
  // Both families are built on the same repository context, so the completion works on the store
  // in which the claim was made.
  const korv::WorkerDispatchFamily dispatch(repo.shared_context());
  const korv::WorkerOutcomeFamily outcomes(repo.shared_context());
  for (auto _ : state) {
    auto assignment = dispatch.claim_next_worker_assignment(TODAY);
    // An empty result means that nothing could be claimed. It must be caught before the assignment
    // is read below.
    if (!assignment) {
      state.SkipWithError("queue ran dry");
      break;
    }
    // Completing the job at once means that no earlier job is still running when the next claim is
    // made. The profile id has to come from the same assignment as the job.
    outcomes.complete_worker_fill_only_job(assignment->job.at("id").get<std::string>(),
                                           assignment->profile.at("id").get<std::string>());
  }
}
// The count is fixed because each iteration uses up a job; left to itself the library could choose
// more iterations than the queue has jobs.
BENCHMARK(BM_WorkerClaimAndFillOnlyCompletion)->Iterations(CLAIMS_PER_RUN)->Unit(benchmark::kMicrosecond);

void BM_BareUpdateReturningClaim(benchmark::State& state) {
  korv::test::TempStore& store = queue_file();
  requeue_everything(store);
  for (auto _ : state) {
    // A claimed row stays 'running', so the next claim passes over it and takes the following one.
    // The subquery sorts by run_priority first and by created_at within it.
    auto id = store.database.connect([](korv::RetryingConnection& conn) {
      return conn
          .execute("UPDATE generation_jobs SET status = 'running', assigned_profile_id = 'A' WHERE id = "
                   "(SELECT id FROM generation_jobs WHERE status = 'queued' ORDER BY run_priority, created_at LIMIT 1) "
                   "RETURNING id")
          .fetchone();
    });
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_BareUpdateReturningClaim)->Iterations(CLAIMS_PER_RUN)->Unit(benchmark::kMicrosecond);

}  // namespace
