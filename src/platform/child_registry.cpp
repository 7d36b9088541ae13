#include "platform/child_registry.h"

namespace korv::platform {

ChildRegistry::~ChildRegistry() {
  for (auto& [key, child] : children_) reap_in_background(std::move(child));
}

void ChildRegistry::put(const std::string& key, ChildProcess child) {
  std::lock_guard lock(mutex_);
  const auto it = children_.find(key);
  if (it == children_.end()) {
    children_.emplace(key, std::move(child));
    return;
  }
  reap_in_background(std::move(it->second));
  it->second = std::move(child);
}

std::optional<ChildProcess> ChildRegistry::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = children_.find(key);
  if (it == children_.end()) return std::nullopt;
  ChildProcess child = std::move(it->second);
  children_.erase(it);
  return child;
}

ChildRegistry::Children ChildRegistry::take_all() {
  std::lock_guard lock(mutex_);
  Children out;
  out.swap(children_);
  return out;
}

std::vector<std::pair<std::string, int>> ChildRegistry::remove_ended() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, int>> ended;
  for (auto it = children_.begin(); it != children_.end();) {
    if (const auto status = it->second.try_wait()) {
      ended.emplace_back(it->first, *status);
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

bool ChildRegistry::contains(const std::string& key) {
  std::lock_guard lock(mutex_);
  return children_.count(key) > 0;
}

std::vector<std::string> ChildRegistry::keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, child] : children_) out.push_back(key);
  return out;
}

}  // namespace korv::platform
