#pragma once
// Running children by key (task id, job id). A supervisor loop and route handlers share a
// registry, so every read and change goes through one lock. Every child that leaves the registry
// is reaped: an ended one by the walk that removes it, a replaced or abandoned one in the
// background, so no zombie remains.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace korv::platform {

class ChildRegistry {
 public:
  using Children = std::map<std::string, ChildProcess>;

  ChildRegistry() = default;
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;
  // Children still registered keep running and are reaped in the background.
  ~ChildRegistry();

  template <class F>
  decltype(auto) with(F&& use) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(use)(children_);
  }

  // Registers `child` under `key`; a child already there is handed to the background reaper.
  void put(const std::string& key, ChildProcess child);
  // Removes and answers the child under `key`; the caller must wait for it.
  std::optional<ChildProcess> take(const std::string& key);
  // Removes and answers every child; the caller must wait for them.
  Children take_all();
  // Removes every child that has ended; their exit statuses by key.
  std::vector<std::pair<std::string, int>> remove_ended();
  bool contains(const std::string& key);
  std::vector<std::string> keys();

 private:
  std::mutex mutex_;
  Children children_;
};

}  // namespace korv::platform
