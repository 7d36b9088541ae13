#pragma once
// Claims of publication tasks, the publication leases on seller-centre profiles, the scheduler's
// runtime row and the repairs after dead processes. Built from the store's shared context:
// `PublicationClaimFamily(repo.shared_context())`.
//
// A claim moves a task to `preparing` and writes the enterprise profile lease in one unit of work
// opened with BEGIN IMMEDIATE, before any process starts, so no tick, route or restart starts two
// browsers on one profile or one task twice. Leases written by the claims expire 120 seconds after
// the bound local now by SQLite's date arithmetic ("YYYY-MM-DD HH:MM:SS"); every comparison of
// stamps goes through datetime() on both sides. Plans are compared on the desktop clock; due
// times, heartbeats and staleness on the host's clock.
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

class RetryingConnection;

inline constexpr int AUTOMATED_PUBLICATION_LEASE_SECONDS = 120;
inline constexpr int STALE_PUBLICATION_PROGRESS_SECONDS = 1800;
inline constexpr int PUBLICATION_LOCK_HEARTBEAT_STALE_SECONDS = 90;
inline constexpr int PUBLICATION_SCHEDULER_HEARTBEAT_SECONDS = 20;

inline constexpr std::string_view PUBLICATION_LEASE_OWNER_PREFIX = "publication:";

class PublicationClaimFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The scheduler's first quality submission: the task record, or nullopt.
  std::optional<nlohmann::ordered_json> claim_due_quality_submission_task(TimePoint now) const;
  // The process saw no quality-check allowance left before uploading: back to `draft`, due at
  // 00:05 of the next host day. ValidationError when the task is no longer being prepared.
  nlohmann::ordered_json defer_quality_submission_to_next_day(std::string_view task_id, std::string_view reason,
                                                              std::string_view evidence_path = {},
                                                              std::optional<TimePoint> now = std::nullopt) const;
  // The operator's prepare; refusals are validation errors (not-found for a missing task).
  nlohmann::ordered_json prepare_publication_task(std::string_view task_id) const;
  // The scheduler's due scheduled task: the task record, or nullopt.
  std::optional<nlohmann::ordered_json> claim_due_scheduled_publication_task(TimePoint now) const;

  nlohmann::ordered_json get_publication_scheduler_status(std::optional<TimePoint> now = std::nullopt) const;
  void record_publication_scheduler_heartbeat() const;
  // Answers the detail written ("<type name>: <text>", trimmed).
  std::string record_publication_scheduler_failure(const std::exception& error) const;
  bool publication_scheduler_is_manually_paused() const;
  nlohmann::ordered_json set_publication_scheduler_manual_pause(bool paused) const;

  // Start-up repairs.
  int recover_interrupted_publication_tasks() const;
  int release_stale_publication_profile_sessions() const;
  // {"closed_profiles": [names]}
  nlohmann::ordered_json release_orphan_publication_browsers() const;

  int release_publication_task_locks(std::string_view task_id) const;
  std::vector<std::string> stale_active_publication_task_ids(std::optional<TimePoint> now = std::nullopt,
                                                            int stale_seconds = STALE_PUBLICATION_PROGRESS_SECONDS) const;

  // `_next_quality_submission_day`: 00:05 of the host day after `now`, local ISO.
  static std::string next_quality_submission_day(TimePoint now);
  // `_defer_due_quality_submissions_for_country`, in the caller's unit of work.
  int defer_due_quality_submissions_for_country(RetryingConnection& conn, std::string_view market_code,
                                                const std::string& now_iso, int limit) const;
};

namespace publication {

// The class name of an error without its namespaces ("ValidationError"); the scheduler's log
// names failed cycles the same way.
std::string error_type_name(const std::exception& error);

}  // namespace publication

}  // namespace korv
