#pragma once
// The thread on which a context's event callbacks run, one after another, so that a callback may
// call back into the browser without blocking the connection's reader.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace korv::browser {

class Dispatcher {
 public:
  Dispatcher() : state_(std::make_shared<State>()) {
    // The thread holds the queue's state itself: when a callback releases the dispatcher's last
    // owner, the thread outlives the object and must not touch it.
    thread_ = std::thread([state = state_] { run(*state); });
  }
  ~Dispatcher() { stop(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
    state_->cv.notify_one();
  }

  // From another thread: runs what is queued, then ends and joins the thread. From a callback
  // itself: drops what is queued (its owners are going away) and lets the thread end on its own
  // once the callback returns.
  void stop() {
    const bool own_thread = thread_.get_id() == std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->stopped) return;
      state_->stopped = true;
      state_->draining = true;
      if (own_thread) {
        state_->stopping = true;
        state_->tasks.clear();
      }
      state_->cv.notify_one();
    }
    if (own_thread) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Whether the caller runs on the dispatcher's thread.
  bool on_own_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
    bool stopping = false;
    bool stopped = false;
  };

  static void run(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    while (true) {
      state.cv.wait(lock, [&] { return !state.tasks.empty() || state.draining; });
      if (state.tasks.empty()) {
        state.stopping = true;
        return;
      }
      auto task = std::move(state.tasks.front());
      state.tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A failing callback must not end the others.
      }
      // Released here, outside the lock: what the task held may be the dispatcher's owner.
      task = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace korv::browser
