// The set-up on files of earlier versions: each family of older layout is repaired once, keeps
// every row, and a second run leaves the file as the first left it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/db/schema.h"
#include "support/store_file.h"

namespace korv {
namespace {

using testing::StoreFile;

// The blank between date and time tells a stamp written by SQLite's own datetime functions from
// the rows of these tests, which use "T" or a bare 't'. A full match therefore proves that a
// set-up step rewrote the column: "2026-01-01T10:00:00" does not match.
const std::regex kSqliteUtc(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
// Serves as the expected progress message and, in is_paused_task_stamp, as the mark of a paused
// row, so it has to equal the text the set-up writes byte for byte.
constexpr const char* kPausedMessage = "历史任务已暂停自动质检；请在任务页开始填表后再提交";

// Rows in the columns every layout of these tables had.
constexpr const char* kBaseRows = R"SQL(
INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'Lamp', '2026-01-01T08:00:00', '2026-01-01T08:00:00');
INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, created_at, updated_at)
  VALUES ('g1', 'p1', '2026-01-02', 3, 10, '{}', '2026-01-01T08:00:00', '2026-01-01T08:00:00');
INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at)
  VALUES ('l1', 'g1', 'US', 'en', 3, 'global', '2026-01-01T08:00:00');
INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, updated_at) VALUES
  ('j1', 'g1', 'l1', 1, 'completed', '2026-01-01T08:00:00', '2026-01-01T08:00:00'),
  ('j2', 'g1', 'l1', 2, 'draft', '2026-01-01T08:00:00', '2026-01-01T08:00:00'),
  ('j3', 'g1', 'l1', 3, 'completed', '2026-01-01T08:00:00', '2026-01-01T08:00:00');
INSERT INTO stores (id, name, created_at, updated_at) VALUES ('s1', 'Shop', '2026-01-01T08:00:00', '2026-01-01T08:00:00');
INSERT INTO enterprise_profiles (id, name, local_path, created_at, updated_at)
  VALUES ('e1', 'Seller', '/profiles/e1', '2026-01-01T08:00:00', '2026-01-01T08:00:00');
INSERT INTO video_assets (id, product_id, generation_job_id, stored_path, country, language, status, created_at) VALUES
  ('a1', 'p1', 'j1', 'videos/a1.mp4', 'US', 'en', 'generated', '2026-01-01T09:00:00'),
  ('a2', 'p1', 'j2', 'videos/a2.mp4', 'US', 'en', 'generated', '2026-01-01T09:00:00'),
  ('a3', 'p1', 'j3', 'videos/a3.mp4', 'US', 'en', 'published', '2026-01-01T09:00:00');
)SQL";

// Tasks and events in the columns of the current layout.
constexpr const char* kCurrentTaskRows = R"SQL(
INSERT INTO publication_tasks (id, video_asset_id, country_store_id, enterprise_profile_id, status, scheduled_date, created_at, updated_at) VALUES
  ('t1', 'a1', 's1', 'e1', 'failed', '2026-01-02', '2026-01-01T10:00:00', '2026-01-01T10:00:00'),
  ('t2', 'a1', 's1', 'e1', 'manually_confirmed', '2026-01-02', '2026-01-01T10:00:00', '2026-01-01T10:00:00'),
  ('t3', 'a3', 's1', 'e1', 'failed', '2026-01-02', '2026-01-01T10:00:00', '2026-01-01T10:00:00');
INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) VALUES
  ('ev1', 't1', 'created', '2026-01-01T10:00:00'),
  ('ev2', 't2', 'created', '2026-01-01T10:00:00'),
  ('ev3', 't3', 'created', '2026-01-01T10:00:00');
)SQL";

// Writes the older tables, lets the earlier version's script create the rest, then the rows.
void build_older_file(const StoreFile& file, const std::string& old_tables, const std::string& rows) {
  // The old tables go in first so that the schema script finds them in place and adds the others
  // around them. SQLite accepts a REFERENCES clause to a table that does not exist yet, so an old
  // child table may precede its parent. Rows come last because they need both groups of tables.
  file.script(old_tables);
  file.script(std::string(SCHEMA));
  file.script(rows);
}

using DumpFilter = std::function<bool(const std::string& line)>;

// A second run must leave the file as the first left it; `unstable` names lines a step rewrites
// at every run by design.
void expect_second_run_changes_nothing(const StoreFile& file, const DumpFilter& unstable = nullptr) {
  // Takes the lines by value and drops some from that copy. Erasing keeps the order of the
  // remaining lines, and the set difference below needs both inputs sorted.
  const auto keep = [&](std::vector<std::string> lines) {
    // An empty std::function tests as false, so without a filter the complete dumps are compared.
    if (unstable) std::erase_if(lines, unstable);
    return lines;
  };
  // Callers must have run initialize() once already. The first dump is then the result of that
  // run, and the call below counts as the second.
  const auto before = keep(testing::sorted_dump(file));
  file.db.initialize();
  const auto after = keep(testing::sorted_dump(file));
  std::vector<std::string> changed;
  // Collects the lines present in just one of the dumps. A row that changed shows up twice in the
  // message, once in its old form and once in its new form, while an added or lost row shows up
  // once.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changed));
  EXPECT_TRUE(changed.empty()) << "lines that differ:\n" << ::testing::PrintToString(changed);
}

// The table name is joined into the text because SQL parameters can stand for values but not for
// identifiers. Pass plain table names from the test itself.
std::int64_t rows_of(const StoreFile& file, const std::string& table) {
  return file.count("SELECT COUNT(*) FROM " + table);
}

// The simplest case of the second-run rule: with no old layout and no rows of its own, the second
// run has to find nothing left to write, seeds included.
TEST(SetUp, NewFileIsStableAcrossRuns) {
  StoreFile file;
  file.db.initialize();
  expect_second_run_changes_nothing(file);
  // Write-ahead logging is recorded in the database file, so asking for the mode without setting
  // it shows what the set-up left behind.
  EXPECT_EQ(file.value("PRAGMA journal_mode"), "wal");
}

// Covers tables that lack columns but whose existing constraints still hold. p1 has several images
// to choose between, p2 has a single one and p3 has none, which must not stop the step.
TEST(SetUp, CatalogueOfAnEarlierVersionGetsColumnsAndOneMainImagePerProduct) {
  StoreFile file;
  // The short stamps 't' are accepted because the columns are plain TEXT. Real times are given
  // just where the choice of the main image depends on them.
  build_older_file(file, R"SQL(
CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL, features TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE product_images (id TEXT PRIMARY KEY, product_id TEXT NOT NULL REFERENCES products(id) ON DELETE CASCADE,
  original_name TEXT NOT NULL, stored_path TEXT NOT NULL, content_type TEXT NOT NULL, sha256 TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
)SQL",
                   R"SQL(
INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', 'A', 't', 't'), ('p2', 'B', 't', 't'), ('p3', 'C', 't', 't');
INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, sort_order, created_at) VALUES
  ('i1', 'p1', 'a', 'a', 'image/jpeg', 'x', 1, '2026-01-01T01:00:00'),
  ('i2', 'p1', 'b', 'b', 'image/jpeg', 'x', 0, '2026-01-01T03:00:00'),
  ('i3', 'p1', 'c', 'c', 'image/jpeg', 'x', 0, '2026-01-01T02:00:00'),
  ('i4', 'p2', 'd', 'd', 'image/jpeg', 'x', 5, '2026-01-01T02:00:00');
)SQL");
  file.db.initialize();

  // The comparison includes the order. Columns added to an existing SQLite table go to its end, so
  // the six old ones keep their places and the four new ones follow in the order in which the
  // steps add them.
  EXPECT_EQ(testing::column_names(file, "products"),
            (std::vector<std::string>{"id", "name", "features", "enabled", "created_at", "updated_at",
                                      "tiktok_product_id", "auto_quality_enabled", "default_publication_shop_id",
                                      "main_image_id"}));
  // The main image is the one with the lowest sort_order, and the earliest created_at breaks a
  // tie. In p1, i1 is the oldest but has order 1 and loses; i2 and i3 share order 0, and i3 wins
  // with 02:00 against 03:00. i4 is alone in p2, so its order of 5 does not matter.
  const struct {
    const char* image;
    const char* role;
  } roles[] = {{"i1", "secondary"}, {"i2", "secondary"}, {"i3", "main"}, {"i4", "main"}};
  for (const auto& r : roles) EXPECT_EQ(file.value("SELECT role FROM product_images WHERE id = ?", {r.image}), r.role) << r.image;
  expect_second_run_changes_nothing(file);
}

// The old tables here lack columns whose values must be worked out from other data: the number of
// videos from video_assets, and the brief from the two older text columns.
TEST(SetUp, GenerationTablesOfAnEarlierVersionGetCountsAndCreativeBriefs) {
  StoreFile file;
  // video_assets is not among the old tables, so it comes from the schema script and already takes
  // output_index, which a1b needs as the second video of j1. The extra jobs use sequence numbers
  // 11 to 15 to stay clear of 1 to 3 under the UNIQUE rule on language task and sequence.
  build_older_file(file, R"SQL(
CREATE TABLE task_groups (id TEXT PRIMARY KEY, product_id TEXT NOT NULL REFERENCES products(id), scheduled_date TEXT NOT NULL,
  total_count INTEGER NOT NULL, global_prompt TEXT NOT NULL DEFAULT '', duration_seconds INTEGER NOT NULL,
  aspect_ratio TEXT NOT NULL DEFAULT '9:16', style TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'draft',
  product_snapshot TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE generation_jobs (id TEXT PRIMARY KEY, task_group_id TEXT NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
  language_task_id TEXT NOT NULL REFERENCES language_tasks(id) ON DELETE CASCADE, sequence_number INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft', assigned_profile_id TEXT REFERENCES profiles(id),
  creative_style TEXT NOT NULL DEFAULT '', scene_direction TEXT NOT NULL DEFAULT '', final_prompt TEXT NOT NULL DEFAULT '',
  attempt_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  UNIQUE(language_task_id, sequence_number));
CREATE TABLE creative_cards (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, creative_style TEXT NOT NULL DEFAULT '',
  scene_direction TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, local_path TEXT NOT NULL UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1, status TEXT NOT NULL DEFAULT 'available', daily_capacity INTEGER NOT NULL DEFAULT 6,
  cooldown_seconds INTEGER NOT NULL DEFAULT 480, priority INTEGER NOT NULL DEFAULT 100, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE worker_runtime (id INTEGER PRIMARY KEY CHECK (id = 1), status TEXT NOT NULL DEFAULT 'stopped',
  active_profile_id TEXT REFERENCES profiles(id), active_job_id TEXT REFERENCES generation_jobs(id),
  message TEXT NOT NULL DEFAULT '', started_at TEXT, heartbeat_at TEXT, updated_at TEXT NOT NULL);
CREATE TABLE publication_scheduler_runtime (id INTEGER PRIMARY KEY CHECK (id = 1),
  manual_pause_requested INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL);
)SQL",
                   std::string(kBaseRows) + R"SQL(
INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, language, created_at)
  VALUES ('a1b', 'p1', 'j1', 2, 'videos/a1b.mp4', 'US', 'en', 't');
INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, creative_style, scene_direction, created_at, updated_at) VALUES
  ('b1', 'g1', 'l1', 11, 'draft', '暖光', '厨房', 't', 't'),
  ('b2', 'g1', 'l1', 12, 'draft', '暖光', '', 't', 't'),
  ('b3', 'g1', 'l1', 13, 'draft', '', ' 厨房 ', 't', 't'),
  ('b4', 'g1', 'l1', 14, 'draft', '　', '厨房', 't', 't'),
  ('b5', 'g1', 'l1', 15, 'draft', '', '', 't', 't');
INSERT INTO creative_cards (id, name, creative_style, scene_direction, created_at, updated_at)
  VALUES ('c1', 'Card', '极简', '户外', 't', 't');
INSERT INTO worker_runtime (id, status, message, updated_at) VALUES (1, 'running', '旧版本的 Worker', 't');
)SQL");
  // Counts, briefs, added columns and seeds are all produced by this one call; the checks below
  // only read.
  file.db.initialize();

  // j1 is completed and owns a1 and a1b, which gives 2. j2 owns a2 but is a draft, so it stays at
  // 0. j3 is completed and its one video is already published, which still counts.
  const struct {
    const char* job;
    std::int64_t actual;
  } counts[] = {{"j1", 2}, {"j2", 0}, {"j3", 1}};
  for (const auto& c : counts)
    EXPECT_EQ(file.count("SELECT actual_video_count FROM generation_jobs WHERE id = ?", {c.job}), c.actual) << c.job;

  // Style and scene are trimmed and joined with a full-width semicolon, which appears just when
  // both parts hold text. b3 loses the blanks around its scene. The style of b4 is a single
  // ideographic space, which plain ASCII trimming would keep, and it has to count as empty. With
  // both parts empty, b5 gets an empty brief and no lone separator.
  const struct {
    const char* job;
    const char* brief;
  } briefs[] = {{"b1", "暖光；厨房"}, {"b2", "暖光"}, {"b3", "厨房"}, {"b4", "厨房"}, {"b5", ""}};
  for (const auto& b : briefs)
    EXPECT_EQ(file.value("SELECT creative_brief FROM generation_jobs WHERE id = ?", {b.job}), b.brief) << b.job;
  // Cards follow the same joining rule as jobs, checked here with both parts filled.
  EXPECT_EQ(file.value("SELECT creative_brief FROM creative_cards WHERE id = 'c1'"), "极简；户外");

  // Every column of the current layout, the older ones first in their old order.
  for (const char* table : {"generation_jobs", "task_groups", "profiles", "worker_runtime", "creative_cards",
                            "publication_scheduler_runtime"}) {
    // Both lists are sorted before the comparison, so it is about which columns exist and not
    // where they stand: columns added later sit at the end here but may sit elsewhere in a new
    // file.
    auto columns = testing::column_names(file, table);
    std::sort(columns.begin(), columns.end());
    // A new file made by the same set-up supplies the expected columns, so this check follows the
    // schema when a column is added and needs no list of its own.
    StoreFile fresh;
    fresh.db.initialize();
    auto expected = testing::column_names(fresh, table);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(columns, expected) << table;
  }
  // Rows that existed before a column was added take that column's default. These four values are
  // what the rest of the program reads from old rows, so a changed default changes the meaning of
  // old data.
  EXPECT_EQ(file.value("SELECT creative_source_type FROM task_groups WHERE id = 'g1'"), "auto");
  EXPECT_EQ(file.value("SELECT publication_reference FROM task_groups WHERE id = 'g1'"), "{}");
  EXPECT_EQ(file.count("SELECT run_priority FROM generation_jobs WHERE id = 'j1'"), 100);
  EXPECT_EQ(file.count("SELECT rotation_cycle_number FROM worker_runtime"), 1);

  // The old runtime row stays as it was; only the missing seeds are written.
  EXPECT_EQ(rows_of(file, "worker_runtime"), 1);
  // The seed for row 1 must give way to a row that is already there. Overwriting it would replace
  // the old message, and also the status 'running'.
  EXPECT_EQ(file.value("SELECT message FROM worker_runtime"), "旧版本的 Worker");
  // This table was old but empty, so here the seed is written, with its message.
  EXPECT_EQ(file.value("SELECT message FROM publication_scheduler_runtime"), "发布调度器等待下一项计划任务");
  expect_second_run_changes_nothing(file);
}

// Publication tasks whose status list predates cancellation, in shops that predate market types.
constexpr const char* kOldPublicationTables = R"SQL(
CREATE TABLE stores (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, country TEXT NOT NULL DEFAULT '',
  default_language TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, publish_url TEXT NOT NULL DEFAULT '', automation_key TEXT NOT NULL DEFAULT 'default');
CREATE TABLE publication_tasks (id TEXT PRIMARY KEY,
  video_asset_id TEXT NOT NULL REFERENCES video_assets(id) ON DELETE CASCADE,
  country_store_id TEXT NOT NULL REFERENCES stores(id),
  enterprise_profile_id TEXT NOT NULL REFERENCES enterprise_profiles(id),
  publish_url TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'preparing', 'filling', 'ready_for_manual_publish', 'manually_confirmed', 'failed', 'attention')),
  title TEXT NOT NULL DEFAULT '', hashtags TEXT NOT NULL DEFAULT '', product_reference TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '', external_url TEXT NOT NULL DEFAULT '', external_video_id TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '', evidence_path TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, prepared_at TEXT, confirmed_at TEXT);
)SQL";

// Has to follow kBaseRows, which supplies the shop s1, the profile e1 and the assets that the
// tasks refer to. s1 is given neither address nor key and so stands for a shop with nothing to
// judge it by. The quality-check tab of t1 sits among other query parameters, so it must be found
// wherever it stands in the address.
constexpr const char* kOldPublicationRows = R"SQL(
INSERT INTO stores (id, name, publish_url, automation_key, created_at, updated_at) VALUES
  ('s_us', 'US shop', 'https://seller-us.tiktok.com/content-hub?shop_region=US', 'default', 't', 't'),
  ('s_sg', 'SG shop', 'https://seller.tiktokglobalshop.com/content-hub?shop_region=SG', 'default', 't', 't'),
  ('s_key', 'Asia shop', '', 'asia_direct', 't', 't'),
  ('s_like', 'Lookalike', 'https://seller.tiktokglobalshop.com.example/content-hub', 'default', 't', 't');
INSERT INTO publication_tasks (id, video_asset_id, country_store_id, enterprise_profile_id, publish_url, status, title, created_at, updated_at) VALUES
  ('t1', 'a1', 's1', 'e1', 'https://seller-us.tiktok.com/content-management?from=tab&shop_region=US&tab=quality-check', 'failed', 'one', '2026-01-01T10:00:00', '2026-01-01T10:00:00'),
  ('t2', 'a1', 's1', 'e1', 'https://seller.tiktokglobalshop.com/content-hub?shop_region=SG', 'manually_confirmed', 'two', '2026-01-01T10:00:00', '2026-01-01T10:00:00'),
  ('t3', 'a3', 's1', 'e1', 'https://seller-us.tiktok.com/content-hub?shop_region=US', 'draft', 'three', '2026-01-03T10:00:00', '2026-01-03T10:00:00');
INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) VALUES
  ('ev1', 't1', 'created', 't'), ('ev2', 't2', 'created', 't'), ('ev3', 't3', 'created', 't');
)SQL";

// A dump line starts with its table name and a bar, and rfind with position 0 is a prefix test.
// The complete line of a paused task is left out, not just its time stamp, so other changes to
// such a row are not noticed by the second-run check.
bool is_paused_task_stamp(const std::string& line) {
  return line.rfind("publication_tasks|", 0) == 0 && line.find(kPausedMessage) != std::string::npos;
}

// The old CHECK list has no 'cancelled', and SQLite cannot alter a CHECK in place, so the table
// has to be built anew and its rows copied. Dropping a parent table while foreign keys are
// enforced deletes its rows first and cascades to the children, which is how a careless rebuild
// would lose the events.
TEST(SetUp, PublicationTasksOfAnEarlierVersionAreRebuiltWithTheirEvents) {
  StoreFile file;
  build_older_file(file, kOldPublicationTables, std::string(kBaseRows) + kOldPublicationRows);
  file.db.initialize();

  // New columns such as shop_id stand between old ones here, which adding columns could not
  // produce. The exact order shows that the table was really rebuilt.
  EXPECT_EQ(testing::column_names(file, "publication_tasks"),
            (std::vector<std::string>{
                "id", "video_asset_id", "country_store_id", "shop_id", "enterprise_profile_id", "country",
                "country_code", "publish_url", "status", "scheduled_date", "title", "hashtags", "product_reference",
                "notes", "external_url", "external_video_id", "last_error", "evidence_path", "created_at",
                "updated_at", "prepared_at", "confirmed_at", "cancelled_at", "cancel_reason", "attempt_count",
                "progress_message", "tiktok_publish_account_key", "tiktok_publish_account_name", "scheduled_time",
                "publication_batch_id", "market_slot", "publish_mode", "final_submission_at",
                "quality_submission_due_at", "quality_submission_at", "quality_last_polled_at",
                "quality_next_poll_at", "quality_status", "quality_failure_reason", "publication_workflow",
                "publication_adapter_version"}));
  // The event count matters as much as the task count: a cascade during the rebuild would leave
  // three tasks with no events.
  EXPECT_EQ(rows_of(file, "publication_tasks"), 3);
  EXPECT_EQ(rows_of(file, "publication_task_events"), 3);

  // The workflow comes from the address: t1 carries tab=quality-check, t2 is on the global seller
  // host, and t3 is on a US host without that tab. The old table has no scheduled date, so it
  // becomes the day of creation: "2026-01-03T10:00:00" gives "2026-01-03" for t3.
  const struct {
    const char* task;
    const char* title;
    const char* workflow;
    const char* scheduled_date;
  } tasks[] = {{"t1", "one", "western_quality", "2026-01-01"},
               {"t2", "two", "apac_direct", "2026-01-01"},
               {"t3", "three", "western_direct", "2026-01-03"}};
  for (const auto& t : tasks) {
    // at(0) throws if the row has vanished, so a lost task fails the test here instead of being
    // read as empty values.
    const auto row = file.query("SELECT * FROM publication_tasks WHERE id = ?", {t.task}).at(0);
    EXPECT_EQ(row.text("title"), t.title);
    EXPECT_EQ(row.text("publication_workflow"), t.workflow) << t.task;
    EXPECT_EQ(row.text("scheduled_date"), t.scheduled_date) << t.task;
    // From here on the values are the same for the three tasks: the old table has no column to
    // derive them from, so they come from defaults.
    EXPECT_EQ(row.text("scheduled_time"), "20:00");
    EXPECT_EQ(row.text("quality_status"), "not_required");
    EXPECT_EQ(row.text("publish_mode"), "manual");
    EXPECT_EQ(row.text("publication_adapter_version"), "legacy-v1");
  }
  // The historical draft was due long ago: parked instead of submitted at this start.
  const auto draft = file.query("SELECT * FROM publication_tasks WHERE id = 't3'").at(0);
  // The message and the missing due time belong together. The message marks the draft as paused,
  // and without it the step that gives drafts a due time would set one again.
  EXPECT_EQ(draft.text("progress_message"), kPausedMessage);
  EXPECT_TRUE(draft.is_null("quality_submission_due_at"));
  // The row was inserted with a "T" stamp, so the blank-separated form shows that pausing also
  // touched updated_at.
  EXPECT_TRUE(std::regex_match(draft.text("updated_at"), kSqliteUtc));

  // The rebuilt table takes the newer statuses, and its references still cascade.
  file.db.connect([](RetryingConnection& conn) { conn.execute("UPDATE publication_tasks SET status = 'cancelled' WHERE id = 't1'"); });
  // Removing t2 must take ev2 with it, which brings the events from 3 to 2. It would not if the
  // events still referred to the table that was replaced.
  file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM publication_tasks WHERE id = 't2'"); });
  EXPECT_EQ(rows_of(file, "publication_task_events"), 2);

  // A shop is apac by its host, as s_sg, or by its key alone, as s_key, which has no address.
  // s_like merely begins with the global host name and continues into another domain, so the host
  // must be compared as a whole. s1 has neither hint and falls back to western.
  const struct {
    const char* store;
    const char* market_type;
  } stores[] = {{"s_us", "western"}, {"s_sg", "apac"}, {"s_key", "apac"}, {"s_like", "western"}, {"s1", "western"}};
  for (const auto& s : stores)
    EXPECT_EQ(file.value("SELECT market_type FROM stores WHERE id = ?", {s.store}), s.market_type) << s.store;
  // t3 is a paused draft and its row is stamped anew at each run, so its line is filtered out. The
  // remaining lines must match exactly.
  expect_second_run_changes_nothing(file, is_paused_task_stamp);
}

// One historical form of video_assets: a label for the failure trace, the statement that creates
// the table, and SQL that runs after the rows to bring them into a state this form allowed.
struct OldAssetLayout {
  const char* name;
  const char* table;
  const char* extra_rows;
};

// Each entry has a constraint the current table no longer has: one job per video as UNIQUE, a
// status list without 'discarded', or a job that must not be null. Added columns cannot lift any
// of these, so each forces a rebuild. Later tests take the first entry by index and look for its
// text "generation_job_id TEXT UNIQUE", so keep both its place and its spelling.
const OldAssetLayout kOldAssetLayouts[] = {
    {"one video per job",
     R"SQL(CREATE TABLE video_assets (id TEXT PRIMARY KEY, product_id TEXT NOT NULL REFERENCES products(id),
  generation_job_id TEXT UNIQUE REFERENCES generation_jobs(id), stored_path TEXT NOT NULL, country TEXT NOT NULL,
  language TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'generated' CHECK (status IN ('generated', 'published', 'discarded')),
  created_at TEXT NOT NULL, published_at TEXT);)SQL",
     ""},
    {"status list without discarded",
     R"SQL(CREATE TABLE video_assets (id TEXT PRIMARY KEY, product_id TEXT NOT NULL REFERENCES products(id),
  generation_job_id TEXT REFERENCES generation_jobs(id), output_index INTEGER NOT NULL DEFAULT 1,
  stored_path TEXT NOT NULL, country TEXT NOT NULL, language TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'generated' CHECK (status IN ('generated', 'published')),
  published_store_id TEXT REFERENCES stores(id), created_at TEXT NOT NULL, published_at TEXT);)SQL",
     ""},
    {"job required, nullable extras",
     R"SQL(CREATE TABLE video_assets (id TEXT PRIMARY KEY, product_id TEXT NOT NULL REFERENCES products(id),
  generation_job_id TEXT NOT NULL REFERENCES generation_jobs(id), output_index INTEGER, stored_path TEXT NOT NULL,
  country TEXT NOT NULL, language TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'generated' CHECK (status IN ('generated', 'published', 'discarded')),
  published_store_id TEXT REFERENCES stores(id), created_at TEXT NOT NULL, published_at TEXT, source_type TEXT,
  original_filename TEXT, file_hash TEXT, imported_at TEXT,
  thumbnail_status TEXT NOT NULL DEFAULT 'ready', thumbnail_path TEXT NOT NULL DEFAULT '',
  thumbnail_error TEXT NOT NULL DEFAULT '');)SQL",
     "UPDATE video_assets SET output_index = NULL, source_type = NULL, original_filename = NULL, file_hash = NULL;"},
};

// Replaces a table two levels above the events: assets own tasks, and tasks own events. One
// cascade while the old table is dropped would empty both.
TEST(SetUp, VideoAssetsOfEarlierVersionsAreRebuiltKeepingTheirTasksAndEvents) {
  for (const auto& layout : kOldAssetLayouts) {
    SCOPED_TRACE(layout.name);
    // A new file for each layout, since a file that has been set up once no longer has the old
    // table.
    StoreFile file;
    // The task rows use the current columns because publication_tasks comes from the schema script
    // here. The extra SQL has to stand last, as it updates assets inserted by the base rows.
    build_older_file(file, layout.table, std::string(kBaseRows) + kCurrentTaskRows + layout.extra_rows);
    file.db.initialize();

    EXPECT_EQ(rows_of(file, "video_assets"), 3);
    EXPECT_EQ(rows_of(file, "publication_tasks"), 3);
    EXPECT_EQ(rows_of(file, "publication_task_events"), 3);
    // a3 is the one asset with a status other than the default, so it shows that the status was
    // copied and not reset to 'generated'.
    const auto asset = file.query("SELECT * FROM video_assets WHERE id = 'a3'").at(0);
    EXPECT_EQ(asset.text("status"), "published");
    // The value 1 is reached in three ways: the first layout has no such column, the second fills
    // it by default, and the third holds NULL after its extra SQL, which the copy must replace.
    EXPECT_EQ(asset.integer("output_index"), 1);
    // NULL in the third layout and a missing column in the other two must both end as 'generated';
    // the same holds for the empty file_hash below.
    EXPECT_EQ(asset.text("source_type"), "generated");
    EXPECT_EQ(asset.text("file_hash"), "");
    // In the third layout the old rows hold 'ready' by default, yet 'pending' is expected. The
    // rebuild does not carry the thumbnail state over, so thumbnails start from the beginning.
    EXPECT_EQ(asset.text("thumbnail_status"), "pending");
    EXPECT_EQ(testing::column_names(file, "video_assets"),
              (std::vector<std::string>{"id", "product_id", "generation_job_id", "output_index", "stored_path",
                                        "country", "language", "status", "published_store_id", "created_at",
                                        "published_at", "source_type", "original_filename", "file_hash",
                                        "imported_at", "thumbnail_status", "thumbnail_path", "thumbnail_error",
                                        "auto_queue_state", "auto_queue_message"}));
    // SQLite drops a table's indexes together with the table, so the set-up must create them again
    // after the rebuild. Creating them just before it would leave the new table without any.
    const auto indexes = testing::index_names(file);
    for (const char* index : {"idx_video_assets_product_status", "idx_video_assets_published_date_store",
                              "idx_video_assets_published_store", "idx_video_assets_job_output"})
      EXPECT_NE(std::find(indexes.begin(), indexes.end(), index), indexes.end()) << index;

    // Several outputs of one job, and imported videos without a job.
    file.script(R"SQL(
INSERT INTO video_assets (id, product_id, generation_job_id, output_index, stored_path, country, language, created_at)
  VALUES ('a1-2', 'p1', 'j1', 2, 'v', 'US', 'en', 't');
INSERT INTO video_assets (id, product_id, stored_path, country, language, source_type, created_at)
  VALUES ('imp', 'p1', 'v', 'US', 'en', 'imported', 't');
)SQL");
    // The tasks still cascade from their asset.
    file.db.connect([](RetryingConnection& conn) { conn.execute("DELETE FROM video_assets WHERE id = 'a1'"); });
    // t1 and t2 belong to a1 and go with it, along with ev1 and ev2. t3 hangs on a3, so one task
    // and one event remain.
    EXPECT_EQ(rows_of(file, "publication_tasks"), 1);
    EXPECT_EQ(rows_of(file, "publication_task_events"), 1);
    expect_second_run_changes_nothing(file);
  }
}

// Several rebuilds meet in one run here: assets, tasks and account mappings are all old, and tasks
// refer to assets. Each rebuild must leave intact the references that the others rely on.
TEST(SetUp, OldestFileWithEveryRebuildKeepsEveryRow) {
  StoreFile file;
  build_older_file(file,
                   std::string(kOldPublicationTables) + kOldAssetLayouts[0].table + R"SQL(
CREATE TABLE tiktok_publish_account_mappings (id TEXT PRIMARY KEY,
  shop_id TEXT NOT NULL REFERENCES stores(id) ON DELETE CASCADE, country_code TEXT NOT NULL,
  account_key TEXT NOT NULL DEFAULT '', account_name TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'platform_success', last_verified_at TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, UNIQUE(shop_id, country_code));
)SQL",
                   std::string(kBaseRows) + kOldPublicationRows + R"SQL(
INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, created_at, updated_at)
  VALUES ('m1', 's1', 'US', 'k1', 'Alice', 't', 't'), ('m2', 's1', 'GB', '', 'Bob', 't', 't');
)SQL");
  // One call has to bring the whole file up to date; no second start is needed to finish a
  // rebuild.
  file.db.initialize();

  // The five stores are s1 from the base rows and four from the older publication rows. m1 and m2
  // share a shop but not a country, so they are two accounts and neither is merged away.
  const struct {
    const char* table;
    std::int64_t rows;
  } expected[] = {{"products", 1}, {"stores", 5}, {"video_assets", 3}, {"publication_tasks", 3},
                  {"publication_task_events", 3}, {"tiktok_publish_account_mappings", 2}};
  for (const auto& e : expected) EXPECT_EQ(rows_of(file, e.table), e.rows) << e.table;
  // sqlite_master keeps the text of the CREATE statement, so the search depends on the exact
  // spelling and spacing of the constraint in the schema.
  EXPECT_NE(file.value("SELECT sql FROM sqlite_master WHERE name = 'tiktok_publish_account_mappings'")
                .find("UNIQUE(shop_id, country_code, account_key, account_name)"),
            std::string::npos);
  // The old mappings had no status at all. Both must come out enabled with no trace of a
  // disabling, or working accounts would drop out after the upgrade.
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM tiktok_publish_account_mappings WHERE status = 'enabled' "
                       "AND disabled_reason = '' AND disabled_at IS NULL"),
            2);
  // A second account of one shop and country is now possible.
  file.script("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
              "created_at, updated_at) VALUES ('m3', 's1', 'US', 'k2', 'Carol', 't', 't')");
  // The check yields one row for each broken reference in the whole file, so 0 covers tables that
  // were not rebuilt as well.
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // Enforcement is a setting of the connection and is not stored in the file, so the clean result
  // above does not imply that it is switched on.
  EXPECT_EQ(file.count("PRAGMA foreign_keys"), 1);
  expect_second_run_changes_nothing(file, is_paused_task_stamp);
}

// The orphan points at a video that does not exist, so it breaks a reference to the very table
// being rebuilt. The set-up must then give up as a whole: it throws, and the old table stays in
// force with its rows.
TEST(SetUp, BrokenReferencesOfARebuiltTableStopTheSetUpAndKeepTheOldTable) {
  StoreFile file;
  build_older_file(file, kOldAssetLayouts[0].table,
                   std::string(kBaseRows) + kCurrentTaskRows + R"SQL(
PRAGMA foreign_keys = OFF;
INSERT INTO publication_tasks (id, video_asset_id, country_store_id, enterprise_profile_id, scheduled_date, created_at, updated_at)
  VALUES ('orphan', 'gone', 's1', 'e1', '2026-01-02', 't', 't');
)SQL");
  EXPECT_THROW(file.db.initialize(), SqliteIntegrityError);
  // The old constraint is still in the stored definition, so the replacement was undone and not
  // left half done.
  EXPECT_NE(file.value("SELECT sql FROM sqlite_master WHERE name = 'video_assets'").find("generation_job_id TEXT UNIQUE"),
            std::string::npos);
  EXPECT_EQ(rows_of(file, "video_assets"), 3);
  // Three regular tasks and the orphan: the failed run does not clear away the row that stopped
  // it.
  EXPECT_EQ(rows_of(file, "publication_tasks"), 4);
}

// The counterpart of the test above. The missing parent is a job, not a video, so this orphan has
// nothing to do with the rebuilt table. Judging a rebuild by every broken reference in the file
// would lock out files with old, harmless leftovers.
TEST(SetUp, AnUnrelatedOldOrphanDoesNotBlockARebuild) {
  StoreFile file;
  build_older_file(file, kOldAssetLayouts[0].table,
                   std::string(kBaseRows) + kCurrentTaskRows + R"SQL(
PRAGMA foreign_keys = OFF;
INSERT INTO execution_events (id, generation_job_id, event_type, created_at) VALUES ('x1', 'gone', 'old', 't');
)SQL");
  file.db.initialize();
  // Here npos is the wanted result: the old constraint is no longer found, so the rebuild went
  // through.
  EXPECT_EQ(file.value("SELECT sql FROM sqlite_master WHERE name = 'video_assets'").find("generation_job_id TEXT UNIQUE"),
            std::string::npos);
  EXPECT_EQ(rows_of(file, "publication_task_events"), 3);
}

// ---- steps on a current file ------------------------------------------------------------------

std::string days_ago(int days) {
  // Counts in blocks of 24 hours and formats in local time, as the set-up's notion of "today"
  // needs. A change of clocks can move the hour by one, but two days back is still before today's
  // midnight.
  return format_local_iso(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
}

// Starts from a file in the current layout, so the tests below reach the steps that work on rows,
// not those that change tables. GoogleTest builds a new fixture for each test, so no file is
// shared.
class CurrentFile : public ::testing::Test {
 protected:
  // The first run meets no rows and still leaves the markers of the once-only steps. The base rows
  // follow afterwards, so each step first sees them when a test calls initialize() itself.
  void SetUp() override {
    file.db.initialize();
    file.script(kBaseRows);
  }
  // Makes the next initialize() treat the file as one that has not had its once-only steps. Call
  // it before that run; otherwise the markers left by SetUp keep those steps from touching the
  // test's rows.
  void forget_markers() { file.script("DELETE FROM settings WHERE key LIKE 'migration.%'"); }
  // Adds one task on a1, s1 and e1 from the base rows. The columns text must name as many columns
  // as there are values, in the same order, and must not repeat the five that are fixed here.
  void add_task(const std::string& id, const std::string& columns, const SqlParams& values) {
    std::string marks;
    // Each value adds one ", ?" after the fixed date. Five values give five marks, and with the
    // one for the id the statement takes six parameters.
    for (std::size_t i = 0; i < values.size(); ++i) marks += ", ?";
    // The id comes first because its mark is the first in the VALUES list.
    SqlParams params = {id};
    params.insert(params.end(), values.begin(), values.end());
    file.db.connect([&](RetryingConnection& conn) {
      conn.execute("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, enterprise_profile_id, "
                   "scheduled_date, " + columns + ") VALUES (?, 'a1', 's1', 'e1', '2026-01-02'" + marks + ")",
                   params);
    });
  }
  // Reads the row anew at each call, so a check after initialize() sees the stored state. A
  // missing task throws out of at(0) and fails the test.
  Row task(const std::string& id) { return file.query("SELECT * FROM publication_tasks WHERE id = ?", {id}).at(0); }

  StoreFile file;
};

// Pausing needs a draft from before today, a due time that has passed and no quality check under
// way. old_due meets these conditions, and the other three tasks each miss at least one.
TEST_F(CurrentFile, HistoricalDraftsDueBeforeTodayArePausedOnce) {
  forget_markers();
  const std::string cols = "status, quality_status, quality_submission_due_at, created_at, updated_at";
  add_task("old_due", cols, {"draft", "not_required", days_ago(2), days_ago(2), days_ago(2)});
  // As old as old_due, but due far in the future, so age alone must not pause a task.
  add_task("old_future", cols, {"draft", "not_required", "2999-01-01T00:00:00", days_ago(2), days_ago(2)});
  // Created and due at the present moment: already due, but not from before today, so a user's
  // task of today is left to run.
  add_task("today_due", cols, {"draft", "not_required", days_ago(0), days_ago(0), days_ago(0)});
  // Differs from old_due just in its quality state. A task whose check is running must not be held
  // back.
  add_task("old_checking", cols, {"draft", "checking", days_ago(2), days_ago(2), days_ago(2)});
  file.db.initialize();

  const struct {
    const char* id;
    bool paused;
  } cases[] = {{"old_due", true}, {"old_future", false}, {"today_due", false}, {"old_checking", false}};
  for (const auto& c : cases) {
    const Row row = task(c.id);
    // Message and due time must agree: a paused task has the message and no due time, and the
    // others have neither the message nor a cleared due time.
    EXPECT_EQ(row.text("progress_message") == kPausedMessage, c.paused) << c.id;
    EXPECT_EQ(row.is_null("quality_submission_due_at"), c.paused) << c.id;
  }
  EXPECT_TRUE(std::regex_match(task("old_due").text("updated_at"), kSqliteUtc));

  // Later tasks meeting the same conditions stay: the marker is written.
  add_task("later_due", cols, {"draft", "not_required", days_ago(2), days_ago(2), days_ago(2)});
  // A paused task that was given a due time again loses it at every run.
  file.script("UPDATE publication_tasks SET quality_submission_due_at = '2026-01-01T00:00:00' WHERE id = 'old_due'");
  file.db.initialize();
  EXPECT_EQ(task("later_due").text("progress_message"), "");
  // This is what the marker protects: a draft that becomes overdue after the first run keeps its
  // due time and is still submitted.
  EXPECT_FALSE(task("later_due").is_null("quality_submission_due_at"));
  // Clearing the due time goes by the stored message and not by the marker. That is why lines of
  // paused tasks are left out of the second-run comparisons elsewhere.
  EXPECT_TRUE(task("old_due").is_null("quality_submission_due_at"));
}

// The markers are left in place here, so the step is shown to work on a file whose once-only steps
// are done. The paused draft is skipped; a due time in the past would make it due at once. The
// failed task is skipped because it is no longer a draft.
TEST_F(CurrentFile, DraftsWithoutDueTimeGetTheirCreationTime) {
  const std::string cols = "status, quality_status, progress_message, created_at, updated_at";
  add_task("plain", cols, {"draft", "not_required", "", "2026-01-01T10:00:00", "2026-01-01T10:00:00"});
  add_task("paused", cols, {"draft", "not_required", kPausedMessage, "2026-01-01T10:00:00", "2026-01-01T10:00:00"});
  add_task("failed", cols, {"failed", "not_required", "", "2026-01-01T10:00:00", "2026-01-01T10:00:00"});
  file.db.initialize();
  EXPECT_EQ(task("plain").text("quality_submission_due_at"), "2026-01-01T10:00:00");
  EXPECT_TRUE(task("paused").is_null("quality_submission_due_at"));
  EXPECT_TRUE(task("failed").is_null("quality_submission_due_at"));
}

// Shows which hint wins. The quality-check tab or a running check decides first, then the global
// seller host, and the remaining addresses become western_direct. A workflow that is already
// stored is left alone.
TEST_F(CurrentFile, EmptyWorkflowsAreFilledFromAddressAndQualityState) {
  const std::string cols = "publish_url, quality_status, publication_workflow, created_at, updated_at";
  // q_state is on the global host, yet its running check makes it western_quality. The host in
  // host_prefix_only goes on after ".com", so it is a different host. For kept, the address alone
  // would say apac_direct, but the stored value stays.
  const struct {
    const char* id;
    const char* url;
    const char* quality;
    const char* stored;
    const char* expected;
  } cases[] = {
      {"q_url", "https://seller-us.tiktok.com/x?tab=quality-check", "not_required", "", "western_quality"},
      {"q_state", "https://seller.tiktokglobalshop.com/content-hub", "checking", "", "western_quality"},
      {"apac", "https://seller.tiktokglobalshop.com/content-hub", "not_required", "", "apac_direct"},
      {"host_prefix_only", "https://seller.tiktokglobalshop.com.example/x", "not_required", "", "western_direct"},
      {"west", "https://seller-eu.tiktok.com/content-hub", "not_required", "", "western_direct"},
      {"kept", "https://seller.tiktokglobalshop.com/content-hub", "not_required", "western_quality", "western_quality"},
  };
  // The values follow the order of the names in cols; a swap would go unnoticed by SQL, as the
  // columns take text.
  for (const auto& c : cases) add_task(c.id, cols, {c.url, c.quality, c.stored, "t", "t"});
  file.db.initialize();
  for (const auto& c : cases) {
    EXPECT_EQ(task(c.id).text("publication_workflow"), c.expected) << c.id;
    EXPECT_EQ(task(c.id).text("publication_adapter_version"), "legacy-v1") << c.id;
  }
}

// Two separate repairs are covered. One is for tasks whose check was submitted but not recorded
// locally, the other for tasks marked as failed for want of a receipt. Both must put the task back
// to waiting without submitting again, and both demand proof that the submission took place.
TEST_F(CurrentFile, QualityWriteBackFailuresAreRecoveredOnce) {
  forget_markers();
  const std::string writeback = "已识别到 TikTok 质检提交，但本地回写失败：数据库忙";
  // Begins with the same words as the write-back text and differs in what follows the colon, so a
  // test for the common beginning alone cannot tell the two cases apart.
  const std::string receipt = "已识别到 TikTok 质检提交，但本地回写失败：未收到有效质检回执（超时）";
  const std::string cols =
      "status, quality_status, external_video_id, quality_submission_at, last_error, evidence_path, created_at, "
      "updated_at";
  // Meets each condition of the first repair: attention, checking, a video id, the error text and,
  // through q1 below, a quality_checking event.
  add_task("wb", cols, {"attention", "checking", "v1", "2026-01-01T10:05:00", writeback, "ev/wb", "2026-01-01T10:00:00", "2026-01-01T11:00:00"});
  // Has its event, but the id is a single ideographic space. It must count as blank, since without
  // a real id there is nothing to ask the platform about.
  add_task("wb_blank_id", cols, {"attention", "checking", "　", "2026-01-01T10:05:00", writeback, "", "t", "t"});
  // Has an id, but no quality_checking event is inserted for it, so the submission is not borne
  // out.
  add_task("wb_no_event", cols, {"attention", "checking", "v3", "2026-01-01T10:05:00", writeback, "", "t", "t"});
  // The submission time is null here and has to be supplied by the repair. created_at and
  // updated_at differ by an hour so that the check below can show which one was used.
  add_task("rc", cols, {"attention", "failed", "v4", nullptr, receipt, "ev/rc", "2026-01-01T10:00:00", "2026-01-01T11:00:00"});
  // Same states as rc and a valid id, but another error, so the text must be part of the
  // condition.
  add_task("rc_other", cols, {"attention", "failed", "v5", nullptr, "别的错误", "", "t", "t"});
  file.script(R"SQL(
INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) VALUES
  ('q1', 'wb', 'quality_checking', 't'), ('q2', 'wb_blank_id', 'quality_checking', 't');
)SQL");
  file.db.initialize();

  const Row wb = task("wb");
  EXPECT_EQ(wb.text("status"), "ready_for_manual_publish");
  EXPECT_EQ(wb.text("last_error"), "");
  EXPECT_EQ(wb.text("progress_message"),
            "已恢复历史质检回写失败任务：TikTok 质检已提交，当前等待检查结果；不会重新提交质检。");
  EXPECT_TRUE(std::regex_match(wb.text("updated_at"), kSqliteUtc));
  const auto wb_events = file.query(
      "SELECT * FROM publication_task_events WHERE publication_task_id = 'wb' AND event_type = 'quality_writeback_recovered'");
  // Stops the test if the count is wrong, because the lines below read element 0.
  ASSERT_EQ(wb_events.size(), 1u);
  // The id is made by the repair itself: 32 lower-case hex digits are 16 bytes.
  EXPECT_TRUE(std::regex_match(wb_events[0].text("id"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(wb_events[0].text("message"), wb.text("progress_message"));
  // The event takes over the task's evidence path, so the history still leads to the evidence
  // after the error text has been cleared.
  EXPECT_EQ(wb_events[0].text("evidence_path"), "ev/wb");
  EXPECT_TRUE(std::regex_match(wb_events[0].text("created_at"), kSqliteUtc));

  const Row rc = task("rc");
  EXPECT_EQ(rc.text("status"), "ready_for_manual_publish");
  // Back from 'failed' to 'checking', together with a next poll time of now, so that the result is
  // fetched. The status alone would not start the polling again.
  EXPECT_EQ(rc.text("quality_status"), "checking");
  // 10:00 would mean that created_at was taken, and a blank-separated stamp would mean the moment
  // of the repair. The old updated_at has to be read before it is overwritten.
  EXPECT_EQ(rc.text("quality_submission_at"), "2026-01-01T11:00:00");  // its updated_at, the first set
  EXPECT_TRUE(rc.is_null("quality_last_polled_at"));
  EXPECT_TRUE(std::regex_match(rc.text("quality_next_poll_at"), kSqliteUtc));
  EXPECT_EQ(rc.text("progress_message"),
            "已恢复历史质检回写失败任务：已保留 TikTok 视频 ID，当前等待检查结果；不会重新提交质检。");
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM publication_task_events WHERE publication_task_id = 'rc' "
                       "AND event_type = 'quality_receipt_attention_recovered' AND evidence_path = 'ev/rc'"),
            1);

  // Each of these misses one condition, so it stays with the operator.
  for (const char* untouched : {"wb_blank_id", "wb_no_event", "rc_other"}) EXPECT_EQ(task(untouched).text("status"), "attention") << untouched;

  // A task that fails the same way later waits for the operator: each repair ran once.
  add_task("wb_later", cols, {"attention", "checking", "v6", "2026-01-01T10:05:00", writeback, "", "t", "t"});
  file.script("INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) "
              "VALUES ('q3', 'wb_later', 'quality_checking', 't')");
  file.db.initialize();
  EXPECT_EQ(task("wb_later").text("status"), "attention");
  // The one event is q3 from the insert above, so the second run added no recovery event either.
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM publication_task_events WHERE publication_task_id = 'wb_later'"), 1);
}

// No marker governs this step: the base rows arrived after the first run and are still counted by
// the next. It fills in counts that are missing and does not correct those that are set.
TEST_F(CurrentFile, CompletedJobsCountTheirVideosAtEveryRun) {
  file.db.initialize();
  EXPECT_EQ(file.count("SELECT actual_video_count FROM generation_jobs WHERE id = 'j1'"), 1);
  EXPECT_EQ(file.count("SELECT actual_video_count FROM generation_jobs WHERE id = 'j2'"), 0);  // not completed
  file.script("UPDATE generation_jobs SET actual_video_count = 5 WHERE id = 'j3'");
  file.db.initialize();
  // j3 has a single video, a3, so a recount would give 1. The 5 survives because a count that is
  // already set is left as it is.
  EXPECT_EQ(file.count("SELECT actual_video_count FROM generation_jobs WHERE id = 'j3'"), 5);  // counted already
}

// ---- duplicate publish accounts -----------------------------------------------------------------

struct Account {
  const char* id;
  // Compared after trimming, so "A" and " A " are the same account, although the table's UNIQUE
  // rule sees two different texts and lets both in.
  const char* key;
  // Stands in for the key when that is empty: an account with key "" and name "A" is the same as
  // one with key "A".
  const char* name;
  const char* status;
  const char* disabled_reason;
  const char* disabled_at;  // nullptr: null
  const char* created_at;
  // Decides which row of a group of duplicates survives: the latest one.
  const char* updated_at;
};

// a, b and c are one account: a and b through the trimmed key "A", c through its name, as it has
// no key. b has the latest update and survives. d has no key and another name, so it stands alone.
// e and f share the key "B", and with equal times e is the one that stays.
TEST_F(CurrentFile, DuplicatePublishAccountsMergeIntoTheLatest) {
  const Account accounts[] = {
      {"a", "A", "first", "disabled", "封禁", "2026-01-02T00:00:00", "2026-01-01T00:00:00", "2026-01-03T00:00:00"},
      {"b", " A ", "second", "enabled", "", nullptr, "2025-12-01T00:00:00", "2026-01-05T00:00:00"},
      {"c", "", "A", "disabled", "限流", "2026-01-04T00:00:00", "2026-01-02T00:00:00", "2026-01-04T00:00:00"},
      {"d", "", "Other", "enabled", "", nullptr, "2026-01-01T00:00:00", "2026-01-01T00:00:00"},
      {"e", "B", "x", "enabled", "", nullptr, "2026-01-01T00:00:00", "2026-01-02T00:00:00"},
      {"f", "B ", "y", "enabled", "", nullptr, "2026-01-01T00:00:00", "2026-01-02T00:00:00"},  // equal pair: e kept
  };
  for (const Account& a : accounts) {
    file.db.connect([&](RetryingConnection& conn) {
      // disabled_at is a const char*, so a null one is turned into an empty SqlValue and is not
      // passed on as a text pointer. Both arms of the choice must have that type.
      conn.execute(
          "INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, status, "
          "disabled_reason, disabled_at, created_at, updated_at) VALUES (?, 's1', 'US', ?, ?, ?, ?, ?, ?, ?)",
          {a.id, a.key, a.name, a.status, a.disabled_reason,
           a.disabled_at ? SqlValue(a.disabled_at) : SqlValue(), a.created_at, a.updated_at});
    });
  }
  file.db.initialize();

  const auto rows = file.query("SELECT * FROM tiktok_publish_account_mappings ORDER BY id");
  // Guards the fixed indexes below: sorted by id, the survivors are b, d and e.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text("id"), "b");
  // Trimming serves the comparison alone; the key of the surviving row stays as it was stored,
  // blanks included.
  EXPECT_EQ(rows[0].text("account_key"), " A ");
  EXPECT_EQ(rows[0].text("account_name"), "second");
  EXPECT_EQ(rows[0].text("created_at"), "2025-12-01T00:00:00");
  EXPECT_EQ(rows[0].text("updated_at"), "2026-01-05T00:00:00");
  // b was enabled itself, but one disabled duplicate is enough to disable the result, so a merge
  // cannot bring a blocked account back into use. Of the two disabled rows, c was disabled on 4
  // January and a on 2 January, so reason and time come from c.
  EXPECT_EQ(rows[0].text("status"), "disabled");
  EXPECT_EQ(rows[0].text("disabled_reason"), "限流");
  EXPECT_EQ(rows[0].text("disabled_at"), "2026-01-04T00:00:00");
  EXPECT_EQ(rows[1].text("id"), "d");
  EXPECT_EQ(rows[2].text("id"), "e");
  // Neither e nor f was disabled, so merging alone does not change the status.
  EXPECT_EQ(rows[2].text("status"), "enabled");
  expect_second_run_changes_nothing(file);
}

// Calls the merge directly, without initialize(), to check its return value. x1 and x2 are one
// account once "K " is trimmed, while x3 has the same key in another country and stays apart.
TEST_F(CurrentFile, MergeAnswersTheNumberOfRowsDeleted) {
  file.script(R"SQL(
INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, created_at, updated_at) VALUES
  ('x1', 's1', 'US', 'K', '', 't1', 't1'), ('x2', 's1', 'US', 'K ', '', 't1', 't2'), ('x3', 's1', 'GB', 'K', '', 't1', 't1');
)SQL");
  const auto deleted = file.db.connect(
      [](RetryingConnection& conn) { return merge_duplicate_tiktok_publish_account_mappings(conn); });
  EXPECT_EQ(deleted, 1);
  // x2 survives because 't2' sorts after 't1': the times are compared as text, which is also right
  // for ISO stamps of one form.
  EXPECT_EQ(file.count("SELECT COUNT(*) FROM tiktok_publish_account_mappings WHERE id = 'x2'"), 1);
  // With the duplicates gone, a second merge has nothing to delete, which is what keeps repeated
  // set-up runs stable.
  EXPECT_EQ(file.db.connect([](RetryingConnection& conn) { return merge_duplicate_tiktok_publish_account_mappings(conn); }), 0);
}

}  // namespace
}  // namespace korv
