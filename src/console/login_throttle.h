#pragma once
// Failed LAN logins slowed per peer address, so that the shared password cannot be guessed at
// the speed of the network: after LOGIN_FREE_FAILURES failures, each within
// LOGIN_FAILURE_WINDOW of the one before, the peer's next attempt is judged only once a delay
// has passed since its last failure (1 s, doubling with each further failure, at most
// LOGIN_MAX_DELAY); attempts before that are refused without the password being looked at. A
// success, or a window without failures, clears the peer's record.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace korv::console {

inline constexpr int LOGIN_FREE_FAILURES = 5;
inline constexpr std::chrono::seconds LOGIN_FAILURE_WINDOW{60};
inline constexpr std::chrono::seconds LOGIN_MAX_DELAY{30};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginThrottle(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Whether an attempt of `peer` may be judged now.
  bool may_try(const std::string& peer);
  void failed(const std::string& peer);
  void succeeded(const std::string& peer);

 private:
  struct Record {
    int failures = 0;
    std::chrono::steady_clock::time_point last_failure;
  };

  Clock now_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace korv::console
