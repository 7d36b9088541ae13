#pragma once
// The console's one consumer of the script-batch queue: a thread that turns interrupted batches
// into remote-pending ones, fails expired ones, claims the next batch, runs it and waits (2 s, or
// 5 s after writer contention; a wake ends the wait at once). It holds the script-runner lease
// of `script_runner_runtime` while it runs and reports its state in that row.
//
// A batch is never interrupted. `stop` waits at most 2 seconds; a thread still inside its batch
// then runs on by itself on what it shares (the store's context, its log path, its flags), and
// gives the lease back when the batch returns. Log lines go to logs/script-generation-runner.log
// of data/app, the file opened and closed per line so no handle stays open on the data folder.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/store/repository_script_batches.h"

namespace korv::cloud {

inline constexpr const char* SCRIPT_RUNNER_THREAD_NAME = "script-generation-runner";
inline constexpr const char* SCRIPT_RUNNER_LOG_FILE = "script-generation-runner.log";
inline constexpr std::string_view SCRIPT_RUNNER_OWNER_PREFIX = "script-runner:";

class ScriptGenerationRunner {
 public:
  ScriptGenerationRunner(std::shared_ptr<const StoreContext> context, ScriptGeneratorChoice choose = {});
  ~ScriptGenerationRunner();
  ScriptGenerationRunner(const ScriptGenerationRunner&) = delete;
  ScriptGenerationRunner& operator=(const ScriptGenerationRunner&) = delete;

  // True at once while the thread lives; false when another live owner holds the lease.
  bool start();
  // False while the thread lives, else `start()`.
  bool ensure_running();
  bool is_running() const;
  void wake();
  void stop();

  const std::string& owner_id() const;
  const std::filesystem::path& log_path() const;
  // One line "<local ISO> <LEVEL> <message>" appended to the log.
  void log(std::string_view level, std::string_view message) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> thread_state_;  // the flags of the thread last started
  std::thread thread_;
  mutable std::mutex control_;
};

}  // namespace korv::cloud
