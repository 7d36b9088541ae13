// The one diagnostic line form: local time, level, role, subsystem tag, message.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <vector>
#include <regex>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace korv::platform {
namespace {

namespace fs = std::filesystem;

// std::getline drops the line break, so a file ending in one gives no extra empty entry. A file
// that cannot be opened gives an empty vector, not an error.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Log, FormatsOneLineWithLocalTimeLevelRoleAndTag) {
  test::ScopedEnv tz("TZ", "Asia/Shanghai");
  ::tzset();
  // 2026-01-02 03:04:05.067 UTC is 11:04:05.067 in Shanghai.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045067));
  // Each carriage return or line feed becomes one blank, which keeps a record on one line:
  // "two\nlines\r\n" turns into "two lines" followed by two blanks.
  struct Case {
    LogLevel level;
    std::string message;
    std::string expected;
  } cases[] = {
      {LogLevel::info, "started", "2026-01-02 11:04:05.067 INFO worker store: started"},
      {LogLevel::warning, "two\nlines\r\n", "2026-01-02 11:04:05.067 WARN worker store: two lines  "},
      {LogLevel::error, "", "2026-01-02 11:04:05.067 ERROR worker store: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.level, "worker", "store", c.message, when), c.expected) << c.message;
  }
}

TEST(Log, AppendsToTheNamedFileUntilStandardErrorIsChosenAgain) {
  test::TempDir dir;
  const fs::path file = dir / "korvel.log";
  { std::ofstream(file) << "earlier line\n"; }
  // Role and file are process-wide settings that outlast this test, so both are set again further
  // down.
  set_log_role("tiktok-publish");
  set_log_file(file);
  log_error("transport", "refused 10.0.0.2 GET /api/health: Host not allowed");
  log_info("publication", "run ended");
  // An empty path selects standard error. The message logged next must not reach the file, or four
  // lines would be found instead of three.
  set_log_file({});
  log_info("publication", "to standard error");
  set_log_role("korvel");

  const auto lines = lines_of(file);
  // ASSERT stops the test here, since the indexing below would run past a shorter vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::regex first(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ERROR tiktok-publish transport: refused 10\.0\.0\.2 GET /api/health: Host not allowed)");
  const std::regex second(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO tiktok-publish publication: run ended)");
  EXPECT_TRUE(std::regex_match(lines[1], first)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], second)) << lines[2];
}

TEST(Log, AnUnopenableFileThrows) {
  test::TempDir dir;
  // The parent folder is absent, and the failure must surface when the file is chosen, not at the
  // first message.
  EXPECT_THROW(set_log_file(dir / "missing" / "korvel.log"), fs::filesystem_error);
}

}  // namespace
}  // namespace korv::platform
