/*
 * Appends one row to a job's timeline with a single INSERT ... SELECT, so testing that the job
 * exists and writing its event happen in one statement.
 */
#include "store/planning/execution_events.h"

#include "store/base/text.h"
#include "store/db/database.h"
#include "store/repository.h"

namespace korv {

bool write_execution_event(RetryingConnection& conn, const StoreContext& ctx, std::string_view job_id,
                           const std::optional<std::string>& profile_id, std::string_view event_type,
                           std::string_view message, std::string_view evidence_path, std::string_view now) {
  // The SELECT yields one row while the job exists and none otherwise, so the count is 1 or 0.
  // job_id is bound twice: once as the stored value, once for the EXISTS test.
  return conn
             .execute(
                 "INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, evidence_path, "
                 "created_at) SELECT ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM generation_jobs WHERE id = ?)",
                 {ctx.new_id(), job_id, profile_id, text::cut(event_type, EVENT_TYPE_MAX_CHARACTERS),
                  text::cut(message, EVENT_TEXT_MAX_CHARACTERS), text::cut(evidence_path, EVENT_TEXT_MAX_CHARACTERS),
                  now, job_id})
             .rowcount() == 1;
}

}  // namespace korv
