/*
 * Appends one row to the task journal on the connection passed in, taking the id and created_at
 * from the store context. A time handed to the caller, as in a reschedule with an explicit now,
 * therefore does not reach created_at.
 */
#include "publication/store/task_events.h"

#include "store/base/text.h"
#include "store/db/database.h"
#include "store/repository.h"

namespace korv {

namespace {

// Longer values are shortened before binding, not refused.
constexpr std::size_t EVENT_TYPE_MAX_CHARACTERS = 80;
constexpr std::size_t EVENT_MESSAGE_MAX_CHARACTERS = 1000;
constexpr std::size_t EVENT_EVIDENCE_MAX_CHARACTERS = 1000;

}  // namespace

void record_publication_event(RetryingConnection& conn, const StoreContext& ctx, std::string_view task_id,
                              std::string_view event_type, std::string_view message, std::string_view evidence_path) {
  conn.execute(
      "INSERT INTO publication_task_events (id, publication_task_id, event_type, message, evidence_path, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {ctx.new_id(), task_id, text::cut(event_type, EVENT_TYPE_MAX_CHARACTERS),
       text::cut(message, EVENT_MESSAGE_MAX_CHARACTERS), text::cut(evidence_path, EVENT_EVIDENCE_MAX_CHARACTERS),
       ctx.now_iso()});
}

}  // namespace korv
