// The script runner on its real thread over a real store file: the lease, the loop's states and
// log lines, a wake, and a stop that comes while a batch is still being written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cloud/script_generation_runner.h"
#include "cloud/store/repository_script_batches.h"
#include "store/planning/repository_task_groups.h"
#include "support/child_run.h"
#include "support/scripted_generator.h"
#include "support/task_group_store.h"

namespace korv::testing {
namespace {

// A process id that is certainly not running: a child that has ended and been reaped.
std::int64_t ended_pid() {
  const pid_t child = fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // copied from the test process.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an ended child keeps its process id and would still look alive to a check
  // by signal.
  waitpid(child, &status, 0);
  return child;
}

// Fixture whose repository is built in the constructor's body from options that carry the scripted
// generator. The runner works on its own thread, so tests follow its state through the store row
// and the log file and poll with wait_until before they check.
class ScriptRunnerTest : public TaskGroupStoreTest {
 protected:
  ScriptRunnerTest() {
    StoreOptions options;
    options.script_generator = generator;
    scripted = std::make_unique<SchedulerRepository>(store.repository(std::move(options)));
  }
  std::string runner_row(const std::string& columns) const {
    return store.value("SELECT " + columns + " FROM script_runner_runtime WHERE id = 1");
  }
  // A log that does not exist yet gives an empty string, so a search in it finds nothing.
  std::string log_of(const cloud::ScriptGenerationRunner& runner) const {
    std::ifstream in(runner.log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string group_of(int jobs) {
    const std::string id =
        repo.task_groups().create_task_group(request(TODAY, {language_task("美国", "英语", jobs)})).at("id").get<std::string>();
    store.exec("UPDATE generation_jobs SET reference_image_ids = '' WHERE task_group_id = ?", {id});
    return id;
  }

  std::shared_ptr<test::ScriptedGenerator> generator = std::make_shared<test::ScriptedGenerator>();
  std::unique_ptr<SchedulerRepository> scripted;
};

TEST_F(ScriptRunnerTest, TheLeaseYieldsToADeadHolderAndToAnExpiredOne) {
  const ScriptBatchFamily queue(scripted->shared_context());
  struct Case {
    std::string name;
    std::string holder_pid;  // SQL value of runner_pid
    bool taken_now;
  };
  // A dead holder loses its lease at once, though it runs until 10:30. A live one keeps it, and so
  // does one without a process id, as nothing shows that it has ended.
  const std::vector<Case> cases = {
      {"dead holder", std::to_string(ended_pid()), true},
      {"live holder", std::to_string(getpid()), false},
      {"holder without a process id", "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.exec("UPDATE script_runner_runtime SET lease_owner_id = 'script-runner:other', "
               "lease_expires_at = '2026-12-21T10:30:00', runner_pid = " + c.holder_pid);
    store.clock->set(local_time_point(2026, 12, 21, 10, 0, 0));
    EXPECT_EQ(queue.acquire_script_runner_lease("script-runner:me", getpid()), c.taken_now);
    if (!c.taken_now) {
      EXPECT_EQ(runner_row("lease_owner_id"), "script-runner:other");
      store.clock->set(local_time_point(2026, 12, 21, 10, 30, 0));
      EXPECT_TRUE(queue.acquire_script_runner_lease("script-runner:me", getpid()));
    }
    EXPECT_EQ(runner_row("lease_owner_id || ' ' || runner_pid"), "script-runner:me " + std::to_string(getpid()));
    // Never less than a minute.
    queue.acquire_script_runner_lease("script-runner:me", getpid(), 5);
    // The owner may take its own lease again, which resets the expiry from now. The 5 seconds
    // asked for are raised to 60, so 10:00:00 gives 10:01:00, and the cases that waited until
    // 10:30:00 get 10:31:00.
    EXPECT_EQ(runner_row("lease_expires_at"), c.taken_now ? "2026-12-21T10:01:00" : "2026-12-21T10:31:00");
    EXPECT_TRUE(queue.stop_script_runner_and_release_lease("script-runner:me"));
    EXPECT_EQ(runner_row("status || '/' || message || '/' || lease_owner_id"), "stopped/拍摄脚本 Runner 已停止/");
  }
}

TEST_F(ScriptRunnerTest, TheRunnerWritesWokenWorkAndAStopDuringABatchLeavesTheLeaseUntilTheBatchEnds) {
  cloud::ScriptGenerationRunner runner(scripted->shared_context());
  ASSERT_TRUE(runner.start());
  EXPECT_TRUE(runner.start());
  EXPECT_FALSE(runner.ensure_running());
  ASSERT_TRUE(test::wait_until([&] { return runner_row("status || '/' || message") == "idle/等待拍摄脚本批次"; }));
  EXPECT_EQ(runner_row("lease_owner_id"), runner.owner_id());
  EXPECT_EQ(runner_row("started_at"), "2026-12-21T10:00:00");

  // A second runner of this live process is kept out while the lease is valid.
  cloud::ScriptGenerationRunner second(scripted->shared_context());
  EXPECT_FALSE(second.start());
  EXPECT_NE(log_of(second).find("INFO runner not started: another local instance owns the lease\n"), std::string::npos);

  const auto first_group = group_of(2);
  ScriptBatchFamily(scripted->shared_context()).request_task_group_script_generation(first_group);
  runner.wake();
  ASSERT_TRUE(test::wait_until(
      [&] { return store.value("SELECT script_generation_status FROM task_groups WHERE id = ?", {first_group}) == "ready"; }));

  // A batch that does not return until the test lets it.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Runs on the runner's thread and uses the locals above by reference, so the test must see the
  // runner end before they go out of scope. entered tells the test that the batch is being
  // written, released lets it finish; the wait rechecks released, so an early notify is not lost.
  // It is set before the request so that the batch cannot get the default answer.
  generator->answer_batches([&](const std::vector<cloud::ScriptJob>& jobs) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return test::ScriptedGenerator::one_each(jobs);
  });
  const auto second_group = group_of(1);
  ScriptBatchFamily(scripted->shared_context()).request_task_group_script_generation(second_group);
  runner.wake();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(runner_row("status"), "running");
  // The stop gives up waiting while the batch is still blocked. The lease stays with the runner,
  // since releasing it would let another runner start beside a thread that is still writing.
  runner.stop();
  EXPECT_TRUE(runner.is_running());
  EXPECT_EQ(runner_row("lease_owner_id"), runner.owner_id());
  EXPECT_NE(log_of(runner).find("WARNING runner stop timed out; lease retained until process exits\n"), std::string::npos);
  {
    // The lock is held for the write alone: the callback needs the mutex to wake up and return.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(test::wait_until([&] { return runner_row("status || '/' || lease_owner_id") == "stopped/"; }));
  // The row can say stopped before the thread has ended, so the end of the thread is awaited
  // separately.
  ASSERT_TRUE(test::wait_until([&] { return !runner.is_running(); }));
  EXPECT_EQ(store.value("SELECT script_generation_status FROM task_groups WHERE id = ?", {second_group}), "ready");
  const std::string log = log_of(runner);
  EXPECT_NE(log.find("2026-12-21T10:00:00 INFO runner started\n"), std::string::npos);
  EXPECT_NE(log.find("INFO claimed batch="), std::string::npos);
  EXPECT_NE(log.find("INFO runner stopped\n"), std::string::npos);

  // Started again, it finds nothing to do; a stop while it waits ends at once and frees the lease.
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(test::wait_until([&] { return runner_row("status") == "idle"; }));
  runner.stop();
  EXPECT_FALSE(runner.is_running());
  EXPECT_EQ(runner_row("status || '/' || lease_owner_id"), "stopped/");
}

TEST_F(ScriptRunnerTest, ALoopFailureIsShownAsErrorAndTheLoopGoesOn) {
  cloud::ScriptGenerationRunner runner(scripted->shared_context());
  // Every claim fails inside the store until the trigger is gone.
  const auto group = group_of(1);
  ScriptBatchFamily(scripted->shared_context()).request_task_group_script_generation(group);
  // Only a change to running is refused, so the request and other status changes still work. ABORT
  // undoes the claim's statement, and the batch stays queued for a later turn of the loop.
  store.exec("CREATE TRIGGER refuse_claims BEFORE UPDATE OF status ON script_generation_batches "
             "WHEN NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'claim refused'); END");
  ASSERT_TRUE(runner.start());
  ASSERT_TRUE(test::wait_until([&] { return runner_row("status") == "error"; }));
  // The row shows a fixed message, while the store's own text goes into last_error.
  EXPECT_EQ(runner_row("message"), "脚本 Runner 异常，稍后自动重试");
  EXPECT_NE(runner_row("last_error").find("claim refused"), std::string::npos);
  EXPECT_NE(log_of(runner).find("ERROR runner loop failed: "), std::string::npos);
  store.exec("DROP TRIGGER refuse_claims");
  // No wake is sent: the loop comes round by itself after the failure and claims the batch.
  ASSERT_TRUE(test::wait_until(
      [&] { return store.value("SELECT script_generation_status FROM task_groups WHERE id = ?", {group}) == "ready"; }));
  // The last failure stays on the row until the next one.
  EXPECT_NE(runner_row("last_error").find("claim refused"), std::string::npos);
  EXPECT_TRUE(runner.is_running());
  runner.stop();
  EXPECT_FALSE(runner.is_running());
}

}  // namespace
}  // namespace korv::testing
