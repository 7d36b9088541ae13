// The maintenance gate over a real store file: units of other threads wait and then answer 503,
// the holder's own units pass, and closing waits for the units already open.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "console/http.h"
#include "console/maintenance_gate.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::console {
namespace {

using namespace std::chrono_literals;

struct GatedStore {
  test::TempDataRoot root;
  std::shared_ptr<MaintenanceGate> gate = std::make_shared<MaintenanceGate>(50ms, 200ms);
  LocalDatabase database{root.app() / "korvel.db", RetryPolicy{}, gate};
  GatedStore() { database.initialize(); }
  int products() const {
    return static_cast<int>(database.connect([](RetryingConnection& c) { return c.execute("SELECT COUNT(*) FROM products").fetchone()->values()[0].as_int(); }));
  }
};

// A unit of work held open on a thread of its own until `release`.
class OpenUnit {
 public:
  explicit OpenUnit(const LocalDatabase& database) : thread_([this, &database] {
    database.connect([this](RetryingConnection&) {
      opened_.set_value();
      release_.get_future().wait();
    });
  }) {
    opened_.get_future().wait();
  }
  ~OpenUnit() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> opened_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(MaintenanceGate, UnitsOfOtherThreadsAnswer503WhileTheHolderWorks) {
  GatedStore store;
  auto hold = store.gate->close();
  ASSERT_TRUE(hold);
  EXPECT_TRUE(store.gate->closed());
  EXPECT_EQ(store.products(), 0);  // the holder's own unit
  int status = 0;
  std::string detail;
  std::thread([&] {
    try {
      store.products();
    } catch (const HttpError& error) {
      status = error.status();
      detail = error.detail();
    }
  }).join();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(detail, "正在还原或迁移数据，请稍后再试");
  hold.reset();
  EXPECT_FALSE(store.gate->closed());
  std::thread([&] { EXPECT_EQ(store.products(), 0); }).join();
}

TEST(MaintenanceGate, ClosingWaitsForTheUnitsAlreadyOpen) {
  GatedStore store;
  store.gate = std::make_shared<MaintenanceGate>(50ms, 10s);
  store.database = LocalDatabase(store.root.app() / "korvel.db", RetryPolicy{}, store.gate);
  OpenUnit unit(store.database);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    auto hold = store.gate->close();
    closed = hold.has_value();
  });
  EXPECT_FALSE(closed.load());
  unit.release();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(MaintenanceGate, AUnitThatStaysOpenPastTheDrainWaitLeavesTheGateOpen) {
  GatedStore store;
  OpenUnit unit(store.database);
  EXPECT_FALSE(store.gate->close().has_value());
  EXPECT_FALSE(store.gate->closed());
  unit.release();
  EXPECT_TRUE(store.gate->close().has_value());
}

}  // namespace
}  // namespace korv::console
