// The worker controller against a fake worker (support/fake_worker.h), which the controller
// starts as it would start korvel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "generation/store/repository_worker_runtime.h"
#include "generation/worker_manager.h"
#include "generation/worker_revision.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "store/repository.h"
#include "store/runtime/process_utils.h"
#include "support/child_run.h"
#include "support/fake_worker.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using generation::LocalWorkerController;
using generation::WorkerControllerOptions;

// Holds what the controller tests share: a temporary store, whose worker_runtime row 1 is where
// controller and worker meet, and helpers to start a worker with or without the controller. The
// tests read that row to learn what either side did.
class WorkerController : public ::testing::Test {
 protected:
  WorkerControllerOptions options(const std::string& mode = "", const std::string& revision = "") const {
    WorkerControllerOptions o;
    o.root = store.root.path();
    o.stop_grace = std::chrono::milliseconds(3000);
    // A short poll keeps stop() quick when the worker obeys; the three-second grace matters for a
    // worker that does not.
    o.stop_poll = std::chrono::milliseconds(20);
    o.extra_env = test::fake_worker_env(mode, revision);
    return o;
  }
  Row row() const { return store.query("SELECT * FROM worker_runtime WHERE id = 1").at(0); }
  // The recorded pid once a worker took the lease.
  std::int64_t wait_for_worker(std::optional<std::int64_t> other_than = std::nullopt) const {
    // Polls the row because the pid appears some time after the process starts. On a timeout the
    // expectation fails but the test goes on with pid 0.
    std::int64_t pid = 0;
    EXPECT_TRUE(test::wait_until([&] {
      const auto recorded = row().optional_integer("worker_pid");
      // With no other_than the comparison is against an empty optional, which a recorded pid never
      // equals, so any pid is accepted. Passing the earlier pid skips a row that still shows the
      // previous worker.
      if (!recorded || recorded == other_than) return false;
      pid = *recorded;
      return true;
    }));
    return pid;
  }
  // A worker this controller did not start: an earlier console's.
  platform::ChildProcess start_foreign_worker(const std::string& revision = "", const std::string& mode = "") const {
    platform::SpawnOptions spawn;
    // The test binary starts itself with the worker arguments. The command line therefore looks
    // like a worker of this root, which is what the controller goes by when it judges a recorded
    // pid.
    spawn.argv = {fs::read_symlink("/proc/self/exe").string(), "--worker", "--root", store.root.path().string()};
    spawn.extra_env = test::fake_worker_env(mode, revision);
    return platform::spawn(spawn);
  }

  test::TempStore store;
};

// Follows one controller through its life: it replaces a worker it did not start, finds its own
// one running on the second call, and stops it. The return value of ensure_running tells whether
// this call launched a worker, not whether one is running.
TEST_F(WorkerController, TakesOverAnEarlierWorkerAndStopsItsOwn) {
  auto earlier = start_foreign_worker();
  const auto first = wait_for_worker();
  LocalWorkerController controller(options());
  EXPECT_TRUE(controller.ensure_running(/*takeover_existing=*/true));
  // The earlier worker must really exit; a changed row alone would not show that two workers never
  // stay side by side.
  EXPECT_TRUE(earlier.wait_for(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(controller.owns_worker());
  const auto second = wait_for_worker(first);
  EXPECT_NE(second, first);
  // The child's command line is the worker's, in the data root.
  const auto launched = controller.launched_pid();
  ASSERT_TRUE(launched);
  EXPECT_EQ(*launched, second);
  const auto cmdline = platform::read_proc_cmdline(*launched).value_or("");
  // Arguments in /proc are separated by NUL bytes. They are added as single characters because a
  // string literal with an embedded NUL would be cut there. options() names no resource root, and
  // the data root is expected in its place.
  EXPECT_NE(cmdline.find(std::string("--worker") + '\0' + "--resource-root" + '\0' + store.root.path().string() + '\0' +
                         "--root" + '\0' + store.root.path().string()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(store.root.app() / "logs" / "worker.log"));
  // A second call finds it running.
  EXPECT_FALSE(controller.ensure_running());

  controller.stop();
  // The process must be gone by the time stop() returns, so this is checked once and not polled.
  EXPECT_FALSE(process_utils::is_process_alive(second));
  const Row after = row();
  EXPECT_EQ(after.text("status"), "stopped");
  EXPECT_EQ(after.text("message"), "Local Worker stopped");
  EXPECT_TRUE(after.is_null("worker_pid"));
  EXPECT_FALSE(controller.owns_worker());
}

// A worker running other code is not killed in the middle of a job. The controller writes a
// restart request into the row, the worker leaves when its job is done, and a later ensure_running
// launches the current code.
TEST_F(WorkerController, AnOlderRevisionIsRestartedAfterItsWorkerEnds) {
  // This revision cannot equal the digest of the running binary, so the controller sees a worker
  // with outdated code.
  auto older = start_foreign_worker("1.0.0+000000000000", "finish_on_file");
  const auto first = wait_for_worker();
  LocalWorkerController controller(options());
  const std::string revision = controller.current_worker_revision();
  EXPECT_EQ(revision, generation::worker_revision_for(fs::read_symlink("/proc/self/exe")));
  // False because nothing was launched; the effect of this call is the request checked in the row
  // below.
  EXPECT_FALSE(controller.ensure_running());
  const Row asked = row();
  EXPECT_EQ(asked.text("restart_requested_revision"), revision);
  EXPECT_EQ(asked.text("message"), "检测到 Worker 代码已更新（" + revision + "）；当前任务结束后自动重启");
  EXPECT_FALSE(asked.is_null("stop_requested_at"));
  // The old worker ends after its job and frees the lease; then the new code starts.
  EXPECT_FALSE(controller.ensure_running());
  // Until this file exists the old worker keeps the lease, which is why the call above launched
  // nothing although the stop was already requested.
  test::write_file(store.root.path() / "job-done", "");
  // Waiting for the exit comes before the next ensure_running, which could otherwise still meet
  // the old worker and answer false.
  EXPECT_TRUE(older.wait_for(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(controller.ensure_running());
  const auto second = wait_for_worker(first);
  EXPECT_EQ(row().text("worker_revision"), revision);
  controller.stop();
  EXPECT_FALSE(process_utils::is_process_alive(second));
}

TEST_F(WorkerController, BlockedAndPausedQueuesLaunchNothingUntilResumed) {
  LocalWorkerController controller(options());
  // Written straight into the row, as a worker that met the blocker would leave it. No process
  // exists at this point, so the status alone keeps the controller from launching.
  store.exec("UPDATE worker_runtime SET status = 'blocked', message = '入口未激活' WHERE id = 1");
  EXPECT_FALSE(controller.ensure_running());
  EXPECT_FALSE(controller.launched_pid());
  controller.resume(/*clear_automation_blocker=*/true);
  EXPECT_EQ(row().text("status"), "stopped");
  EXPECT_EQ(row().text("message"), "已请求手动恢复 Worker");

  // A pause holds the controller even once another path cleared the flag.
  EXPECT_FALSE(controller.request_manual_pause_after_current_job());
  EXPECT_EQ(row().integer("manual_pause_requested"), 1);
  EXPECT_FALSE(controller.ensure_running());
  // With the flag cleared in the store alone, the controller still refuses: it remembers the pause
  // itself until resume() is told to clear it.
  store.exec("UPDATE worker_runtime SET manual_pause_requested = 0 WHERE id = 1");
  EXPECT_FALSE(controller.ensure_running());
  EXPECT_FALSE(controller.launched_pid());

  // Puts all three traces of a pause back, so that the resume below has a flag, a stop request and
  // a status to clear in one call.
  store.exec("UPDATE worker_runtime SET manual_pause_requested = 1, status = 'paused', "
             "stop_requested_at = '2026-12-21T10:00:00' WHERE id = 1");
  controller.resume(false, /*clear_stop_request=*/true, /*clear_manual_pause=*/true);
  const Row resumed = row();
  EXPECT_EQ(resumed.integer("manual_pause_requested"), 0);
  EXPECT_TRUE(resumed.is_null("stop_requested_at"));
  EXPECT_EQ(resumed.text("status"), "stopped");
  EXPECT_EQ(resumed.text("message"), "已按手动操作恢复 Worker");

  EXPECT_TRUE(controller.ensure_running());
  // Lets the new worker take the lease first, so that stop() meets a worker that is recorded in
  // the row.
  wait_for_worker();
  controller.stop();
}

// Ownership comes from having launched the worker, not from sharing its store. A controller that
// started nothing must leave the process, its pid in the row and the stop request untouched.
TEST_F(WorkerController, StopWithoutOwnershipLeavesTheWorkerRunning) {
  auto other = start_foreign_worker();
  const auto pid = wait_for_worker();
  LocalWorkerController controller(options());
  controller.stop();
  EXPECT_TRUE(process_utils::is_process_alive(pid));
  EXPECT_EQ(row().integer("worker_pid"), pid);
  EXPECT_TRUE(row().is_null("stop_requested_at"));
  // The test writes the stop request itself, since the controller rightly did not, and the worker
  // ends by it. This also keeps the process from outliving the test.
  store.exec("UPDATE worker_runtime SET stop_requested_at = '2026-12-21T10:00:00' WHERE id = 1");
  EXPECT_TRUE(other.wait_for(std::chrono::seconds(10)).has_value());
}

TEST_F(WorkerController, AWorkerIgnoringItsStopIsEndedWithItsGrandchild) {
  auto o = options("ignore");
  // This worker never obeys, so stop() has to use up the whole grace before it ends the process by
  // force; 300 ms in place of 3000 keeps the test short.
  o.stop_grace = std::chrono::milliseconds(300);
  LocalWorkerController controller(o);
  EXPECT_TRUE(controller.ensure_running());
  const auto pid = wait_for_worker();
  // An assertion, not an expectation: std::stoll below would throw on the text of a file that is
  // not there yet.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(store.root.path() / "grandchild.pid"); }));
  const auto grandchild = std::stoll(test::read_file(store.root.path() / "grandchild.pid"));
  ASSERT_TRUE(process_utils::is_process_alive(grandchild));
  controller.stop();
  EXPECT_FALSE(process_utils::is_process_alive(pid));
  // Polled, unlike the worker above: the grandchild is not a child of this process, so its
  // disappearance from the process table may come a little later.
  EXPECT_TRUE(test::wait_until([&] { return !process_utils::is_process_alive(grandchild); }));
  EXPECT_EQ(row().text("status"), "stopped");
}

TEST_F(WorkerController, AForeignProcessRecordedAsWorkerIsLeftRunningAndCleared) {
  platform::SpawnOptions spawn;
  // A harmless program whose command line is not a worker's, as happens when the system gives the
  // pid of a dead worker to something else.
  spawn.argv = {"sleep", "60"};
  auto foreign = platform::spawn(spawn);
  store.exec("UPDATE worker_runtime SET lease_owner_id = 'gone', lease_expires_at = '2026-12-21T09:00:00', "
             "worker_pid = ?, status = 'running' WHERE id = 1",
             {static_cast<std::int64_t>(foreign.pid())});
  LocalWorkerController controller(options());
  // Counted as gone: the controller launches its own worker, which takes the expired lease.
  EXPECT_TRUE(controller.ensure_running(/*takeover_existing=*/true));
  // A recorded pid must not be signalled on its number alone. It is checked again after stop(),
  // which has a worker of its own to end by then.
  EXPECT_TRUE(process_utils::is_process_alive(foreign.pid()));
  // The row already holds the foreign pid, so without this argument the wait would end at once on
  // the old value.
  const auto pid = wait_for_worker(static_cast<std::int64_t>(foreign.pid()));
  EXPECT_NE(pid, foreign.pid());
  controller.stop();
  EXPECT_TRUE(process_utils::is_process_alive(foreign.pid()));
  // The controller left this process alone, so the test ends it and then collects it with wait().
  platform::end_process_tree(foreign.pid());
  foreign.wait();
}

// Decides which processes the controller may treat as a worker of its root, so a wrong yes could
// end another program and a wrong no could leave two workers running.
TEST(WorkerCommandLine, OnlyAWorkerOfThisRootCounts) {
  const fs::path root = "/srv/korvel-data";
  struct Case {
    std::vector<std::string> arguments;
    bool worker;
  };
  // --worker has to be the first argument after the program. A root given as one argument or two
  // must be the same folder, a trailing slash aside; /srv/korvel-data-old merely shares the
  // prefix. No --root at all counts as this root, but --root without a value does not.
  const std::vector<Case> cases = {
      {{"/opt/korvel", "--worker", "--resource-root", "/opt/res", "--root", "/srv/korvel-data"}, true},
      {{"/opt/korvel", "--worker", "--root", "/srv/korvel-data/"}, true},
      {{"/opt/korvel", "--worker", "--root=/srv/korvel-data"}, true},
      {{"/opt/korvel", "--worker"}, true},
      {{"/opt/korvel", "--worker", "--root", "/srv/other"}, false},
      {{"/opt/korvel", "--worker", "--root", "/srv/korvel-data-old"}, false},
      {{"/opt/korvel", "--root", "/srv/korvel-data", "--worker"}, false},
      {{"/usr/bin/vim", "/srv/korvel-data/--worker"}, false},
      {{"/opt/korvel", "--worker", "--root"}, false},
      {{"/opt/korvel"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generation::is_worker_command_line(c.arguments, root), c.worker) << c.arguments.back();
  }
}

// The controller compares revisions as plain text, so equal code has to give equal strings and
// changed bytes, version or name must give another one.
TEST(WorkerRevision, DigestOverNamesAndBytes) {
  test::TempDir dir("korv-revision");
  const fs::path file = dir.path() / "code.bin";
  test::write_file(file, "one");
  const auto first = generation::worker_revision_of("1.21.4", {{"korvel", file}});
  EXPECT_EQ(first, generation::worker_revision_of("1.21.4", {{"korvel", file}}));
  EXPECT_EQ(first.rfind("1.21.4+", 0), 0u);
  // The form is the version, a plus sign and twelve digest characters: 7 + 12 = 19 characters
  // here.
  EXPECT_EQ(first.size(), std::string("1.21.4+").size() + 12);
  test::write_file(file, "two");
  EXPECT_NE(generation::worker_revision_of("1.21.4", {{"korvel", file}}), first);
  EXPECT_NE(generation::worker_revision_of("1.21.5", {{"korvel", file}}), generation::worker_revision_of("1.21.4", {{"korvel", file}}));
  // A missing file counts by its name and "<unavailable>", whatever its folder.
  EXPECT_EQ(generation::worker_revision_of("1.21.4", {{"korvel", dir.path() / "missing"}}),
            generation::worker_revision_of("1.21.4", {{"korvel", "/elsewhere/missing"}}));
  // The folder is left out of the digest but the given name is part of it, so the same absent file
  // under another name differs.
  EXPECT_NE(generation::worker_revision_of("1.21.4", {{"korvel", dir.path() / "missing"}}),
            generation::worker_revision_of("1.21.4", {{"worker", dir.path() / "missing"}}));

  generation::WorkerRevisionCache cache(file);
  const auto cached = cache.revision();
  EXPECT_EQ(cache.revision(), cached);
  // The new text has 13 bytes where the old one had 3, so the file differs in size even if both
  // writes get the same timestamp.
  test::write_file(file, "three, longer");
  EXPECT_NE(cache.revision(), cached);
}

}  // namespace
}  // namespace korv::testing
