#pragma once
// Quality-result checks of `western_quality` tasks: the claim of a check for one task (the
// operator's) and at the plan time of a scheduled task, the rescheduling and give-up rules of a
// check that ended without a verdict, and the re-attachment of a submission the platform accepted
// without the process seeing its receipt. Built from the store's shared context:
// `QualityCheckFamily(repo.shared_context())`.
//
// The check claim's lease expires 600 seconds ahead (local ISO; the check process's first renewal
// sets the ordinary 120 seconds). Plans are compared on the desktop clock, next-check times on the
// host's.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "publication/store/repository_publication_write_backs.h"
#include "store/repository.h"

namespace korv {

inline constexpr int QUALITY_POLL_LEASE_SECONDS = 600;
inline constexpr int QUALITY_POLL_GIVE_UP_MINUTES = 60;
inline constexpr int QUALITY_POLL_REPEAT_GIVE_UP = 3;
inline constexpr int QUALITY_PUBLISH_DEFER_MINUTES = 15;
// The task statuses from which an accepted but unrecorded quality submission may be re-attached.
inline constexpr std::array<std::string_view, 5> QUALITY_REATTACHABLE_TASK_STATUSES = {
    "failed", "filling", "attention", "preparing", "ready_for_manual_publish"};

class QualityCheckFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The task record with `quality_poll_resume_from` (the quality status at the claim), or nullopt.
  std::optional<nlohmann::ordered_json> claim_due_quality_poll_task(TimePoint now, std::string_view task_id) const;
  std::optional<nlohmann::ordered_json> claim_due_scheduled_quality_publish_task(TimePoint now) const;
  // {"rescheduled", "escalated"(, "repeat_count")}
  nlohmann::ordered_json reschedule_quality_poll(std::string_view task_id, std::string_view message,
                                                 std::string_view evidence_path,
                                                 std::optional<TimePoint> now = std::nullopt,
                                                 std::string_view event_type = "quality_poll_pending") const;
  nlohmann::ordered_json record_quality_poll_process_failure(std::string_view task_id, std::string_view message,
                                                             std::string_view evidence_path,
                                                             std::optional<TimePoint> now = std::nullopt) const;
  bool reattach_quality_check_task(std::string_view task_id, std::string_view evidence_path,
                                   const QualityReceipt& receipt) const;
};

}  // namespace korv
