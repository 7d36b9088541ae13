// The real `korvel --worker` over a temporary data root: one turn with "--once", the loop mode's
// ends, the start-up repairs and a lease already held.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "store/base/clock.h"

#include "platform/process.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/worker_store.h"

namespace korv::testing {
namespace {

// Runs the built program as a child process over the fixture's store, so the tests see what an
// operator would: the exit code, the output and the rows left behind.
class WorkerMode : public WorkerStoreTest {
 protected:
  test::ChildResult worker(std::vector<std::string> extra, const std::string& resources = "") const {
    // An empty resources argument selects the test resource root; one test passes an empty folder
    // to provoke the start-up failure.
    std::vector<std::string> args = {"--worker", "--root", store.root.path().string(), "--resource-root",
                                     resources.empty() ? test::test_resource_root().string() : resources};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_korvel(args);
  }
};

TEST_F(WorkerMode, OnceOnAnEmptyQueueAnswersIdleAndStops) {
  const auto run = worker({"--once"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The outcome of the turn is printed on a line of its own, hence the newline in the search text.
  EXPECT_NE(run.output.find("idle\n"), std::string::npos) << run.output;
  const Row row = runtime_row();
  EXPECT_EQ(row.text("status"), "stopped");
  EXPECT_EQ(row.text("message"), "单次 Worker 执行结束");
  EXPECT_EQ(row.text("lease_owner_id"), "");
  EXPECT_TRUE(row.is_null("worker_pid"));
  // rfind with position 0 tests the beginning: the version is fixed, while the digest after the
  // plus sign changes with each build's bytes.
  EXPECT_EQ(row.text("worker_revision").rfind("1.21.4+", 0), 0u);
}

TEST_F(WorkerMode, WithoutASelectorFileNothingStarts) {
  test::TempDir empty("korv-no-selectors");
  const auto run = worker({"--once"}, empty.path().string());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("未找到页面选择器配置：" + (empty.path() / "config" / "selectors.yaml").string()),
            std::string::npos)
      << run.output;
  // The failure comes without a lease left in the row, so a later start is not held off by a
  // worker that never ran.
  EXPECT_EQ(runtime_row().text("lease_owner_id"), "");
}

TEST_F(WorkerMode, TheLoopEndsWhenNoProfileCanTakeAQueuedJob) {
  // The child runs on the real clock: the job is for today.
  const std::string job = add_job("queued", format_local_date(std::chrono::system_clock::now()));
  // No --once here: the loop must end by itself when it finds no usable profile, or this call
  // would not come back. The exit code stays 0, and the reason is in the row.
  const auto run = worker({});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const Row row = runtime_row();
  EXPECT_EQ(row.text("status"), "blocked");
  EXPECT_EQ(row.text("message"), "队列暂停：没有可用的 Doubao Profile（0 个需要重新登录）。");
  EXPECT_EQ(row.text("lease_owner_id"), "");
  EXPECT_EQ(this->job(job).text("status"), "queued");
}

// Jobs left in the running state are sorted by whether the prompt went out. Without a submitted
// event the job can be queued again; with one, another run could generate the video twice, so it
// waits for recovery.
TEST_F(WorkerMode, StartUpRepairsTheJobsAnEarlierWorkerLeftRunning) {
  add_profile("pa", "A");
  const std::string plain = running_job("pa");
  const std::string submitted = running_job("pa");
  store.exec("INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, created_at) "
             "VALUES ('e1', ?, 'pa', 'submitted', '2026-12-21T09:00:00')",
             {submitted});
  const auto run = worker({"--once"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("2 interrupted jobs repaired"), std::string::npos) << run.output;
  // The same run still answers idle, so the repaired job was put back in the queue but not
  // executed in this turn.
  EXPECT_NE(run.output.find("idle\n"), std::string::npos) << run.output;
  EXPECT_EQ(job(plain).text("status"), "queued");
  EXPECT_EQ(job(submitted).text("status"), "recovery_required");
}

TEST_F(WorkerMode, ALeaseHeldByALiveProcessEndsTheLoopQuietlyAndRefusesOnce) {
  // The recorded pid is this test process, which is alive for the whole test, so the lease cannot
  // be taken for a dead worker's.
  store.exec("UPDATE worker_runtime SET lease_owner_id = 'other', lease_expires_at = '2026-12-21T09:00:00', "
             "worker_pid = ?, status = 'running', message = '另一个 Worker' WHERE id = 1",
             {static_cast<std::int64_t>(::getpid())});
  const std::string job = add_job();
  // The same refusal has two results: the loop leaves with code 0 and says nothing in the row,
  // while --once was asked for a turn it cannot do and fails with 1.
  const auto loop = worker({});
  EXPECT_EQ(loop.exit_code, 0) << loop.output;
  const auto once = worker({"--once"});
  EXPECT_EQ(once.exit_code, 1);
  EXPECT_NE(once.output.find("已有本地 Worker 正在运行"), std::string::npos) << once.output;
  const Row row = runtime_row();
  EXPECT_EQ(row.text("lease_owner_id"), "other");
  EXPECT_EQ(row.text("message"), "另一个 Worker");
  EXPECT_EQ(this->job(job).text("status"), "queued");
}

TEST_F(WorkerMode, InterruptStopsTheLoopInOrderButTerminateEndsItAtOnce) {
  struct Case {
    int signal;
    int exit_code;
    std::string status;
  };
  // SIGINT lets the loop finish and write "stopped". SIGTERM ends the process with 128 + 15 = 143
  // before it can tidy up, so the row keeps the "idle" it had.
  for (const auto& c : std::vector<Case>{{SIGINT, 0, "stopped"}, {SIGTERM, 128 + SIGTERM, "idle"}}) {
    // Without this reset the wait for "idle" could be met by an old row rather than by the child
    // started below.
    store.exec("UPDATE worker_runtime SET status = 'stopped', worker_pid = NULL, lease_owner_id = '' WHERE id = 1");
    platform::SpawnOptions spawn;
    spawn.argv = {test::korvel_executable().string(), "--worker", "--root", store.root.path().string(),
                  "--resource-root", test::test_resource_root().string()};
    auto child = platform::spawn(spawn);
    // The idle status shows that the loop has been reached; a signal sent earlier would test the
    // start-up instead.
    ASSERT_TRUE(test::wait_until([&] { return runtime_row().text("status") == "idle"; }, std::chrono::seconds(30)));
    ::kill(child.pid(), c.signal);
    const auto status = child.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.exit_code);
    EXPECT_EQ(runtime_row().text("status"), c.status);
  }
}

}  // namespace
}  // namespace korv::testing
