#pragma once
// What a publication process reports about its run: the start of filling, progress, the hand-off
// to the operator, the intent written just before every irreversible click, the quality-check
// receipt and verdicts, the platform's success, problems and time-outs. Built from the store's
// shared context: `PublicationWriteBackFamily(repo.shared_context())`.
//
// Every write-back is one unit opened with BEGIN IMMEDIATE (a read before a write would
// otherwise run outside the transaction and fail with a busy snapshot once another process
// committed). Guarded write-backs that precede a click refuse with a validation error when the
// task moved; the process must then not click. Reports without a status condition let the last
// report win, except over a task the operator has confirmed: such a task keeps everything and
// only loses the run's lease.
#include <optional>
#include <string>
#include <string_view>

#include "store/repository.h"

namespace korv {

inline constexpr int QUALITY_POLL_INTERVAL_MINUTES = 10;

// The progress note of a task whose quality check the platform accepted.
std::string quality_checking_progress_message(std::string_view publish_mode, std::string_view plan_date,
                                              std::string_view plan_time);
// Whether a check's result only says that the platform is still processing.
bool quality_poll_result_is_inconclusive(std::string_view message);

// The identifiers a quality receipt carries (trimmed on use; empty ones keep the stored value).
struct QualityReceipt {
  std::string account_key{};
  std::string account_name{};
  std::string product_reference{};
  std::string video_id{};
  // The operator submitted by hand in a run that had already handed over.
  bool allow_attention_recovery = false;
};

struct SelectedAccount {
  std::string account_key;
  std::string account_name;
};

class PublicationWriteBackFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  void mark_publication_task_filling(std::string_view task_id) const;
  void mark_publication_task_progress(std::string_view task_id, std::string_view message) const;
  void mark_publication_task_final_submission_pending(std::string_view task_id, std::string_view evidence_path) const;
  void mark_publication_task_quality_final_pending(std::string_view task_id, std::string_view evidence_path) const;
  void mark_publication_task_quality_submission_pending(std::string_view task_id, std::string_view evidence_path) const;
  void mark_publication_task_quality_checking(std::string_view task_id, std::string_view evidence_path,
                                              const QualityReceipt& receipt = {}) const;
  void mark_publication_task_ready(std::string_view task_id, std::string_view evidence_path,
                                   std::string_view message = {}) const;
  void mark_publication_task_problem(std::string_view task_id, std::string_view message, std::string_view evidence_path,
                                     bool attention = false) const;
  // Both answer the status written, or nullopt for a missing task (or one confirmed meanwhile).
  std::optional<std::string> mark_publication_task_manual_timeout(std::string_view task_id, std::string_view message,
                                                                  std::string_view evidence_path) const;
  std::optional<std::string> mark_publication_task_watchdog_timeout(std::string_view task_id, std::string_view message,
                                                                    std::string_view evidence_path) const;
  void mark_publication_task_quality_selection_abandoned(std::string_view task_id, std::string_view message,
                                                         std::string_view evidence_path) const;
  void mark_publication_task_published(std::string_view task_id, std::string_view evidence_path,
                                       const std::optional<SelectedAccount>& account = std::nullopt,
                                       std::string_view selected_product_id = {}) const;
  bool mark_publication_task_quality_passed(std::string_view task_id, std::string_view evidence_path,
                                            std::string_view message = {}) const;
  bool mark_publication_task_quality_failed(std::string_view task_id, std::string_view reason,
                                            std::string_view evidence_path) const;
  void mark_publication_task_quality_published(std::string_view task_id, std::string_view evidence_path) const;
  bool record_quality_video_id(std::string_view task_id, std::string_view video_id) const;
  void mark_quality_check_requested(std::string_view task_id, std::string_view evidence_path,
                                    std::string_view source = "manual") const;

 private:
  std::optional<std::string> settle_publication_timeout(std::string_view task_id, std::string_view message,
                                                        std::string_view evidence_path, bool watchdog) const;
};

}  // namespace korv
