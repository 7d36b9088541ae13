/*
 * Checks that archiving a job's videos survives a stop at any tested step, using a temporary store
 * and real files. A writer begins an entry, marks it moving, moves the files, marks it moved and
 * finalizes it, which completes the job and commits the entry. The tests break off along that path
 * and let recovery or reconciliation finish from the entry's state and the files found on disk.
 * What they compare is the entry's state and error, the asset rows, the job's events and the files
 * themselves.
 */
#include "generation/store/repository_archive_journal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "generation/video_asset_storage.h"
#include "platform/move.h"
#include "platform/process.h"
#include "store/base/files.h"
#include "support/worker_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::status_error_of;
using testing::WorkerStoreTest;

// Each test works on jobs of profile pa and passes only the entry's id from one journal call to
// the next.
class Journal : public WorkerStoreTest {
 protected:
  Journal() { add_profile("pa", "A"); }

  ArchiveJournalFamily journal() const { return ArchiveJournalFamily(repo.shared_context()); }
  // Writes a file where a download would wait for its job. The stream is a temporary, so it is
  // closed and its bytes are written out before the path is returned.
  fs::path staged(const std::string& job_id, const std::string& name, const std::string& bytes) const {
    const fs::path path = store.root.app() / "downloads" / ".staging" / job_id / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path videos() const { return store.root.app() / "videos"; }
  // Plans `count` library paths with the real planner, so the tests hold no copy of its naming.
  // `first` is the number to start from: a job that already has video 1 passes 2. The product's
  // name comes from the snapshot, which is JSON text inside the record.
  std::vector<fs::path> targets(const std::string& job_id, int count, std::int64_t first = 1) const {
    const nlohmann::ordered_json record = {{"id", job_id}, {"product_id", "p1"}, {"product_snapshot", "{\"name\":\"折叠伞\"}"},
                                           {"language", "英语"}};
    return generation::plan_generated_video_archive_paths(videos(), record, "2026-12-21",
                                                          std::vector<std::string>(count, ".mp4"), first);
  }
  // at(0) throws for an unknown id, so a wrong id fails the test instead of comparing as empty
  // text.
  std::string state(const std::string& id) const {
    return store.query("SELECT state FROM video_archive_transactions WHERE id = ?", {id}).at(0).text("state");
  }
  std::string error(const std::string& id) const {
    return store.query("SELECT error FROM video_archive_transactions WHERE id = ?", {id}).at(0).text("error");
  }
  std::int64_t assets(const std::string& job_id) const {
    return count("SELECT COUNT(*) FROM video_assets WHERE generation_job_id = ?", {job_id});
  }
};

// Each refusal has its own message, so a check that runs in the wrong order shows up here. The job
// is running throughout.
TEST_F(Journal, BeginRefusesBadInputAndJobsThatMovedOn) {
  const std::string id = running_job("pa");
  const fs::path a = staged(id, "a", "a");
  EXPECT_EQ(status_error_of([&] { journal().begin_video_archive_transaction(id, "pa", "other", {a}, {a}); }),
            "422 视频归档流程无效");
  EXPECT_EQ(status_error_of([&] { journal().begin_video_archive_transaction(id, "pa", "worker", {}, {}); }),
            "422 视频归档事务的来源和目标必须一一对应");
  // One source with two targets: the paths are paired by position, so lists of unequal length are
  // refused just like empty ones.
  EXPECT_EQ(status_error_of([&] { journal().begin_video_archive_transaction(id, "pa", "worker", {a}, {a, a}); }),
            "422 视频归档事务的来源和目标必须一一对应");
  // The paths are fine here; it is the flow that does not fit. A running job can be archived by
  // the worker flow but not by the recovery flow.
  EXPECT_EQ(status_error_of([&] { journal().begin_video_archive_transaction(id, "pa", "recovery", {a}, {a}); }),
            "422 任务已不处于可归档状态");
  EXPECT_EQ(status_error_of([&] { journal().mark_video_archive_transaction("x", "lost"); }), "422 视频归档事务状态无效");
  EXPECT_EQ(status_error_of([&] { journal().finalize_video_archive_transaction("x"); }), "404 视频归档事务不存在");

  // The same job is still accepted after the refusals, so none of them used it up.
  const std::string entry = journal().begin_video_archive_transaction(id, "pa", "worker", {a}, targets(id, 1));
  const Row row = store.query("SELECT * FROM video_archive_transactions WHERE id = ?", {entry}).at(0);
  EXPECT_EQ(row.text("state"), "prepared");
  // With no pid given, the entry belongs to the calling process. Reconciliation later uses this
  // pid to tell a live writer from a dead one.
  EXPECT_EQ(row.integer("owner_pid"), ::getpid());
  EXPECT_EQ(nlohmann::json::parse(row.text("source_paths")), nlohmann::json::array({a.string()}));
  EXPECT_NE(row.text("target_paths").find("折叠伞_p1"), std::string::npos);
}

TEST_F(Journal, TheWritersPathAndASecondCommitRunTheCompletionOnce) {
  const std::string id = running_job("pa", 2);
  const std::vector<fs::path> sources{staged(id, "a", "first"), staged(id, "b", "second")};
  const std::vector<fs::path> to = targets(id, 2);
  const std::string entry = journal().begin_video_archive_transaction(id, "pa", "worker", sources, to);
  // The mark comes before the first move, so a stop between two moves leaves an entry that says
  // files may be in either place.
  journal().mark_video_archive_transaction(entry, "moving");
  for (std::size_t i = 0; i < 2; ++i) {
    fs::create_directories(to[i].parent_path());
    platform::move_path(sources[i], to[i]);
  }
  journal().mark_video_archive_transaction(entry, "moved");
  EXPECT_EQ(journal().finalize_video_archive_transaction(entry), "completed");
  // A second finalize gives the same answer but must not complete the job again: there are still
  // two assets and one completed event, not four and two.
  EXPECT_EQ(journal().finalize_video_archive_transaction(entry), "completed");
  EXPECT_EQ(state(entry), "committed");
  EXPECT_EQ(assets(id), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_events WHERE generation_job_id = ? AND event_type = 'completed'",
                  {id}),
            1);
}

// Whatever step the writer reached, one recovery call has to end in the same place: both files at
// their targets, two assets and a committed entry with no error.
TEST_F(Journal, ReplaysFromEveryStep) {
  struct Case {
    const char* name;
    std::string state;
    int moved;              // files already at their targets
    bool completion_ran;    // the process died between the completion's commit and the mark
  };
  // In the second case to[0] exists and sources[1] is still staged, so recovery has to decide for
  // each file whether it needs moving. In the last two cases nothing is left to move.
  const std::vector<Case> cases{
      {"prepared, nothing moved", "prepared", 0, false},
      {"moving, the first moved and the second still staged", "moving", 1, false},
      {"moved, not committed", "moved", 2, false},
      {"crash between the completion and the mark", "moved", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new job for each case keeps the targets apart, since the file names carry the job id.
    const std::string id = running_job("pa", 2);
    const std::vector<fs::path> sources{staged(id, "a", std::string("first ") + c.name),
                                        staged(id, "b", std::string("second ") + c.name)};
    const std::vector<fs::path> to = targets(id, 2);
    const std::string entry = journal().begin_video_archive_transaction(id, "pa", "worker", sources, to);
    for (int i = 0; i < c.moved; ++i) {
      fs::create_directories(to[i].parent_path());
      platform::move_path(sources[i], to[i]);
    }
    journal().mark_video_archive_transaction(entry, c.state);
    // Completes the job without the journal, so the job is finished while its entry still says
    // moved. Recovery has to notice this; completing again would add to the two assets.
    if (c.completion_ran) WorkerOutcomeFamily(repo.shared_context()).complete_worker_job(id, "pa", to);

    EXPECT_EQ(journal().recover_video_archive_transaction(entry), "completed");
    EXPECT_EQ(state(entry), "committed");
    EXPECT_EQ(error(entry), "");
    EXPECT_EQ(assets(id), 2);
    for (const fs::path& target : to) EXPECT_TRUE(fs::exists(target));
    for (const fs::path& source : sources) EXPECT_FALSE(fs::exists(source));
  }
}

// With neither the source nor the target on disk, recovery throws and also keeps the message on
// the entry. The state does not advance and the job stays running, so no video is recorded that
// does not exist.
TEST_F(Journal, AReplayWithNothingLeftStaysPreparedWithItsError) {
  const std::string id = running_job("pa");
  const std::string entry = journal().begin_video_archive_transaction(
      id, "pa", "worker", {store.root.app() / "downloads" / "gone"}, targets(id, 1));
  EXPECT_EQ(status_error_of([&] { journal().recover_video_archive_transaction(entry); }),
            "422 归档事务的来源和目标文件均不可用");
  EXPECT_EQ(state(entry), "prepared");
  EXPECT_EQ(error(entry), "归档事务的来源和目标文件均不可用");
  EXPECT_EQ(job(id).text("status"), "running");
}

// Three entries differ only in their owner and source: one has a live writer, one has no owner and
// a staged file, and one has no owner and no file.
TEST_F(Journal, ReconciliationSkipsLiveWritersAndReportsFailures) {
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  // A real process that outlives the check stands in for a writer still at work; its pid has to be
  // alive while reconciliation runs.
  platform::ChildProcess writer = platform::spawn(sleeper);

  const std::string live_job = running_job("pa");
  const std::string live = journal().begin_video_archive_transaction(
      live_job, "pa", "worker", {staged(live_job, "a", "live")}, targets(live_job, 1), writer.pid());
  // The pid 0 stands for no live writer, so this entry may be taken over.
  const std::string orphan_job = running_job("pa");
  const std::string orphan = journal().begin_video_archive_transaction(
      orphan_job, "pa", "worker", {staged(orphan_job, "a", "orphan")}, targets(orphan_job, 1), 0);
  const std::string broken_job = running_job("pa");
  const std::string broken = journal().begin_video_archive_transaction(
      broken_job, "pa", "worker", {store.root.app() / "missing"}, targets(broken_job, 1), 0);

  const nlohmann::ordered_json results = journal().reconcile_interrupted_video_archive_transactions();
  ::kill(writer.pid(), SIGKILL);
  writer.wait();
  // The live entry is left out of the result altogether. The broken one is reported with its error
  // and does not stop the pass or undo the orphan's commit.
  EXPECT_EQ(results, nlohmann::ordered_json::parse(R"([{"id":")" + orphan + R"(","status":"completed"},{"id":")" + broken +
                                                   R"(","status":"failed","error":"归档事务的来源和目标文件均不可用"}])"));
  EXPECT_EQ(state(live), "prepared");
  EXPECT_EQ(state(orphan), "committed");
}

TEST_F(Journal, AJobRunAgainAddsItsNextNumberAndKeepsTheFirstVideo) {
  const std::string id = running_job("pa", 1);
  const std::vector<fs::path> first_target = targets(id, 1);
  fs::create_directories(first_target[0].parent_path());
  std::ofstream(first_target[0], std::ios::binary) << "asset one";
  store.exec("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, "
             "language, created_at) VALUES ('a1', 'p1', ?, 1, ?, '美国', '英语', '2026-12-21T09:00:00')",
             {id, first_target[0].string()});
  // A stray file already lies at the next name; it is passed over, not replaced.
  const fs::path stray = first_target[0].parent_path() / "英语_2026-12-21_" += id + "_002.mp4";
  std::ofstream(stray, std::ios::binary) << "stray";

  // Numbering starts at 2, but 002 is taken by the stray file, so the planner goes on to 003.
  const std::vector<fs::path> to = targets(id, 1, 2);
  ASSERT_EQ(to[0].filename().string(), "英语_2026-12-21_" + id + "_003.mp4");
  const std::string entry =
      journal().begin_video_archive_transaction(id, "pa", "worker", {staged(id, "new", "new video")}, to);
  EXPECT_EQ(journal().recover_video_archive_transaction(entry), "completed");
  EXPECT_EQ(read_file_bytes(first_target[0]), "asset one");
  EXPECT_EQ(read_file_bytes(stray), "stray");
  const std::vector<Row> rows =
      store.query("SELECT output_index, stored_path FROM video_assets WHERE generation_job_id = ? ORDER BY output_index",
                  {id});
  ASSERT_EQ(rows.size(), 2u);
  // The output index is 2 although the file is named 003: the index counts the job's videos, while
  // the name only has to be free.
  EXPECT_EQ(rows[1].integer("output_index"), 2);
  EXPECT_EQ(rows[1].text("stored_path"), to[0].string());
}

}  // namespace
}  // namespace korv
