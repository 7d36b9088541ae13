#pragma once
// A side task of a publication run (success monitor, DOM sampler, selection poller, a step raced
// against the monitor): a function on a thread of its own with a stop source. Its thread
// installs the stop token as the browser layer's interrupt, so a stop ends it at its current
// pause or reply wait. The destructor requests the stop and joins.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace korv::publication {

// Woken whenever one of the side tasks sharing it finishes.
class TaskFinishSignal {
 public:
  void notify();
  // Waits until `done()` holds or the calling thread's interrupt is requested.
  void wait(const std::function<bool()>& done);
  // The same, up to `timeout`; whether `done()` held.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned long long generation_ = 0;
};

class SideTask {
 public:
  using Body = std::function<std::string(std::stop_token)>;
  // `signal` (optional) hears of the end.
  explicit SideTask(Body body, std::shared_ptr<TaskFinishSignal> signal = nullptr);
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  bool finished() const;
  // Stops and waits for the end (cancel, then wait for the cancellation).
  void stop_and_join();
  // The body's answer once finished; the body's error is rethrown; none while running.
  std::optional<std::string> result() const;
  // Whether the body ended by an error other than a cancellation.
  bool failed() const;

 private:
  struct State {
    mutable std::mutex m;
    bool finished = false;
    std::string result;
    std::exception_ptr error;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace korv::publication
