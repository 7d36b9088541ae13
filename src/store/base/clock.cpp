/*
 * Supplies the current time and converts between time points and the texts the store keeps. The
 * system clock adds an offset from an optional file, cached behind a mutex and shared by the whole
 * process. Formatting works in whole seconds through a broken-down local or UTC time; parsing
 * checks the fields itself, then takes the host zone or the offset given in the text.
 */
#include "store/base/clock.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>

namespace korv {

namespace {

const char* const TEST_CLOCK_FILE_VARIABLE = "KORV_TEST_CLOCK_FILE";

// The offset of the clock file, kept per process. A file is judged changed by its identity,
// size and modification time, so a writer that replaces it by rename is always seen.
class TestClockOffset {
 public:
  // The variable is read once, when the object is built; unset or empty means a zero offset for
  // the life of the process.
  TestClockOffset() {
    const char* file = std::getenv(TEST_CLOCK_FILE_VARIABLE);
    if (file && *file) path_ = file;
  }

  std::chrono::seconds current() {
    if (path_.empty()) return std::chrono::seconds{0};
    struct stat info {};
    std::lock_guard lock(mutex_);
    // A file that is missing for a moment keeps the last offset instead of dropping to zero.
    if (::stat(path_.c_str(), &info) != 0) return offset_;
    const Stamp stamp{info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    if (seen_ && stamp == stamp_) return offset_;
    std::ifstream in(path_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A leading plus is skipped because from_chars does not accept one: "+90\n" reads as 90. The
    // number must reach the last non-blank character, so "12x" is rejected.
    const auto begin = text.find_first_not_of(" \t\r\n+");
    const auto end = text.find_last_not_of(" \t\r\n");
    long long seconds = 0;
    if (begin == std::string::npos ||
        std::from_chars(text.data() + begin, text.data() + end + 1, seconds).ptr != text.data() + end + 1) {
      // A half-written or unreadable file is read again on its next change.
      return offset_;
    }
    // Stored only after a successful parse, so a rejected text is not remembered as seen.
    stamp_ = stamp;
    seen_ = true;
    // After 3600, a file saying 120 leaves 3600 in force; negative values never apply, as the
    // offset starts at zero.
    if (seconds > offset_.count()) offset_ = std::chrono::seconds{seconds};
    return offset_;
  }

 private:
  // Nanoseconds tell apart two writes within the same second.
  struct Stamp {
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Stamp&) const = default;
  };

  std::string path_;
  // Guards the stamp, seen_ and the offset; path_ is fixed after construction and read without it.
  std::mutex mutex_;
  Stamp stamp_{};
  bool seen_ = false;
  std::chrono::seconds offset_{0};
};

// Built on first use, which the language makes thread-safe.
TestClockOffset& test_clock() {
  static TestClockOffset offset;
  return offset;
}

}  // namespace

std::chrono::seconds test_clock_offset() { return test_clock().current(); }

TimePoint SystemClock::now() const { return std::chrono::system_clock::now() + test_clock().current(); }

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

namespace {

std::tm local_tm(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::tm utc_tm(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

// The longest pattern here gives 25 characters; one that outgrows the buffer would leave its
// contents undefined.
std::string format(const std::tm& tm, const char* pattern) {
  char buffer[64];
  std::strftime(buffer, sizeof buffer, pattern, &tm);
  return buffer;
}

}  // namespace

std::string format_local_iso(TimePoint t) { return format(local_tm(t), "%Y-%m-%dT%H:%M:%S"); }
std::string format_sqlite_utc(TimePoint t) { return format(utc_tm(t), "%Y-%m-%d %H:%M:%S"); }
std::string format_local_date(TimePoint t) { return format(local_tm(t), "%Y-%m-%d"); }
// The literal +00:00 is right only because the fields come from utc_tm.
std::string format_utc_offset(TimePoint t) { return format(utc_tm(t), "%Y-%m-%dT%H:%M:%S+00:00"); }

TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::optional<TimePoint> parse_iso(const std::string& value) {
  // Groups 1 to 3 are the date, 4 to 6 the time and 7 the zone; fractions of a second are matched
  // but dropped.
  static const std::regex pattern(
      R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?\s*(Z|[+-]\d{2}:?\d{2})?\s*$)");
  std::smatch m;
  if (!std::regex_match(value, m, pattern)) return std::nullopt;
  const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  const int hour = m[4].matched ? std::stoi(m[4]) : 0;
  const int minute = m[5].matched ? std::stoi(m[5]) : 0;
  const int second = m[6].matched ? std::stoi(m[6]) : 0;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Must come before the conversion, since mktime would turn 30 February into a March date.
  // 2024-02-29 passes; 2100-02-29 does not.
  if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (!m[7].matched) return local_time_point(year, month, day, hour, minute, second);
  // Days from the civil date, so an explicit offset does not depend on the host zone.
  const auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)};
  TimePoint t = std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                std::chrono::seconds{second};
  const std::string offset = m[7];
  if (offset != "Z") {
    const int sign = offset[0] == '-' ? -1 : 1;
    const std::string digits = offset.substr(1);
    const int oh = std::stoi(digits.substr(0, 2));
    // Taking the last two digits handles both "+05:30" and "+0530".
    const int om = std::stoi(digits.substr(digits.size() - 2));
    // A positive offset is ahead of UTC and is subtracted: 10:00+05:30 is 04:30 UTC, 10:00-03:00
    // is 13:00 UTC.
    t -= sign * (std::chrono::hours{oh} + std::chrono::minutes{om});
  }
  return t;
}

}  // namespace korv
