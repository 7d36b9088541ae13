/*
 * Checks how workers share the single row of worker_runtime: who may take the lease, how it is
 * refreshed, paused and released, and which status texts it carries. The lease tests first write
 * the row as another worker would have left it, then call the runtime methods and read the row
 * back. Real processes stand behind the pids, because a holder is judged by whether its process is
 * alive. The last test also covers the worker slots and the session locks left by earlier workers.
 */
#include "generation/store/repository_worker_runtime.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/process.h"
#include "store/base/clock.h"
#include "support/worker_store.h"

namespace korv {
namespace {

using testing::at;
using testing::WorkerStoreTest;

platform::SpawnOptions program(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

// Provides one pid that is alive for the whole test and one whose process has already ended.
class WorkerLease : public WorkerStoreTest {
 protected:
  WorkerLease() : live(platform::spawn(program({"sleep", "300"}))) {
    platform::ChildProcess exited = platform::spawn(program({"true"}));
    // Waiting reaps the child, so its pid no longer names a process. Without the wait it would
    // remain as a zombie, which a signal check still reports as existing.
    exited.wait();
    dead_pid = exited.pid();
  }
  // The kill must come before the wait, which would otherwise block until the 300 seconds of sleep
  // are over.
  ~WorkerLease() override {
    ::kill(live.pid(), SIGKILL);
    live.wait();
  }

  // Row 1 as another worker left it.
  void holder(const std::string& owner, const SqlValue& pid, const SqlValue& expires, const SqlValue& heartbeat,
              const std::string& status = "running") const {
    // Also plants a pending stop and a restart request, so that a granted lease can be seen to
    // clear them and a refused one to leave them. An empty SqlValue stands for a missing pid,
    // expiry or heartbeat.
    store.exec(
        "UPDATE worker_runtime SET lease_owner_id = ?, worker_pid = ?, lease_expires_at = ?, heartbeat_at = ?, "
        "status = ?, stop_requested_at = '2026-12-21T09:59:00', restart_requested_revision = 'r2' WHERE id = 1",
        {owner, pid, expires, heartbeat, status});
  }

  platform::ChildProcess live;
  std::int64_t dead_pid = 0;
};

// Each case rewrites the row, asks for the lease as "me", and checks either the complete takeover
// or that the holder stayed.
TEST_F(WorkerLease, AcquireFollowsTheHolderAndTheClock) {
  struct Case {
    const char* name;
    std::string owner;
    SqlValue pid;
    SqlValue expires;
    SqlValue heartbeat;
    std::string status;
    int stale_seconds;
    bool granted;
  };
  // A known pid outweighs the times: a live holder keeps an expired lease, a dead one loses a
  // valid lease. Without a pid the lease ends when its expiry is reached, at(0) included, or when
  // the heartbeat is as old as the staleness limit: 119 seconds is refused, 120 granted. Limits
  // under 30 seconds count as 30.
  const std::vector<Case> cases{
      {"live holder long past its expiry", "other", SqlValue(live.pid()), at(-3600), at(-3600), "running", 120, false},
      {"dead holder before its expiry", "other", SqlValue(dead_pid), at(600), at(0), "running", 120, true},
      {"silent 119 s without a pid", "other", SqlValue(), at(600), at(-119), "running", 120, false},
      {"silent 120 s without a pid", "other", SqlValue(), at(600), at(-120), "running", 120, true},
      {"idle without a heartbeat", "other", SqlValue(), at(600), SqlValue(), "idle", 120, true},
      {"staleness 5 s counts as 30: 29 s", "other", SqlValue(), at(600), at(-29), "running", 5, false},
      {"staleness 5 s counts as 30: 30 s", "other", SqlValue(), at(600), at(-30), "running", 5, true},
      {"expired without a pid", "other", SqlValue(), at(0), at(0), "running", 120, true},
      {"free", "", SqlValue(), SqlValue(), SqlValue(), "stopped", 120, true},
      {"own lease", "me", SqlValue(live.pid()), at(600), at(0), "running", 120, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holder(c.owner, c.pid, c.expires, c.heartbeat, c.status);
    EXPECT_EQ(runtime().acquire_worker_lease("me", 4242, "rev-1", 1800, c.stale_seconds), c.granted);
    const Row row = runtime_row();
    if (c.granted) {
      EXPECT_EQ(row.text("lease_owner_id"), "me");
      EXPECT_EQ(row.integer("worker_pid"), 4242);
      EXPECT_EQ(row.text("worker_revision"), "rev-1");
      EXPECT_EQ(row.text("lease_expires_at"), at(1800));
      // Acquiring withdraws the pending stop and restart.
      EXPECT_TRUE(row.is_null("stop_requested_at"));
      EXPECT_EQ(row.text("restart_requested_revision"), "");
    } else {
      // A refused request must leave the holder and its pending stop untouched, or the running
      // worker would miss the request to stop.
      EXPECT_EQ(row.text("lease_owner_id"), c.owner);
      EXPECT_EQ(row.text("stop_requested_at"), "2026-12-21T09:59:00");
    }
  }
}

TEST_F(WorkerLease, ShortLeasesLastAMinuteAndAPauseRefusesEvenAFreeLease) {
  // Ten seconds are asked for, but the lease lasts at least 60.
  EXPECT_TRUE(runtime().acquire_worker_lease("me", 4242, "", 10));
  EXPECT_EQ(runtime_row().text("lease_expires_at"), at(60));
  runtime().release_worker_lease("me");

  store.exec("UPDATE worker_runtime SET manual_pause_requested = 1 WHERE id = 1");
  // The lease was released just before, so the pause flag is the only thing left that can refuse
  // it.
  EXPECT_FALSE(runtime().acquire_worker_lease("me", 4242));
  EXPECT_EQ(runtime_row().text("lease_owner_id"), "");
}

TEST_F(WorkerLease, RefreshOnlyForTheOwner) {
  ASSERT_TRUE(runtime().acquire_worker_lease("me", 4242));
  store.clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(runtime().refresh_worker_lease("me", 10));
  // The minimum applies to a refresh too and is counted from the current time: 30 seconds passed
  // plus 60 gives 90, not 40.
  EXPECT_EQ(runtime_row().text("lease_expires_at"), at(90));
  EXPECT_EQ(runtime_row().text("heartbeat_at"), at(30));

  // Another worker took the row over: the old owner's refresh changes nothing.
  holder("other", SqlValue(live.pid()), at(600), at(0));
  // Comparing all values catches any write by the former owner, including a heartbeat that would
  // make the new holder look alive.
  const Row before = runtime_row();
  store.clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime().refresh_worker_lease("me"));
  EXPECT_EQ(runtime_row().values(), before.values());
}

// Covers both ways into a pause: directly when no worker holds the lease, and through a stop
// request that the holder answers by releasing it.
TEST_F(WorkerLease, PauseWithAndWithoutAWorkerThenTheRelease) {
  // No worker process: paused at once.
  runtime().request_worker_stop();
  // With nobody to receive it, a stop request is not stored; a leftover one would otherwise meet
  // the next worker.
  EXPECT_TRUE(runtime_row().is_null("stop_requested_at"));
  runtime().request_manual_worker_pause();
  Row row = runtime_row();
  EXPECT_EQ(row.text("status"), "paused");
  EXPECT_EQ(row.text("message"), "Worker 已手动暂停；恢复前不会领取或重试队列任务。");
  EXPECT_TRUE(row.is_null("stop_requested_at"));

  // A worker holds the lease: the pause becomes a stop request, and the release pauses the row.
  store.exec("UPDATE worker_runtime SET manual_pause_requested = 0, status = 'running' WHERE id = 1");
  ASSERT_TRUE(runtime().acquire_worker_lease("me", 4242));
  EXPECT_FALSE(runtime().worker_stop_requested("me"));
  runtime().request_manual_worker_pause();
  row = runtime_row();
  EXPECT_EQ(row.text("status"), "running");
  EXPECT_EQ(row.text("message"), "正在暂停 Worker；当前任务完成后不会领取或重试下一条任务。");
  EXPECT_EQ(row.text("stop_requested_at"), at(0));
  // The request is addressed to the lease owner, so another id asking the same question gets
  // false.
  EXPECT_TRUE(runtime().worker_stop_requested("me"));
  EXPECT_FALSE(runtime().worker_stop_requested("other"));

  // The time is saved before the clock moves on, so the last check can prove that the release
  // leaves updated_at as it was.
  const std::string updated = row.text("updated_at");
  store.clock->advance(std::chrono::seconds(5));
  // A release by someone who does not hold the lease is ignored.
  runtime().release_worker_lease("other");
  EXPECT_EQ(runtime_row().text("lease_owner_id"), "me");
  runtime().release_worker_lease("me");
  row = runtime_row();
  EXPECT_EQ(row.text("lease_owner_id"), "");
  EXPECT_TRUE(row.is_null("worker_pid"));
  EXPECT_TRUE(row.is_null("lease_expires_at"));
  EXPECT_TRUE(row.is_null("stop_requested_at"));
  EXPECT_EQ(row.text("status"), "paused");
  EXPECT_EQ(row.text("message"), "Worker 已手动暂停；恢复前不会领取或重试队列任务。");
  EXPECT_EQ(row.text("updated_at"), updated);
}

TEST_F(WorkerLease, StatusWritesSlotsAndWorkerSessions) {
  add_profile("pa", "A");
  // The message is cut to 1000 characters, and the final argument asks for started_at to be set.
  runtime().set_worker_runtime("running", std::string(1500, 'x'), std::string("pa"), std::nullopt, true);
  Row row = runtime_row();
  EXPECT_EQ(row.text("message"), std::string(1000, 'x'));
  EXPECT_EQ(row.text("started_at"), at(0));
  store.clock->advance(std::chrono::seconds(5));
  // A plain heartbeat also resets the row to idle and drops the active profile, but keeps the
  // start time of five seconds earlier.
  runtime().heartbeat_worker();
  row = runtime_row();
  EXPECT_EQ(row.text("status"), "idle");
  EXPECT_EQ(row.text("message"), "等待队列任务");
  EXPECT_TRUE(row.is_null("active_profile_id"));
  EXPECT_EQ(row.text("started_at"), at(0));
  EXPECT_EQ(row.text("heartbeat_at"), at(5));
  EXPECT_FALSE(runtime().worker_automation_blocked());
  runtime().set_worker_runtime("blocked", "没有可用的 Doubao 账号");
  EXPECT_TRUE(runtime().worker_automation_blocked());

  store.exec("INSERT INTO worker_slots (slot_number, status, message, updated_at) VALUES (1, 'running', '槽位', ?)",
             {at(0)});
  runtime().clear_worker_slots();
  const Row slot = store.query("SELECT * FROM worker_slots").at(0);
  EXPECT_EQ(slot.text("status"), "idle");
  EXPECT_EQ(slot.text("message"), "等待调度");

  for (const auto& [kind, resource, owner] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"doubao", "a", "worker:1"}, {"enterprise", "b", "worker:2"}, {"doubao", "c", "ui:3"},
           {"doubao", "d", "recovery-download:j1:4"}, {"doubao", "e", "workers:5"}})
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, acquired_at, heartbeat_at, "
               "expires_at) VALUES (?, ?, ?, ?, ?, ?)",
               {kind, resource, owner, at(0), at(0), at(600)});
  // Only owners that begin with "worker:" are cleared, for both resource kinds. The colon matters:
  // "workers:5" stays, together with the console and recovery locks, which leaves three of five.
  EXPECT_EQ(runtime().clear_restarted_worker_profile_sessions(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM profile_session_locks"), 3);
}

}  // namespace
}  // namespace korv
