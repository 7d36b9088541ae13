#include "console/restore_guard.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "console/backup_package.h"
#include "console/context.h"
#include "console/maintenance_gate.h"
#include "console/storage_service.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"
#include "store/runtime/process_utils.h"

namespace korv::console {

namespace {

// With the worker stopped, nothing but a window, a publication run, a recovery download or a
// download test holds a lease; and no worker of this data root may still write the file.
void refuse_while_store_in_use(ConsoleContext& context) {
  const auto refusal = context.database().connect([&](RetryingConnection& conn) -> std::optional<std::string> {
    if (auto purpose = profile_sessions::earliest_remaining_purpose(conn, context.repo().context().now_iso())) {
      return PROFILE_IN_USE_REFUSAL + *purpose;
    }
    if (worker_of_this_root_alive(context, conn)) return std::string(WORKER_STILL_RUNNING_REFUSAL);
    return std::nullopt;
  });
  if (refusal) throw BackupError(*refusal);
}

}  // namespace

bool worker_of_this_root_alive(ConsoleContext& context, RetryingConnection& conn) {
  const auto worker = conn.execute("SELECT worker_pid FROM worker_runtime WHERE id = 1").fetchone();
  const auto pid = worker ? worker->optional_integer("worker_pid") : std::nullopt;
  return pid && process_utils::is_process_alive(*pid) &&
         process_utils::process_command_line_contains(*pid, {"--worker", context.data_root().string()});
}

void refuse_while_work_runs(ConsoleContext& context) {
  const auto running = context.storage().active_operations();
  if (!running.empty()) raise_http(409, RUNNING_WORK_REFUSAL + joined_operations(running));
}

void restart_after_maintenance(ConsoleContext& context) {
  context.start_script_runner();
  context.resume_worker();
  if (context.start_worker()) context.ensure_worker_running();
}

nlohmann::ordered_json guarded_restore(ConsoleContext& context, const std::function<nlohmann::ordered_json()>& restore,
                                       Response& response) {
  // Before anything is stopped: a refusal must never cost a running job.
  refuse_while_work_runs(context);

  auto hold = context.maintenance_gate().close();
  if (!hold) raise_http(409, MAINTENANCE_BUSY_MESSAGE);
  try {
    context.suspend_worker();
    context.stop_worker();
    context.stop_script_runner();
    refuse_while_store_in_use(context);
    auto result = restore();
    context.repo().catalogue().repair_portable_product_paths();
    context.repo().repair_portable_profile_paths();
    hold.reset();
    response.after_answer = [&context] { restart_after_maintenance(context); };
    return result;
  } catch (...) {
    hold.reset();
    try {
      restart_after_maintenance(context);
    } catch (const std::exception& error) {
      std::cerr << "Korvel: restart after a refused restore failed: " << error.what() << "\n";
    }
    throw;
  }
}

}  // namespace korv::console
