#pragma once
// Publication tasks (`publication_tasks`, `publication_task_events`): one planned publication of
// one video asset to one top-level shop for one market. Creation, the task record and lists, the
// event journal, and the operator's actions (confirm, edit, reset, switch to direct publishing,
// confirm not published, cancel, delete, revoke, recover). Built from the store's shared context:
// `PublicationTaskFamily(repo.shared_context())`.
//
// The console's routes, its scheduler and the publication processes change the same rows: every
// action is one guarded update whose condition repeats the allowed states (status, quality
// status, workflow, final-publish intent) with its follow-up steps in the same unit of work; when
// no row changed, the action refuses with its own text. Plan dates and times are on the desktop
// clock (publication/publication_clock.h).
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct PublicationTaskCreate;
struct PublicationTaskConfirm;
struct PublicationTaskUpdate;
}  // namespace schemas
class RetryingConnection;

inline constexpr std::string_view MESSAGE_PUBLICATION_TASK_NOT_FOUND = "发布任务不存在";

// Options of task creation beyond the request (the create route passes the defaults).
struct PublicationTaskCreateOptions {
  bool jitter_publication_time = true;
  // A scheduled task's product id and account required also for a manual task (auto-enqueue).
  bool require_publish_targets = false;
  // "western_quality" or "western_quality_check_v1" asks for the quality workflow; empty: none.
  std::string workflow_override{};
};

class PublicationTaskFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // Runs with BEGIN IMMEDIATE, so two creations cannot both pass the open-task rule or take an
  // account's last free place of a day.
  nlohmann::ordered_json create_publication_task(std::string_view asset_id, const schemas::PublicationTaskCreate& request,
                                                 const PublicationTaskCreateOptions& options = {}) const;
  // The task record: every field with the asset's, product's, shop's and profile's (all inner
  // joins: a task whose shop or profile is gone reads as not found) and the derived fields.
  nlohmann::ordered_json get_publication_task(std::string_view task_id) const;
  // Summaries, newest first. The date filter compares the plan date, or the creation date when
  // the plan date is empty. Empty filters are not applied.
  nlohmann::ordered_json list_publication_tasks(std::string_view asset_id = {}, std::string_view scheduled_date = {}) const;
  // Up to `limit` (clamped to 1..100) events, newest first.
  nlohmann::ordered_json list_publication_task_events(std::string_view task_id, int limit = 20) const;

  nlohmann::ordered_json confirm_publication_task(std::string_view task_id,
                                                  const schemas::PublicationTaskConfirm& request) const;
  nlohmann::ordered_json update_publication_task(std::string_view task_id, const schemas::PublicationTaskUpdate& request,
                                                 bool jitter_publication_time = true) const;
  nlohmann::ordered_json reset_publication_task(std::string_view task_id) const;
  nlohmann::ordered_json convert_failed_quality_task_to_direct(std::string_view task_id) const;
  nlohmann::ordered_json confirm_publication_task_not_published(std::string_view task_id) const;
  nlohmann::ordered_json cancel_publication_task(std::string_view task_id, std::string_view reason = {}) const;
  void delete_publication_task(std::string_view task_id) const;
  nlohmann::ordered_json revoke_publication_task_confirmation(std::string_view task_id) const;
  nlohmann::ordered_json recover_publication_task(std::string_view task_id) const;

  // ---- shared steps, in the caller's unit of work ---------------------------------------------
  // `_detach_task_from_inactive_batch`: a task of a batch that is no longer active leaves it.
  bool detach_task_from_inactive_batch(RetryingConnection& conn, std::string_view task_id) const;
  // `_clear_asset_auto_queue_trace`: only when no open task of the asset remains.
  void clear_asset_auto_queue_trace(RetryingConnection& conn, std::string_view asset_id) const;
};

// The statuses of an open task: at most one per asset, shop and market.
inline constexpr const char* OPEN_PUBLICATION_TASK_STATUSES =
    "('draft', 'preparing', 'filling', 'ready_for_manual_publish', 'attention')";

}  // namespace korv
