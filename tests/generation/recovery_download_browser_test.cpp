// Recovery downloads through the real korvel in headless chromium against the fake chat site: a
// 2-video job with one video archived reopens its conversation, the extension's second row is
// downloaded, and the video lands in the library as the job's output 2; an attempt whose lease
// is refused stops at the flow's next wait.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "store/profiles/profile_sessions.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_doubao_suite.h"
#include "support/files.h"
#include "support/video_clip.h"
#include "support/worker_store.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecoveryInChromium : public test::FakeDoubaoSuite<WorkerStoreTest> {
 protected:
  void TearDown() override { test::remove_profile_folder(store.root.path() / "profiles" / "A"); }

  // The recovery child as the console starts it, for profile "pa" under `owner`.
  test::ChildResult run_recovery(const std::string& job_id, const std::string& owner, const fs::path& status) {
    return test::run_korvel({"--doubao-recovery-download", "--root", store.root.path().string(), "--selectors",
                             test::FakeDoubaoSite::selectors_path().string(), "--job-id", job_id, "--status-path",
                             status.string(), "--database", store.database.path().string(), "--session-kind",
                             "doubao", "--session-profile-id", "pa", "--session-owner-id", owner},
                            {}, std::chrono::seconds(180));
  }
};

TEST_F(RecoveryInChromium, TheMissingSecondVideoIsArchivedAsOutputTwo) {
  add_profile("pa", "A");
  test::install_doubao_profile(store.root.path() / "profiles" / "A", store.root.path() / "user-downloads");
  const std::string job_id = add_job("completed", TODAY, 2);
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', doubao_chat_url = ?, actual_video_count = 1 "
             "WHERE id = ?",
             {"https://www.doubao.com/chat/7300000000001", job_id});
  const fs::path first = store.root.app() / "videos" / "折叠伞_p1" / ("英语_2026-12-21_" + job_id + "_001.mp4");
  test::write_file(first, "the first video");
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, language, "
             "created_at) VALUES ('a1', 'p1', ?, 1, ?, '美国', '英语', '2026-12-21T09:00:00')",
             {job_id, first.string()});
  const std::string owner = "recovery-download:" + job_id + ":0123456789abcdef0123456789abcdef";
  profile_sessions::acquire(store.database, "doubao", "pa", owner, "原豆包对话补下载", 120);
  site_->scenario({{"frames", false},
                   {"panel", {{"capture_required", true},
                              {"status", {{"attached", false}, {"manual", true}}},
                              {"rows", {{{"key", "r1"}, {"download", "clip"}}, {{"key", "r2"}, {"download", "clip"}}}}}}});
  const fs::path status = store.root.app() / "recovery-downloads" / (job_id + ".json");

  const auto run = run_recovery(job_id, owner, status);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const json record = json::parse(test::read_file(status));
  EXPECT_EQ(record["status"], "completed") << record.dump(2);
  EXPECT_EQ(record["message"], "已补下载并归档 1 条视频，任务已标记为已生成");
  EXPECT_EQ(record["owner_id"], owner);
  ASSERT_EQ(record["output_paths"].size(), 1u) << record.dump(2);
  const fs::path second = record["output_paths"][0].get<std::string>();
  EXPECT_EQ(second.parent_path(), store.root.app() / "videos" / "折叠伞_p1");
  EXPECT_TRUE(second.filename().string().ends_with("_" + job_id + "_002.mp4")) << second;
  EXPECT_EQ(test::read_file(second), test::short_video_clip());

  std::vector<std::string> clicked;
  for (const auto& entry : site_->log_of("media_key")) clicked.push_back(entry.value("key", ""));
  EXPECT_EQ(clicked, std::vector<std::string>{"r2"});
  EXPECT_EQ(job(job_id).text("status"), "completed");
  EXPECT_EQ(job(job_id).integer("actual_video_count"), 2);
  const auto assets = store.query("SELECT output_index, stored_path FROM video_assets WHERE generation_job_id = ? "
                                  "ORDER BY output_index",
                                  {job_id});
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[1].integer("output_index"), 2);
  EXPECT_EQ(fs::path(assets[1].text("stored_path")), second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_archive_transactions WHERE state = 'committed'"), 1);
  EXPECT_FALSE(fs::exists(store.root.app() / "downloads" / ".staging" / job_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 0);
}

// The lease is gone when the keeper first renews it: the attempt ends at the flow's next wait
// with the lease message as its last report, nothing is downloaded or archived, and the job
// waits for another attempt.
TEST_F(RecoveryInChromium, ALostLeaseEndsTheAttemptWithoutArchiving) {
  add_profile("pa", "A");
  test::install_doubao_profile(store.root.path() / "profiles" / "A", store.root.path() / "user-downloads");
  const std::string job_id = add_job("recovery_required");
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', doubao_chat_url = ? WHERE id = ?",
             {"https://www.doubao.com/chat/7300000000001", job_id});
  // The owner holds no lease: its first renewal is refused.
  const std::string owner = "recovery-download:" + job_id + ":0123456789abcdef0123456789abcdef";
  site_->scenario({{"frames", false}, {"panel", {{"rows", json::array()}}}});
  const fs::path status = store.root.app() / "recovery-downloads" / (job_id + ".json");

  const auto run = run_recovery(job_id, owner, status);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const json record = json::parse(test::read_file(status));
  EXPECT_EQ(record["status"], "failed") << record.dump(2);
  EXPECT_EQ(record["message"], "补下载 Profile 锁已失效，已停止本次补下载");
  EXPECT_EQ(record["owner_id"], owner);
  EXPECT_EQ(job(job_id).text("status"), "recovery_required");
  EXPECT_EQ(job(job_id).text("last_error"), "补下载 Profile 锁已失效，已停止本次补下载");
  EXPECT_EQ(events(job_id).back(), "recovery_download_failed pa 补下载 Profile 锁已失效，已停止本次补下载");
  EXPECT_TRUE(site_->log_of("media_key").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_archive_transactions"), 0);
}

}  // namespace
}  // namespace korv::testing
