#include "console/startup_recovery.h"

#include <iostream>
#include <string>
#include <system_error>

#include "cloud/script_generation_runner.h"
#include "cloud/store/repository_script_batches.h"
#include "console/context.h"
#include "generation/store/repository_queue_upkeep.h"
#include "generation/store/repository_worker_outcomes.h"
#include "generation/worker_manager.h"
#include "publication/store/repository_publication_claims.h"
#include "store/base/files.h"
#include "store/db/database.h"
#include "store/repository.h"
#include "store/catalogue/repository_cards.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/planning/repository_prompts.h"
#include "store/settings/repository_settings.h"
#include "store/library/repository_video_assets.h"
#include "platform/log.h"

namespace korv::console {

namespace {

void remove_crash_leftovers(ConsoleContext& c) {
  const auto before = c.started_at();
  const int parts = c.repo().video_assets().remove_upload_leftovers(before);
  const int images = c.repo().catalogue().remove_unregistered_product_images(before);
  const int siblings = remove_temporary_siblings(c.app_root(), before);
  if (parts + images + siblings > 0) {
    platform::log_info("start-up", "removed crash leftovers: " + std::to_string(parts) + " upload parts, " +
                                       std::to_string(images) + " unregistered product images, " +
                                       std::to_string(siblings) + " temporary files");
  }
}

}  // namespace

std::vector<RecoveryStep> startup_recovery_steps() {
  using enum StepFailure;
  return {
      {"initialize", stops_the_start, [](ConsoleContext& c) { c.database().initialize(); }},
      {"mark_missing_video_asset_thumbnail_sources", tolerates_file_and_store,
       [](ConsoleContext& c) { c.repo().video_assets().mark_missing_video_asset_thumbnail_sources(); }},
      {"force_current_default_global_prompt", stops_the_start,
       [](ConsoleContext& c) { c.repo().settings().force_current_default_global_prompt(); }},
      {"ensure_default_creative_card", stops_the_start, [](ConsoleContext& c) { c.repo().creative_cards().ensure_default_creative_card(); }},
      {"repair_portable_product_paths", stops_the_start, [](ConsoleContext& c) { c.repo().catalogue().repair_portable_product_paths(); }},
      {"repair_portable_profile_paths", stops_the_start, [](ConsoleContext& c) { c.repo().repair_portable_profile_paths(); }},
      {"ensure_product_image_compression", tolerates_file_and_store,
       [](ConsoleContext& c) { c.repo().catalogue().ensure_product_image_compression(); }},
      // What a crash leaves and nothing registers: upload parts, product-folder images without a
      // row, temporary siblings of atomic writes.
      {"remove_crash_leftovers", tolerates_file_and_store, remove_crash_leftovers},
      {"recover_interrupted_script_jobs", stops_the_start,
       [](ConsoleContext& c) { ScriptBatchFamily(c.repo().shared_context()).recover_interrupted_script_jobs(); }},
      {"recover_interrupted_publication_tasks", stops_the_start,
       [](ConsoleContext& c) { PublicationClaimFamily(c.repo().shared_context()).recover_interrupted_publication_tasks(); }},
      {"release_stale_publication_profile_sessions", stops_the_start,
       [](ConsoleContext& c) {
         PublicationClaimFamily(c.repo().shared_context()).release_stale_publication_profile_sessions();
       }},
      {"recover_generated_downloads", stops_the_start,
       [](ConsoleContext& c) { WorkerOutcomeFamily(c.repo().shared_context()).recover_generated_downloads(); }},
      {"recover_partial_generated_downloads", stops_the_start,
       [](ConsoleContext& c) { WorkerOutcomeFamily(c.repo().shared_context()).recover_partial_generated_downloads(); }},
      {"requeue_failed_quota_exhausted_jobs", stops_the_start,
       [](ConsoleContext& c) { WorkerOutcomeFamily(c.repo().shared_context()).requeue_failed_quota_exhausted_jobs(); }},
      {"upgrade_captcha_rest_default", stops_the_start,
       [](ConsoleContext& c) { QueueUpkeepFamily(c.repo().shared_context()).upgrade_captcha_rest_default(); }},
      {"recover_daily_queue_state", stops_the_start,
       [](ConsoleContext& c) {
         QueueUpkeepFamily(c.repo().shared_context()).recover_daily_queue_state(c.repo().context().today());
       }},
      // Prints "[publication] 已关闭遗留的发布浏览器窗口：" and the closed profiles' names
      // joined with ", " when it closed any.
      {"release_orphan_publication_browsers", tolerates_file_and_store,
       [](ConsoleContext& c) {
         const auto answer = PublicationClaimFamily(c.repo().shared_context()).release_orphan_publication_browsers();
         std::string names;
         for (const auto& name : answer["closed_profiles"]) {
           if (!names.empty()) names += ", ";
           names += name.get<std::string>();
         }
         if (!names.empty()) std::cout << "[publication] 已关闭遗留的发布浏览器窗口：" << names << std::endl;
       }},
      {"assign_missing_draft_creative_briefs", stops_the_start,
       [](ConsoleContext& c) { c.repo().prompts().assign_missing_draft_creative_briefs(); }},
      {"start_script_runner", stops_the_start,
       [](ConsoleContext& c) {
         if (c.run_script_runner()) c.script_runner().start();
       }},
      // Only with a worker: ensure_running with take-over set to the exclusive hand-off.
      {"ensure_worker_running", stops_the_start,
       [](ConsoleContext& c) {
         if (!c.start_worker()) return;
         c.worker_controller().ensure_running(c.exclusive_worker_handoff());
       }},
  };
}

void run_startup_recovery(ConsoleContext& context, const std::vector<RecoveryStep>& steps) {
  for (const auto& step : steps) {
    if (step.failure == StepFailure::stops_the_start) {
      step.run(context);
      continue;
    }
    try {
      step.run(context);
    } catch (const SqliteOperationalError& error) {
      platform::log_warning("start-up", "step " + std::string(step.name) + " skipped: " + error.what());
    } catch (const std::system_error& error) {
      // File-system errors: the filesystem library's and those of our own file helpers
      // (atomic_write_file), which report the system's error code the same way.
      platform::log_warning("start-up", "step " + std::string(step.name) + " skipped: " + error.what());
    }
  }
}

}  // namespace korv::console
