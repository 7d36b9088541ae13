#pragma once
// The one writer of a generation job's timeline (`execution_events`). Every family that records
// what happened to a job writes through it, so each event is cut the same way wherever it comes
// from.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korv {

class RetryingConnection;
class StoreContext;

inline constexpr std::size_t EVENT_TYPE_MAX_CHARACTERS = 80;
inline constexpr std::size_t EVENT_TEXT_MAX_CHARACTERS = 1000;

// Inside the caller's unit of work: appends one event of the job, with its type cut to 80 code
// points and its message and evidence path to 1000; `profile_id` absent stores null. A job that
// no longer exists gets nothing (answers false), so a job deleted meanwhile never fails the caller.
bool write_execution_event(RetryingConnection& conn, const StoreContext& ctx, std::string_view job_id,
                           const std::optional<std::string>& profile_id, std::string_view event_type,
                           std::string_view message, std::string_view evidence_path, std::string_view now);

}  // namespace korv
