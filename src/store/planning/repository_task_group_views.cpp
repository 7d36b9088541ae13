// Read views of task groups: the full group answer, summaries, the lists, the paged list and the
// today views. Only the full answer touches the file system (each video and thumbnail file).
#include <algorithm>
#include <filesystem>
#include <map>

#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/planning/repository_prompts.h"
#include "store/planning/repository_task_groups.h"

#include "store/base/paging.h"
#include "store/db/row_json.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace task_group_rows {

// Runs on the caller's connection, so the existence check and the statements after it belong to
// the same unit of work. It throws NotFoundError instead of answering an empty result, so callers
// use the row without testing it.
Row require_group(RetryingConnection& conn, std::string_view group_id) {
  std::optional<Row> group = conn.execute("SELECT * FROM task_groups WHERE id = ?", {std::string(group_id)}).fetchone();
  if (!group) throw NotFoundError(std::string(MESSAGE_TASK_GROUP_NOT_FOUND));
  return std::move(*group);
}

// A stored final prompt wins; only a blank one is composed again from the row. The row must
// therefore come from a select that joins the language task and the task group, because
// build_job_base_prompt reads columns of both. The script is passed beside the base text, so a
// changed script shows without a rewrite of final_prompt.
std::string effective_job_prompt(const Row& job) {
  std::string base = job.text("final_prompt");
  if (text::is_blank(base)) base = prompts::build_job_base_prompt(job);
  return prompts::effective_prompt(base, job.text("script_content"), job.text("script_status"));
}

}  // namespace task_group_rows

namespace {

// The language tasks of a group are inserted with one shared timestamp, so created_at alone leaves
// their order open; rowid settles it by insertion.
constexpr const char* LANGUAGE_TASK_ORDER = " ORDER BY created_at, rowid";
// The closing rowid makes the order total. Without it, groups of equal date and creation time
// could change places between two page reads and appear twice or not at all.
constexpr const char* GROUP_NEWEST_FIRST = " ORDER BY scheduled_date DESC, created_at DESC, rowid DESC";
// Serves the today views, which already fix one date, so the date is no sort key here.
constexpr const char* GROUP_CREATION_ORDER = " ORDER BY created_at, rowid";

// The stored publication reference as a mapping; unreadable text, or JSON that is no object,
// gives an empty mapping.
ordered_json parsed_publication_reference(const std::string& stored) {
  // The last argument turns exceptions off: bad or empty text comes back as a discarded value,
  // which the next line tests.
  ordered_json parsed = ordered_json::parse(stored, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return ordered_json::object();
  return parsed;
}

// Every group column, the publication reference parsed.
ordered_json group_columns(const Row& group) {
  // The row is converted whole first, then the reference text is replaced under its own key, so
  // the key keeps its place in the ordered answer.
  ordered_json answer = row_to_json(group);
  answer["publication_reference"] = parsed_publication_reference(group.text("publication_reference"));
  return answer;
}

// A status without jobs has no key at all, not a zero: two drafts and one queued job give
// {"draft": 2, "queued": 1}. Readers must treat a missing key as 0.
ordered_json count_mapping(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  ordered_json mapping = ordered_json::object();
  for (const auto& [status, n] : counts) mapping[status] = n;
  return mapping;
}

// Language tasks and the two count mappings of the given groups (all when `in_clause` selects
// them), read in three queries and keyed by group id.
struct GroupChildren {
  // A group without rows in one of the queries has no entry in that map; attach_children supplies
  // the empty value.
  std::map<std::string, ordered_json> language_tasks;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> job_counts;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> script_counts;
};

// The filter is pasted into IN (...), so it must be SQL text built in code: either "?" for one id
// or a subselect on task_groups. Values travel in params, which are bound again for each of the
// three queries and must match the filter's placeholders.
GroupChildren read_children(RetryingConnection& conn, const std::string& group_filter, const SqlParams& params) {
  GroupChildren children;
  for (const Row& row : conn.execute("SELECT * FROM language_tasks WHERE task_group_id IN (" + group_filter + ")" +
                                         LANGUAGE_TASK_ORDER,
                                     params)) {
    // The first row of a group creates its map entry as null, which the next line turns into a
    // list.
    ordered_json& list = children.language_tasks[row.text("task_group_id")];
    if (list.is_null()) list = ordered_json::array();
    list.push_back(row_to_json(row));
  }
  // The sort by status gives the mapping a stable key order, since ordered_json keeps the order of
  // insertion.
  for (const Row& row : conn.execute("SELECT task_group_id, status, COUNT(*) AS n FROM generation_jobs "
                                     "WHERE task_group_id IN (" + group_filter + ") GROUP BY task_group_id, status "
                                     "ORDER BY task_group_id, status",
                                     params))
    children.job_counts[row.text("task_group_id")].emplace_back(row.text("status"), row.integer("n"));
  // Counts the same jobs a second time by script status, so both mappings of a group add up to the
  // same total.
  for (const Row& row : conn.execute("SELECT task_group_id, script_status, COUNT(*) AS n FROM generation_jobs "
                                     "WHERE task_group_id IN (" + group_filter + ") "
                                     "GROUP BY task_group_id, script_status ORDER BY task_group_id, script_status",
                                     params))
    children.script_counts[row.text("task_group_id")].emplace_back(row.text("script_status"), row.integer("n"));
  return children;
}

// Sets the three keys in every case, with [] or {} for a group that has no children, so readers
// need not test for them.
void attach_children(ordered_json& answer, const std::string& group_id, const GroupChildren& children) {
  const auto tasks = children.language_tasks.find(group_id);
  answer["language_tasks"] = tasks == children.language_tasks.end() ? ordered_json::array() : tasks->second;
  const auto jobs = children.job_counts.find(group_id);
  answer["job_counts"] = jobs == children.job_counts.end() ? ordered_json::object() : count_mapping(jobs->second);
  const auto scripts = children.script_counts.find(group_id);
  answer["script_counts"] =
      scripts == children.script_counts.end() ? ordered_json::object() : count_mapping(scripts->second);
}

// The error_code overload makes a path that cannot be examined answer false instead of throwing,
// so one bad path does not fail a whole list. A directory counts as no file.
bool file_exists(const std::string& stored) {
  if (text::is_blank(stored)) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(stored), ec);
}

struct JobAsset {
  std::string id;
  std::string stored_path;
  std::string thumbnail_path;
};

// The order of the assets matters: with three videos the ids list all three, video_asset_id and
// the thumbnail come from the first, and the file version is read from the last. The job row must
// carry the joined columns named below.
ordered_json job_entry(const Row& job, const std::vector<JobAsset>& assets) {
  ordered_json entry = ordered_json::object();
  for (const char* column :
       {"id", "sequence_number", "requested_video_count", "actual_video_count", "status", "run_priority",
        "attempt_count", "creative_brief", "final_prompt", "reference_image_ids", "submitted_at", "doubao_chat_url",
        "script_status", "script_error", "script_generated_at", "country", "language", "profile_name"})
    entry[column] = sql_value_to_json(job[column]);
  entry["effective_prompt"] = task_group_rows::effective_job_prompt(job);

  ordered_json ids = ordered_json::array();
  // Starts false for a job without videos, so "no videos" never reads as "all present". After the
  // first missing file the && skips the remaining disk checks.
  bool every_file = !assets.empty();
  for (const JobAsset& asset : assets) {
    ids.push_back(asset.id);
    every_file = every_file && file_exists(asset.stored_path);
  }
  entry["video_asset_ids"] = ids;
  entry["video_asset_id"] = assets.empty() ? ordered_json(nullptr) : ordered_json(assets.front().id);
  entry["video_file_available"] = every_file;
  entry["video_file_version"] = assets.empty() ? std::string() : file_version_text(assets.back().stored_path);
  entry["video_thumbnail_available"] = !assets.empty() && file_exists(assets.front().thumbnail_path);
  // A blank thumbnail path gives an empty version without asking for one.
  entry["video_thumbnail_version"] =
      assets.empty() || text::is_blank(assets.front().thumbnail_path)
          ? std::string()
          : file_version_text(assets.front().thumbnail_path);
  return entry;
}

}  // namespace

// Passes "?" as the filter, so this costs three queries for one group; list_today_summaries shares
// the queries among its groups instead.
ordered_json TaskGroupFamily::summary_answer(RetryingConnection& conn, const Row& group) const {
  const std::string id = group.text("id");
  ordered_json answer = group_columns(group);
  attach_children(answer, id, read_children(conn, "?", {id}));
  return answer;
}

// Extends the summary with the jobs. The videos of the whole group are read in one query and keyed
// by job id, so the number of queries does not grow with the number of jobs.
ordered_json TaskGroupFamily::group_answer(RetryingConnection& conn, const Row& group) const {
  const std::string id = group.text("id");
  ordered_json answer = summary_answer(conn, group);

  std::map<std::string, std::vector<JobAsset>> assets;
  // This sort fixes the order inside each job's list, on which the first and last video in
  // job_entry depend.
  for (const Row& row : conn.execute("SELECT a.id, a.generation_job_id, a.stored_path, a.thumbnail_path "
                                     "FROM video_assets a JOIN generation_jobs j ON j.id = a.generation_job_id "
                                     "WHERE j.task_group_id = ? ORDER BY a.output_index, a.created_at, a.rowid",
                                     {id}))
    assets[row.text("generation_job_id")].push_back(
        {row.text("id"), row.text("stored_path"), row.text("thumbnail_path")});

  ordered_json jobs = ordered_json::array();
  // A lasting empty list lets jobs without videos pass a reference without copying the lists of
  // the others.
  static const std::vector<JobAsset> none;
  // Sequence numbers restart at 1 in each language task, so the jobs are sorted by language task
  // first and by number within it.
  for (const Row& job : conn.execute(std::string(task_group_rows::JOB_ROW_SELECT) +
                                         "WHERE j.task_group_id = ? ORDER BY t.created_at, t.rowid, j.sequence_number",
                                     {id})) {
    const auto found = assets.find(job.text("id"));
    jobs.push_back(job_entry(job, found == assets.end() ? none : found->second));
  }
  answer["jobs"] = std::move(jobs);
  return answer;
}

ordered_json TaskGroupFamily::get_task_group(std::string_view group_id) const {
  return db().connect([&](RetryingConnection& conn) { return group_answer(conn, task_group_rows::require_group(conn, group_id)); });
}

ordered_json TaskGroupFamily::get_task_group_summary(std::string_view group_id) const {
  return db().connect([&](RetryingConnection& conn) { return summary_answer(conn, task_group_rows::require_group(conn, group_id)); });
}

// Without a date all groups are answered. Each is a full answer with five queries and its file
// checks, so the cost grows with the list; the paged list uses summaries.
ordered_json TaskGroupFamily::list_task_groups(const std::optional<std::string>& scheduled_date) const {
  return db().connect([&](RetryingConnection& conn) {
    const std::vector<Row> groups =
        scheduled_date ? conn.execute(std::string("SELECT * FROM task_groups WHERE scheduled_date = ?") +
                                          GROUP_NEWEST_FIRST,
                                      {*scheduled_date})
                             .fetchall()
                       : conn.execute(std::string("SELECT * FROM task_groups") + GROUP_NEWEST_FIRST).fetchall();
    ordered_json answers = ordered_json::array();
    for (const Row& group : groups) answers.push_back(group_answer(conn, group));
    return answers;
  });
}

ordered_json TaskGroupFamily::list_task_groups_page(int page, int page_size) const {
  // Checked before a connection is opened, so a refused request reads nothing.
  check_page_request(page, page_size);
  return db().connect([&](RetryingConnection& conn) {
    // COUNT(*) without GROUP BY yields exactly one row, so the result of fetchone can be
    // dereferenced untested.
    const PageWindow window =
        page_window(page, page_size, conn.execute("SELECT COUNT(*) FROM task_groups").fetchone()->operator[](0).as_int());
    ordered_json items = ordered_json::array();
    for (const Row& group : conn.execute(std::string("SELECT * FROM task_groups") + GROUP_NEWEST_FIRST +
                                             " LIMIT ? OFFSET ?",
                                         {page_size, window.offset()}))
      items.push_back(summary_answer(conn, group));
    ordered_json answer = ordered_json::object();
    answer["items"] = std::move(items);
    // The page comes from the computed window, as the offset does, so the number answered belongs
    // to the items answered.
    answer["page"] = window.page;
    answer["page_size"] = window.page_size;
    answer["total"] = window.total;
    answer["total_pages"] = window.total_pages;
    return answer;
  });
}

ordered_json TaskGroupFamily::list_today(std::string_view scheduled_date) const {
  return db().connect([&](RetryingConnection& conn) {
    ordered_json answers = ordered_json::array();
    for (const Row& group : conn.execute(std::string("SELECT * FROM task_groups WHERE scheduled_date = ? AND status IN ") +
                                             std::string(TASK_GROUP_STATUSES_SQL) + GROUP_CREATION_ORDER,
                                         {std::string(scheduled_date)}))
      answers.push_back(group_answer(conn, group));
    return answers;
  });
}

// Selects the same groups in the same order as list_today but leaves out the jobs. The children of
// all groups are read with three queries, however many groups there are.
ordered_json TaskGroupFamily::list_today_summaries(std::string_view scheduled_date) const {
  return db().connect([&](RetryingConnection& conn) {
    // Must keep the same conditions as the group query below; otherwise listed groups would show
    // empty children, or rows would be read for groups not listed.
    const std::string filter =
        "SELECT id FROM task_groups WHERE scheduled_date = ? AND status IN " + std::string(TASK_GROUP_STATUSES_SQL);
    const SqlParams params{std::string(scheduled_date)};
    // The columns are named one by one, so a new column of task_groups appears here only when
    // added to the list. The global prompt keeps its key but is answered as empty text.
    const std::vector<Row> groups =
        conn.execute(
                "SELECT id, product_id, scheduled_date, total_count, videos_per_request, '' AS global_prompt, status, "
                "duration_seconds, aspect_ratio, style, creative_source_type, creative_source_name, creative_seed, "
                "script_generation_requested, script_generation_status, script_generation_error, product_snapshot, "
                "publication_reference, created_at, updated_at FROM task_groups WHERE scheduled_date = ? AND status "
                "IN " +
                    std::string(TASK_GROUP_STATUSES_SQL) + GROUP_CREATION_ORDER,
                params)
            .fetchall();
    ordered_json answers = ordered_json::array();
    // A day without groups ends here and spares the three child queries.
    if (groups.empty()) return answers;
    const GroupChildren children = read_children(conn, filter, params);
    for (const Row& group : groups) {
      ordered_json answer = group_columns(group);
      attach_children(answer, group.text("id"), children);
      answers.push_back(std::move(answer));
    }
    return answers;
  });
}

}  // namespace korv
