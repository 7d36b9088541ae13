/*
 * Turns a plan's date and HH:MM text into a point on the desktop clock, and bases both the random
 * delay and the check of a scheduled plan on that single reading.
 */
#include "publication/publication_clock.h"

#include "store/base/errors.h"
#include "store/reference/markets.h"

namespace korv::publication {

std::optional<TimePoint> plan_time_point(std::string_view date, std::string_view time) {
  // A bare date would read as midnight: the plan always has both parts.
  if (date.size() != 10 || time.size() != 5) return std::nullopt;
  return markets::parse_desktop_time(std::string(date) + "T" + std::string(time));
}

std::pair<std::string, std::string> jitter_publication_time(
    std::string_view date, std::string_view time, const std::function<std::int64_t(std::int64_t, std::int64_t)>& random) {
  const auto plan = plan_time_point(date, time);
  if (!plan) return {std::string(date), std::string(time)};
  // A plan at 23:50 with a draw of 1200 seconds becomes 00:10 on the next day, so the date and the
  // time must both come from the moved point.
  const TimePoint moved = *plan + std::chrono::seconds(random(0, PUBLICATION_TIME_JITTER_SECONDS));
  return {markets::format_desktop_date(moved), markets::format_desktop_time(moved)};
}

void require_future_local_publication_time(std::string_view date, std::string_view time, TimePoint now) {
  const auto plan = plan_time_point(date, time);
  if (!plan) throw ValidationError(std::string(MESSAGE_PLAN_TIME_INVALID));
  // At 10:00:30 a plan for 10:02 is refused and one for 10:03 passes.
  if (*plan <= now + PUBLICATION_FUTURE_MARGIN) throw ValidationError(std::string(MESSAGE_PLAN_TIME_TOO_SOON));
}

}  // namespace korv::publication
