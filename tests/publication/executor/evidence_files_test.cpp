// Evidence files and timings without a browser: the trace record's form, the capture record's
// summary on the process output, the test hook's overrides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "publication/executor/evidence_files.h"
#include "publication/executor/timings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korv::publication {
namespace {

// The text is split at line breaks, and the one ending the last record adds no empty entry, so the
// size equals the number of records.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RunEvidence, TraceRecordsAreOrderedUnescapedAndRepaired) {
  test::TempDir dir("korv-evidence");
  RunEvidence evidence;
  // The flag turns on the additional asia-direct-console.log. The task folder is not made
  // beforehand; open() has to do it.
  evidence.open(dir.path() / "task-1", true);
  EvidenceJson details = EvidenceJson::object();
  details["shop"] = "店铺";
  // The literal is split because "\xffb" would be read as one hexadecimal escape. The lone 0xFF is
  // not valid UTF-8 and comes out as the replacement character, bytes EF BF BD.
  details["bad"] = std::string("a\xff") + "b";
  evidence.trace("已打开发布页", details);
  // Null details are recorded as an empty object, so readers can index into details without
  // checking its type.
  evidence.trace("第二条", nullptr);

  auto lines = lines_of(dir.path() / "task-1" / "automation-trace.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 13), "{\"timestamp\":");
  EXPECT_NE(lines[0].find("\"message\":\"已打开发布页\",\"details\":{\"shop\":\"店铺\",\"bad\":\"a\xef\xbf\xbd" "b\"}}"),
            std::string::npos)
      << lines[0];
  auto first = nlohmann::json::parse(lines[0]);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_TRUE(second["details"].is_object());
  // Greater or equal, because two records in quick succession may get the same clock reading.
  EXPECT_GE(second["timestamp"].get<double>(), first["timestamp"].get<double>());
  EXPECT_EQ(lines_of(dir.path() / "task-1" / "asia-direct-console.log")[1], "[ASIA DIRECT] 第二条 {}");
}

TEST(RunEvidence, TraceWriteFailureSurfacesAndNoAsiaLogOutsideAsia) {
  test::TempDir dir("korv-evidence");
  RunEvidence evidence;
  evidence.open(dir.path() / "task-2", false);
  evidence.trace("一", EvidenceJson::object());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "task-2" / "asia-direct-console.log"));
  std::filesystem::remove_all(dir.path() / "task-2");
  // A plain file where the folder was makes opening anything below it fail, even for a user whom
  // permissions would not stop.
  test::write_file(dir.path() / "task-2", "a file where the folder was");
  EXPECT_THROW(evidence.trace("二", EvidenceJson::object()), std::runtime_error);
}

TEST(RunEvidence, InspectionRecordAndItsSummaryLine) {
  test::TempDir dir("korv-evidence");
  RunEvidence evidence;
  evidence.open(dir.path() / "task-3", false);
  EvidenceJson records = EvidenceJson::array();
  // The first record has no error and the second neither count nor visible. The printed summary
  // fills the gaps with an empty text and zeros, so each entry has the same five keys.
  records.push_back({{"name", "账号候选项"}, {"selector", "[role='option']"}, {"count", 2}, {"visible", 1}});
  records.push_back({{"name", "空"}, {"selector", ""}, {"error", "empty selector"}});
  testing::internal::CaptureStdout();
  evidence.inspection("周期采样", records);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "[DOM-INSPECT] 周期采样 [{\"name\":\"账号候选项\",\"selector\":\"[role='option']\",\"count\":2,\"visible\":1,"
            "\"error\":\"\"},{\"name\":\"空\",\"selector\":\"\",\"count\":0,\"visible\":0,\"error\":\"empty selector\"}]\n");
  auto line = nlohmann::json::parse(lines_of(dir.path() / "task-3" / "dom-inspection.log").at(0));
  EXPECT_EQ(line["label"], "周期采样");
  // 19 characters is the length of a date and time to the second, as in "2026-01-02 03:04:05".
  EXPECT_EQ(line["timestamp"].get<std::string>().size(), 19u);
  EXPECT_EQ(line["records"].size(), 2u);
}

TEST(PublicationTimings, OverridesByNameAndRefusals) {
  // Only the two named timings change; the checks on 300000 and 250 show that the others keep
  // their defaults.
  PublicationTimings timings = PublicationTimings{}.with_overrides(R"({"manual_handoff": 1500, "watch_tick": 20})");
  EXPECT_EQ(timings.manual_handoff.count(), 1500);
  EXPECT_EQ(timings.watch_tick.count(), 20);
  EXPECT_EQ(timings.publish_confirmation.count(), 300000);
  EXPECT_EQ(PublicationTimings{}.find_pass_pause.count(), 250);
  // A misspelt name, a text, a negative number, a JSON array and a non-JSON text all end in the
  // same exception type. Refusing unknown names keeps a typing error from silently leaving a
  // default in force.
  for (const char* bad : {R"({"manual_handof": 1})", R"({"watch_tick": "fast"})", R"({"watch_tick": -1})", "[1]", "x"}) {
    EXPECT_THROW(PublicationTimings{}.with_overrides(bad), std::invalid_argument) << bad;
  }
  test::ScopedEnv env("KORV_TEST_PUBLICATION_TIMINGS", R"({"navigation": 5000})");
  EXPECT_EQ(PublicationTimings::from_environment().navigation.count(), 5000);
}

}  // namespace
}  // namespace korv::publication
