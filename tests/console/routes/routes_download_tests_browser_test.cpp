// The extension download test end to end: the console's launcher starts the real
// `korvel --doubao-download-test` child, whose Chrome opens the fake chat site; the test follows
// the child through the status read to its end and sees the profile's lease given back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "generation/worker_manager.h"
#include "support/app_fixture.h"
#include "support/browser_env.h"
#include "support/fake_doubao_site.h"
#include "support/fake_doubao_suite.h"
#include "support/files.h"
#include "support/store_rows.h"
#include "support/video_clip.h"

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The suite's site starts before any thread: the child's Chrome takes its switches from the
// environment.
class DownloadTestRun : public test::FakeDoubaoSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_->ready());
    // The child reads the selector file of the console's resource root.
    fs::copy_file(test::FakeDoubaoSite::selectors_path(), app_->root() / "config" / "selectors.yaml",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(profile_folder());
    const test::StoreRows rows(app_->context().database());
    rows.exec("INSERT INTO profiles (id, name, local_path, status, created_at, updated_at) VALUES "
              "('ready', '账号一', 'profiles/ready', 'available', 'x', 'x')");
  }
  void TearDown() override { test::remove_profile_folder(profile_folder()); }

  fs::path profile_folder() const { return app_->root() / "profiles" / "ready"; }
  std::int64_t leases() const {
    return test::StoreRows(app_->context().database()).count("SELECT COUNT(*) FROM profile_session_locks");
  }

  // Starts a test through the route and follows its status read until it ends.
  json run_to_the_end(std::string& test_id) {
    const auto started = client_.Post("/api/doubao-download-tests", R"({"profile_id":"ready"})", "application/json");
    EXPECT_TRUE(started);
    if (!started) return nullptr;
    EXPECT_EQ(started->status, 202) << started->body;
    const json answer = json::parse(started->body);
    EXPECT_EQ(answer["status"], "starting");
    test_id = answer.value("test_id", "");
    json record;
    const bool ended = test::wait_until(
        [&] {
          const auto read = client_.Get(("/api/doubao-download-tests/" + test_id).c_str());
          if (!read || read->status != 200) return false;
          record = json::parse(read->body);
          const std::string status = record.value("status", "");
          return status == "completed" || status == "failed";
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(ended) << record.dump();
    // The child gives the lease back after its browser has closed.
    EXPECT_TRUE(test::wait_until([&] { return leases() == 0; }, std::chrono::seconds(30)));
    return record;
  }

  // The launcher starts the program the worker controller starts: the real korvel here.
  std::unique_ptr<test::RoutesApp> app_ = std::make_unique<test::RoutesApp>(nullptr, [](AppOptions& options) {
    options.adjust_worker_controller = [](generation::WorkerControllerOptions& worker) {
      worker.executable = test::korvel_executable();
    };
  });
  test::HttpClient client_ = app_->client();
};

TEST_F(DownloadTestRun, TheOperatorsClickIsCapturedAndKept) {
  site_->scenario({{"frames", false}, {"panel", {{"rows", {{{"key", "t1"}, {"download", "clip"}, {"auto_click_ms", 300}}}}}}});
  std::string test_id;
  const json record = run_to_the_end(test_id);
  ASSERT_EQ(record.value("status", ""), "completed") << record.dump();
  EXPECT_EQ(record["test_id"], test_id);
  EXPECT_EQ(record["message"], "已捕获扩展触发的浏览器下载，请人工核验是否无水印。");
  EXPECT_EQ(record["updated_at"].get<std::string>().substr(19), "+00:00");
  const fs::path output = record.value("output_path", "");
  EXPECT_EQ(output.parent_path(), app_->app_root() / "downloads" / "extension-tests" / test_id);
  EXPECT_EQ(output.extension(), ".mp4");
  EXPECT_EQ(test::read_file(output), test::short_video_clip());
  const fs::path evidence = record.value("evidence_path", "");
  EXPECT_EQ(evidence, app_->app_root() / "evidence" / "extension-tests" / test_id / "extension_download.json");
  const auto manifest = json::parse(test::read_file(evidence));
  EXPECT_EQ(manifest["source_type"], "extension_browser_download_event");
  EXPECT_EQ(manifest["saved_path"], output.string());
  EXPECT_EQ(manifest["source_url"], "https://www.doubao.com/__fake/clip?kind=clip");
}

TEST_F(DownloadTestRun, ARefusedDownloadFailsWithItsReasonAndEvidence) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"mz", "下载内容是 Windows 可执行文件，不是视频，已阻止归档。"},
      {"small", "视频下载文件未稳定完成或文件过小，已拒绝归档。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    site_->scenario({{"frames", false}, {"panel", {{"rows", {{{"key", "t1"}, {"download", c.body}, {"auto_click_ms", 300}}}}}}});
    std::string test_id;
    const json record = run_to_the_end(test_id);
    EXPECT_EQ(record.value("status", ""), "failed") << record.dump();
    EXPECT_EQ(record.value("message", ""), c.message);
    EXPECT_EQ(record.contains("output_path"), false);
    const fs::path evidence = record.value("evidence_path", "");
    EXPECT_FALSE(evidence.empty()) << record.dump();
    EXPECT_EQ(evidence.string().rfind((app_->app_root() / "evidence").string(), 0), 0u) << evidence;
    EXPECT_TRUE(fs::exists(evidence)) << evidence;
  }
}

}  // namespace
}  // namespace korv::console
