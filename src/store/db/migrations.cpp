// The schema set-up: one unit of work that brings any file to the current layout.
#include "store/db/migrations.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "store/db/database.h"
#include "store/db/schema.h"
#include "store/base/text.h"

namespace korv::migrations {

// Brings a store file to the current layout and can run at every start. The set-up first applies
// the schema script, then probes whether a table must be swapped, because foreign keys can only be
// switched off while no transaction is open. The upgrade steps follow in a fixed order on one
// shared connection, each looking at columns, stored creation text or a marker before changing
// anything. Names of swapped tables collect in one set, and the references around them are checked
// just before the commit.
TableColumns::TableColumns(RetryingConnection& conn, std::string table) : conn_(conn), table_(std::move(table)) {
  for (const Row& row : conn_.execute("SELECT name FROM pragma_table_info(?)", {table_}))
    names_.insert(row.text("name"));
}

// The name is recorded only after the ALTER succeeds, so a failed addition leaves the set matching
// the table. The lookup is case-sensitive although SQLite's column names are not, so spell the
// name as the table does. Table, name and definition become SQL text because SQLite cannot bind
// them as parameters.
bool TableColumns::add_if_missing(std::string_view name, std::string_view definition) {
  if (has(name)) return false;
  conn_.execute("ALTER TABLE " + table_ + " ADD COLUMN " + std::string(name) + " " + std::string(definition));
  names_.insert(std::string(name));
  return true;
}

void TableColumns::add_missing(std::initializer_list<Column> columns) {
  for (const Column& column : columns) add_if_missing(column.name, column.definition);
}

void add_column_tolerating_duplicate(RetryingConnection& conn, std::string_view table, std::string_view name,
                                     std::string_view definition) {
  try {
    conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(name) + " " +
                 std::string(definition));
  } catch (const SqliteOperationalError& error) {
    // SQLite reports a duplicate column under its generic error code, so only the message text
    // tells it apart from other failures.
    if (std::string_view(error.what()).find("duplicate column name") == std::string_view::npos) throw;
  }
}

std::string creation_text(RetryingConnection& conn, std::string_view table) {
  auto cursor = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  const auto row = cursor.fetchone();
  return row ? row->text("sql") : std::string();
}

// A plain text search: case, spacing and quotes must match the stored statement exactly. A table
// that does not exist has empty creation text and so contains no piece.
bool creation_text_contains(RetryingConnection& conn, std::string_view table, std::string_view piece) {
  return creation_text(conn, table).find(piece) != std::string::npos;
}

// An unknown table or column gives no row and counts as nullable. The column name is quoted
// because NOTNULL is an SQLite keyword.
bool column_is_not_null(RetryingConnection& conn, std::string_view table, std::string_view column) {
  auto cursor = conn.execute("SELECT \"notnull\" FROM pragma_table_info(?) WHERE name = ?", {table, column});
  const auto row = cursor.fetchone();
  return row && (*row)[0].as_int() != 0;
}

bool migration_marker_exists(RetryingConnection& conn, std::string_view key) {
  return !conn.execute("SELECT 1 FROM settings WHERE key = ?", {key}).empty();
}

// An upsert, so writing a marker that is already there refreshes its time instead of failing on
// the key.
void write_migration_marker(RetryingConnection& conn, std::string_view key) {
  conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, 'true', datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key});
}

std::string join_creative_brief(std::string_view style, std::string_view scene) {
  const std::string a = text::trim(style);
  const std::string b = text::trim(scene);
  if (!a.empty() && !b.empty()) return a + "；" + b;
  // At least one side is empty here, so the result is the other side without a separator, or empty
  // when both are blank.
  return a + b;
}

void backfill_creative_brief(RetryingConnection& conn, std::string_view table) {
  const std::string name(table);
  std::vector<SqlParams> updates;
  for (const Row& row :
       conn.execute("SELECT id, creative_style, scene_direction FROM " + name + " WHERE creative_brief = ''")) {
    std::string brief = join_creative_brief(row.text("creative_style"), row.text("scene_direction"));
    // Rows whose two sources are both blank are left alone and are looked at again on the next
    // run. The brief comes before the id to match the order of the placeholders in the UPDATE.
    if (!brief.empty()) updates.push_back({std::move(brief), row["id"]});
  }
  if (!updates.empty()) conn.executemany("UPDATE " + name + " SET creative_brief = ? WHERE id = ?", updates);
}

namespace {

std::set<std::string, std::less<>> split_column_list(std::string_view columns) {
  std::set<std::string, std::less<>> names;
  // With "a, b" the passes yield "a" and "b", then pos moves past the size and the loop ends.
  // Because pos may equal the size, an empty list or a trailing comma adds an empty name.
  for (std::size_t pos = 0; pos <= columns.size();) {
    auto end = columns.find(',', pos);
    if (end == std::string_view::npos) end = columns.size();
    names.insert(text::trim(columns.substr(pos, end - pos)));
    pos = end + 1;
  }
  return names;
}

// Matches upper-case prefixes only, so a table constraint in the script must begin with one of
// these words to be carried into a rebuilt table.
bool is_table_constraint(std::string_view line) {
  for (std::string_view word : {"UNIQUE", "PRIMARY KEY", "CHECK", "FOREIGN KEY"})
    if (line.substr(0, word.size()) == word) return true;
  return false;
}

}  // namespace

// Reads the script as text, not as parsed SQL, so it relies on the layout: this exact opening
// line, one whole definition per line, and a closing ");" at the start of its own line.
std::string table_definition_from_schema(std::string_view table, std::string_view new_table,
                                         std::string_view columns) {
  const std::string head = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (\n";
  const auto start = SCHEMA.find(head);
  if (start == std::string_view::npos) throw std::logic_error("no table in the schema script: " + std::string(table));
  const auto body_start = start + head.size();
  const std::string_view body = SCHEMA.substr(body_start, SCHEMA.find("\n);", body_start) - body_start);
  const auto wanted = split_column_list(columns);

  std::string definition = "CREATE TABLE " + std::string(new_table) + " (";
  bool first = true;
  for (std::size_t pos = 0; pos < body.size();) {
    auto end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    // On a blank line the search returns npos; the min turns that into the line's length, leaving
    // it empty.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    // The script's commas go and are put back between kept lines, since dropping the last column
    // would otherwise leave a dangling comma.
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    // The first word decides. For "id, status", the line "status TEXT NOT NULL" stays, "note TEXT"
    // is skipped, and "UNIQUE(id, status)" stays as a constraint. A requested name the script
    // lacks is not reported here; the INSERT in rebuild_table then fails on it.
    if (wanted.count(line.substr(0, line.find(' '))) == 0 && !is_table_constraint(line)) continue;
    definition += (first ? "\n    " : ",\n    ") + std::string(line);
    first = false;
  }
  return definition + "\n)";
}

void rebuild_table(RetryingConnection& conn, std::string_view table, std::string_view columns,
                   std::string_view copy_select) {
  const std::string name(table);
  const std::string replacement = name + "_migration";
  conn.execute(table_definition_from_schema(table, replacement, columns));
  conn.execute("INSERT INTO " + replacement + " (" + std::string(columns) + ") " + std::string(copy_select));
  // Dropping the old table before the rename keeps references in other tables pointing at the
  // original name; renaming the old one away would make recent SQLite rewrite them. Its indexes
  // and triggers disappear with it.
  conn.execute("DROP TABLE " + name);
  conn.execute("ALTER TABLE " + replacement + " RENAME TO " + name);
}

// True when a stored definition lacks a newer status value or still has an outdated constraint; a
// table that does not exist also counts for the first two tests. A new reason to rebuild must be
// added here too, or its drop would run with foreign keys on.
bool any_rebuild_pending(RetryingConnection& conn) {
  return !creation_text_contains(conn, "publication_tasks", "'cancelled'") ||
         !creation_text_contains(conn, "video_assets", "'discarded'") ||
         creation_text_contains(conn, "video_assets", "generation_job_id TEXT UNIQUE") ||
         column_is_not_null(conn, "video_assets", "generation_job_id") ||
         creation_text_contains(conn, "tiktok_publish_account_mappings", "UNIQUE(shop_id, country_code)");
}

void upgrade_runtime_tables(RetryingConnection& conn) {
  TableColumns worker(conn, "worker_runtime");
  // SQLite refuses to add a NOT NULL column without a non-null default, so each such column here
  // has one. With foreign keys on, an added REFERENCES column must default to NULL, as the profile
  // column does.
  worker.add_missing({
      {"lease_owner_id", "TEXT NOT NULL DEFAULT ''"},
      {"lease_expires_at", "TEXT"},
      {"worker_pid", "INTEGER"},
      {"worker_revision", "TEXT NOT NULL DEFAULT ''"},
      {"restart_requested_revision", "TEXT NOT NULL DEFAULT ''"},
      {"stop_requested_at", "TEXT"},
      {"manual_pause_requested", "INTEGER NOT NULL DEFAULT 0"},
      {"rotation_scheduled_date", "TEXT NOT NULL DEFAULT ''"},
      {"rotation_cycle_number", "INTEGER NOT NULL DEFAULT 1"},
      {"rotation_current_profile_id", "TEXT REFERENCES profiles(id)"},
      {"rest_completed_date", "TEXT NOT NULL DEFAULT ''"},
      {"rest_completed_count", "INTEGER NOT NULL DEFAULT 0"},
      {"rest_until", "TEXT"},
  });

  TableColumns batches(conn, "script_generation_batches");
  batches.add_if_missing("deadline_at", "TEXT");
  batches.add_if_missing("retry_after_at", "TEXT");

  TableColumns runner(conn, "script_runner_runtime");
  runner.add_missing({
      {"lease_owner_id", "TEXT NOT NULL DEFAULT ''"},
      {"lease_expires_at", "TEXT"},
      {"runner_pid", "INTEGER"},
  });

  TableColumns scheduler(conn, "publication_scheduler_runtime");
  scheduler.add_if_missing("heartbeat_at", "TEXT");
  scheduler.add_if_missing("last_error", "TEXT NOT NULL DEFAULT ''");
}

void create_set_up_indexes(RetryingConnection& conn) {
  // Built anew at every run, so a file whose index an earlier version defined differently gets
  // the current one.
  conn.execute("DROP INDEX IF EXISTS idx_generation_jobs_status");
  conn.execute("DROP INDEX IF EXISTS idx_generation_jobs_status_priority");
  conn.execute(
      "CREATE INDEX idx_generation_jobs_status_priority "
      "ON generation_jobs(status, next_attempt_at, run_priority, created_at)");
  // IF NOT EXISTS compares the name alone, so a changed definition reaches existing files only if
  // the old index is dropped first, as above.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_generation_jobs_reserved_profile "
      "ON generation_jobs(status, reserved_profile_id, next_attempt_at, run_priority, created_at)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_stores_parent ON stores(parent_store_id, name)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_stores_enterprise_profile "
      "ON stores(enterprise_profile_id, parent_store_id, name)");
  // A rebuilt asset table lost the script's index; bring it back now rather than at the next start.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_video_assets_product_status ON video_assets(product_id, status, created_at)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_video_assets_published_store ON video_assets(published_store_id, status)");
  // Uniqueness of the pair lets one job own several assets, one per output_index, which a UNIQUE
  // on the job column alone would forbid. Assets without a job stay outside the index. Existing
  // duplicates make this statement fail, and with it the set-up.
  conn.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_video_assets_job_output "
      "ON video_assets(generation_job_id, output_index) WHERE generation_job_id IS NOT NULL");
  // SQLite can use this partial index only for queries whose conditions imply the published
  // status.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_video_assets_published_date_store "
      "ON video_assets(published_at, published_store_id) WHERE status = 'published'");
}

// Each runtime table gets its row with id 1 only when that row is absent, so a restart never
// overwrites recorded state.
void seed_runtime_rows(RetryingConnection& conn) {
  conn.execute(
      "INSERT INTO worker_runtime (id, status, message, updated_at) "
      "SELECT 1, 'stopped', ?, datetime('now') WHERE NOT EXISTS (SELECT 1 FROM worker_runtime WHERE id = 1)",
      {"本地 Worker 尚未启动"});
  conn.execute(
      "INSERT INTO script_runner_runtime (id, status, message, updated_at) "
      "SELECT 1, 'stopped', ?, datetime('now') "
      "WHERE NOT EXISTS (SELECT 1 FROM script_runner_runtime WHERE id = 1)",
      {"拍摄脚本 Runner 尚未启动"});
  conn.execute(
      "INSERT INTO publication_scheduler_runtime (id, manual_pause_requested, message, updated_at) "
      "SELECT 1, 0, ?, datetime('now') "
      "WHERE NOT EXISTS (SELECT 1 FROM publication_scheduler_runtime WHERE id = 1)",
      {"发布调度器等待下一项计划任务"});
}

namespace {

// A rebuild ran with foreign keys off; before its transaction commits, the swapped tables and
// the tables that refer to them must hold only references that resolve. The check stays on those
// tables so that an unrelated old orphan elsewhere in the file never blocks every start.
void check_references_after_rebuild(RetryingConnection& conn, const RebuiltTables& rebuilt) {
  // A copy, so the loop can add referring tables while it walks the original set.
  std::set<std::string> tables(rebuilt.begin(), rebuilt.end());
  for (const std::string& table : rebuilt) {
    for (const Row& row : conn.execute(
             "SELECT DISTINCT m.name FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
             "WHERE m.type = 'table' AND f.\"table\" = ?",
             {table}))
      tables.insert(row.text("name"));
  }
  for (const std::string& table : tables) {
    auto violations = conn.execute("SELECT \"table\", rowid, parent FROM pragma_foreign_key_check(?)", {table});
    if (const auto row = violations.fetchone()) {
      // Throwing leaves the block before its commit, so run_unit rolls back the open transaction.
      // One violation is enough to stop.
      throw SqliteIntegrityError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                 "FOREIGN KEY constraint failed after rebuilding tables: row " +
                                     (*row)["rowid"].as_text() + " of " + row->text("table") +
                                     " refers to a missing row of " + row->text("parent"));
    }
  }
}

}  // namespace
}  // namespace korv::migrations

namespace korv {

void initialize_database(const LocalDatabase& db) {
  using namespace migrations;
  if (db.path().has_parent_path()) std::filesystem::create_directories(db.path().parent_path());
  db.connect([](RetryingConnection& conn) {
    conn.execute("PRAGMA journal_mode = WAL");
    // The script skips tables that already exist, whatever their columns, which is why the
    // upgrades follow. It also commits any open transaction, so it must run before they write.
    conn.executescript(SCHEMA);

    // Nothing has written yet, so no transaction is open and the switch takes effect.
    const bool rebuilding = any_rebuild_pending(conn);
    if (rebuilding) conn.execute("PRAGMA foreign_keys = OFF");
    RebuiltTables rebuilt;

    upgrade_products_and_images(conn);
    // Shared by the early and late job steps, so the late one sees columns the early one added
    // through this object; changes made any other way stay unseen.
    TableColumns jobs(conn, "generation_jobs");
    upgrade_generation_jobs_and_cards(conn, jobs);
    upgrade_task_groups(conn);
    upgrade_publication_tasks(conn, rebuilt);
    upgrade_generation_jobs_late(jobs);
    upgrade_profiles(conn);
    upgrade_stores(conn);
    upgrade_publication_workflow(conn);
    upgrade_task_group_reference(conn);
    repair_historical_publication_tasks(conn);
    upgrade_video_assets(conn, rebuilt);
    upgrade_runtime_tables(conn);
    // Must follow the asset upgrade, because a rebuild there drops the table's indexes.
    create_set_up_indexes(conn);
    seed_runtime_rows(conn);
    upgrade_publish_account_mappings(conn, rebuilt);

    if (!rebuilt.empty()) check_references_after_rebuild(conn, rebuilt);
    conn.execute("PRAGMA optimize");
    // Committed here rather than left to connect, because SQLite ignores the foreign-key switch
    // inside a transaction. The later commit in connect finds nothing open.
    conn.commit();
    if (rebuilding) conn.execute("PRAGMA foreign_keys = ON");
  });
}

// Defined beside the set-up rather than in the engine, so the engine never includes the schema.
void LocalDatabase::initialize() const {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  initialize_database(*this);
}

}  // namespace korv
