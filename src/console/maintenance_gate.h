#pragma once
// The console-wide maintenance gate. A restore or a data-location move replaces the store file
// under the running console. On Linux a rename or an unlink of an open SQLite file succeeds, so a
// connection left open across the swap writes into the moved file and its rows vanish silently.
// While the gate is closed, every unit of work that the console opens on its store file from
// another thread waits for it to open again, and after a short wait gives up with 503 rather than
// hang; units of the holding thread (the restore's or the move's own) pass. Closing the gate waits
// until the units already open have ended.
//
// The gate also speaks for what runs on its own schedule: the publication scheduler makes no
// claims while `closed()`, and the holder stops and restarts the worker and the script runner.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "store/db/database.h"

namespace korv::console {

inline constexpr const char* MAINTENANCE_BUSY_MESSAGE = "正在还原或迁移数据，请稍后再试";
// How long a unit of work waits for the gate before its request answers 503.
inline constexpr std::chrono::milliseconds MAINTENANCE_ADMISSION_WAIT{5000};
// How long closing waits for another holder, and then for the open units to end.
inline constexpr std::chrono::milliseconds MAINTENANCE_DRAIN_WAIT{30000};

class MaintenanceGate final : public UnitAdmission, public std::enable_shared_from_this<MaintenanceGate> {
 public:
  explicit MaintenanceGate(std::chrono::milliseconds admission_wait = MAINTENANCE_ADMISSION_WAIT,
                           std::chrono::milliseconds drain_wait = MAINTENANCE_DRAIN_WAIT);

  // Waits while another thread holds the gate; HttpError 503 MAINTENANCE_BUSY_MESSAGE when it
  // stays closed past the admission wait.
  std::shared_ptr<void> admit() override;

  // The gate closed for one thread; destroying it opens the gate again.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class MaintenanceGate;
    explicit Hold(MaintenanceGate* gate) : gate_(gate) {}
    MaintenanceGate* gate_;
  };

  // Closes the gate for the calling thread and waits until the units of other threads have
  // ended. nullopt, with the gate as it was, when another holder kept it closed or units stayed
  // open past the drain wait.
  std::optional<Hold> close();
  bool closed() const;

 private:
  void open();
  void leave();

  std::chrono::milliseconds admission_wait_;
  std::chrono::milliseconds drain_wait_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::thread::id> holder_;
  int open_units_ = 0;  // units of other threads than the holder's
};

}  // namespace korv::console
