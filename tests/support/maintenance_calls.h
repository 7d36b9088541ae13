#pragma once
// Records the calls a restore or a move makes to what it stops and starts (the maintenance
// participants of the console), in order.
#include <mutex>
#include <string>
#include <vector>

#include "console/app.h"

namespace korv::test {

class MaintenanceCalls {
 public:
  void install(console::AppOptions& options) {
    auto record = [this](const char* name) {
      return [this, name] {
        std::lock_guard lock(mutex_);
        calls_.push_back(name);
      };
    };
    options.maintenance_participants = {record("suspend_worker"),        record("stop_worker"),        record("resume_worker"),
                                        record("ensure_worker_running"), record("stop_script_runner"), record("start_script_runner")};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace korv::test
