#pragma once
// A fake worker: a second process of the including test program that takes the worker lease of
// the data root named after "--root" on its command line, as a worker does, and ends when row 1
// asks it to stop. Told to ("ignore" in KORV_FAKE_WORKER_MODE) it ignores the request and starts
// a grandchild, whose pid it writes to grandchild.pid in the data root. KORV_FAKE_WORKER_REVISION
// replaces the revision it records. Include from one file of a test program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "generation/store/repository_worker_runtime.h"
#include "generation/worker_revision.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "store/repository.h"
#include "support/child_run.h"
#include "support/files.h"

namespace korv::test {

inline constexpr const char* FAKE_WORKER_ROLE = "fake_worker";
inline constexpr const char* FAKE_WORKER_MODE_VARIABLE = "KORV_FAKE_WORKER_MODE";
inline constexpr const char* FAKE_WORKER_REVISION_VARIABLE = "KORV_FAKE_WORKER_REVISION";

// The environment that makes this test program a fake worker.
inline std::map<std::string, std::string> fake_worker_env(const std::string& mode = "", const std::string& revision = "") {
  std::map<std::string, std::string> env{{"KORV_TEST_CHILD_ROLE", FAKE_WORKER_ROLE}};
  if (!mode.empty()) env[FAKE_WORKER_MODE_VARIABLE] = mode;
  if (!revision.empty()) env[FAKE_WORKER_REVISION_VARIABLE] = revision;
  return env;
}

inline std::string own_argument_after(const std::string& flag) {
  const auto arguments = platform::read_proc_arguments(::getpid()).value_or(std::vector<std::string>{});
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == flag) return arguments[i + 1];
  return "";
}

}  // namespace korv::test

KORV_CHILD_ROLE(fake_worker) {
  namespace fs = std::filesystem;
  using namespace korv;
  const fs::path root = test::own_argument_after("--root");
  if (root.empty()) return 2;
  LocalDatabase database(root / "data" / "app" / "korvel.db");
  const WorkerRuntimeFamily runtime(std::make_shared<StoreContext>(database, root / "data" / "app" / "products"));
  const std::string owner = "fake-" + std::to_string(::getpid());
  const char* revision = std::getenv(test::FAKE_WORKER_REVISION_VARIABLE);
  if (!runtime.acquire_worker_lease(owner, ::getpid(), revision ? revision : generation::current_worker_revision())) {
    std::fprintf(stderr, "fake worker %d: lease refused\n", static_cast<int>(::getpid()));
    return 0;
  }
  const char* mode = std::getenv(test::FAKE_WORKER_MODE_VARIABLE);
  const bool ignore = mode != nullptr && std::string(mode) == "ignore";
  if (ignore) {
    platform::SpawnOptions grandchild;
    grandchild.argv = {"sleep", "120"};
    grandchild.new_process_group = false;
    const pid_t pid = platform::spawn_detached(grandchild);
    test::write_file(root / "grandchild.pid", std::to_string(pid));
  }
  // Never outlives a test that lost it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // "finish_on_file": the current job runs until the test writes "job-done" into the data root.
    const bool job_running = mode != nullptr && std::string(mode) == "finish_on_file" &&
                             !fs::exists(root / "job-done");
    if (!ignore && !job_running && runtime.worker_stop_requested(owner)) {
      std::fprintf(stderr, "fake worker %d: stop requested\n", static_cast<int>(::getpid()));
      runtime.release_worker_lease(owner);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
