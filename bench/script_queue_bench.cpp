// The script-batch queue with an instant generator: one batch of six jobs claimed, its six
// scripts stored with their prompts rebuilt and the run's status derived, against a bare SQLite
// transaction that updates the same six job rows and three status rows (the baseline); and the
// idle runner's poll (expiry, claim, state write) against one bare UPDATE of the runtime row.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/store/repository_script_batches.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/planning/repository_task_groups.h"
#include "store/requests/catalogue_requests.h"
#include "store/requests/task_requests.h"
#include "support/pictures.h"
#include "support/scripted_generator.h"
#include "support/temp_store.h"

namespace {

// A fresh store with one product and one task group of six jobs is built for each run of a
// benchmark, outside the timed loop. The batch benchmark puts the jobs back to idle and requests
// scripts while the clock is paused, then times the claim and the generation. Its baseline writes
// the same kinds of rows with plain SQL. The idle pair makes no script request, so its claim has
// nothing requested to find. JOBS sets the group's output count and therefore how many jobs a
// batch covers.
constexpr int JOBS = 6;

// The order of the members matters: the repository's options read `generator`, and the queue is
// built on the repository's shared context. Members are initialised from top to bottom and
// destroyed in reverse, so each one outlives those that use it.
struct QueueFile {
  korv::test::TempStore store;
  std::shared_ptr<korv::test::ScriptedGenerator> generator = std::make_shared<korv::test::ScriptedGenerator>();
  // The lambda is called on the spot to build the options, which put the scripted generator in
  // place before the repository is made.
  korv::SchedulerRepository repo = store.repository([this] {
    korv::StoreOptions options;
    options.script_generator = generator;
    return options;
  }());
  korv::ScriptBatchFamily queue{repo.shared_context()};
  std::string group;

  // Builds the records in order of dependence: the product first, then its main image, then a
  // group that names the product by the id returned from its creation.
  QueueFile() {
    korv::schemas::ProductCreate product;
    product.name = "保温杯";
    product.features = "1. 双层不锈钢；2. 保温 12 小时";
    const auto product_id = repo.catalogue().create_product(product)["id"].get<std::string>();
    repo.catalogue().add_product_image(product_id, "front.png", "image/png", korv::testing::picture(8, 6), "main");
    korv::schemas::TaskGroupCreate create;
    create.product_id = product_id;
    create.scheduled_date = "2026-12-21";
    korv::schemas::LanguageTaskCreate task;
    task.country = "美国";
    task.language = "英语";
    // One language task with six outputs gives the group its six jobs.
    task.output_count = JOBS;
    create.language_tasks = {task};
    group = repo.task_groups().create_task_group(create)["id"].get<std::string>();
  }
  // Puts the group back to "nothing written yet", so the next request plans one batch of six.
  void reset() const {
    store.exec("DELETE FROM script_generation_runs");
    store.exec("UPDATE generation_jobs SET script_status = 'idle', script_content = ''");
  }
};

void BM_ScriptBatchOfSix(benchmark::State& state) {
  QueueFile file;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration uses up its batch, so the jobs are put back to idle and a new request is made
    // with the clock stopped.
    file.reset();
    file.queue.request_task_group_script_generation(file.group);
    state.ResumeTiming();
    const auto batch = file.queue.claim_next_script_generation_batch();
    // The batch is dereferenced without a test, which relies on the request just above having left
    // one to claim.
    file.queue.generate_script_batch(*batch);
  }
  // Reads the run left by the last iteration, since reset() deletes the earlier ones. Any status
  // but "ready" turns the result into an error instead of a time.
  if (file.store.value("SELECT status FROM script_generation_runs") != "ready") state.SkipWithError("batch not ready");
}

void BM_BareSixJobsAndThreeStatusRows(benchmark::State& state) {
  QueueFile file;
  std::vector<std::string> ids;
  for (const auto& row : file.store.query("SELECT id FROM generation_jobs")) ids.push_back(row.text("id"));
  // Creates the run and batch rows that the updates below write to. Without this request those two
  // statements would match no row and the baseline would do less work.
  file.queue.request_task_group_script_generation(file.group);
  int round = 0;
  for (auto _ : state) {
    // The counter makes the text differ in every iteration, so each update stores a new value.
    const std::string text = "脚本 " + std::to_string(round++);
    // All nine updates, six for jobs and three for status rows, share one unit of work instead of
    // paying for a commit each.
    file.store.database.connect_immediate([&](korv::RetryingConnection& conn) {
      for (const auto& id : ids)
        conn.execute("UPDATE generation_jobs SET script_status = 'ready', script_content = ?, final_prompt = ? WHERE id = ?",
                     {text, text, id});
      conn.execute("UPDATE script_generation_batches SET status = 'ready', updated_at = ?", {text});
      conn.execute("UPDATE script_generation_runs SET status = 'ready', updated_at = ?", {text});
      conn.execute("UPDATE task_groups SET script_generation_status = 'ready' WHERE id = ?", {file.group});
    });
  }
}

void BM_IdleRunnerPoll(benchmark::State& state) {
  QueueFile file;
  for (auto _ : state) {
    // The three calls follow the order of a poll: overdue batches are expired before the claim,
    // and the state is written last.
    benchmark::DoNotOptimize(file.queue.expire_script_generation_batches());
    benchmark::DoNotOptimize(file.queue.claim_next_script_generation_batch());
    file.queue.set_script_runner_runtime("idle", "等待拍摄脚本批次");
  }
}

void BM_BareRuntimeRowUpdate(benchmark::State& state) {
  QueueFile file;
  for (auto _ : state) {
    // Both values in the list are timestamps, bound to heartbeat_at and updated_at in that order;
    // the row is the single one with id 1.
    file.store.database.connect([&](korv::RetryingConnection& conn) {
      conn.execute("UPDATE script_runner_runtime SET status = 'idle', heartbeat_at = ?, updated_at = ? WHERE id = 1",
                   {"2026-12-21T10:00:00", "2026-12-21T10:00:00"});
    });
  }
}

}  // namespace

BENCHMARK(BM_ScriptBatchOfSix)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSixJobsAndThreeStatusRows)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleRunnerPoll)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRuntimeRowUpdate)->Repetitions(3)->ReportAggregatesOnly(true);
