/*
 * Keeps the worker's lease, control flags and status in the database and holds nothing in memory.
 * A worker acquires the lease first, then renews it, polls for stop requests and writes its
 * status, and releases the lease last. Requests from outside only set columns of the same row,
 * which the worker reads later. Status and slot writes carry no owner check, so they rely on the
 * caller holding the lease.
 */
#include "generation/store/repository_worker_runtime.h"

#include <algorithm>
#include <chrono>

#include "store/base/clock.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/runtime/process_utils.h"

namespace korv {

namespace {

// A negative `seconds` gives a moment in the past. The SQL below compares these stamps with stored
// ones, so both must have the same textual form.
std::string seconds_from(const StoreContext& ctx, int seconds) {
  return format_local_iso(ctx.now() + std::chrono::seconds(seconds));
}

}  // namespace

bool WorkerRuntimeFamily::acquire_worker_lease(std::string_view owner_id, std::int64_t worker_pid,
                                               std::string_view worker_revision, int lease_seconds,
                                               int stale_idle_seconds) const {
  const std::string now = ctx().now_iso();
  // Short requests are raised: a lease of 10 seconds becomes 60, and a stale-idle limit of 10
  // becomes 30, which puts the cutoff 30 seconds before now.
  const std::string expiry = seconds_from(ctx(), std::max(WORKER_LEASE_MINIMUM_SECONDS, lease_seconds));
  const std::string stale_cutoff =
      seconds_from(ctx(), -std::max(WORKER_STALE_IDLE_MINIMUM_SECONDS, stale_idle_seconds));
  const std::string owner(owner_id);
  // Immediate: in WAL a deferred unit that has read cannot take the write lock once another
  // process committed, so two starting workers would not both be judged by the same row.
  return db().connect_immediate([&](RetryingConnection& conn) {
    // `value()` throws when there is no row 1, so the row must exist beforehand.
    const Row row =
        conn.execute("SELECT lease_owner_id, worker_pid FROM worker_runtime WHERE id = 1").fetchone().value();
    std::optional<std::int64_t> dead_holder;
    const std::string holder = row.text("lease_owner_id");
    const std::optional<std::int64_t> holder_pid = row.optional_integer("worker_pid");
    // Only a foreign holder with a recorded process id is probed. The owner itself may acquire
    // again, and a holder without an id is judged by its timestamps in the UPDATE.
    if (!holder.empty() && holder != owner && holder_pid) {
      if (process_utils::is_process_alive(*holder_pid)) return false;
      // In the other cases this stays empty and binds NULL; `worker_pid = NULL` is never true in
      // SQL, so that clause admits only a holder found dead here.
      dead_holder = holder_pid;
    }
    // One changed row means the lease was taken. Of the two clauses without a process id, the
    // first also admits an idle row that never had a heartbeat, the second a row of any status
    // whose last heartbeat is at or before the cutoff.
    return conn
               .execute(
                   "UPDATE worker_runtime SET lease_owner_id = ?, lease_expires_at = ?, worker_pid = ?, "
                   "worker_revision = ?, restart_requested_revision = '', stop_requested_at = NULL, updated_at = ? "
                   "WHERE id = 1 AND manual_pause_requested = 0 AND ("
                   "lease_owner_id = '' OR lease_owner_id = ? OR lease_expires_at IS NULL OR lease_expires_at <= ? "
                   "OR worker_pid = ? "
                   "OR (worker_pid IS NULL AND status = 'idle' AND (heartbeat_at IS NULL OR heartbeat_at <= ?)) "
                   "OR (worker_pid IS NULL AND heartbeat_at IS NOT NULL AND heartbeat_at <= ?))",
                   {owner, expiry, worker_pid, std::string(worker_revision), now, owner, now, dead_holder,
                    stale_cutoff, stale_cutoff})
               .rowcount() == 1;
  });
}

// The expiry is not checked: a lease that ran out is renewed as long as nobody else took it. After
// a takeover the owner id no longer matches, no row changes and the answer is false.
bool WorkerRuntimeFamily::refresh_worker_lease(std::string_view owner_id, int lease_seconds) const {
  const std::string now = ctx().now_iso();
  const std::string expiry = seconds_from(ctx(), std::max(WORKER_LEASE_MINIMUM_SECONDS, lease_seconds));
  return db().connect([&](RetryingConnection& conn) {
    return conn
               .execute(
                   "UPDATE worker_runtime SET lease_expires_at = ?, heartbeat_at = ?, updated_at = ? "
                   "WHERE id = 1 AND lease_owner_id = ?",
                   {expiry, now, now, owner_id})
               .rowcount() == 1;
  });
}

void WorkerRuntimeFamily::release_worker_lease(std::string_view owner_id) const {
  db().connect([&](RetryingConnection& conn) {
    // Another owner's id matches no row, so a late release cannot free a successor's lease.
    conn.execute(
        "UPDATE worker_runtime SET lease_owner_id = '', lease_expires_at = NULL, worker_pid = NULL, "
        "stop_requested_at = NULL, "
        "status = CASE WHEN manual_pause_requested = 1 THEN 'paused' ELSE status END, "
        "message = CASE WHEN manual_pause_requested = 1 THEN ? ELSE message END "
        "WHERE id = 1 AND lease_owner_id = ?",
        {MESSAGE_WORKER_PAUSED, owner_id});
  });
}

void WorkerRuntimeFamily::request_manual_worker_pause() const {
  const std::string now = ctx().now_iso();
  // With a worker process the pause reaches it as a stop request between jobs; without one the
  // row is paused at once.
  db().connect([&](RetryingConnection& conn) {
    // A running worker sees `stop_requested_at` on its next poll and ends; `release_worker_lease`
    // then turns the row to paused.
    conn.execute(
        "UPDATE worker_runtime SET manual_pause_requested = 1, updated_at = ?, "
        "stop_requested_at = CASE WHEN worker_pid IS NOT NULL THEN ? ELSE stop_requested_at END, "
        "status = CASE WHEN worker_pid IS NOT NULL THEN status ELSE 'paused' END, "
        "message = CASE WHEN worker_pid IS NOT NULL THEN ? ELSE ? END WHERE id = 1",
        {now, now, MESSAGE_WORKER_PAUSING, MESSAGE_WORKER_PAUSED});
  });
}

void WorkerRuntimeFamily::request_worker_stop() const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE worker_runtime SET stop_requested_at = ?, message = ?, updated_at = ? "
        "WHERE id = 1 AND worker_pid IS NOT NULL",
        {now, MESSAGE_WORKER_STOP_REQUESTED, now});
  });
}

// A worker that has lost the lease gets false, since the request is meant for the current holder.
// NULL and empty text both count as no request.
bool WorkerRuntimeFamily::worker_stop_requested(std::string_view owner_id) const {
  return db().connect([&](RetryingConnection& conn) {
    return !conn.execute(
                    "SELECT 1 FROM worker_runtime WHERE id = 1 AND lease_owner_id = ? "
                    "AND COALESCE(stop_requested_at, '') <> ''",
                    {owner_id})
                .empty();
  });
}

// Omitted ids are written as NULL rather than left as they were, while `started_at` keeps its
// value unless `started` is set.
void WorkerRuntimeFamily::set_worker_runtime(std::string_view status, std::string_view message,
                                             const std::optional<std::string>& active_profile_id,
                                             const std::optional<std::string>& active_job_id, bool started) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE worker_runtime SET status = ?, message = ?, active_profile_id = ?, active_job_id = ?, "
        "started_at = CASE WHEN ? THEN ? ELSE started_at END, heartbeat_at = ?, updated_at = ? WHERE id = 1",
        {status, text::cut(message, WORKER_MESSAGE_MAX_CHARACTERS), active_profile_id, active_job_id, started, now,
         now, now});
  });
}

// Passes no ids, so it also clears the active profile and job; it belongs between jobs, not inside
// one.
void WorkerRuntimeFamily::heartbeat_worker(std::string_view status, std::string_view message) const {
  set_worker_runtime(status, message);
}

bool WorkerRuntimeFamily::worker_automation_blocked() const {
  return db().connect([&](RetryingConnection& conn) {
    return !conn.execute("SELECT 1 FROM worker_runtime WHERE id = 1 AND status = 'blocked'").empty();
  });
}

// There is no WHERE clause: every slot is reset, whichever worker filled it.
void WorkerRuntimeFamily::clear_worker_slots() const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "UPDATE worker_slots SET profile_id = NULL, generation_job_id = NULL, status = 'idle', message = ?, "
        "started_at = NULL, heartbeat_at = ?, updated_at = ?",
        {MESSAGE_SLOT_WAITING, now, now});
  });
}

int WorkerRuntimeFamily::clear_restarted_worker_profile_sessions() const {
  return db().connect([&](RetryingConnection& conn) {
    // Compares the first 7 characters with "worker:", an exact match without the wildcards or case
    // folding of LIKE.
    return static_cast<int>(conn.execute("DELETE FROM profile_session_locks WHERE substr(owner_id, 1, length(?)) = ?",
                                         {WORKER_SESSION_OWNER_PREFIX, WORKER_SESSION_OWNER_PREFIX})
                                .rowcount());
  });
}

// Works on the caller's connection, so the row changes together with the caller's other writes or
// not at all.
void WorkerRuntimeFamily::sync_worker_runtime_from_slots(RetryingConnection& conn, std::string_view now,
                                                         std::string_view idle_message) {
  // With slots 2 and 5 running, the row shows slot 2.
  const std::optional<Row> slot =
      conn.execute(
              "SELECT profile_id, generation_job_id, message FROM worker_slots WHERE status = 'running' "
              "ORDER BY slot_number LIMIT 1")
          .fetchone();
  if (slot) {
    conn.execute(
        "UPDATE worker_runtime SET status = 'running', active_profile_id = ?, active_job_id = ?, message = ?, "
        "heartbeat_at = ?, updated_at = ? WHERE id = 1",
        {(*slot)["profile_id"], (*slot)["generation_job_id"],
         text::cut(slot->text("message"), WORKER_MESSAGE_MAX_CHARACTERS), now, now});
    return;
  }
  conn.execute(
      "UPDATE worker_runtime SET status = 'idle', active_profile_id = NULL, active_job_id = NULL, message = ?, "
      "heartbeat_at = ?, updated_at = ? WHERE id = 1",
      {text::cut(idle_message, WORKER_MESSAGE_MAX_CHARACTERS), now, now});
}

}  // namespace korv
