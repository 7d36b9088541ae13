#pragma once
// A per-thread interrupt: a task running on its own thread installs its stop token, and every
// browser call made from that thread gives up at its next pause or reply wait once the token is
// requested, with OperationCancelled. A click sends no mouse event after the request and never
// separates the press from the release, so a discarded click cannot land later.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace korv::browser {

// Not a BrowserError: a cancelled call says nothing about the page.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("operation cancelled") {}
};

namespace interrupt {

// Installs `token` for the calling thread for the scope's lifetime (the previous one comes back).
class Scope {
 public:
  explicit Scope(std::stop_token token);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::stop_token previous_;
};

// Within this scope the thread's token is not honoured (a press and its release go out as one).
class Shield {
 public:
  Shield();
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

std::stop_token current();
bool requested();
void throw_if_requested();
// Sleeps `pause`, or less when the token is requested (then OperationCancelled).
void sleep_for(std::chrono::steady_clock::duration pause);

// How long one slice of a wait lasts before the token is looked at again.
inline constexpr std::chrono::milliseconds SLICE{25};

// cv.wait_until that also ends, with OperationCancelled, when the thread's token is requested.
template <typename Predicate>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::steady_clock::time_point deadline, Predicate done) {
  if (!current().stop_possible()) return cv.wait_until(lock, deadline, done);
  while (!done()) {
    if (requested()) throw OperationCancelled();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    auto slice_end = now + SLICE < deadline ? now + SLICE : deadline;
    cv.wait_until(lock, slice_end, done);
  }
  return true;
}

}  // namespace interrupt
}  // namespace korv::browser
