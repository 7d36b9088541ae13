#include "console/maintenance_gate.h"

#include "console/http.h"

namespace korv::console {

MaintenanceGate::MaintenanceGate(std::chrono::milliseconds admission_wait, std::chrono::milliseconds drain_wait)
    : admission_wait_(admission_wait), drain_wait_(drain_wait) {}

std::shared_ptr<void> MaintenanceGate::admit() {
  std::unique_lock lock(mutex_);
  if (holder_ && *holder_ == std::this_thread::get_id()) return nullptr;
  if (!changed_.wait_for(lock, admission_wait_, [this] { return !holder_; })) {
    throw HttpError(503, MAINTENANCE_BUSY_MESSAGE);
  }
  ++open_units_;
  return std::shared_ptr<void>(this, [self = shared_from_this()](void*) { self->leave(); });
}

void MaintenanceGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --open_units_;
  }
  changed_.notify_all();
}

std::optional<MaintenanceGate::Hold> MaintenanceGate::close() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, drain_wait_, [this] { return !holder_; })) return std::nullopt;
  holder_ = std::this_thread::get_id();
  if (!changed_.wait_for(lock, drain_wait_, [this] { return open_units_ == 0; })) {
    holder_.reset();
    lock.unlock();
    changed_.notify_all();
    return std::nullopt;
  }
  return Hold(this);
}

void MaintenanceGate::open() {
  {
    std::lock_guard lock(mutex_);
    holder_.reset();
  }
  changed_.notify_all();
}

bool MaintenanceGate::closed() const {
  std::lock_guard lock(mutex_);
  return holder_.has_value();
}

MaintenanceGate::Hold::~Hold() {
  if (gate_ != nullptr) gate_->open();
}

}  // namespace korv::console
