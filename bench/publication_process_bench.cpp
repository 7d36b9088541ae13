// The publication process from start to exit for a run whose flow profile is missing (it ends
// right after the filling write-back and the problem write-back), against the baseline of the
// same run: `korvel --tiktok-publish --help` plus one `initialize` of the same store file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "load_context.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/publication_process.h"
#include "support/temp_store.h"

namespace {

namespace fs = std::filesystem;

// Times child processes against a small store holding a single publication task. Each benchmark
// builds its own fixture before its loop, so the inserts and the flow file stay out of the
// measurement. The rows go in parents first: product, profile, store, asset, then the task that
// refers to them. One benchmark gives the baseline, the other starts the publication command for
// that task again and again.
class ProcessStore {
 public:
  ProcessStore() {
    store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', 'P', 't', 't')");
    store.exec("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
               "VALUES ('p1', 'E', 'tiktok-shop-profiles/p1', 'available', 't', 't')");
    store.exec("INSERT INTO stores (id, name, enterprise_profile_id, created_at, updated_at) "
               "VALUES ('s1', 'S', 'p1', 't', 't')");
    store.exec("INSERT INTO video_assets (id, product_id, stored_path, country, language, created_at) "
               "VALUES ('a1', 'pr', 'videos/a1.mp4', '美国', '英语', 't')");
    store.exec("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, "
               "country, country_code, status, scheduled_date, created_at, updated_at) "
               "VALUES ('t1', 'a1', 's1', 's1', 'p1', '美国', 'US', 'preparing', '2026-12-21', 't', 't')");
    // The flow file exists and has one profile with no steps. The run measured below depends on
    // looking for a different one, so adding the wanted profile here would change what is timed.
    korv::test::write_file(flow(), "profiles:\n  asia_direct:\n    steps: []\n");
  }
  fs::path flow() const { return store.root.path() / "flow.yaml"; }
  std::vector<std::string> command() const { return korv::test::publication_process_command(store, flow(), "t1"); }
  korv::test::TempStore store;
};

void BM_HelpPlusInitialize(benchmark::State& state) {
  ProcessStore fixture;
  for (auto _ : state) {
    const auto result =
        korv::test::run_program({korv::test::korvel_executable().string(), "--tiktok-publish", "--help"});
    if (result.exit_code != 0) state.SkipWithError("help failed");
    // The fixture's inserts have already succeeded on this file, so the tables exist and this
    // measures opening a store that is already set up, not creating one.
    korv::LocalDatabase(fixture.store.database.path()).initialize();
  }
}
// Wall-clock time, because the work is done in a child process and would hardly show in this
// process's CPU time.
BENCHMARK(BM_HelpPlusInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MissingFlowProfileRun(benchmark::State& state) {
  ProcessStore fixture;
  const auto argv = fixture.command();
  for (auto _ : state) {
    state.PauseTiming();
    // A run leaves its result on the task, so the status is put back before each start, with the
    // clock stopped. Otherwise later iterations would start from whatever the previous run wrote.
    fixture.store.exec("UPDATE publication_tasks SET status = 'preparing' WHERE id = 't1'");
    state.ResumeTiming();
    const auto result = korv::test::run_program(argv, {}, std::chrono::seconds(60), fixture.store.root.path());
    if (result.exit_code != 0) state.SkipWithError(result.output.c_str());
  }
}
BENCHMARK(BM_MissingFlowProfileRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
