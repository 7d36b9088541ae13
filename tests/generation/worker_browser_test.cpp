// The worker through the real Doubao executor in headless chromium against the fake chat site:
// a queued job is claimed, generated in its profile's Chrome, and its video lands in the library.
#include <gtest/gtest.h>

#include <memory>

#include "generation/browser_video_executor.h"
#include "generation/worker_executor.h"
#include "support/browser_env.h"
#include "support/fake_doubao_suite.h"
#include "support/files.h"
#include "support/video_clip.h"
#include "support/worker_process.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

class WorkerInChromium : public test::FakeDoubaoSuite<WorkerProcessTest> {
 protected:
  // The folder name has to match the one the test passes to add_worker_profile and
  // install_doubao_profile, or the wrong folder is cleared.
  void TearDown() override { test::remove_profile_folder(store.root.path() / "profiles" / "p1"); }

  // Supplies both the sleeper and the clock of the executor's hooks, so waits and time readings
  // come from one source. As a fixture member it outlives the worker built inside the test.
  test::CountedSleeper sleeper_;
};

TEST_F(WorkerInChromium, AQueuedJobEndsCompletedWithItsVideoInTheLibrary) {
  add_worker_profile("pa", "p1");
  test::install_doubao_profile(store.root.path() / "profiles" / "p1", store.root.path() / "user-downloads");
  const std::string job = runnable_job();
  // The panel lists a row old-1 besides the generation's v1. Both deliver the same clip, so it is
  // the count of one asset below, not the bytes, that shows the old row was left out.
  site_->scenario({{"frames", false},
                   {"upload_ms", 200},
                   {"conversation", "push"},
                   {"panel", {{"rows", {{{"key", "old-1"}, {"download", "clip"}}}}}},
                   {"generation", {{"delay_ms", 0}, {"cards", 1}, {"rows", {{{"key", "v1"}, {"download", "clip"}}}}}}});

  generation::ExecutorSettings settings;
  settings.base_url = site_->chat_url();
  settings.resource_root = test::test_resource_root();
  settings.generation_timeout_seconds = 120;
  auto doubao = std::make_unique<generation::DoubaoBrowserExecutor>(
      generation::load_selectors(test::FakeDoubaoSite::selectors_path()), store.root.app() / "downloads",
      store.root.app() / "evidence", settings, generation::ExecutorHooks{sleeper_.sleeper(), {}, sleeper_.clock()});
  generation::LocalWorker worker(repo, std::make_shared<generation::BrowserVideoExecutor>(std::move(doubao)),
                                 store.root.app() / "videos");

  EXPECT_EQ(worker.run_once(TODAY), "completed");
  // The this-> is needed because the local string job hides the fixture's method of the same name.
  const Row done = this->job(job);
  EXPECT_EQ(done.text("status"), "completed");
  // The stored address has the public host although the executor was pointed at the fake site's
  // chat_url().
  EXPECT_EQ(done.text("doubao_chat_url"), "https://www.doubao.com/chat/7300000000001");
  const auto assets = store.query("SELECT stored_path FROM video_assets WHERE generation_job_id = ?", {job});
  ASSERT_EQ(assets.size(), 1u);
  const fs::path video = assets[0].text("stored_path");
  EXPECT_TRUE(path_is_within(store.root.app() / "videos", video)) << video;
  EXPECT_EQ(test::read_file(video), test::short_video_clip());
  // A single submit entry shows that the completed status does not hide a second sending of the
  // prompt.
  EXPECT_EQ(site_->log_of("submit").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 0);
}

}  // namespace
}  // namespace korv::testing
