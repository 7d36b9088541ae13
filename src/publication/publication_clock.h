#pragma once
// The publication clock. Plan dates and HH:MM are read, written and compared on the desktop clock
// (markets::DESKTOP_TIME_ZONE), whatever zone the host is set to; the store's own stamps
// (created_at, leases, due and next-check times) stay local ISO in the host's zone.
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/base/clock.h"

namespace korv::publication {

// The random delay added to an automatic plan: 0 to 3600 seconds inclusive.
inline constexpr std::int64_t PUBLICATION_TIME_JITTER_SECONDS = 3600;
// A scheduled plan must lie more than this far ahead of now.
inline constexpr std::chrono::minutes PUBLICATION_FUTURE_MARGIN{2};

inline constexpr std::string_view MESSAGE_PLAN_TIME_INVALID = "计划执行时间无效";
inline constexpr std::string_view MESSAGE_PLAN_TIME_TOO_SOON = "定时自动发布必须安排在本机当前时间至少 2 分钟之后";

// The plan date and HH:MM as one desktop time; nullopt when they cannot be read.
std::optional<TimePoint> plan_time_point(std::string_view date, std::string_view time);

// `_jitter_publication_time`: the plan moved by a whole number of seconds drawn from
// `random(0, 3600)`, answered as its desktop date and HH:MM (seconds dropped; it may pass
// midnight). A plan that cannot be read comes back unchanged.
std::pair<std::string, std::string> jitter_publication_time(
    std::string_view date, std::string_view time, const std::function<std::int64_t(std::int64_t, std::int64_t)>& random);

// `_require_future_local_publication_time`: ValidationError "计划执行时间无效" for a plan that cannot
// be read, and "定时自动发布必须安排在本机当前时间至少 2 分钟之后" unless it lies later than now plus 2
// minutes on the desktop clock.
void require_future_local_publication_time(std::string_view date, std::string_view time, TimePoint now);

}  // namespace korv::publication
