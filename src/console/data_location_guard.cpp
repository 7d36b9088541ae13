#include "console/data_location_guard.h"

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "console/context.h"
#include "console/data_location.h"
#include "console/maintenance_gate.h"
#include "console/restore_guard.h"
#include "platform/log.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"

namespace korv::console {

namespace {

// With the gate closed, nothing can take a lease or start a batch between this check and the
// move.
void refuse_while_profiles_or_scripts_busy(ConsoleContext& context) {
  const auto refusal = context.database().connect([&](RetryingConnection& conn) -> std::optional<std::string> {
    const auto purpose = profile_sessions::earliest_remaining_purpose(conn, context.repo().context().now_iso());
    const auto runner = conn.execute("SELECT status FROM script_runner_runtime WHERE id = 1").fetchone();
    if (purpose) return PROFILE_IN_USE_REFUSAL + *purpose;
    if (runner && runner->values()[0].is_text() && runner->values()[0].as_text() == "running") {
      return std::string(SCRIPT_RUNNER_BUSY_REFUSAL);
    }
    return std::nullopt;
  });
  if (refusal) raise_http(409, *refusal);
}

void restart_quietly(ConsoleContext& context) {
  try {
    restart_after_maintenance(context);
  } catch (const std::exception& error) {
    platform::log_error("data-location", std::string("restart after a failed move failed: ") + error.what());
  }
}

// The move on a thread of its own, which holds the gate: the gate admits its holder's thread, so
// a handler thread of the pool must never be the holder that outlives the answer.
class MoveRun : public std::enable_shared_from_this<MoveRun> {
 public:
  MoveRun(ConsoleContext& context, std::string target)
      : context_(context), target_(std::move(target)), answer_written_(answered_.get_future()) {}

  nlohmann::ordered_json run() {
    auto outcome = std::make_shared<std::promise<nlohmann::ordered_json>>();
    auto answer = outcome->get_future();
    // The thread owns the run: after a success it never ends, and neither may the gate's hold.
    std::thread mover([self = shared_from_this(), outcome] {
      try {
        outcome->set_value(self->move());
      } catch (...) {
        outcome->set_exception(std::current_exception());
        return;
      }
      self->wait_for_answer_then_exit();
    });
    try {
      auto result = answer.get();
      mover.detach();
      return result;
    } catch (...) {
      mover.join();
      throw;
    }
  }

  // Called once the answer has been written.
  void answered() { answered_.set_value(); }

 private:
  nlohmann::ordered_json move() {
    auto hold = context_.maintenance_gate().close();
    if (!hold) raise_http(409, MAINTENANCE_BUSY_MESSAGE);
    refuse_while_profiles_or_scripts_busy(context_);
    try {
      // A stop that fails half-way still gets everything started again.
      context_.suspend_worker();
      context_.stop_script_runner();
      context_.stop_worker();
      if (context_.database().connect([this](RetryingConnection& conn) { return worker_of_this_root_alive(context_, conn); })) {
        throw DataLocationError(WORKER_STILL_RUNNING_REFUSAL);
      }
      auto result = context_.data_location().migrate(target_);
      platform::log_info("data-location", "the data root moved; the console ends after the answer");
      hold_ = std::make_unique<MaintenanceGate::Hold>(std::move(*hold));
      return result;
    } catch (const DataLocationError& error) {
      hold.reset();
      restart_quietly(context_);
      raise_http(422, error.what());
    } catch (...) {
      hold.reset();
      restart_quietly(context_);
      throw;
    }
  }

  void wait_for_answer_then_exit() {
    answer_written_.wait_for(MOVE_ANSWER_WAIT);
    context_.end_process_after(MOVE_EXIT_DELAY, 0);
    // This thread keeps the gate until the process ends: its id must not pass to a new thread.
    std::promise<void>().get_future().wait();
  }

  ConsoleContext& context_;
  std::string target_;
  std::promise<void> answered_;
  std::future<void> answer_written_;
  std::unique_ptr<MaintenanceGate::Hold> hold_;
};

}  // namespace

nlohmann::ordered_json guarded_data_location_move(ConsoleContext& context, const std::string& target_path, Response& response) {
  if (!context.data_location_migration_available()) raise_http(409, MOVE_UNAVAILABLE_REFUSAL);
  refuse_while_work_runs(context);
  // Lives until the process ends once the move has succeeded.
  auto run = std::make_shared<MoveRun>(context, target_path);
  auto result = run->run();
  response.after_answer = [run] { run->answered(); };
  return result;
}

}  // namespace korv::console
