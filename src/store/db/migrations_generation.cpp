// Set-up steps of the catalogue and generation tables: columns earlier versions lacked, with the
// back-fills that give old rows the values new code expects.
#include "store/db/database.h"
#include "store/db/migrations.h"

namespace korv::migrations {

void upgrade_products_and_images(RetryingConnection& conn) {
  TableColumns products(conn, "products");
  // SQLite adds a NOT NULL column to an existing table only with a non-null default, which
  // existing rows then show; the two columns without a default read as NULL there.
  products.add_missing({
      {"tiktok_product_id", "TEXT NOT NULL DEFAULT ''"},
      {"auto_quality_enabled", "INTEGER NOT NULL DEFAULT 0"},
      {"default_publication_shop_id", "TEXT"},
      {"main_image_id", "TEXT"},
  });

  TableColumns images(conn, "product_images");
  // The back-fill is tied to the column being added, so roles set later are not overwritten on the
  // next run. With sort orders 2, 1 and 1, the two images at 1 tie and the earlier created_at
  // becomes main; the rest keep the default 'secondary'.
  if (images.add_if_missing("role", "TEXT NOT NULL DEFAULT 'secondary'")) {
    // Exactly one main image per product: the first by sort order, then creation time.
    conn.execute(
        "UPDATE product_images SET role = 'main' WHERE id IN ("
        " SELECT (SELECT first.id FROM product_images AS first WHERE first.product_id = owners.product_id"
        "         ORDER BY first.sort_order, first.created_at, first.rowid LIMIT 1)"
        " FROM (SELECT DISTINCT product_id FROM product_images) AS owners)");
  }
}

void upgrade_generation_jobs_and_cards(RetryingConnection& conn, TableColumns& jobs) {
  // actual_video_count has to exist before the update below, which matches only rows still at 0
  // that have assets: a completed job with 3 assets goes from 0 to 3 and no longer matches, while
  // one without assets stays at 0.
  jobs.add_missing({
      {"script_request_token", "TEXT NOT NULL DEFAULT ''"},
      {"requested_video_count", "INTEGER NOT NULL DEFAULT 1"},
      {"actual_video_count", "INTEGER NOT NULL DEFAULT 0"},
  });
  // Completed jobs of versions that did not count their videos.
  conn.execute(
      "UPDATE generation_jobs SET actual_video_count = "
      " (SELECT COUNT(*) FROM video_assets WHERE video_assets.generation_job_id = generation_jobs.id) "
      "WHERE actual_video_count = 0 AND status = 'completed' "
      " AND EXISTS (SELECT 1 FROM video_assets WHERE video_assets.generation_job_id = generation_jobs.id)");
  jobs.add_if_missing("run_priority", "INTEGER NOT NULL DEFAULT 100");
  // Read before the next two adds, after which both columns exist and the check could no longer
  // tell old data from fresh defaults. A table with only one of the two gives false, so its brief
  // stays empty.
  const bool had_old_creative_columns = jobs.has("creative_style") && jobs.has("scene_direction");
  jobs.add_if_missing("creative_style", "TEXT NOT NULL DEFAULT ''");
  jobs.add_if_missing("scene_direction", "TEXT NOT NULL DEFAULT ''");
  // The add stands left of && so that the column is created whatever the flag says; the back-fill
  // runs only when the brief is new and both older columns were already there.
  if (jobs.add_if_missing("creative_brief", "TEXT NOT NULL DEFAULT ''") && had_old_creative_columns)
    backfill_creative_brief(conn, "generation_jobs");
  jobs.add_if_missing("reference_image_ids", "TEXT NOT NULL DEFAULT ''");

  TableColumns cards(conn, "creative_cards");
  // Taken before the adds for the same reason as with the jobs, and separately, since the two
  // tables may differ in the columns they had.
  const bool cards_had_old_columns = cards.has("creative_style") && cards.has("scene_direction");
  cards.add_if_missing("creative_style", "TEXT NOT NULL DEFAULT ''");
  cards.add_if_missing("scene_direction", "TEXT NOT NULL DEFAULT ''");
  if (cards.add_if_missing("creative_brief", "TEXT NOT NULL DEFAULT ''") && cards_had_old_columns)
    backfill_creative_brief(conn, "creative_cards");

  jobs.add_missing({
      {"script_status", "TEXT NOT NULL DEFAULT 'idle'"},
      {"script_content", "TEXT NOT NULL DEFAULT ''"},
      {"script_route", "TEXT NOT NULL DEFAULT ''"},
  });
}

void upgrade_task_groups(RetryingConnection& conn) {
  // Added columns carry no check: only a table the script created has them.
  TableColumns groups(conn, "task_groups");
  groups.add_missing({
      {"videos_per_request", "INTEGER NOT NULL DEFAULT 1"},
      {"creative_source_type", "TEXT NOT NULL DEFAULT 'auto'"},
      {"creative_source_name", "TEXT NOT NULL DEFAULT ''"},
      {"creative_seed", "TEXT NOT NULL DEFAULT ''"},
      {"script_generation_requested", "INTEGER NOT NULL DEFAULT 0"},
      {"script_generation_status", "TEXT NOT NULL DEFAULT 'idle'"},
      {"script_generation_error", "TEXT NOT NULL DEFAULT ''"},
      {"script_generation_started_at", "TEXT"},
      {"script_generation_completed_at", "TEXT"},
  });
}

void upgrade_generation_jobs_late(TableColumns& jobs) {
  // The two references to profiles stay nullable without a default: with foreign keys enforced,
  // SQLite refuses to add a REFERENCES column whose default is not NULL.
  jobs.add_missing({
      {"script_error", "TEXT NOT NULL DEFAULT ''"},
      {"script_generated_at", "TEXT"},
      {"max_attempts", "INTEGER NOT NULL DEFAULT 2"},
      {"next_attempt_at", "TEXT"},
      {"last_error", "TEXT NOT NULL DEFAULT ''"},
      {"reserved_profile_id", "TEXT REFERENCES profiles(id)"},
      {"reserved_at", "TEXT"},
      {"captcha_retry_preferred_profile_id", "TEXT REFERENCES profiles(id)"},
      {"started_at", "TEXT"},
      {"submitted_at", "TEXT"},
      {"doubao_chat_url", "TEXT NOT NULL DEFAULT ''"},
      {"rotation_cycle", "TEXT NOT NULL DEFAULT ''"},
      {"quota_counted_at", "TEXT"},
      {"completed_at", "TEXT"},
  });
}

void upgrade_profiles(RetryingConnection& conn) {
  TableColumns profiles(conn, "profiles");
  profiles.add_missing({
      {"daily_usage_date", "TEXT NOT NULL DEFAULT ''"},
      {"daily_used", "INTEGER NOT NULL DEFAULT 0"},
      {"last_submitted_at", "TEXT"},
      {"blocked_date", "TEXT NOT NULL DEFAULT ''"},
      {"last_error", "TEXT NOT NULL DEFAULT ''"},
      {"page_entry_failure_count", "INTEGER NOT NULL DEFAULT 0"},
      {"page_entry_failure_window_started_at", "TEXT"},
      {"page_entry_last_failed_at", "TEXT"},
      {"page_entry_retry_after", "TEXT"},
      {"captcha_rest_until", "TEXT"},
      {"captcha_rest_count", "INTEGER NOT NULL DEFAULT 0"},
  });
}

void upgrade_task_group_reference(RetryingConnection& conn) {
  TableColumns groups(conn, "task_groups");
  // Existing groups get an empty JSON object, which parses as JSON where an empty string would
  // not.
  groups.add_if_missing("publication_reference", "TEXT NOT NULL DEFAULT '{}'");
}

}  // namespace korv::migrations
