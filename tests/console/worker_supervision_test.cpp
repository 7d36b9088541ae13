// The daily auto-queue's due test over (settings, local time) cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "console/worker_supervision.h"
#include "store/base/clock.h"

namespace korv::console {
namespace {

TEST(WorkerSupervision, DailyQueueDueTable) {
  struct Case {
    nlohmann::ordered_json settings;
    int hour;
    int minute;
    int second;
    bool due;
  };
  const nlohmann::ordered_json at_two = {{"auto_queue_daily_enabled", true}, {"auto_queue_daily_time", "02:00"}};
  nlohmann::ordered_json from_two = at_two;
  from_two["auto_queue_daily_at_time_only"] = false;
  const auto with_time = [](const std::string& time) {
    return nlohmann::ordered_json{{"auto_queue_daily_enabled", true}, {"auto_queue_daily_time", time},
                                  {"auto_queue_daily_at_time_only", false}};
  };
  const std::vector<Case> cases = {
      {at_two, 2, 0, 3, true},
      {at_two, 2, 1, 0, false},
      {at_two, 1, 59, 59, false},
      {from_two, 9, 0, 0, true},
      {from_two, 23, 59, 59, true},
      {from_two, 1, 59, 0, false},
      {{{"auto_queue_daily_enabled", false}, {"auto_queue_daily_time", "02:00"}}, 2, 0, 0, false},
      {{{"auto_queue_daily_time", "02:00"}}, 2, 0, 0, false},
      // The default time is 02:00, the default is "only in that minute".
      {{{"auto_queue_daily_enabled", true}}, 2, 0, 30, true},
      {{{"auto_queue_daily_enabled", true}}, 3, 0, 0, false},
      {with_time("7:05"), 7, 5, 0, true},
      {with_time("24:00"), 23, 59, 0, false},
      {with_time("02:60"), 23, 59, 0, false},
      {with_time("-1:00"), 23, 59, 0, false},
      {with_time("0200"), 23, 59, 0, false},
      {with_time("ab:00"), 23, 59, 0, false},
      {with_time("02:"), 23, 59, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    EXPECT_EQ(scheduled_daily_queue_is_due(c.settings, local_time_point(2026, 12, 21, c.hour, c.minute, c.second)), c.due);
  }
}

}  // namespace
}  // namespace korv::console
