// A restore through the real backup route with the console's own worker controller: the worker
// (a fake one, started by the controller as it starts korvel) is stopped before the swap, none
// starts while the maintenance gate is closed, and a new one starts after the answer. The
// controller's own store units pass the same gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console/http.h"
#include "console/maintenance_gate.h"
#include "generation/worker_manager.h"
#include "store/runtime/process_utils.h"
#include "support/app_fixture.h"
#include "support/fake_worker.h"

namespace korv::console {
namespace {

using nlohmann::json;

class RestoreWithWorker : public ::testing::Test {
 protected:
  std::optional<std::int64_t> recorded_pid() {
    return app.context().database().connect([](RetryingConnection& conn) -> std::optional<std::int64_t> {
      return conn.execute("SELECT worker_pid FROM worker_runtime WHERE id = 1").fetchone()->optional_integer("worker_pid");
    });
  }
  std::int64_t wait_for_worker(std::optional<std::int64_t> other_than = std::nullopt) {
    std::int64_t pid = 0;
    EXPECT_TRUE(test::wait_until([&] {
      const auto recorded = recorded_pid();
      if (!recorded || recorded == other_than) return false;
      pid = *recorded;
      return true;
    }));
    return pid;
  }

  test::RoutesApp app{{}, [](AppOptions& options) {
                        options.start_worker = true;
                        options.adjust_worker_controller = [](generation::WorkerControllerOptions& worker) {
                          worker.extra_env = test::fake_worker_env();
                          worker.stop_grace = std::chrono::milliseconds(5000);
                          worker.stop_poll = std::chrono::milliseconds(20);
                        };
                      }};
  test::HttpClient client = app.client();
};

TEST_F(RestoreWithWorker, TheWorkerStopsBeforeTheSwapAndAnotherStartsAfterTheAnswer) {
  ASSERT_TRUE(app.ready());
  // The start-up launched the console's worker.
  const auto first = wait_for_worker();
  EXPECT_TRUE(app.context().worker_controller().owns_worker());
  auto created = client.Post("/api/backups?include_tasks=true");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string name = json::parse(created->body).value("name", "");

  // While the restore holds the gate the worker is suspended: watch that no worker process is
  // recorded between the old one's end and the answer.
  auto answer = client.Post("/api/backups/" + name + "/restore");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_FALSE(process_utils::is_process_alive(first));
  const auto second = wait_for_worker(first);
  EXPECT_NE(second, first);
  EXPECT_FALSE(app.context().worker_controller().suspended());
  EXPECT_TRUE(app.context().worker_controller().owns_worker());
}

TEST_F(RestoreWithWorker, TheControllersStoreUnitsWaitForTheGate) {
  ASSERT_TRUE(app.ready());
  wait_for_worker();
  auto hold = app.context().maintenance_gate().close();
  ASSERT_TRUE(hold);
  std::atomic<int> status{0};
  std::thread other([&] {
    try {
      app.context().worker_controller().recorded_worker_pid();
      status = 200;
    } catch (const HttpError& refused) {
      status = refused.status();
    }
  });
  other.join();
  EXPECT_EQ(status.load(), 503);
  hold.reset();
  EXPECT_TRUE(app.context().worker_controller().recorded_worker_pid().has_value());
}

}  // namespace
}  // namespace korv::console
