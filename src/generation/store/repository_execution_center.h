#pragma once
// The execution centre (`ExecutionCenterFamily(repo.shared_context())`): what the worker, its
// slots and the script runner are doing, the job and publication counts, the profiles' readiness,
// the newest events, and the time the worker may next start a task. Read-only.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "store/repository.h"

namespace korv {

inline constexpr int EXECUTION_EVENT_LIMIT = 50;
inline constexpr int EXECUTION_EVENT_LIMIT_MAX = 200;
inline constexpr int LIVE_VERIFICATION_EVENT_LIMIT = 10;

class ExecutionCenterFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // `worker`, `script_runner`, `slots`, `job_counts`, `quota_exhausted_count`, `retry_count`,
  // `profile_readiness`, `events`, `publication`. Without events (the live form) only the newest
  // verification requests of profiles still waiting for the person, and no publication events.
  // `event_limit` is kept between 1 and 200.
  nlohmann::ordered_json get_execution_center(bool include_events = true, int event_limit = EXECUTION_EVENT_LIMIT) const;

  // The earliest local time ("YYYY-MM-DDTHH:MM:SS") at which the worker may submit today's next
  // queued job: not before the job is due, an available profile below its capacity is out of its
  // cooldown, and the queue's own cooldown after the newest submission has passed. Absent without
  // a queued job of today or without such a profile.
  std::optional<std::string> next_task_execution_at() const;
};

}  // namespace korv
