/*
 * Drives a job through the recovery of videos missing from its result: begin an attempt, then
 * complete, fail, interrupt or reconcile it, and check the rows, events, leases and files left
 * behind. The fixture writes starting states straight into the store with SQL, so a test need not
 * play a job through its earlier stages. Begin moves the job to "recovery_downloading", and the
 * calls that end an attempt depend on that status. An unsuccessful attempt returns the job to
 * "recovery_required", from which it can begin again.
 */
#include "generation/store/repository_recovery_downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/worker_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::status_error_of;
using testing::WorkerStoreTest;

constexpr const char* ADDRESS = "https://www.doubao.com/chat/987654";

class Recovery : public WorkerStoreTest {
 protected:
  // Only "pa" is added, so "pb" in the tests below stands for a profile that does not hold the
  // job.
  Recovery() { add_profile("pa", "A"); }

  RecoveryDownloadFamily recovery() const { return RecoveryDownloadFamily(repo.shared_context()); }
  // A job of `requested` videos in the status, assigned to "pa" with a recorded conversation.
  std::string recoverable(const std::string& status, int requested = 1, const std::string& address = ADDRESS) {
    const std::string id = add_job(status, testing::TODAY, requested);
    // add_job leaves the profile unset, and recovery refuses such a job, so both the profile and
    // the address are filled in here.
    store.exec("UPDATE generation_jobs SET assigned_profile_id = 'pa', doubao_chat_url = ? WHERE id = ?", {address, id});
    return id;
  }
  fs::path file(const fs::path& path, const std::string& bytes) const {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given, which matters because duplicates are found by
    // content. The temporary stream closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path download(const std::string& name, const std::string& bytes) const {
    return file(store.root.app() / "downloads" / ".staging" / "recovery" / name, bytes);
  }
  // Registers a video without the archive logic. The counter rises by one per call whatever the
  // index, so callers must pass the next free index to keep the two in step.
  void asset(const std::string& job_id, int index, const fs::path& path) const {
    store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
               "language, created_at) VALUES (?, 'p1', ?, ?, ?, '美国', '英语', '2026-12-21T09:00:00')",
               {job_id + "-a" + std::to_string(index), job_id, index, path.string()});
    store.exec("UPDATE generation_jobs SET actual_video_count = actual_video_count + 1 WHERE id = ?", {job_id});
  }
  void lease(const std::string& owner) const {
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, acquired_at, heartbeat_at, "
               "expires_at) VALUES ('doubao', 'pa', ?, '2026-12-21T10:00:00', '2026-12-21T10:00:00', "
               "'2026-12-21T10:02:00')",
               {owner});
  }
};

TEST_F(Recovery, OnlyJobsWithTheirOwnProfileAndConversationMayRecover) {
  EXPECT_EQ(status_error_of([&] { recovery().get_recovery_download_context(recoverable("queued")); }),
            "422 只有中断待核对或已生成待下载的任务可以补下载");
  EXPECT_EQ(status_error_of([&] { recovery().begin_recovery_download(recoverable("queued")); }),
            "422 只有中断待核对或已生成待下载的任务可以补下载");
  EXPECT_EQ(status_error_of([&] { recovery().get_recovery_download_context("nothing"); }), "404 视频生成任务不存在");
  const std::string orphan = add_job("failed");
  EXPECT_EQ(status_error_of([&] { recovery().get_recovery_download_context(orphan); }),
            "422 该任务未保留执行 Profile，无法安全补下载；请重置为草稿后重新提交");
  // The host merely ends with the expected name, so comparing the tail of the host string would
  // not be enough to refuse it.
  EXPECT_EQ(status_error_of([&] { recovery().begin_recovery_download(recoverable("failed", 1, "https://notdoubao.com/chat/1")); }),
            "422 该任务没有保存有效的豆包对话地址，不能补下载；请恢复为草稿后重新提交");

  // A running job the operator gives up on.
  const std::string running = recoverable("running");
  // Asking for the context is not a pure read: a running job is moved to "recovery_required" and
  // gets the last_error checked below.
  const nlohmann::ordered_json context = recovery().get_recovery_download_context(running);
  EXPECT_EQ(context.at("status"), "recovery_required");
  EXPECT_EQ(context.at("profile_name"), "A");
  EXPECT_EQ(context.at("local_path"), "profiles/A");
  EXPECT_EQ(context.at("manual_chat_selection"), false);
  EXPECT_EQ(job(running).text("last_error"), "用户请求手动补下载，请在原豆包对话中核对结果");

  // The answer carries the status from before the change, while the row already says
  // "recovery_downloading"; that is why a second begin is refused.
  const nlohmann::ordered_json begun = recovery().begin_recovery_download(running);
  EXPECT_EQ(begun.at("status"), "recovery_required");
  EXPECT_EQ(begun.at("product_id"), "p1");
  EXPECT_EQ(begun.at("language"), "英语");
  EXPECT_EQ(job(running).text("status"), "recovery_downloading");
  EXPECT_EQ(events(running).back(), "recovery_download_started pa 已打开原豆包对话，等待去水印扩展下载");
  EXPECT_EQ(status_error_of([&] { recovery().begin_recovery_download(running); }),
            "422 只有中断待核对或已生成待下载的任务可以补下载");
}

TEST_F(Recovery, TheRecordedEventStandsInForAMissingAddress) {
  const std::string id = recoverable("recovery_required", 1, "");
  store.exec("INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, evidence_path, "
             "created_at) VALUES ('e1', ?, 'pa', 'conversation_recorded', '已保存', ?, '2026-12-21T09:30:00')",
             {id, ADDRESS});
  // The address is taken from the event's evidence_path and written back to the job, with the
  // event's created_at as submitted_at, so the begin below finds it on the row.
  const nlohmann::ordered_json context = recovery().get_recovery_download_context(id);
  EXPECT_EQ(context.at("doubao_chat_url"), ADDRESS);
  EXPECT_EQ(job(id).text("doubao_chat_url"), ADDRESS);
  EXPECT_EQ(job(id).text("submitted_at"), "2026-12-21T09:30:00");
  EXPECT_EQ(recovery().begin_recovery_download(id).at("doubao_chat_url"), ADDRESS);
}

TEST_F(Recovery, NewFilesCompleteThePartialJobAndCopiesOfArchivedOnesAreTrashed) {
  const fs::path archived = file(store.root.app() / "videos" / "x" / "first.mp4", "first video");
  // A copy of the archived video: back to "recovery_required", the copy in the trash.
  const std::string copy_job = recoverable("completed", 2);
  asset(copy_job, 1, archived);
  recovery().begin_recovery_download(copy_job);
  const fs::path copy = download("copy.mp4", "first video");
  // The result is the number of newly archived videos. A file with the bytes of an archived one
  // gives 0, adds no asset row and leaves the job ready for another attempt.
  EXPECT_EQ(recovery().complete_recovery_download(copy_job, "pa", {copy}), 0);
  EXPECT_EQ(job(copy_job).text("status"), "recovery_required");
  EXPECT_EQ(job(copy_job).text("last_error"),
            "补下载文件与已归档视频内容相同，未计入结果；请在原豆包对话中选择另一条视频。");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_assets WHERE generation_job_id = ?", {copy_job}), 1);

  // One new file: complete, as output index 2, counted against the profile once.
  recovery().begin_recovery_download(copy_job);
  EXPECT_EQ(status_error_of([&] { recovery().complete_recovery_download(copy_job, "pa", {}); }),
            "422 补下载没有产生有效视频文件");
  // The copy has already left its folder, but the error is about the job's state, so the profile
  // is checked before the file matters. The attempt stays open, and the next call needs no new
  // begin.
  EXPECT_EQ(status_error_of([&] { recovery().complete_recovery_download(copy_job, "pb", {copy}); }),
            "422 补下载任务已不处于可完成状态");
  // The highest index is 1, so the new file becomes 2; the count goes from 1 to 2, meets the
  // requested 2 and completes the job.
  EXPECT_EQ(recovery().complete_recovery_download(copy_job, "pa", {download("new.mp4", "second video")}), 1);
  const Row row = job(copy_job);
  EXPECT_EQ(row.text("status"), "completed");
  EXPECT_EQ(row.integer("actual_video_count"), 2);
  EXPECT_EQ(count("SELECT MAX(output_index) FROM video_assets WHERE generation_job_id = ?", {copy_job}), 2);
  EXPECT_EQ(events(copy_job).back(), "recovery_download_completed pa 已从原豆包对话补下载并归档，当前共 2 条视频");
  EXPECT_EQ(profile("pa").integer("daily_used"), 1);
}

TEST_F(Recovery, FailureAndInterruptionReturnTheJobAndFreeOnlyTheAttemptsLease) {
  const std::string id = recoverable("download_pending");
  recovery().begin_recovery_download(id);
  // A failure reported for another profile is dropped without an error, so it cannot end an
  // attempt that "pa" holds.
  recovery().fail_recovery_download(id, "pb", "不是本账号");
  EXPECT_EQ(job(id).text("status"), "recovery_downloading");
  recovery().fail_recovery_download(id, "pa", "扩展未响应", "/evidence/1.png");
  EXPECT_EQ(job(id).text("status"), "recovery_required");
  EXPECT_EQ(events(id).back(), "recovery_download_failed pa 扩展未响应");
  EXPECT_FALSE(recovery().interrupt_recovery_download(id, "", "已停止"));

  // With an owner id: that lease only.
  recovery().begin_recovery_download(id);
  lease("recovery-download:" + id + ":aaaa");
  // The stored lease ends in "aaaa" and the call names "bbbb": the job is still returned, but the
  // lease stays because the owner ids differ.
  EXPECT_TRUE(recovery().interrupt_recovery_download(id, "recovery-download:" + id + ":bbbb", "已停止"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 1);
  EXPECT_EQ(job(id).text("status"), "recovery_required");
  EXPECT_EQ(job(id).text("last_error"), "已停止");
  EXPECT_EQ(events(id).back(), "recovery_download_interrupted pa 已停止");

  // Without one: every recovery lease of this job, never a login window's or the worker's.
  for (const std::string owner : {"ui:1", "worker:2"}) {
    store.exec("DELETE FROM profile_session_locks");
    lease(owner);
    recovery().begin_recovery_download(id);
    EXPECT_TRUE(recovery().interrupt_recovery_download(id, "", "进程已消失"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks WHERE owner_id = ?", {owner}), 1) << owner;
  }
  store.exec("DELETE FROM profile_session_locks");
  lease("recovery-download:" + id + ":cccc");
  recovery().begin_recovery_download(id);
  EXPECT_TRUE(recovery().interrupt_recovery_download(id, "", "进程已消失"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 0);
}

TEST_F(Recovery, OrphanedLibraryFilesOfTheMissingNumbersAreArchived) {
  const std::string id = recoverable("completed", 2);
  const fs::path folder = store.root.app() / "videos" / "折叠伞_p1";
  const fs::path first = file(folder / ("英语_2026-12-21_" + id + "_001.mp4"), "first");
  // Number 1 is registered and two were requested, so 2 is the one number the search may fill.
  asset(id, 1, first);
  recovery().begin_recovery_download(id);
  // Number 1 is taken, so this file is neither archived nor removed, even though no asset row
  // points at it.
  const fs::path unregistered_one = file(folder / "sub" / ("英语_2026-12-21_" + id + "_001.mp4"), "old copy");
  // Matches despite the upper-case extension, and is registered where it lies: output_paths below
  // holds this very path.
  const fs::path orphan = file(folder / ("英语_2026-12-21_" + id + "_002.MP4"), "second");
  file(folder / ("英语_2026-12-21_" + id + "_003.mp4"), "beyond the count");
  file(folder / ("英语_2026-12-21_other_002.mp4"), "another job");
  // A link out of the library is never followed.
  const fs::path outside = store.root.path() / "outside";
  // Has the right job id and the missing number, so nothing but its place behind the link keeps it
  // out.
  file(outside / ("英语_2026-12-21_" + id + "_002.mp4"), "outside");
  fs::create_directory_symlink(outside, folder / "link");

  const std::optional<nlohmann::ordered_json> settled =
      recovery().reconcile_orphaned_recovery_archive(id, store.root.app() / "videos");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->at("archived_count"), 1);
  EXPECT_EQ(settled->at("status"), "completed");
  EXPECT_EQ(settled->at("actual_video_count"), 2);
  EXPECT_EQ(settled->at("profile_id"), "pa");
  EXPECT_EQ(settled->at("output_paths"), nlohmann::ordered_json::array({orphan.string()}));
  EXPECT_TRUE(fs::exists(unregistered_one));
  // The job is settled by now, so a repeat gives no value; a folder that does not exist gives none
  // either, rather than an error.
  EXPECT_FALSE(recovery().reconcile_orphaned_recovery_archive(id, store.root.app() / "videos"));
  EXPECT_FALSE(recovery().reconcile_orphaned_recovery_archive(id, store.root.app() / "no-such-folder"));
}

}  // namespace
}  // namespace korv
