#pragma once
// The console's supervisor loops: each runs one cycle, then waits on the stop event for at most
// five seconds, and ends once the event is set. A cycle in progress always finishes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korv::console {

class ConsoleContext;

inline constexpr std::chrono::seconds SUPERVISOR_INTERVAL{5};

class StopEvent {
 public:
  void set();
  bool is_set() const;
  // True when the event was set within `timeout` (or before).
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

struct SupervisorLoop {
  std::string name;
  std::function<void(ConsoleContext&)> cycle;
};

class SupervisorLoops {
 public:
  SupervisorLoops() = default;
  ~SupervisorLoops();
  SupervisorLoops(const SupervisorLoops&) = delete;
  SupervisorLoops& operator=(const SupervisorLoops&) = delete;

  // Starts one thread per loop; a failing cycle is reported and the loop goes on.
  void start(std::vector<SupervisorLoop> loops, ConsoleContext& context, const StopEvent& stop,
             std::chrono::milliseconds interval = SUPERVISOR_INTERVAL);
  std::vector<std::string> names() const;
  // Waits for the named loop's thread (the stop event must be set first); unknown names and
  // loops already waited for are skipped.
  void wait_for(const std::string& name);
  void wait_for_all();

 private:
  struct Running {
    std::string name;
    std::thread thread;
  };
  std::vector<Running> running_;
};

// The console's three loops, in start order: worker supervision (only with a worker),
// script-runner supervision, publication scheduler.
std::vector<SupervisorLoop> console_supervisor_loops(bool with_worker);

inline constexpr const char* LOOP_WORKER_SUPERVISION = "worker-supervision";
inline constexpr const char* LOOP_SCRIPT_RUNNER_SUPERVISION = "script-runner-supervision";
inline constexpr const char* LOOP_PUBLICATION_SCHEDULER = "publication-scheduler";

}  // namespace korv::console
