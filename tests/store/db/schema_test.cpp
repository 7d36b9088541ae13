// The layout of a new store file: every table's columns in order, every named index with its
// columns, and the file's own checks, uniqueness rules and delete actions.
#include "store/db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "store/db/database.h"
#include "support/store_file.h"

namespace korv {
namespace {

using testing::StoreFile;

// Maps a table name to its columns in the order the file must declare them. The map is built on
// the first call and shared after that. A column added to the schema belongs at the same position
// here, because the lists are compared as ordered vectors. A new table also needs the literal
// count in HasEveryTableWithItsColumnsInOrder raised.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"products",
       {"id", "name", "features", "tiktok_product_id", "auto_quality_enabled", "default_publication_shop_id",
        "main_image_id", "enabled", "created_at", "updated_at"}},
      {"product_images",
       {"id", "product_id", "original_name", "stored_path", "content_type", "sha256", "sort_order", "role",
        "created_at"}},
      {"profiles",
       {"id", "name", "local_path", "enabled", "status", "daily_capacity", "cooldown_seconds", "priority",
        "daily_usage_date", "daily_used", "last_submitted_at", "blocked_date", "last_error",
        "page_entry_failure_count", "page_entry_failure_window_started_at", "page_entry_last_failed_at",
        "page_entry_retry_after", "captcha_rest_until", "captcha_rest_count", "created_at", "updated_at"}},
      {"deleted_profile_directories", {"local_path", "deleted_at"}},
      {"stores",
       {"id", "name", "parent_store_id", "country", "default_language", "market_type", "enabled", "created_at",
        "updated_at", "enterprise_profile_id", "publish_url", "automation_key"}},
      {"product_listing_mappings",
       {"id", "product_id", "shop_id", "country_code", "tiktok_product_id", "status", "source", "last_verified_at",
        "last_failed_at", "failure_reason", "created_at", "updated_at"}},
      {"tiktok_publish_account_mappings",
       {"id", "shop_id", "country_code", "account_key", "account_name", "status", "disabled_reason", "disabled_at",
        "source", "last_verified_at", "created_at", "updated_at"}},
      {"enterprise_profiles",
       {"id", "name", "local_path", "enabled", "status", "last_error", "last_verified_at", "created_at",
        "updated_at"}},
      {"task_groups",
       {"id", "product_id", "scheduled_date", "total_count", "videos_per_request", "global_prompt",
        "duration_seconds", "aspect_ratio", "style", "creative_source_type", "creative_source_name",
        "creative_seed", "script_generation_requested", "script_generation_status", "script_generation_error",
        "script_generation_started_at", "script_generation_completed_at", "status", "product_snapshot",
        "publication_reference", "created_at", "updated_at"}},
      {"language_tasks",
       {"id", "task_group_id", "store_id", "country", "language", "output_count", "prompt_mode", "custom_prompt",
        "status", "created_at"}},
      {"generation_jobs",
       {"id", "task_group_id", "language_task_id", "sequence_number", "requested_video_count",
        "actual_video_count", "status", "assigned_profile_id", "reserved_profile_id", "reserved_at",
        "captcha_retry_preferred_profile_id", "run_priority", "creative_style", "scene_direction",
        "creative_brief", "final_prompt", "reference_image_ids", "script_status", "script_content",
        "script_error", "script_generated_at", "script_route", "script_request_token", "attempt_count",
        "max_attempts", "next_attempt_at", "last_error", "started_at", "submitted_at", "doubao_chat_url",
        "rotation_cycle", "quota_counted_at", "completed_at", "created_at", "updated_at"}},
      {"script_generation_runs",
       {"id", "task_group_id", "status", "total_jobs", "error", "created_at", "started_at", "completed_at",
        "updated_at"}},
      {"script_generation_batches",
       {"id", "run_id", "language_task_id", "job_ids", "status", "attempt_count", "max_attempts",
        "lease_expires_at", "retry_after_at", "deadline_at", "error", "created_at", "started_at", "completed_at",
        "updated_at"}},
      {"script_runner_runtime",
       {"id", "status", "active_batch_id", "message", "last_claimed_at", "heartbeat_at", "last_error",
        "lease_owner_id", "lease_expires_at", "runner_pid", "started_at", "updated_at"}},
      {"publication_scheduler_runtime",
       {"id", "manual_pause_requested", "message", "heartbeat_at", "last_error", "updated_at"}},
      {"video_assets",
       {"id", "product_id", "generation_job_id", "output_index", "stored_path", "country", "language", "status",
        "published_store_id", "created_at", "published_at", "source_type", "original_filename", "file_hash",
        "imported_at", "thumbnail_status", "thumbnail_path", "thumbnail_error", "auto_queue_state",
        "auto_queue_message"}},
      {"video_archive_transactions",
       {"id", "generation_job_id", "profile_id", "flow", "state", "owner_pid", "source_paths", "target_paths",
        "error", "created_at", "updated_at", "committed_at"}},
      {"publication_tasks",
       {"id", "video_asset_id", "country_store_id", "shop_id", "enterprise_profile_id", "country", "country_code",
        "publish_url", "publication_workflow", "publication_adapter_version", "status", "scheduled_date",
        "scheduled_time", "publish_mode", "title", "hashtags", "product_reference", "tiktok_publish_account_key",
        "tiktok_publish_account_name", "notes", "external_url", "external_video_id", "last_error",
        "progress_message", "evidence_path", "created_at", "updated_at", "prepared_at", "confirmed_at",
        "final_submission_at", "quality_submission_due_at", "quality_submission_at", "quality_last_polled_at",
        "quality_next_poll_at", "quality_status", "quality_failure_reason", "cancelled_at", "cancel_reason",
        "attempt_count", "publication_batch_id", "market_slot"}},
      {"publication_batches",
       {"id", "shop_id", "enterprise_profile_id", "asset_scope", "publish_mode", "account_policy", "start_date",
        "status", "pause_reason", "next_allowed_at", "consecutive_failures", "created_at", "updated_at"}},
      {"publication_account_runtime",
       {"shop_id", "country_code", "account_key", "account_name", "consecutive_failures", "paused_at",
        "pause_reason", "updated_at"}},
      {"publication_task_events",
       {"id", "publication_task_id", "event_type", "message", "evidence_path", "created_at"}},
      {"execution_events",
       {"id", "generation_job_id", "profile_id", "event_type", "message", "evidence_path", "created_at"}},
      {"worker_slots",
       {"slot_number", "profile_id", "generation_job_id", "status", "message", "started_at", "heartbeat_at",
        "updated_at"}},
      {"profile_session_locks",
       {"resource_kind", "resource_id", "owner_id", "purpose", "acquired_at", "heartbeat_at", "expires_at"}},
      {"worker_runtime",
       {"id", "status", "active_profile_id", "active_job_id", "message", "started_at", "heartbeat_at",
        "lease_owner_id", "lease_expires_at", "worker_pid", "worker_revision", "restart_requested_revision",
        "stop_requested_at", "manual_pause_requested", "rotation_scheduled_date", "rotation_cycle_number",
        "rotation_current_profile_id", "rest_completed_date", "rest_completed_count", "rest_until", "updated_at"}},
      {"settings", {"key", "value", "updated_at"}},
      {"creative_cards",
       {"id", "name", "creative_style", "scene_direction", "creative_brief", "created_at", "updated_at"}},
      {"lan_access_sessions", {"session_hash", "created_at"}},
  };
  return tables;
}

struct IndexShape {
  std::string table;
  std::string columns;  // in order, " DESC" after a descending column
  // True for the three indexes that carry a uniqueness rule: publish account key, publish account
  // name, and job with output number. A UNIQUE written inside CREATE TABLE is not recorded here,
  // since SQLite backs it with an index it names itself.
  bool unique;
  // True when the index has a WHERE condition and so covers only some rows. Just the flag is
  // compared. What the conditions on the publish account indexes mean for real rows is tried out
  // in TellsPublishAccountsApartByKeyElseName.
  bool partial;
};

// Keyed by index name, and the order matters: std::map walks its keys sorted, and the test
// compares the names gathered that way with the file's list as whole vectors. Column strings have
// no space after the comma, and " DESC" is the only suffix, because the test builds its side in
// exactly that form.
const std::map<std::string, IndexShape>& expected_indexes() {
  static const std::map<std::string, IndexShape> indexes = {
      {"idx_product_images_product_order", {"product_images", "product_id,sort_order", false, false}},
      {"idx_profiles_available_priority", {"profiles", "enabled,status,priority", false, false}},
      {"idx_product_listing_mappings_lookup",
       {"product_listing_mappings", "product_id,shop_id,country_code,status", false, false}},
      {"idx_tiktok_publish_account_mappings_lookup",
       {"tiktok_publish_account_mappings", "shop_id,country_code", false, false}},
      {"idx_tiktok_publish_account_mappings_key",
       {"tiktok_publish_account_mappings", "shop_id,country_code,account_key", true, true}},
      {"idx_tiktok_publish_account_mappings_name",
       {"tiktok_publish_account_mappings", "shop_id,country_code,account_name", true, true}},
      {"idx_enterprise_profiles_status", {"enterprise_profiles", "enabled,status,name", false, false}},
      {"idx_stores_parent", {"stores", "parent_store_id,name", false, false}},
      {"idx_stores_enterprise_profile", {"stores", "enterprise_profile_id,parent_store_id,name", false, false}},
      {"idx_task_groups_scheduled_status", {"task_groups", "scheduled_date,status", false, false}},
      {"idx_language_tasks_group", {"language_tasks", "task_group_id", false, false}},
      {"idx_generation_jobs_status_priority",
       {"generation_jobs", "status,next_attempt_at,run_priority,created_at", false, false}},
      {"idx_generation_jobs_reserved_profile",
       {"generation_jobs", "status,reserved_profile_id,next_attempt_at,run_priority,created_at", false, false}},
      {"idx_script_generation_runs_group_created",
       {"script_generation_runs", "task_group_id,created_at DESC", false, false}},
      {"idx_script_generation_batches_claim",
       {"script_generation_batches", "status,lease_expires_at,created_at", false, false}},
      {"idx_video_assets_product_status", {"video_assets", "product_id,status,created_at", false, false}},
      {"idx_video_assets_published_date_store", {"video_assets", "published_at,published_store_id", false, true}},
      {"idx_video_assets_published_store", {"video_assets", "published_store_id,status", false, false}},
      {"idx_video_assets_job_output", {"video_assets", "generation_job_id,output_index", true, true}},
      {"idx_video_archive_transactions_state", {"video_archive_transactions", "state,updated_at", false, false}},
      {"idx_video_archive_transactions_job",
       {"video_archive_transactions", "generation_job_id,created_at DESC", false, false}},
      {"idx_publication_tasks_asset_created", {"publication_tasks", "video_asset_id,created_at DESC", false, false}},
      {"idx_publication_tasks_profile_status",
       {"publication_tasks", "enterprise_profile_id,status,updated_at", false, false}},
      {"idx_publication_tasks_scheduled_fill_due",
       {"publication_tasks", "publish_mode,status,scheduled_date,scheduled_time,created_at", false, false}},
      {"idx_publication_tasks_quality_submission_due",
       {"publication_tasks", "status,quality_status,quality_submission_due_at,created_at", false, false}},
      {"idx_publication_tasks_quality_poll_due",
       {"publication_tasks", "quality_status,quality_next_poll_at,updated_at", false, false}},
      {"idx_publication_batches_status_next", {"publication_batches", "status,next_allowed_at", false, false}},
      {"idx_publication_task_events_task_created",
       {"publication_task_events", "publication_task_id,created_at DESC", false, false}},
      {"idx_publication_task_events_created", {"publication_task_events", "created_at DESC", false, false}},
      {"idx_execution_events_job_created", {"execution_events", "generation_job_id,created_at", false, false}},
      {"idx_execution_events_created", {"execution_events", "created_at DESC", false, false}},
      {"idx_execution_events_type_created", {"execution_events", "event_type,created_at DESC", false, false}},
      {"idx_worker_slots_profile", {"worker_slots", "profile_id", false, false}},
      {"idx_profile_session_locks_expires", {"profile_session_locks", "expires_at", false, false}},
      {"idx_creative_cards_updated", {"creative_cards", "updated_at DESC", false, false}},
  };
  return indexes;
}

// Gives each test its own StoreFile that has already been through initialize(), so a test starts
// with the tables, indexes and seeded rows in place. The Schema test below stays outside this
// fixture because it has to create an old table before the set-up runs.
class NewStoreFile : public ::testing::Test {
 protected:
  void SetUp() override { file.db.initialize(); }

  // Runs one statement in its own unit of work and reports whether the file refused it.
  bool refused(const std::string& sql) {
    // Only SqliteIntegrityError counts as a refusal. Another error, such as one for a misspelled
    // column, leaves this method and fails the test, so a broken statement is not mistaken for a
    // working rule.
    try {
      file.db.connect([&](RetryingConnection& conn) { conn.execute(sql); });
      // An accepted statement stays in the file, and later calls in the same test see its row. The
      // account and output tests depend on this, because they insert a row first and then try to
      // repeat it.
      return false;
    } catch (const SqliteIntegrityError&) {
      return true;
    }
  }

  StoreFile file;
};

// Works in two steps that need each other. The count catches an extra table, which the loop over
// expected names would not notice, and the loop catches a renamed table, which leaves the count at
// 28.
TEST_F(NewStoreFile, HasEveryTableWithItsColumnsInOrder) {
  std::vector<std::string> tables;
  // SQLite keeps tables of its own under the reserved prefix "sqlite_", and they are not part of
  // the layout. Calling rfind with position 0 can only match at the start of the name, so it acts
  // as a prefix test.
  for (const Row& row : file.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    if (row.text("name").rfind("sqlite_", 0) != 0) tables.push_back(row.text("name"));
  ASSERT_EQ(tables.size(), 28u);
  for (const auto& [table, columns] : expected_tables()) EXPECT_EQ(testing::column_names(file, table), columns) << table;
}

// Compares the set of names first, then takes the indexes one by one and checks columns, owning
// table, uniqueness and partial flag. An index left out of the map shows up in the name
// comparison, since the loop visits only the names it expects.
TEST_F(NewStoreFile, HasTheThirtyFiveIndexesWithTheirColumns) {
  std::vector<std::string> expected;
  for (const auto& [name, shape] : expected_indexes()) expected.push_back(name);
  // Guards the map itself: std::map silently drops a second entry with the same key, so a copied
  // line whose name was not changed would leave 34 names here.
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(testing::index_names(file), expected);

  for (const auto& [name, shape] : expected_indexes()) {
    std::string columns;
    for (const Row& row :
         file.query("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {name})) {
      if (!columns.empty()) columns += ",";
      columns += row.text("name") + (row.integer("desc") ? " DESC" : "");
    }
    EXPECT_EQ(columns, shape.columns) << name;
    const auto listed = file.query("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?",
                                   {shape.table, name});
    // Has to be an ASSERT, because the next two lines read listed[0], which does not exist when
    // the index is on another table. It ends the whole test, so the indexes after this one in name
    // order are not looked at in that run.
    ASSERT_EQ(listed.size(), 1u) << name << " is not on " << shape.table;
    EXPECT_EQ(listed[0].integer("unique") != 0, shape.unique) << name;
    EXPECT_EQ(listed[0].integer("partial") != 0, shape.partial) << name;
  }
}

// SQLite keeps the text of a CREATE TABLE statement in sqlite_master, and these checks look for
// exact pieces of it. Spelling and spacing inside the schema script therefore count: writing
// UNIQUE(shop_id,country_code,account_key,account_name) without spaces would keep the same rule
// and still fail here.
TEST_F(NewStoreFile, KeepsTheCreationTextsTheSetUpSearches) {
  const auto text = [&](const char* table) {
    return file.value("SELECT sql FROM sqlite_master WHERE name = ?", {table});
  };
  EXPECT_NE(text("publication_tasks").find("'cancelled'"), std::string::npos);
  EXPECT_NE(text("video_assets").find("'discarded'"), std::string::npos);
  // A job may have several outputs, so the job column must not be unique by itself. The pair of
  // job and output number is what must not repeat, and idx_video_assets_job_output enforces that.
  // With the old column rule, asset a3 in NumbersTheOutputsOfOneJob would be refused.
  EXPECT_EQ(text("video_assets").find("generation_job_id TEXT UNIQUE"), std::string::npos);
  EXPECT_NE(text("tiktok_publish_account_mappings").find("UNIQUE(shop_id, country_code, account_key, account_name)"),
            std::string::npos);
  // The closing parenthesis does the work here. The four-column rule checked above also begins
  // with UNIQUE(shop_id, country_code, but goes on with a comma, so only a rule on these two
  // columns alone would match.
  EXPECT_EQ(text("tiktok_publish_account_mappings").find("UNIQUE(shop_id, country_code)"), std::string::npos);
}

TEST_F(NewStoreFile, SeedsTheRuntimeRowsAndMarkersInSqliteUtcForm) {
  // regex_match needs the whole string to fit, so "2026-01-01 08:30:00" passes, while a "T"
  // between date and time, a fraction of a second or a trailing "Z" fails. Text times sort and
  // compare correctly only while they share one form.
  const std::regex sqlite_utc(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  const struct {
    const char* table;
    const char* message;
  } seeds[] = {
      {"worker_runtime", "本地 Worker 尚未启动"},
      {"script_runner_runtime", "拍摄脚本 Runner 尚未启动"},
      {"publication_scheduler_runtime", "发布调度器等待下一项计划任务"},
  };
  for (const auto& seed : seeds) {
    // A table name cannot be bound as a statement parameter, so it is joined into the text. The
    // names come from the fixed list above.
    const auto rows = file.query(std::string("SELECT * FROM ") + seed.table);
    // Stops the test before rows[0] is read from an empty result. One row with id 1 is the whole
    // content of these tables, and RefusesValuesOutsideItsChecks shows that a row with id 2 is
    // turned away.
    ASSERT_EQ(rows.size(), 1u) << seed.table;
    EXPECT_EQ(rows[0].integer("id"), 1);
    EXPECT_EQ(rows[0].text("message"), seed.message);
    EXPECT_TRUE(std::regex_match(rows[0].text("updated_at"), sqlite_utc)) << rows[0].text("updated_at");
  }
  // Checked apart from the loop because the three tables differ: the scheduler's table has no
  // status column and starts instead with its manual pause switched off.
  EXPECT_EQ(file.value("SELECT status FROM worker_runtime"), "stopped");
  EXPECT_EQ(file.value("SELECT status FROM script_runner_runtime"), "stopped");
  EXPECT_EQ(file.count("SELECT manual_pause_requested FROM publication_scheduler_runtime"), 0);

  // Sorting by key fixes which marker is at which position below. The size check covers the whole
  // settings table, so a further row seeded into a new store changes the count here and possibly
  // the positions too.
  const auto markers = file.query("SELECT key, value, updated_at FROM settings ORDER BY key");
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].text("key"), "migration.zt_korv_fix_379_historical_quality_queue_paused");
  EXPECT_EQ(markers[1].text("key"), "migration.zt_korv_fix_415_quality_writeback_recovered");
  EXPECT_EQ(markers[2].text("key"), "migration.zt_korv_fix_417_quality_receipt_attention_recovered");
  for (const Row& marker : markers) {
    EXPECT_EQ(marker.text("value"), "true");
    EXPECT_TRUE(std::regex_match(marker.text("updated_at"), sqlite_utc)) << marker.text("updated_at");
  }
}

// The set-up has already filled this file, so the script meets tables and indexes that exist. A
// plain CREATE TABLE without IF NOT EXISTS would raise an error in the second run, before the
// dumps are compared.
TEST_F(NewStoreFile, RunningTheScriptAgainChangesNothing) {
  const auto before = testing::sorted_dump(file);
  file.script(std::string(SCHEMA));
  EXPECT_EQ(testing::sorted_dump(file), before);
}

// An earlier version's asset table has no published shop yet; the script must still run on it, or
// such a file could never start again. The set-up adds the column and then the index.
TEST(Schema, RunsOnAnAssetTableWithoutThePublishedShop) {
  StoreFile file;
  // This old table already accepts 'discarded' and has no UNIQUE on its job column, the two points
  // the creation text test checks for video_assets. What it lacks is columns, among them
  // output_index, published_store_id and source_type. It must exist before the script runs, so
  // that the script finds it in place.
  file.script(
      "CREATE TABLE video_assets (id TEXT PRIMARY KEY, product_id TEXT NOT NULL, generation_job_id TEXT, "
      "stored_path TEXT NOT NULL, country TEXT NOT NULL, language TEXT NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'generated' CHECK (status IN ('generated', 'published', 'discarded')), "
      "created_at TEXT NOT NULL, published_at TEXT)");
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is and adds no columns. An index on
  // published_store_id inside the script would therefore fail on this file with an unknown column.
  EXPECT_NO_THROW(file.script(std::string(SCHEMA)));
  file.db.initialize();
  const auto indexes = testing::index_names(file);
  // This index covers published_at and published_store_id, so its presence also proves that the
  // missing column was added first.
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_video_assets_published_date_store"), indexes.end());
}

// Rows the checks below are tried against.
constexpr const char* kParents = R"SQL(
INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Lamp', 't', 't');
INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, created_at, updated_at)
  VALUES ('g1', 'p1', '2026-01-01', 1, 10, '{}', 't', 't');
INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at)
  VALUES ('l1', 'g1', 'US', 'en', 1, 'global', 't');
INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, created_at, updated_at)
  VALUES ('j1', 'g1', 'l1', 1, 't', 't');
INSERT INTO stores (id, name, created_at, updated_at) VALUES ('s1', 'Shop', 't', 't');
INSERT INTO enterprise_profiles (id, name, local_path, created_at, updated_at) VALUES ('e1', 'E', '/e', 't', 't');
INSERT INTO video_assets (id, product_id, generation_job_id, stored_path, country, language, created_at)
  VALUES ('a1', 'p1', 'j1', 'v.mp4', 'US', 'en', 't');
INSERT INTO publication_tasks (id, video_asset_id, country_store_id, enterprise_profile_id, scheduled_date, created_at, updated_at)
  VALUES ('t1', 'a1', 's1', 'e1', '2026-01-01', 't', 't');
INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) VALUES ('ev1', 't1', 'created', 't');
INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, created_at)
  VALUES ('i1', 'p1', 'a.jpg', 'a.jpg', 'image/jpeg', 'x', 't');
)SQL";

// The cases run from top to bottom on one file, and accepted ones leave their changes behind. Task
// group 'g2' shows it: two attempts are refused and leave nothing, so the third can use the same
// id. Put a new case where the rows it needs still exist.
TEST_F(NewStoreFile, RefusesValuesOutsideItsChecks) {
  // These rows go in parents first: product p1, task group g1, language task l1, job j1, then
  // asset a1, publication task t1 and its event. An insert placed before the row it refers to
  // would break its foreign key. Columns not named take their defaults.
  file.script(kParents);
  const struct {
    const char* sql;
    // True expects an integrity error of whatever kind: a check, a uniqueness rule and a foreign
    // key look the same here. A refused case should thus be valid in all but one respect, or a
    // forgotten NOT NULL column could be what stops it. Where a limit has an accepted neighbour,
    // the pair marks the edge, as with requested_video_count 4 and 3.
    bool refused;
  } cases[] = {
      {"INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
       "created_at, updated_at) VALUES ('g2', 'p1', 'd', 0, 10, '{}', 't', 't')",
       true},
      {"INSERT INTO task_groups (id, product_id, scheduled_date, total_count, videos_per_request, duration_seconds, "
       "product_snapshot, created_at, updated_at) VALUES ('g2', 'p1', 'd', 1, 4, 10, '{}', 't', 't')",
       true},
      {"INSERT INTO task_groups (id, product_id, scheduled_date, total_count, videos_per_request, duration_seconds, "
       "product_snapshot, created_at, updated_at) VALUES ('g2', 'p1', 'd', 1, 3, 15, '{}', 't', 't')",
       false},
      {"UPDATE task_groups SET duration_seconds = 12 WHERE id = 'g1'", true},
      {"UPDATE language_tasks SET output_count = 0 WHERE id = 'l1'", true},
      {"UPDATE language_tasks SET prompt_mode = 'mixed' WHERE id = 'l1'", true},
      {"UPDATE language_tasks SET prompt_mode = 'custom' WHERE id = 'l1'", false},
      {"UPDATE generation_jobs SET requested_video_count = 4 WHERE id = 'j1'", true},
      {"UPDATE generation_jobs SET requested_video_count = 3 WHERE id = 'j1'", false},
      {"INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, created_at, updated_at) "
       "VALUES ('j2', 'g1', 'l1', 1, 't', 't')",
       true},
      {"UPDATE video_assets SET status = 'archived' WHERE id = 'a1'", true},
      {"UPDATE video_assets SET source_type = 'copied' WHERE id = 'a1'", true},
      {"UPDATE video_assets SET thumbnail_status = 'lost' WHERE id = 'a1'", true},
      {"UPDATE publication_tasks SET status = 'cancelled' WHERE id = 't1'", false},
      {"UPDATE publication_tasks SET status = 'published' WHERE id = 't1'", true},
      {"UPDATE publication_tasks SET publish_mode = 'scheduled_fill' WHERE id = 't1'", false},
      {"UPDATE publication_tasks SET publish_mode = 'now' WHERE id = 't1'", true},
      {"INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, status, "
       "created_at, updated_at) VALUES ('m1', 'p1', 's1', 'US', '1', 'gone', 't', 't')",
       true},
      {"INSERT INTO video_archive_transactions (id, generation_job_id, profile_id, flow, state, created_at, "
       "updated_at) VALUES ('x1', 'j1', 'nobody', 'worker', 'prepared', 't', 't')",
       true},  // the profile does not exist
      {"INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
       "account_policy, start_date, created_at, updated_at) VALUES ('b1', 's1', 'e1', 'week', 'manual', "
       "'capacity', 'd', 't', 't')",
       true},
      {"INSERT INTO worker_runtime (id, updated_at) VALUES (2, 't')", true},
      {"INSERT INTO script_runner_runtime (id, updated_at) VALUES (2, 't')", true},
      {"INSERT INTO publication_scheduler_runtime (id, updated_at) VALUES (2, 't')", true},
      {"INSERT INTO profile_session_locks VALUES ('enterprise', 'e1', 'o', '', 't', 't', 't')", false},
      {"INSERT INTO profile_session_locks VALUES ('chrome', 'e1', 'o', '', 't', 't', 't')", true},
      {"DELETE FROM products WHERE id = 'p1'", true},  // task groups and assets still refer to it
  };
  // The statement is printed on failure because the cases have no names. EXPECT lets the remaining
  // cases run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(refused(c.sql), c.refused) << c.sql;
}

// Shop and country stay the same throughout, so only key and name decide. A row with a key is
// known by that key, and a row with an empty key by its name.
TEST_F(NewStoreFile, TellsPublishAccountsApartByKeyElseName) {
  file.script(kParents);
  // The arguments are joined into the SQL between single quotes without escaping, so an id, key or
  // name passed here must not contain a quote.
  const auto account = [&](const char* id, const char* key, const char* name) {
    return refused(std::string("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, "
                               "account_name, created_at, updated_at) VALUES ('") +
                   id + "', 's1', 'US', '" + key + "', '" + name + "', 't', 't')");
  };
  EXPECT_FALSE(account("k1", "A", "first"));
  // The table's own four-column UNIQUE would let this row in, because the name differs. Only the
  // unique index on shop, country and key can refuse it.
  EXPECT_TRUE(account("k2", "A", "second"));  // same key, other name
  EXPECT_FALSE(account("n1", "", "Shown"));
  EXPECT_TRUE(account("n2", "", "Shown"));  // same name, both without key
  // This passes only because the unique index on names leaves out rows that have a key. If it
  // covered the whole table, "Shown" from n1 would block k3.
  EXPECT_FALSE(account("k3", "B", "Shown"));  // a keyed row may share an unkeyed row's name
}

TEST_F(NewStoreFile, NumbersTheOutputsOfOneJob) {
  file.script(kParents);
  // The job is given as a piece of SQL, so "'j1'" brings its own quotes and "NULL" stands bare.
  // Quoting it in here would store the text NULL instead of no job at all.
  const auto asset = [&](const char* id, const char* job, int index) {
    return refused(std::string("INSERT INTO video_assets (id, product_id, generation_job_id, output_index, "
                               "stored_path, country, language, created_at) VALUES ('") +
                   id + "', 'p1', " + job + ", " + std::to_string(index) + ", 'v', 'US', 'en', 't')");
  };
  // Asset a1 was inserted without an output number and took the default, 1. The id a2 is new, so
  // the repeated pair of j1 and 1 is what gets refused, while number 2 on the next line is free.
  EXPECT_TRUE(asset("a2", "'j1'", 1));
  EXPECT_FALSE(asset("a3", "'j1'", 2));
  // Assets without a job can share an output number, because NULL values never count as equal in a
  // SQLite unique index.
  EXPECT_FALSE(asset("imp1", "NULL", 1));
  EXPECT_FALSE(asset("imp2", "NULL", 1));
}

// The parent rows put one row into each table counted here, so a count of 0 means the delete
// reached it. The three deletes depend on their order, since a product cannot go while task groups
// or assets refer to it. SQLite follows such delete actions only on connections with foreign keys
// switched on.
TEST_F(NewStoreFile, CascadesDeletesWhereTheLayoutSays) {
  file.script(kParents);
  // Reaches two levels down: asset a1 takes publication task t1 with it, and t1 takes its event
  // ev1.
  file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM video_assets WHERE id = 'a1'"); });
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM publication_tasks"), 0);
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM publication_task_events"), 0);

  file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM task_groups WHERE id = 'g1'"); });
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM language_tasks"), 0);
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM generation_jobs"), 0);

  // The same delete is refused at the end of RefusesValuesOutsideItsChecks. Here it succeeds
  // because a1 and g1 are already gone, and the product image does not hold the product back but
  // is removed along with it.
  file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM products WHERE id = 'p1'"); });
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM product_images"), 0);
}

}  // namespace
}  // namespace korv
