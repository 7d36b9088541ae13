#pragma once
// The journal of a publication task: every change appends one typed event (type, operator
// message, evidence folder). Events are only appended, and go with their task.
#include <string_view>

namespace korv {

class RetryingConnection;
class StoreContext;

// `_record_publication_event`, in the caller's unit of work: type cut to 80 characters, message
// and evidence path to 1000, `created_at` now.
void record_publication_event(RetryingConnection& conn, const StoreContext& ctx, std::string_view task_id,
                              std::string_view event_type, std::string_view message,
                              std::string_view evidence_path = {});

}  // namespace korv
