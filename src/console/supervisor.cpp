#include "console/supervisor.h"

#include <memory>

#include "cloud/script_generation_runner.h"
#include "console/context.h"
#include "console/worker_supervision.h"
#include "platform/log.h"
#include "publication/publication_scheduler.h"

namespace korv::console {

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopEvent::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

SupervisorLoops::~SupervisorLoops() {
  // Joining here needs the stop event set; the lifespan always sets it before it goes.
  wait_for_all();
}

void SupervisorLoops::start(std::vector<SupervisorLoop> loops, ConsoleContext& context, const StopEvent& stop,
                            std::chrono::milliseconds interval) {
  for (auto& loop : loops) {
    std::string name = loop.name;
    running_.push_back({name, std::thread([loop = std::move(loop), &context, &stop, interval] {
                          while (!stop.is_set()) {
                            try {
                              loop.cycle(context);
                            } catch (const std::exception& error) {
                              platform::log_error("supervisor", std::string(loop.name) + " cycle failed: " + error.what());
                            } catch (...) {
                              platform::log_error("supervisor", std::string(loop.name) + " cycle failed");
                            }
                            if (stop.wait_for(interval)) break;
                          }
                        })});
  }
}

std::vector<std::string> SupervisorLoops::names() const {
  std::vector<std::string> names;
  for (const auto& loop : running_) names.push_back(loop.name);
  return names;
}

void SupervisorLoops::wait_for(const std::string& name) {
  for (auto& loop : running_) {
    if (loop.name == name && loop.thread.joinable()) loop.thread.join();
  }
}

void SupervisorLoops::wait_for_all() {
  for (auto& loop : running_) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

std::vector<SupervisorLoop> console_supervisor_loops(bool with_worker) {
  std::vector<SupervisorLoop> loops;
  // Each cycle calls the supervision of its subsystem; a subsystem not in this build has an
  // empty cycle, so the loop, its stop and its join order are already in place.
  // Worker supervision: the daily auto-queue, the new-day release and one worker kept alive.
  if (with_worker) {
    auto supervision = std::make_shared<WorkerSupervision>();
    loops.push_back({LOOP_WORKER_SUPERVISION, [supervision](ConsoleContext& c) { supervision->cycle(c); }});
  }
  // A failure is reported by the loop and written into the runner's own log as well.
  loops.push_back({LOOP_SCRIPT_RUNNER_SUPERVISION, [](ConsoleContext& context) {
                     if (!context.run_script_runner()) return;
                     try {
                       context.script_runner().ensure_running();
                     } catch (const std::exception& error) {
                       context.script_runner().log("ERROR", std::string("runner supervision failed: ") + error.what());
                       throw;
                     }
                   }});
  loops.push_back({LOOP_PUBLICATION_SCHEDULER, [](ConsoleContext& context) {
                     if (context.run_publication_scheduler()) context.publication_scheduler().tick();
                   }});
  return loops;
}

}  // namespace korv::console
