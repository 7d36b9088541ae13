// The daily auto-queue's due test over (settings, local time) cases; one supervision cycle after
// another on a store whose clock the test moves, with the real `korvel --worker` started by the
// controller; and a console running its worker, which its supervision loop starts again after
// the worker was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/worker_supervision.h"
#include "generation/worker_manager.h"
#include "store/base/clock.h"
#include "store/runtime/process_utils.h"
#include "support/app_fixture.h"
#include "support/child_run.h"
#include "support/store_rows.h"
#include "support/worker_store.h"

namespace korv::console {
namespace {

TEST(WorkerSupervision, DailyQueueDueTable) {
  struct Case {
    nlohmann::ordered_json settings;
    int hour;
    int minute;
    int second;
    bool due;
  };
  const nlohmann::ordered_json at_two = {{"auto_queue_daily_enabled", true}, {"auto_queue_daily_time", "02:00"}};
  nlohmann::ordered_json from_two = at_two;
  from_two["auto_queue_daily_at_time_only"] = false;
  const auto with_time = [](const std::string& time) {
    return nlohmann::ordered_json{{"auto_queue_daily_enabled", true}, {"auto_queue_daily_time", time},
                                  {"auto_queue_daily_at_time_only", false}};
  };
  const std::vector<Case> cases = {
      {at_two, 2, 0, 3, true},
      {at_two, 2, 1, 0, false},
      {at_two, 1, 59, 59, false},
      {from_two, 9, 0, 0, true},
      {from_two, 23, 59, 59, true},
      {from_two, 1, 59, 0, false},
      {{{"auto_queue_daily_enabled", false}, {"auto_queue_daily_time", "02:00"}}, 2, 0, 0, false},
      {{{"auto_queue_daily_time", "02:00"}}, 2, 0, 0, false},
      // The default time is 02:00, the default is "only in that minute".
      {{{"auto_queue_daily_enabled", true}}, 2, 0, 30, true},
      {{{"auto_queue_daily_enabled", true}}, 3, 0, 0, false},
      {with_time("7:05"), 7, 5, 0, true},
      {with_time("24:00"), 23, 59, 0, false},
      {with_time("02:60"), 23, 59, 0, false},
      {with_time("-1:00"), 23, 59, 0, false},
      {with_time("0200"), 23, 59, 0, false},
      {with_time("ab:00"), 23, 59, 0, false},
      {with_time("02:"), 23, 59, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute));
    EXPECT_EQ(scheduled_daily_queue_is_due(c.settings, local_time_point(2026, 12, 21, c.hour, c.minute, c.second)), c.due);
  }
}

// The worker a cycle launched: the pid it recorded once it took the lease, alive.
std::optional<std::int64_t> live_worker(const test::StoreRows& rows) {
  const std::string pid = rows.value("SELECT worker_pid FROM worker_runtime WHERE id = 1");
  if (pid == "<null>" || pid == "<none>") return std::nullopt;
  const std::int64_t value = std::stoll(pid);
  return process_utils::is_process_alive(value) ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::int64_t wait_for_live_worker(const test::StoreRows& rows, std::optional<std::int64_t> other_than = std::nullopt) {
  std::int64_t found = 0;
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto pid = live_worker(rows);
        if (!pid || pid == other_than) return false;
        found = *pid;
        return true;
      },
      std::chrono::seconds(30)));
  return found;
}

// The store's clock stands on 2026-12-21, days before the machine's own date, so the real worker
// finds no job of its own today and waits; the cycles alone move the queue.
class SupervisionCycle : public testing::WorkerStoreTest {
 protected:
  SupervisionCycle() {
    store.exec("INSERT INTO settings (key, value, updated_at) VALUES "
               "('auto_queue_daily_enabled', 'True', 'x'), ('auto_queue_daily_time', '10:00', 'x'), "
               "('auto_queue_daily_at_time_only', 'True', 'x'), ('daily_queue_recovery_date', '2026-12-21', 'x')");
  }
  ~SupervisionCycle() override { controller.stop(); }

  void at(int day, int hour, int minute, int second) { store.clock->set(local_time_point(2026, 12, day, hour, minute, second)); }

  generation::LocalWorkerController controller{[this] {
    generation::WorkerControllerOptions options;
    options.root = store.root.path();
    options.resource_root = test::test_resource_root();
    options.database = store.database;
    options.executable = test::korvel_executable();
    options.stop_poll = std::chrono::milliseconds(20);
    return options;
  }()};
  WorkerSupervision supervision;
};

TEST_F(SupervisionCycle, QueuesOncePerDayReleasesANewDayAndKeepsOneWorker) {
  // Due: the drafts of today are queued, the stop request is cleared and a worker starts.
  const std::string first = add_job("draft");
  store.exec("UPDATE worker_runtime SET stop_requested_at = '2026-12-21T09:00:00' WHERE id = 1");
  at(21, 10, 0, 3);
  supervision.cycle(repo, controller);
  EXPECT_EQ(job(first).text("status"), "queued");
  EXPECT_EQ(job(first).integer("run_priority"), 100);
  EXPECT_TRUE(runtime_row().is_null("stop_requested_at"));
  const std::int64_t worker = wait_for_live_worker(store);
  EXPECT_TRUE(controller.owns_worker());

  // Later in the same minute: still due, but this console has queued today already, and the
  // live worker is kept.
  const std::string later = add_job("draft");
  at(21, 10, 0, 40);
  supervision.cycle(repo, controller);
  EXPECT_EQ(job(later).text("status"), "draft");
  EXPECT_EQ(live_worker(store), worker);

  // A manual pause: the worker ends after its (empty) turn and the cycles start none.
  EXPECT_TRUE(controller.request_manual_pause_after_current_job());
  ASSERT_TRUE(test::wait_until([&] { return !process_utils::is_process_alive(worker); }, std::chrono::seconds(30)));
  // The worker kept the new-day marker of the machine's date; today's release has happened here.
  store.exec("UPDATE settings SET value = '2026-12-21' WHERE key = 'daily_queue_recovery_date'");
  at(21, 10, 5, 0);
  supervision.cycle(repo, controller);
  EXPECT_EQ(live_worker(store), std::nullopt);
  EXPECT_EQ(runtime_row().integer("manual_pause_requested"), 1);

  // The next day, before the auto-queue time: the new-day release lifts the pause and the
  // controller's suspension, and a worker starts again; yesterday's draft is not today's.
  const std::string tomorrow = add_job("draft", testing::TOMORROW);
  at(22, 9, 0, 0);
  supervision.cycle(repo, controller);
  EXPECT_EQ(runtime_row().integer("manual_pause_requested"), 0);
  EXPECT_FALSE(controller.suspended());
  EXPECT_EQ(store.value("SELECT value FROM settings WHERE key = 'daily_queue_recovery_date'"), "2026-12-22");
  EXPECT_EQ(job(tomorrow).text("status"), "draft");
  const std::int64_t second = wait_for_live_worker(store, worker);

  // Its auto-queue time: that day's drafts only.
  at(22, 10, 0, 0);
  supervision.cycle(repo, controller);
  EXPECT_EQ(job(tomorrow).text("status"), "queued");
  EXPECT_EQ(job(later).text("status"), "draft");

  // A killed worker is started again by the next cycle.
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return !process_utils::is_process_alive(second); }));
  at(22, 10, 0, 30);
  supervision.cycle(repo, controller);
  wait_for_live_worker(store, second);
}

// A console with its worker: the real `korvel --worker`, killed, is launched again by the
// supervision loop within a tick or two.
TEST(ConsoleWorkerSupervision, AKilledWorkerIsLaunchedAgain) {
  test::RoutesApp app{{}, [](AppOptions& options) {
                        options.start_worker = true;
                        options.adjust_worker_controller = [](generation::WorkerControllerOptions& worker) {
                          worker.executable = test::korvel_executable();
                          worker.stop_poll = std::chrono::milliseconds(20);
                        };
                        // The worker reads the selector file of the console's resource root.
                        std::filesystem::copy_file(test::test_resource_root() / "config" / "selectors.yaml",
                                                   *options.root / "config" / "selectors.yaml");
                      }};
  ASSERT_TRUE(app.ready());
  const test::StoreRows rows(app.context().database());
  const std::int64_t first = wait_for_live_worker(rows);
  ASSERT_NE(first, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  const std::int64_t second = wait_for_live_worker(rows, first);
  EXPECT_NE(second, 0);
  EXPECT_TRUE(app.context().worker_controller().owns_worker());
  app.stop();
  EXPECT_FALSE(process_utils::is_process_alive(second));
}

}  // namespace
}  // namespace korv::console
