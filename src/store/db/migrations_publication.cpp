// Set-up steps of the publication side: the task table's columns and its one rebuild, the shops'
// columns, the workflow back-fills and the one-time repairs of historical tasks.
#include <string>
#include <vector>

#include "store/db/database.h"
#include "store/base/ids.h"
#include "store/db/migrations.h"
#include "store/reference/seller_centre_hosts.h"
#include "store/base/text.h"

namespace korv::migrations {

namespace {

// Publish addresses of the global seller centre mark the shops and tasks of Asia-Pacific markets.
std::string global_seller_address() { return "https://" + std::string(markets::GLOBAL_SELLER_HOST) + "/"; }

// Files whose task status list predates cancellation get a table with the current status check.
// The 25 columns below are all that earlier versions had; later steps add the rest.
void rebuild_publication_tasks(RetryingConnection& conn) {
  conn.execute("DROP INDEX IF EXISTS idx_publication_tasks_asset_created");
  conn.execute("DROP INDEX IF EXISTS idx_publication_tasks_profile_status");
  const std::string columns =
      "id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, country, country_code, "
      "publish_url, status, scheduled_date, title, hashtags, product_reference, notes, external_url, "
      "external_video_id, last_error, evidence_path, created_at, updated_at, prepared_at, confirmed_at, "
      "cancelled_at, cancel_reason, attempt_count";
  rebuild_table(conn, "publication_tasks", columns, "SELECT " + columns + " FROM publication_tasks");
}

// One recovery of tasks a failed write-back left in attention: the tasks its condition and
// last-error prefix select, with a non-blank video id (Unicode white space counts as blank, which
// SQLite's trim does not know), each get an event and then the recovery's changes.
struct TaskRecovery {
  std::string_view marker;
  std::string_view condition;
  std::string_view last_error_prefix;
  std::string_view event_type;
  std::string_view message;
  std::string_view changes;  // SET clause; its one parameter is the message
};

void recover_tasks(RetryingConnection& conn, const TaskRecovery& recovery) {
  if (migration_marker_exists(conn, recovery.marker)) return;
  std::vector<Row> tasks;
  for (const Row& row : conn.execute("SELECT id, external_video_id, evidence_path FROM publication_tasks WHERE " +
                                         std::string(recovery.condition) +
                                         " AND substr(last_error, 1, length(?)) = ? ORDER BY rowid",
                                     {recovery.last_error_prefix, recovery.last_error_prefix}))
    if (!text::is_blank(row.text("external_video_id"))) tasks.push_back(row);

  if (!tasks.empty()) {
    std::vector<SqlParams> events;
    std::vector<SqlParams> updates;
    for (const Row& task : tasks) {
      events.push_back({new_record_id(), task["id"], recovery.event_type, recovery.message, task["evidence_path"]});
      updates.push_back({recovery.message, task["id"]});
    }
    conn.executemany(
        "INSERT INTO publication_task_events (id, publication_task_id, event_type, message, evidence_path, "
        "created_at) VALUES (?, ?, ?, ?, ?, datetime('now'))",
        events);
    conn.executemany("UPDATE publication_tasks SET " + std::string(recovery.changes) + " WHERE id = ?", updates);
  }
  write_migration_marker(conn, recovery.marker);
}

// Historical draft tasks whose quality submission was already due get parked rather than
// submitted in a burst at the first start of this version.
void pause_historical_quality_queue(RetryingConnection& conn) {
  if (migration_marker_exists(conn, MARKER_HISTORICAL_QUALITY_QUEUE_PAUSED)) return;
  conn.execute(
      "UPDATE publication_tasks SET quality_submission_due_at = NULL, progress_message = ?, "
      " updated_at = datetime('now') "
      "WHERE status = 'draft' AND quality_status = 'not_required' "
      " AND date(created_at) < date('now', 'localtime') "
      " AND datetime(quality_submission_due_at) <= datetime('now')",
      {"历史任务已暂停自动质检；请在任务页开始填表后再提交"});
  write_migration_marker(conn, MARKER_HISTORICAL_QUALITY_QUEUE_PAUSED);
}

// Tasks whose quality submission reached TikTok but whose local write-back failed: they wait for
// the check result instead of being submitted again.
const TaskRecovery kQualityWritebackRecovery = {
    MARKER_QUALITY_WRITEBACK_RECOVERED,
    "status = 'attention' AND quality_status = 'checking' AND quality_submission_at IS NOT NULL "
    " AND EXISTS (SELECT 1 FROM publication_task_events AS e "
    "             WHERE e.publication_task_id = publication_tasks.id AND e.event_type = 'quality_checking')",
    "已识别到 TikTok 质检提交，但本地回写失败：",
    "quality_writeback_recovered",
    "已恢复历史质检回写失败任务：TikTok 质检已提交，当前等待检查结果；不会重新提交质检。",
    "status = 'ready_for_manual_publish', last_error = '', progress_message = ?, updated_at = datetime('now')",
};

// Tasks left in attention for want of a readable quality receipt although TikTok holds their
// video: they return to waiting for the check result.
const TaskRecovery kQualityReceiptRecovery = {
    MARKER_QUALITY_RECEIPT_ATTENTION_RECOVERED,
    "status = 'attention' AND quality_status IN ('not_required', 'failed', 'submission_pending')",
    "已识别到 TikTok 质检提交，但本地回写失败：未收到有效质检回执",
    "quality_receipt_attention_recovered",
    "已恢复历史质检回写失败任务：已保留 TikTok 视频 ID，当前等待检查结果；不会重新提交质检。",
    "status = 'ready_for_manual_publish', quality_status = 'checking', "
    "quality_submission_at = COALESCE(quality_submission_at, updated_at, created_at), "
    "quality_last_polled_at = NULL, quality_next_poll_at = datetime('now'), quality_failure_reason = '', "
    "progress_message = ?, last_error = '', updated_at = datetime('now')",
};

}  // namespace

void upgrade_publication_tasks(RetryingConnection& conn, RebuiltTables& rebuilt) {
  {
    TableColumns tasks(conn, "publication_tasks");
    tasks.add_missing({
        {"shop_id", "TEXT REFERENCES stores(id)"},
        {"country", "TEXT NOT NULL DEFAULT ''"},
        {"country_code", "TEXT NOT NULL DEFAULT ''"},
        {"publish_url", "TEXT NOT NULL DEFAULT ''"},
    });
    if (tasks.add_if_missing("scheduled_date", "TEXT NOT NULL DEFAULT ''"))
      conn.execute("UPDATE publication_tasks SET scheduled_date = substr(created_at, 1, 10) WHERE scheduled_date = ''");
    tasks.add_missing({
        {"cancelled_at", "TEXT"},
        {"cancel_reason", "TEXT NOT NULL DEFAULT ''"},
        {"attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    });
  }

  if (!creation_text_contains(conn, "publication_tasks", "'cancelled'")) {
    rebuild_publication_tasks(conn);
    rebuilt.insert("publication_tasks");
  }

  TableColumns tasks(conn, "publication_tasks");
  tasks.add_missing({
      {"progress_message", "TEXT NOT NULL DEFAULT ''"},
      {"tiktok_publish_account_key", "TEXT NOT NULL DEFAULT ''"},
      {"tiktok_publish_account_name", "TEXT NOT NULL DEFAULT ''"},
      {"scheduled_time", "TEXT NOT NULL DEFAULT '20:00'"},
      {"publication_batch_id", "TEXT REFERENCES publication_batches(id)"},
      {"market_slot", "TEXT NOT NULL DEFAULT ''"},
      {"publish_mode", "TEXT NOT NULL DEFAULT 'manual'"},
      {"final_submission_at", "TEXT"},
      {"quality_submission_due_at", "TEXT"},
      {"quality_submission_at", "TEXT"},
      {"quality_last_polled_at", "TEXT"},
      {"quality_next_poll_at", "TEXT"},
      {"quality_status", "TEXT NOT NULL DEFAULT 'not_required'"},
      {"quality_failure_reason", "TEXT NOT NULL DEFAULT ''"},
  });

  const std::string paused(HISTORICAL_QUALITY_PAUSED_PREFIX);
  conn.execute(
      "UPDATE publication_tasks SET quality_submission_due_at = created_at "
      "WHERE quality_submission_due_at IS NULL AND status = 'draft' AND quality_status = 'not_required' "
      " AND substr(progress_message, 1, length(?)) <> ?",
      {paused, paused});

  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_publication_tasks_asset_created "
      "ON publication_tasks(video_asset_id, created_at DESC)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_publication_tasks_profile_status "
      "ON publication_tasks(enterprise_profile_id, status, updated_at)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_publication_tasks_scheduled_fill_due "
      "ON publication_tasks(publish_mode, status, scheduled_date, scheduled_time, created_at)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_publication_tasks_quality_submission_due "
      "ON publication_tasks(status, quality_status, quality_submission_due_at, created_at)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_publication_tasks_quality_poll_due "
      "ON publication_tasks(quality_status, quality_next_poll_at, updated_at)");
}

void upgrade_stores(RetryingConnection& conn) {
  TableColumns stores(conn, "stores");
  // Only a table the script created has the cascading sub-shop reference.
  stores.add_missing({
      {"parent_store_id", "TEXT REFERENCES stores(id)"},
      {"enterprise_profile_id", "TEXT REFERENCES enterprise_profiles(id)"},
      {"publish_url", "TEXT NOT NULL DEFAULT ''"},
      {"automation_key", "TEXT NOT NULL DEFAULT 'default'"},
  });
  if (stores.add_if_missing("market_type", "TEXT NOT NULL DEFAULT 'western'")) {
    const std::string address = global_seller_address();
    conn.execute(
        "UPDATE stores SET market_type = 'apac' "
        "WHERE automation_key = 'asia_direct' OR substr(publish_url, 1, length(?)) = ?",
        {address, address});
  }
}

void upgrade_publication_workflow(RetryingConnection& conn) {
  TableColumns tasks(conn, "publication_tasks");
  tasks.add_if_missing("publication_workflow", "TEXT NOT NULL DEFAULT ''");
  tasks.add_if_missing("publication_adapter_version", "TEXT NOT NULL DEFAULT ''");

  const std::string address = global_seller_address();
  conn.execute(
      "UPDATE publication_tasks SET publication_workflow = CASE "
      " WHEN instr(publish_url, 'tab=quality-check') > 0 OR quality_status <> 'not_required' THEN 'western_quality' "
      " WHEN substr(publish_url, 1, length(?)) = ? THEN 'apac_direct' "
      " ELSE 'western_direct' END "
      "WHERE publication_workflow = ''",
      {address, address});
  conn.execute(
      "UPDATE publication_tasks SET publication_adapter_version = 'legacy-v1' WHERE publication_adapter_version = ''");
}

void repair_historical_publication_tasks(RetryingConnection& conn) {
  pause_historical_quality_queue(conn);

  // A paused task keeps no due time, whoever wrote one since.
  const std::string paused(HISTORICAL_QUALITY_PAUSED_PREFIX);
  conn.execute(
      "UPDATE publication_tasks SET quality_submission_due_at = NULL, updated_at = datetime('now') "
      "WHERE status = 'draft' AND quality_status = 'not_required' AND substr(progress_message, 1, length(?)) = ?",
      {paused, paused});

  recover_tasks(conn, kQualityWritebackRecovery);
  recover_tasks(conn, kQualityReceiptRecovery);
}

}  // namespace korv::migrations
