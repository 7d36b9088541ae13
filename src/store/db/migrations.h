#pragma once
// Building blocks of the schema set-up, shared by its step families. Every step looks at the file
// first (a table's columns, its stored creation text, a marker row) and changes it only when the
// look says so, so the whole set-up can run at every start.
#ifndef KORV_INTERNAL_STORE
#error "the migrations are internal to korv_store: use LocalDatabase::initialize"
#endif
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace korv {
class RetryingConnection;
}

namespace korv::migrations {

// The column names of one table as SQLite's table-information pragma lists them, kept current as
// columns are added through it.
class TableColumns {
 public:
  TableColumns(RetryingConnection& conn, std::string table);
  bool has(std::string_view name) const { return names_.count(std::string(name)) > 0; }
  // Appends the column (SQLite's column addition) unless the table has it; true when added.
  bool add_if_missing(std::string_view name, std::string_view definition);
  struct Column {
    std::string_view name;
    std::string_view definition;
  };
  // The same for each column, in the order given.
  void add_missing(std::initializer_list<Column> columns);

 private:
  RetryingConnection& conn_;
  std::string table_;
  std::set<std::string, std::less<>> names_;
};

// Adds a column, tolerating only SQLite's duplicate-column refusal (another process may have
// added it a moment ago); every other error propagates.
void add_column_tolerating_duplicate(RetryingConnection& conn, std::string_view table, std::string_view name,
                                     std::string_view definition);

// The creation statement SQLite stores for a table; empty when the table does not exist.
std::string creation_text(RetryingConnection& conn, std::string_view table);
bool creation_text_contains(RetryingConnection& conn, std::string_view table, std::string_view piece);
bool column_is_not_null(RetryingConnection& conn, std::string_view table, std::string_view column);

// One-shot repairs: a marker row in settings, written in the repair's own transaction.
bool migration_marker_exists(RetryingConnection& conn, std::string_view key);
void write_migration_marker(RetryingConnection& conn, std::string_view key);

// "A" and "B" joined by the full-width separator when both are non-empty, after trimming; the
// back-fill of the creative brief that replaced the two older columns.
std::string join_creative_brief(std::string_view style, std::string_view scene);
// Fills every empty `creative_brief` of `table` from `creative_style` and `scene_direction`.
void backfill_creative_brief(RetryingConnection& conn, std::string_view table);

// The creation statement of `new_table` with the definitions that the schema script gives the
// named columns of `table` (in the script's order) and the table's own constraints. Rebuilds take
// their layout from here, so a rebuilt table is defined exactly as a new file defines it.
std::string table_definition_from_schema(std::string_view table, std::string_view new_table,
                                         std::string_view columns);

// Replaces `table` by a copy that has only `columns` ("a, b, c"): creates `table`_migration as
// the script defines them, fills it with `copy_select` (one value per column, in that order),
// drops the old table and renames the new one. Runs with foreign keys off, so no cascade fires
// while the old table goes.
void rebuild_table(RetryingConnection& conn, std::string_view table, std::string_view columns,
                   std::string_view copy_select);

// Tables swapped for a new copy during this run, whose references are checked before commit.
using RebuiltTables = std::set<std::string>;

// What a rebuild needs to know up front: foreign keys must be off before the first data change,
// because SQLite ignores the switch inside a transaction and a drop would run every cascade.
bool any_rebuild_pending(RetryingConnection& conn);

// ---- step families, in the order the set-up runs them ----
void upgrade_products_and_images(RetryingConnection& conn);
void upgrade_generation_jobs_and_cards(RetryingConnection& conn, TableColumns& jobs);
void upgrade_task_groups(RetryingConnection& conn);
void upgrade_publication_tasks(RetryingConnection& conn, RebuiltTables& rebuilt);
void upgrade_generation_jobs_late(TableColumns& jobs);
void upgrade_profiles(RetryingConnection& conn);
void upgrade_stores(RetryingConnection& conn);
void upgrade_publication_workflow(RetryingConnection& conn);
void upgrade_task_group_reference(RetryingConnection& conn);
void repair_historical_publication_tasks(RetryingConnection& conn);
void upgrade_video_assets(RetryingConnection& conn, RebuiltTables& rebuilt);
void upgrade_runtime_tables(RetryingConnection& conn);
void create_set_up_indexes(RetryingConnection& conn);
void seed_runtime_rows(RetryingConnection& conn);
void upgrade_publish_account_mappings(RetryingConnection& conn, RebuiltTables& rebuilt);

// The markers of the one-time repairs; earlier files carry them, so they never change.
inline constexpr std::string_view MARKER_HISTORICAL_QUALITY_QUEUE_PAUSED =
    "migration.zt_korv_fix_379_historical_quality_queue_paused";
inline constexpr std::string_view MARKER_QUALITY_WRITEBACK_RECOVERED =
    "migration.zt_korv_fix_415_quality_writeback_recovered";
inline constexpr std::string_view MARKER_QUALITY_RECEIPT_ATTENTION_RECOVERED =
    "migration.zt_korv_fix_417_quality_receipt_attention_recovered";

// The progress message that marks a draft task whose automatic quality submission was paused.
inline constexpr std::string_view HISTORICAL_QUALITY_PAUSED_PREFIX = "历史任务已暂停自动质检";

}  // namespace korv::migrations
