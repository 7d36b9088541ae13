#include "console/login_throttle.h"

#include <algorithm>

namespace korv::console {

LoginThrottle::LoginThrottle(Clock now) : now_(std::move(now)) {}

bool LoginThrottle::may_try(const std::string& peer) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto found = records_.find(peer);
  if (found == records_.end()) return true;
  const Record& record = found->second;
  if (now - record.last_failure >= LOGIN_FAILURE_WINDOW) {
    records_.erase(found);
    return true;
  }
  if (record.failures < LOGIN_FREE_FAILURES) return true;
  const int doublings = std::min(record.failures - LOGIN_FREE_FAILURES, 5);
  const std::chrono::steady_clock::duration delay = std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), LOGIN_MAX_DELAY);
  return now - record.last_failure >= delay;
}

void LoginThrottle::failed(const std::string& peer) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  Record& record = records_[peer];
  if (record.failures > 0 && now - record.last_failure >= LOGIN_FAILURE_WINDOW) record.failures = 0;
  ++record.failures;
  record.last_failure = now;
}

void LoginThrottle::succeeded(const std::string& peer) {
  std::lock_guard lock(mutex_);
  records_.erase(peer);
}

}  // namespace korv::console
