// The recovery-download child as the console starts it (the real korvel), for what ends an
// attempt before any browser opens, and the move of one recovered file into the library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "generation/doubao_recovery_download.h"
#include "store/profiles/profile_sessions.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/worker_store.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* CHAT = "https://www.doubao.com/chat/7300000000001";

class RecoveryChild : public WorkerStoreTest {};

// The job is assigned to pa, but both the lock and the session arguments name pb, so the child has
// to refuse. The folder for A exists so that a missing profile folder is not what ends the
// attempt.
TEST_F(RecoveryChild, ASessionOfAnotherProfileStopsBeforeAnyBrowserOpens) {
  add_profile("pa", "A");
  add_profile("pb", "B");
  fs::create_directories(store.root.path() / "profiles" / "A");
  const std::string job_id = add_job("recovery_required");
  store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', doubao_chat_url = ? WHERE id = ?", {CHAT, job_id});
  const std::string owner = "recovery-download:" + job_id + ":0123456789abcdef0123456789abcdef";
  // The owner really holds the lease on pb. Without it the attempt could end over the lease, and
  // the mismatch of profiles would go untested.
  profile_sessions::acquire(store.database, "doubao", "pb", owner, "原豆包对话补下载", 120);
  const fs::path status = store.root.app() / "recovery-downloads" / (job_id + ".json");

  const auto run = test::run_korvel({"--doubao-recovery-download", "--root", store.root.path().string(), "--selectors",
                                     (test::test_resource_root() / "config" / "selectors.yaml").string(), "--job-id",
                                     job_id, "--status-path", status.string(), "--database",
                                     store.database.path().string(), "--session-kind", "doubao",
                                     "--session-profile-id", "pb", "--session-owner-id", owner});
  // A failed attempt still exits with 0. The outcome is in the status file, so the exit code alone
  // does not tell success from failure.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const json record = json::parse(test::read_file(status));
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["message"], "补下载 Profile 与已锁定 Profile 不一致");
  EXPECT_EQ(record["evidence_path"], "");
  // The control fields of the child's first write stay in every later one.
  EXPECT_GT(record.value("pid", 0), 0);
  EXPECT_EQ(record["owner_id"], owner);
  EXPECT_EQ(record["profile_id"], "pb");
  EXPECT_EQ(record["lease_seconds"], 120);
  // Date and time down to the second take 19 characters, as in 2026-12-21T09:00:00. A remainder of
  // exactly +00:00 therefore means UTC with no fraction of a second.
  EXPECT_EQ(record["started_at"].get<std::string>().substr(19), "+00:00");
  EXPECT_EQ(record["updated_at"].get<std::string>().substr(19), "+00:00");

  EXPECT_EQ(job(job_id).text("status"), "recovery_required");
  EXPECT_EQ(job(job_id).text("last_error"), "补下载 Profile 与已锁定 Profile 不一致");
  // The event names pa, the job's assigned profile, while profile_id in the status record is the
  // session's pb.
  EXPECT_EQ(events(job_id).back(), "recovery_download_failed pa 补下载 Profile 与已锁定 Profile 不一致");
  // The lock taken above is gone although the attempt failed; otherwise pb would stay locked until
  // its 120 seconds ran out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 0);
  // No browser: its staging folder is made just before Chrome starts.
  EXPECT_FALSE(fs::exists(store.root.app() / "downloads" / ".staging" / job_id));
}

// Both files share one staging folder, so the first move has to leave it in place. The second
// empties it, and then recovery and j1 go, but not .staging itself, which holds the folders of
// other jobs too.
TEST(RecoveryArchive, OneFileMovesToItsPathAndTheEmptiedStagingFoldersGo) {
  test::TempDataRoot root;
  const fs::path staging = root.app() / "downloads" / ".staging";
  const fs::path first = staging / "j1" / "recovery" / "recovery-001-002.mp4";
  const fs::path second = staging / "j1" / "recovery" / "recovery-001-003.mp4";
  test::write_file(first, "video two");
  test::write_file(second, "video three");
  const fs::path library = root.app() / "videos" / "折叠伞_p1";

  EXPECT_EQ(generation::archive_recovery_video(first, library / "a_002.mp4"), library / "a_002.mp4");
  EXPECT_TRUE(fs::is_directory(staging / "j1" / "recovery"));  // the other file is still there
  EXPECT_EQ(generation::archive_recovery_video(second, library / "a_003.mp4"), library / "a_003.mp4");
  EXPECT_EQ(test::read_file(library / "a_002.mp4"), "video two");
  EXPECT_EQ(test::read_file(library / "a_003.mp4"), "video three");
  EXPECT_FALSE(fs::exists(staging / "j1"));
  EXPECT_TRUE(fs::is_directory(staging));

  const fs::path empty = staging / "j2" / "recovery" / "recovery-001-001.mp4";
  test::write_file(empty, "");
  // Three sources that give no usable video: a file of zero bytes, a path that does not exist and
  // a folder. They are refused with one and the same message.
  for (const fs::path& source : {empty, staging / "j2" / "recovery" / "missing.mp4", staging / "j2" / "recovery"}) {
    SCOPED_TRACE(source.string());
    try {
      // A call that returns instead of throwing reaches the failure below; without that line it
      // would pass unnoticed.
      generation::archive_recovery_video(source, library / "b_001.mp4");
      ADD_FAILURE() << "archived";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "补下载没有产生有效视频文件");
    }
  }
  EXPECT_FALSE(fs::exists(library / "b_001.mp4"));
}

}  // namespace
}  // namespace korv::testing
