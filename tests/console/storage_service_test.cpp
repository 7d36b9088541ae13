// The storage summary and clean-up over a real store file and real folders: each candidate
// kind with the files that must stay beside it, the content check before an archived download
// goes, the retention range and the report of running work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/storage_service.h"
#include "store/base/errors.h"
#include "support/files.h"
#include "support/publication_store.h"

namespace korv::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Sets the modification time back by the given hours, so retention can be tested without waiting.
// The file clock is used because last_write_time takes its time points.
void age(const fs::path& path, std::chrono::hours by) { fs::last_write_time(path, fs::file_time_type::clock::now() - by); }

// Combines real files under the store's root with rows in its database, since what may be deleted
// depends on both.
class StorageCleanup : public ::testing::Test, public testing::PublicationRows {
 protected:
  // Adds the product, task group and language task that the rows written by job() refer to.
  void SetUp() override {
    product("p1");
    store.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
               "publication_reference, created_at, updated_at) VALUES ('g1', 'p1', '2026-12-21', 9, 10, '{}', '{}', 'x', 'x')");
    store.exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
               "VALUES ('l1', 'g1', '美国', '英语', 9, 'global', 'x')");
  }
  fs::path app() const { return store.root.app(); }
  // The counter gives each job of the shared language task its own sequence number: the first gets
  // 1, the second 2.
  void job(const std::string& id, const std::string& status) {
    store.exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, updated_at) "
               "VALUES (?, 'g1', 'l1', ?, ?, 'x', 'x')",
               {id, ++jobs_, status});
  }
  // A library file of the job's asset with `bytes`, stored as `stored` (relative to data/app
  // unless absolute).
  void archived(const std::string& job_id, const std::string& stored, const std::string& bytes) {
    // The file is written where the path leads, but the row keeps the path exactly as given, so
    // both relative and absolute entries get tested.
    const fs::path file = fs::path(stored).is_absolute() ? fs::path(stored) : app() / stored;
    test::write_file(file, bytes);
    store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, stored_path, country, language, status, created_at) "
               "VALUES (?, 'p1', ?, ?, '美国', '英语', 'generated', 'x')",
               {"a-" + job_id, job_id, stored});
  }
  fs::path download(const std::string& relative, const std::string& bytes) {
    const fs::path file = app() / "downloads" / relative;
    test::write_file(file, bytes);
    return file;
  }
  // Builds a new service for each call, so a result can only come from the disk and the database,
  // not from something an earlier call remembered.
  LocalStorageService service() const { return LocalStorageService(store.root.path(), store.database); }
  // Filled only by the test that needs a folder outside the application's data. As a member it
  // lasts until that test is over.
  std::optional<test::TempDir> outside_;

 private:
  int jobs_ = 0;
};

TEST_F(StorageCleanup, ArchivedDownloadsGoOnlyWhenTheirLibraryCopyHasTheSameContent) {
  // Every download is written with these 16 bytes, so all byte totals below are multiples of 16.
  const std::string video = "0123456789abcdef";
  job("j1", "completed");
  archived("j1", "videos/p1/j1.mp4", video);
  job("j2", "completed");
  archived("j2", (app() / "videos" / "p1" / "j2.mp4").string(), video);
  job("j3", "completed");
  // The same length as the download, so comparing sizes is not enough to notice the difference.
  archived("j3", "videos/p1/j3.mp4", "0123456789abcdeX");  // one byte differs
  job("j4", "running");
  archived("j4", "videos/p1/j4.mp4", video);
  job("j5", "completed");
  archived("j5", "videos/p1/j5.mp4", "shorter");
  job("j6", "completed");
  outside_.emplace();
  archived("j6", (outside_->path() / "j6.mp4").string(), video);  // outside data/app
  struct Case {
    std::string relative;
    bool removed;
  };
  // Only j1 and j2 meet every condition: job completed, library copy inside data/app, contents
  // equal. j3 differs in one byte, j4 is still running, j5 has another size and j6 has its copy
  // outside. The two j1.mp4 files do not lie in a folder named after a job, and notes.txt is not a
  // video.
  const std::vector<Case> cases = {
      {"j1/video.mp4", true},           {".staging/j2/part/video.MOV", true}, {"j3/video.mp4", false},
      {"j4/video.mp4", false},          {"j5/video.webm", false},             {"j6/video.mp4", false},
      {".staging/j1.mp4", false},       {"j1.mp4", false},                    {"j1/notes.txt", false},
  };
  for (const auto& c : cases) download(c.relative, video);

  const auto summary = service().summary(7, 2);
  // The summary counts j1, j2 and also j3, whose copy has the right size: 3 files of 16 bytes make
  // 48. The contents are compared only when cleaning up, so this figure can be higher than what is
  // really freed.
  EXPECT_EQ(summary["reclaimable"]["categories"], ordered_json::parse(R"({"archived_download": {"files": 3, "bytes": 48}})"));
  EXPECT_EQ(summary["reclaimable"]["bytes"], 48);
  // Six of the nine downloads are no candidates, yet five are counted here; notes.txt is the only
  // one of the six without a video extension.
  EXPECT_EQ(summary["protected"]["unarchived_download_files"], 5);
  EXPECT_EQ(summary["downloads"], ordered_json::parse(R"({"files": 9, "bytes": 144})"));
  EXPECT_EQ(summary["cleanup_blocked"], false);

  const auto result = service().cleanup(7, 2);
  EXPECT_EQ(result["message"], "本地临时文件与过期证据已清理");
  // Two files of 16 bytes. j3 was a candidate in the summary but stays because its content
  // differs.
  EXPECT_EQ(result["removed"]["archived_download"], ordered_json::parse(R"({"bytes": 32})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(fs::exists(app() / "downloads" / c.relative), !c.removed);
  }
  // Emptied download folders go, deepest first; one that still holds a file stays.
  EXPECT_FALSE(fs::exists(app() / "downloads" / ".staging" / "j2"));
  // Still holds j1.mp4, so it is not empty.
  EXPECT_TRUE(fs::exists(app() / "downloads" / ".staging"));
  EXPECT_TRUE(fs::exists(app() / "videos" / "p1" / "j1.mp4"));
  // j3 is still listed after the clean-up, since its size keeps matching.
  EXPECT_EQ(result["summary"]["reclaimable"]["categories"], ordered_json::parse(R"({"archived_download": {"files": 1, "bytes": 16}})"));
}

TEST_F(StorageCleanup, PartialDownloadsGoOnceADayOld) {
  struct Case {
    std::string relative;
    std::chrono::hours old;
    bool removed;
  };
  // The limit lies between 23 and 25 hours. The extension is matched without regard to case, the
  // file may lie directly in downloads, and .part files stay however old they are. No job exists
  // in this test, so none is needed for a partial download to go.
  const std::vector<Case> cases = {
      {"j1/a.crdownload", 25h, true}, {"b.CRDOWNLOAD", 48h, true}, {"j1/c.crdownload", 23h, false}, {"j1/d.part", 48h, false}};
  for (const auto& c : cases) age(download(c.relative, "xx"), c.old);
  EXPECT_EQ(service().summary(7, 2)["reclaimable"]["categories"],
            ordered_json::parse(R"({"stale_partial_download": {"files": 2, "bytes": 4}})"));
  const auto result = service().cleanup(7, 2);
  EXPECT_EQ(result["removed"]["stale_partial_download"]["bytes"], 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(fs::exists(app() / "downloads" / c.relative), !c.removed);
  }
}

// Whether evidence goes depends on the state of the work it belongs to and on its age, with
// separate retention for generation and publication.
TEST_F(StorageCleanup, EvidenceOfFinishedWorkGoesAfterItsRetention) {
  job("done", "completed");
  job("busy", "running");
  asset("v1", "p1");
  profile("e1");
  shop({.id = "s1", .profile_id = "e1"});
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"t-confirmed", "manually_confirmed"}, {"t-cancelled", "cancelled"}, {"t-fresh", "cancelled"},
           {"t-attention", "attention"}, {"t-failed", "failed"}}) {
    task({.id = id, .asset_id = "v1", .shop_id = "s1", .profile_id = "e1", .status = status});
  }
  const fs::path evidence = app() / "evidence";
  // The folder is aged after its file is written, because creating an entry would set the folder's
  // time to now again. The file inside stays new, so it is the folder's own time that counts.
  auto folder = [&](const fs::path& relative, std::chrono::hours old) {
    test::write_file(evidence / relative / "trace.jsonl", "{}");
    age(evidence / relative, old);
  };
  // Six days lies between the two generation limits used below, 7 and 5.
  folder("done", 6 * 24h);
  folder("busy", 30 * 24h);
  // This name and the next belong to no job, so even 30 days do not make them removable.
  folder("done-quality-poll", 30 * 24h);
  folder("script-generation", 30 * 24h);
  folder("publication/t-confirmed", 3 * 24h);
  folder("publication/t-cancelled", 3 * 24h);
  // One day is inside the publication retention of 2 days; the two folders above, at three days,
  // are past it.
  folder("publication/t-fresh", 24h);
  // Tasks needing attention and failed tasks keep their evidence at any age tested here.
  folder("publication/t-attention", 30 * 24h);
  folder("publication/t-failed", 30 * 24h);
  // A loose file named after a completed job; only folders are removed.
  test::write_file(evidence / "done.log", "x");
  age(evidence / "done.log", 30 * 24h);
  // Has to come after the folders inside it are created, since each of those renews its time. The
  // old parent must not be taken for expired evidence itself.
  age(evidence / "publication", 30 * 24h);

  // Retention 7 keeps the six-day-old folder of the completed job; 5 does not.
  EXPECT_EQ(service().summary(7, 2)["reclaimable"]["categories"],
            ordered_json::parse(R"({"expired_publication_evidence": {"files": 2, "bytes": 4}})"));
  const auto result = service().cleanup(5, 2);
  // Each trace file holds 2 bytes: one generation folder gives 2, two publication folders give 4.
  // The clean-up result lists categories with nothing removed as 0, while the summary leaves them
  // out.
  EXPECT_EQ(result["removed"], ordered_json::parse(R"({"archived_download": {"bytes": 0}, "stale_partial_download": {"bytes": 0},
      "expired_generation_evidence": {"bytes": 2}, "expired_publication_evidence": {"bytes": 4}})"));
  for (const auto& [relative, stays] : std::vector<std::pair<std::string, bool>>{
           {"done", false}, {"busy", true}, {"done-quality-poll", true}, {"script-generation", true}, {"done.log", true},
           {"publication/t-confirmed", false}, {"publication/t-cancelled", false}, {"publication/t-fresh", true},
           {"publication/t-attention", true}, {"publication/t-failed", true}}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(fs::exists(evidence / relative), stays);
  }
  // The running job is reported here, but it did not stop the clean-up of the finished work.
  EXPECT_EQ(result["summary"]["active_operations"], ordered_json::parse(R"(["1 个视频生成任务"])"));
}

TEST_F(StorageCleanup, RetentionOutsideOneToThreeHundredSixtyFiveDaysIsRefused) {
  // Each pair has one value just outside the range, so both arguments are shown to be checked, at
  // both ends.
  for (const auto& [generation, publication] : std::vector<std::pair<int, int>>{{0, 2}, {366, 2}, {7, 0}, {7, 366}}) {
    try {
      service().cleanup(generation, publication);
      ADD_FAILURE() << generation << " " << publication;
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "证据保留天数需在 1–365 之间");
    }
  }
  // Both ends of the range are allowed and come back unchanged.
  EXPECT_EQ(validate_retention_days(1), 1);
  EXPECT_EQ(validate_retention_days(365), 365);
  // With no jobs and no files, the summary still has all these sections, filled with zeros and
  // empty lists.
  const auto empty = service().summary(1, 365);
  EXPECT_EQ(empty["active_operations"], ordered_json::array());
  EXPECT_EQ(empty["reclaimable"], ordered_json::parse(R"({"bytes": 0, "categories": {}})"));
  EXPECT_EQ(empty["videos"], ordered_json::parse(R"({"files": 0, "bytes": 0})"));
  EXPECT_EQ(empty["protected"]["message"], "不会删除视频库、商品资料、浏览器账号、数据库、备份、未归档下载或待处理任务证据。");
}

}  // namespace
}  // namespace korv::console
