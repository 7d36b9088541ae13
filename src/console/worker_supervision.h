#pragma once
// The console's worker supervision, one cycle of the "worker-supervision" loop: the daily
// auto-queue once a day when it is due, the new-day release of the queue, then one worker kept
// alive through the controller. The day of the last auto-queue lives in memory only, so a
// restarted console may queue again the same day (only drafts created since).
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

#include "store/base/clock.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::generation {
class LocalWorkerController;
}

namespace korv::console {

class ConsoleContext;

// Whether the daily auto-queue is due at the local wall-clock `now` under the settings record
// (`auto_queue_daily_enabled`, `auto_queue_daily_time` "HH:MM" by default "02:00",
// `auto_queue_daily_at_time_only` by default on: only in that minute, else from it to midnight).
// A time that does not parse, or lies outside the day, is never due.
bool scheduled_daily_queue_is_due(const nlohmann::ordered_json& settings, TimePoint now);

class WorkerSupervision {
 public:
  // The console's store and worker controller.
  void cycle(ConsoleContext& context);
  // Time comes from the store's clock, so a store on a clock the caller moves sees its days.
  void cycle(const SchedulerRepository& repo, generation::LocalWorkerController& controller);

 private:
  std::mutex mutex_;
  std::optional<std::string> auto_queued_date_;
};

}  // namespace korv::console
