#pragma once
// The script-batch queue: a task group's request stored as a run with batches of at most six
// jobs, claimed one by one by the console's script runner, the single-job path of a draft, and
// the runner's own row `script_runner_runtime`.
//
// The worker process changes the same jobs meanwhile, so every read-then-write is one BEGIN
// IMMEDIATE unit whose writes name the state they read: a late answer never overwrites a newer
// state. Time stamps are local ISO texts compared as texts.
// Built from the store's shared context: `ScriptBatchFamily(repo.shared_context(), choose)`.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/script_generator.h"
#include "store/repository.h"

namespace korv {

inline constexpr std::size_t MAX_SCRIPT_JOBS_PER_BATCH = 6;
inline constexpr int SCRIPT_REMOTE_RETRY_SECONDS = 20;
inline constexpr int SCRIPT_CLAIM_LEASE_MINUTES = 12;
inline constexpr int SCRIPT_RUN_DEADLINE_MINUTES = 10;
inline constexpr std::size_t SCRIPT_ERROR_MAX_CHARACTERS = 1000;
inline constexpr int SCRIPT_RUNNER_LEASE_SECONDS = 1800;
inline constexpr int SCRIPT_RUNNER_LEASE_MINIMUM_SECONDS = 60;

// The generator for the next batch or job, chosen at each use.
using ScriptGeneratorChoice = std::function<std::shared_ptr<cloud::ScriptGenerator>()>;

// One job as the answer mapping sees it.
struct ScriptMappingJob {
  std::string job_id;
  std::int64_t requested_video_count = 1;
};

// A script mapped onto a job: the stored text and the creative route object.
struct MappedScript {
  std::string job_id;
  std::string content;
  nlohmann::ordered_json route;
};

// A loaded job of a batch with what its prompt and images are made of.
struct ScriptBatchJob;

class ScriptBatchFamily : public StoreFamily {
 public:
  // Without a choice the store's fixed generator writes the scripts.
  explicit ScriptBatchFamily(std::shared_ptr<const StoreContext> context, ScriptGeneratorChoice choose = {});

  // The group's run with its batches; answers the group as `get_task_group` does. NotFoundError
  // "视频任务不存在"; ValidationError for a finished group, a run in progress, nothing to write.
  nlohmann::ordered_json request_task_group_script_generation(std::string_view group_id) const;
  std::optional<std::string> claim_next_script_generation_batch() const;
  int expire_script_generation_batches() const;
  // Runs one claimed batch to its next state; generator, cloud and image failures become state.
  void generate_script_batch(std::string_view batch_id) const;
  int recover_pending_script_generation_batches() const;
  nlohmann::ordered_json request_job_script(std::string_view job_id) const;
  void generate_job_script(std::string_view job_id) const;
  int recover_interrupted_script_jobs() const;

  // Row 1 of `script_runner_runtime`. Texts are cut to 1000 code points; `error` replaces
  // `last_error` only when given.
  void set_script_runner_runtime(std::string_view status, std::string_view message,
                                 const std::optional<std::string>& active_batch_id = std::nullopt, bool claimed = false,
                                 const std::optional<std::string>& error = std::nullopt, bool started = false) const;
  bool acquire_script_runner_lease(std::string_view owner_id, std::int64_t runner_pid,
                                   int lease_seconds = SCRIPT_RUNNER_LEASE_SECONDS) const;
  bool stop_script_runner_and_release_lease(std::string_view owner_id) const;

  // Answer items onto jobs: own id first, then spare items in order to jobs without one.
  static std::vector<MappedScript> map_script_results_to_jobs(const std::vector<ScriptMappingJob>& jobs,
                                                              const std::vector<nlohmann::ordered_json>& items);

 private:
  std::shared_ptr<cloud::ScriptGenerator> generator() const;
  bool store_group(std::string_view batch_id, const std::vector<ScriptBatchJob>& jobs,
                   const std::vector<nlohmann::ordered_json>& items) const;
  void complete_batch(std::string_view batch_id, const std::vector<ScriptBatchJob>& jobs,
                      const std::vector<nlohmann::ordered_json>& items) const;
  bool defer_batch(std::string_view batch_id, std::string_view text) const;
  void fail_batch(std::string_view batch_id, std::string_view text, bool terminal) const;
  void save_failure_diagnostic(std::string_view batch_id, const std::vector<std::string>& expected_job_ids,
                               std::string_view error, const std::vector<nlohmann::ordered_json>& items) const;

  ScriptGeneratorChoice choose_;
};

}  // namespace korv
