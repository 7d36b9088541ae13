/*
 * Runs a body on its own thread and keeps its outcome in a state block that the thread and the
 * SideTask share under one mutex. The thread first records the end there and only then wakes the
 * signal, so a waiter whose condition asks finished() finds it true. Cancellation is kept apart
 * from errors.
 */
#include "publication/executor/side_task.h"

#include "browser/interrupt.h"

namespace korv::publication {

// Passing through the waiters' mutex before the wake keeps a finish from slipping in between a
// waiter's test of its condition and its sleep.
void TaskFinishSignal::notify() {
  {
    std::lock_guard<std::mutex> lock(m_);
    ++generation_;
  }
  cv_.notify_all();
}

void TaskFinishSignal::wait(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_);
  browser::interrupt::wait_until(cv_, lock, std::chrono::steady_clock::time_point::max(), done);
}

bool TaskFinishSignal::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_);
  return browser::interrupt::wait_until(cv_, lock, std::chrono::steady_clock::now() + timeout, done);
}

SideTask::SideTask(Body body, std::shared_ptr<TaskFinishSignal> signal) : state_(std::make_shared<State>()) {
  thread_ = std::jthread([state = state_, body = std::move(body), signal](std::stop_token token) {
    std::string result;
    std::exception_ptr error;
    bool cancelled = false;
    try {
      browser::interrupt::Scope scope(token);
      result = body(token);
    } catch (const browser::OperationCancelled&) {
      cancelled = true;
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(state->m);
      state->finished = true;
      state->result = std::move(result);
      state->error = error;
      state->cancelled = cancelled;
    }
    // Called after the state's lock is released, because a woken waiter may call finished(), which
    // takes that lock.
    if (signal) signal->notify();
  });
}

SideTask::~SideTask() { stop_and_join(); }

bool SideTask::finished() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->finished;
}

void SideTask::stop_and_join() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

// A cancelled body counts as finished without error, so it yields an empty string rather than
// nullopt.
std::optional<std::string> SideTask::result() const {
  std::lock_guard<std::mutex> lock(state_->m);
  if (!state_->finished) return std::nullopt;
  if (state_->error) std::rethrow_exception(state_->error);
  return state_->result;
}

bool SideTask::failed() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->finished && state_->error != nullptr;
}

}  // namespace korv::publication
