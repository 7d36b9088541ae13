#include "console/update_install_guard.h"

#include <optional>
#include <string>
#include <vector>

#include "console/context.h"
#include "console/restore_guard.h"
#include "console/storage_service.h"
#include "store/db/database.h"
#include "store/profiles/profile_sessions.h"
#include "store/repository.h"

namespace korv::console {

namespace {

std::optional<std::string> status_of(RetryingConnection& conn, const char* sql) {
  const auto row = conn.execute(sql).fetchone();
  return row ? row->values()[0].as_optional_text() : std::nullopt;
}

}  // namespace

void ensure_update_install_is_safe(ConsoleContext& context) {
  const auto running = context.storage().active_operations();
  if (!running.empty()) raise_http(409, UPDATE_WAIT_FOR_WORK_REFUSAL + joined_operations(running));

  const auto refusal = context.database().connect([&](RetryingConnection& conn) -> std::optional<std::string> {
    const auto purpose = profile_sessions::earliest_remaining_purpose(conn, context.repo().context().now_iso());
    const bool generating =
        !conn.execute("SELECT 1 FROM generation_jobs WHERE status IN ('running', 'recovery_downloading') LIMIT 1").empty();
    const auto worker = status_of(conn, "SELECT status FROM worker_runtime WHERE id = 1");
    const auto runner = status_of(conn, "SELECT status FROM script_runner_runtime WHERE id = 1");
    if (purpose) return PROFILE_IN_USE_REFUSAL + *purpose;
    if (generating) return std::string(UPDATE_GENERATION_ACTIVE_REFUSAL);
    if (worker == "running" || worker == "waiting_intervention" || worker == "waiting_verification")
      return std::string(UPDATE_WORKER_BUSY_REFUSAL);
    if (runner == "running") return std::string(UPDATE_SCRIPT_RUNNER_BUSY_REFUSAL);
    return std::nullopt;
  });
  if (refusal) raise_http(409, *refusal);
}

}  // namespace korv::console
