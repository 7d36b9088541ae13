// The test clock hook through the real korvel: the offset in the clock file moves every "now" the
// console writes, a changed file is read again, and a smaller offset never turns the clock back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "store/base/clock.h"
#include "support/console_install.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/loopback_port.h"

namespace korv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::seconds DAY{86400};

// Writes the offset the way a driver would: a new file renamed over the old one.
void write_offset(const std::filesystem::path& file, const std::string& text) {
  const auto temporary = file.string() + ".new";
  write_file(temporary, text);
  std::filesystem::rename(temporary, file);
}

// The creation time of a product made now, as the console stamps it.
TimePoint created_at(HttpClient& client) {
  const auto answer = answered(client.Post("/api/products", R"({"name":"保温杯"})", "application/json"));
  EXPECT_EQ(answer.status, 201) << answer.body;
  const auto stamp = parse_iso(json::parse(answer.body).at("created_at").get<std::string>());
  EXPECT_TRUE(stamp) << answer.body;
  return stamp.value_or(TimePoint{});
}

TEST(ClockHook, ConsoleStampsRealTimePlusTheOffsetThatOnlyGrows) {
  ConsoleInstall install;
  TempDir folder("korv-clock-hook");
  const auto clock_file = folder / "clock";
  write_offset(clock_file, "864000\n");  // ten days
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--no-worker", "--port", std::to_string(port)},
                         {{"KORV_TEST_CLOCK_FILE", clock_file.string()}});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  HttpClient client("127.0.0.1", port);

  struct Step {
    const char* file_text;  // nullptr: the file is left as it is
    std::chrono::seconds expected_offset;
  };
  const Step steps[] = {
      {nullptr, 10 * DAY},        // the offset at start
      {"1728000", 20 * DAY},      // a grown offset is read again
      {"86400", 20 * DAY},        // a smaller one is ignored
      {"not a number", 20 * DAY}, // an unreadable one too
      {"2592000", 30 * DAY},      // and growth after it still counts
  };
  for (const Step& step : steps) {
    if (step.file_text) write_offset(clock_file, step.file_text);
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const TimePoint stamp = created_at(client);
    const auto after = std::chrono::system_clock::now();
    const std::string seen = format_local_iso(stamp);
    EXPECT_GE(stamp, before + step.expected_offset) << (step.file_text ? step.file_text : "start") << " " << seen;
    EXPECT_LE(stamp, after + step.expected_offset) << (step.file_text ? step.file_text : "start") << " " << seen;
  }
}

TEST(ClockHook, WithoutTheFileTheConsoleKeepsRealTime) {
  ConsoleInstall install;
  TempDir folder("korv-clock-hook");
  const int port = free_loopback_port();
  RunningConsole console(install, {"--no-browser", "--no-worker", "--port", std::to_string(port)},
                         {{"KORV_TEST_CLOCK_FILE", (folder / "missing").string()}});
  ASSERT_TRUE(console.wait_ready(port)) << console.output();
  HttpClient client("127.0.0.1", port);
  const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const TimePoint stamp = created_at(client);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace korv::test
