#pragma once
// How often an action re-checks a page that is not ready yet: quickly at first (most pages settle
// within a frame or two), then at a steady half second so a slow page is not flooded.
#include <chrono>
#include <cstddef>

namespace korv::browser {

class RetrySchedule {
 public:
  // Pause before attempt number `attempt` (0-based): 0, 20, 100, 100, then 500 ms.
  static std::chrono::milliseconds delay_before(std::size_t attempt) {
    static constexpr int kDelays[] = {0, 20, 100, 100, 500};
    constexpr std::size_t n = sizeof kDelays / sizeof kDelays[0];
    return std::chrono::milliseconds(kDelays[attempt < n ? attempt : n - 1]);
  }
};

}  // namespace korv::browser
