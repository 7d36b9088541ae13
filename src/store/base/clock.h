#pragma once
// Time as the store writes it, behind an injectable clock so tests can cross midnight,
// 02:00 or a lease expiry without waiting.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korv {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The host's time. Under the test hook KORV_TEST_CLOCK_FILE (a file holding a whole number of
// seconds) it is the host's time plus that offset: the file is read again whenever it changes,
// and a smaller offset than one already seen is ignored, so this clock never runs backwards
// within a process. The product never writes the file.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// The offset the clock file currently adds (zero without the hook).
std::chrono::seconds test_clock_offset();

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

std::shared_ptr<const Clock> system_clock();

// Local wall-clock "YYYY-MM-DDTHH:MM:SS" in the host's zone.
std::string format_local_iso(TimePoint t);
// SQLite's UTC form "YYYY-MM-DD HH:MM:SS".
std::string format_sqlite_utc(TimePoint t);
// Local date "YYYY-MM-DD".
std::string format_local_date(TimePoint t);
// UTC with offset, "YYYY-MM-DDTHH:MM:SS+00:00" (status files).
std::string format_utc_offset(TimePoint t);

// Lenient reading of an ISO date or date-time written by us, an earlier version or a hand edit:
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fff]]", a blank instead of T, an optional "Z" or
// "+HH:MM" offset. A text without an offset is local time. Anything unreadable gives nullopt.
std::optional<TimePoint> parse_iso(const std::string& value);

// A local wall-clock time (host zone) to a time point; for tests and date arithmetic.
TimePoint local_time_point(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace korv
