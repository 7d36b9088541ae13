/*
 * Keeps the queue of shooting-script batches in the database. A request splits a task group's
 * unfinished jobs into batches under one run; a claim marks one batch running, and
 * generate_script_batch then calls the generator, stores scripts per image group and settles the
 * batch as ready, failed, queued again or remote_pending. Expiry and restart recovery handle
 * batches that did not settle. Outcomes are written only while the batch is still running, and
 * refresh_run then derives the run's and the task group's status from the batch rows. Single jobs
 * take a separate path without a batch, and one further row holds the runner's state and lease.
 */
#include "cloud/store/repository_script_batches.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <cctype>
#include <set>

#include "cloud/cloud_api_error.h"
#include "cloud/cloud_client.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/planning/repository_jobs.h"
#include "store/planning/repository_prompts.h"
#include "store/planning/repository_task_groups.h"
#include "store/runtime/process_utils.h"

namespace korv {

using nlohmann::ordered_json;

// One job loaded for a batch. The row and id come from the first query; image_key and base_prompt
// stay empty until the grouping step in generate_script_batch fills them, and store_results needs
// base_prompt.
struct ScriptBatchJob {
  Row row;
  std::string id;
  std::vector<std::string> image_key;
  std::string base_prompt;
};

namespace {

constexpr std::string_view MESSAGE_GROUP_NOT_FOUND = "视频任务不存在";
constexpr std::string_view MESSAGE_GROUP_FINISHED = "已执行结束的视频任务不能批量生成脚本";
constexpr std::string_view MESSAGE_RUN_IN_PROGRESS = "该视频任务的拍摄脚本正在生成中";
constexpr std::string_view MESSAGE_NOTHING_TO_WRITE = "该视频任务没有需要生成的脚本";
constexpr std::string_view MESSAGE_EXPIRED = "拍摄脚本生成超时（10 分钟未完成）";
constexpr std::string_view MESSAGE_BATCH_NOT_RUNNING = "脚本批次已不处于可执行状态";
constexpr std::string_view MESSAGE_BATCH_JOBS_CHANGED = "脚本批次中的子任务状态已变化";
constexpr std::string_view MESSAGE_BATCH_FAILED = "批量脚本生成失败";
constexpr std::string_view MESSAGE_REMOTE_WAITING = "云端仍在处理本次脚本请求，等待结果确认后再继续";
constexpr std::string_view MESSAGE_ALREADY_PROCESSED =
    "云端已结算过本次脚本请求（不会重复扣费）。请点“重新生成脚本”发起新请求。";
constexpr std::string_view MESSAGE_NO_USABLE_SCRIPT = "批量结果未返回可用拍摄脚本";
constexpr std::string_view MESSAGE_TWICE_WITHOUT_SCRIPT = "模型连续两次未返回可用脚本";
constexpr std::string_view MESSAGE_RETRY_MISSING = "模型本次未返回可用脚本，正在仅重试缺失子任务";
constexpr std::string_view MESSAGE_RESTARTED_BATCH = "应用重启，正在等待云端原请求结果";
constexpr std::string_view MESSAGE_RESTARTED_JOB = "本地服务已重启，请重新生成脚本";
constexpr std::string_view MESSAGE_JOB_NOT_DRAFT = "已入队或已执行的视频不能生成新脚本；请先移出队列";
constexpr std::string_view MESSAGE_BRIEF_MISSING = "请先填写拍摄需求";
constexpr std::string_view MESSAGE_JOB_GENERATING = "脚本正在生成中，请稍候";
constexpr std::string_view MESSAGE_JOB_FAILED = "脚本生成失败";
constexpr std::string_view MESSAGE_ROUTE_FALLBACK = "模型生成的拍摄脚本";
constexpr std::string_view MESSAGE_RUNNER_STOPPED = "拍摄脚本 Runner 已停止";
constexpr std::size_t ROUTE_MAX_CHARACTERS = 240;
constexpr const char* ROUTE_KEYS[] = {"hook", "scene", "focus", "camera", "ending"};

// Jobs with everything their prompt, images and generator record are made of.
constexpr const char* JOB_INPUTS_SQL =
    "SELECT j.id, j.status, j.requested_video_count, j.script_status, j.script_content, j.script_request_token, "
    "j.creative_brief, j.final_prompt, j.reference_image_ids, j.sequence_number, t.country, t.language, "
    "t.prompt_mode, t.custom_prompt, g.product_snapshot, g.global_prompt, g.duration_seconds, g.aspect_ratio, "
    "g.style, g.creative_seed FROM generation_jobs j JOIN language_tasks t ON t.id = j.language_task_id "
    "JOIN task_groups g ON g.id = j.task_group_id ";

// The encoding is repaired before the cut, so the length limit applies to the text that is
// actually stored.
std::string cut_error(std::string_view text) { return text::cut(text::sanitize_utf8(text), SCRIPT_ERROR_MAX_CHARACTERS); }

// The same form serves the job_ids column and the json_each(?) parameters, which lets one bound
// value carry a list of any length.
std::string ids_json(const std::vector<std::string>& ids) {
  return ordered_json(ids).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Unreadable JSON gives an empty list: with exceptions turned off, parse returns a discarded
// value, which is not an array. Elements that are not strings are dropped.
std::vector<std::string> parse_ids(std::string_view text) {
  std::vector<std::string> ids;
  const auto parsed = ordered_json::parse(text, nullptr, false);
  if (!parsed.is_array()) return ids;
  for (const auto& id : parsed)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

// Makes text of whatever type a model answered with: null gives "", "7" stays 7 without quotes,
// and the number 7 gives the same text, so a numeric job id can still match.
std::string value_text(const ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A saved final prompt wins over one built from the row; a prompt of blanks alone counts as
// missing.
std::string base_prompt_of(const Row& row) {
  const std::string final_prompt = text::trim(row.text("final_prompt"));
  return final_prompt.empty() ? prompts::build_job_base_prompt(row) : final_prompt;
}

// `_describe_script_failure`
std::string describe_failure(const std::exception& error, std::string_view fallback) {
  // Cloud errors get their wording from describe_ai_failure; other exceptions keep their own
  // message unless it is blank.
  if (const auto* cloud_error = dynamic_cast<const cloud::CloudApiError*>(&error))
    return cloud::describe_ai_failure(*cloud_error);
  const std::string message = text::trim(text::sanitize_utf8(error.what()));
  return message.empty() ? std::string(fallback) : message;
}

// Inside the caller's unit: the jobs of `ids` whose script is still being written, in list order.
std::vector<std::string> still_generating(RetryingConnection& conn, const std::vector<std::string>& ids) {
  // The query returns rows in no promised order, so they go into a set and the loop below restores
  // the order of the list passed in. That order matters because callers write the result back as
  // the batch's job_ids.
  std::set<std::string> generating;
  for (const Row& row : conn.execute("SELECT id FROM generation_jobs WHERE id IN (SELECT value FROM json_each(?)) "
                                     "AND script_status = 'generating'",
                                     {ids_json(ids)})
                            .fetchall())
    generating.insert(row.text("id"));
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (generating.count(id)) out.push_back(id);
  return out;
}

// `_refresh_task_group_script_generation`, inside the caller's unit.
void refresh_run(RetryingConnection& conn, std::string_view run_id, std::string_view now) {
  // Statuses without a row read as 0, because operator[] inserts a zero for a missing key.
  std::map<std::string, std::int64_t> counts;
  for (const Row& row : conn.execute("SELECT status, COUNT(*) AS n FROM script_generation_batches WHERE run_id = ? "
                                     "GROUP BY status",
                                     {run_id})
                            .fetchall())
    counts[row.text("status")] = row.integer("n");
  // Open batches come first: one ready, one failed and one queued batch still give "generating".
  // Once nothing is open, one ready and one failed give "partial_failed", failures alone "failed",
  // and the rest "ready".
  std::string status;
  if (counts["queued"] + counts["running"] + counts["remote_pending"] > 0)
    status = "generating";
  else if (counts["failed"] > 0 && counts["ready"] > 0)
    status = "partial_failed";
  else if (counts["failed"] > 0)
    status = "failed";
  else
    status = "ready";
  // The run shows the error of the batch that failed last; rowid decides between equal times.
  const auto failed = conn.execute("SELECT error FROM script_generation_batches WHERE run_id = ? AND status = 'failed' "
                                   "ORDER BY updated_at DESC, rowid DESC LIMIT 1",
                                   {run_id})
                          .fetchone();
  const std::string error = failed ? failed->text("error") : std::string();
  // Null while work is open, so a batch that goes back into the queue also clears an earlier
  // completion time.
  const std::optional<std::string> completed =
      status == "generating" ? std::nullopt : std::optional<std::string>(std::string(now));
  conn.execute("UPDATE script_generation_runs SET status = ?, error = ?, completed_at = ?, updated_at = ? WHERE id = ?",
               {status, error, completed, now, run_id});
  // The task group carries a copy of the run's outcome. Both updates belong to the caller's unit,
  // so readers do not see them disagree.
  conn.execute(
      "UPDATE task_groups SET script_generation_status = ?, script_generation_error = ?, "
      "script_generation_completed_at = ? WHERE id = (SELECT task_group_id FROM script_generation_runs WHERE id = ?)",
      {status, error, completed, run_id});
}

// `_normalise_batch_scripts`
std::vector<std::string> normalise_scripts(const ordered_json& item, std::int64_t expected) {
  // Returns exactly the expected number of scripts or none. With 2 expected, ["A", " ", null, "B",
  // "C"] gives A and B, while ["A"] gives an empty list and the item counts as unusable.
  std::vector<std::string> scripts;
  const auto list = item.find("scripts");
  if (list != item.end() && list->is_array()) {
    for (const auto& element : *list) {
      if (element.is_null()) continue;
      std::string script = text::trim(text::sanitize_utf8(value_text(element)));
      if (!script.empty()) scripts.push_back(std::move(script));
    }
  } else {
    // Reached when "scripts" is missing or is not an array. This form holds one script, so it is
    // enough only where one is expected.
    const auto single = item.find("script");
    if (single != item.end()) {
      std::string script = text::trim(text::sanitize_utf8(value_text(*single)));
      if (!script.empty()) scripts.push_back(std::move(script));
    }
  }
  if (static_cast<std::int64_t>(scripts.size()) < expected) return {};
  scripts.resize(static_cast<std::size_t>(expected));
  return scripts;
}

// `_stored_script_route`
ordered_json stored_route(const ordered_json& item, std::string_view first_script) {
  // Each route key ends up with text. A route of {"hook": "X"} keeps "X" for the hook, and the
  // other four keys take the opening of the first script, or the fixed text when that is blank.
  std::string fallback = text::cut(text::trim(first_script), ROUTE_MAX_CHARACTERS);
  if (fallback.empty()) fallback = MESSAGE_ROUTE_FALLBACK;
  const auto route = item.find("route");
  ordered_json out = ordered_json::object();
  for (const char* key : ROUTE_KEYS) {
    std::string value;
    if (route != item.end() && route->is_object()) {
      const auto found = route->find(key);
      if (found != route->end()) value = text::cut(text::trim(text::sanitize_utf8(value_text(*found))), ROUTE_MAX_CHARACTERS);
    }
    out[key] = value.empty() ? fallback : value;
  }
  return out;
}

// `_store_script_results`, inside the caller's unit.
void store_results(RetryingConnection& conn, const std::vector<MappedScript>& mapped,
                   const std::vector<ScriptBatchJob>& jobs, std::string_view now) {
  // Goes through the jobs rather than the results, because the base prompt comes from the job. A
  // job without a result is left as it is and stays "generating" for the caller to settle.
  for (const auto& job : jobs) {
    const auto found =
        std::find_if(mapped.begin(), mapped.end(), [&](const MappedScript& m) { return m.job_id == job.id; });
    if (found == mapped.end()) continue;
    // The status is passed as "ready" because the row itself is still "generating" at this point.
    const std::string prompt = prompts::effective_prompt(job.base_prompt, found->content, "ready");
    // The status condition lets this run twice on the same jobs: complete_batch maps the whole
    // batch again, and jobs that store_group has already written no longer match.
    conn.execute(
        "UPDATE generation_jobs SET final_prompt = ?, script_status = 'ready', script_content = ?, script_route = ?, "
        "script_error = '', script_generated_at = ? WHERE id = ? AND script_status = 'generating'",
        {prompt, found->content, found->route.dump(-1, ' ', false, ordered_json::error_handler_t::replace), now, job.id});
  }
}

// The batch with what its outcome needs, while it is still "running".
std::optional<Row> running_batch(RetryingConnection& conn, std::string_view batch_id) {
  // An empty result means the batch has left "running", for example through expiry during a long
  // generator call. Callers then write nothing.
  return conn
      .execute("SELECT run_id, job_ids, attempt_count, max_attempts FROM script_generation_batches "
               "WHERE id = ? AND status = 'running'",
               {batch_id})
      .fetchone();
}

// Jobs still being written go back to "pending" for the retry, or end "failed", with the text.
void return_jobs(RetryingConnection& conn, const std::vector<std::string>& ids, bool failed, std::string_view text) {
  // Scripts already stored are "ready" and do not match, so a failed batch does not take them
  // back.
  conn.execute(
      "UPDATE generation_jobs SET script_status = ?, script_error = ? WHERE id IN (SELECT value FROM json_each(?)) "
      "AND script_status = 'generating'",
      {failed ? "failed" : "pending", text, ids_json(ids)});
}

bool batch_running(RetryingConnection& conn, std::string_view batch_id) {
  return !conn.execute("SELECT 1 FROM script_generation_batches WHERE id = ? AND status = 'running'", {batch_id}).empty();
}

// A failure of a batch's own steps whose text is the operator's.
class BatchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

ScriptBatchFamily::ScriptBatchFamily(std::shared_ptr<const StoreContext> context, ScriptGeneratorChoice choose)
    : StoreFamily(std::move(context)), choose_(std::move(choose)) {}

// The injected chooser comes first and is asked at each call, so a changed choice applies from the
// next batch or job on. The exception is raised inside the callers' try blocks and so ends up as
// stored failure text.
std::shared_ptr<cloud::ScriptGenerator> ScriptBatchFamily::generator() const {
  if (choose_) return choose_();
  if (ctx().script_generator()) return ctx().script_generator();
  throw cloud::ScriptGeneratorError("云端脚本生成暂不可用，请重启本地应用后重试");
}

// ---- A: request for a task group -----------------------------------------------------------

ordered_json ScriptBatchFamily::request_task_group_script_generation(std::string_view group_id) const {
  // One instant serves the row times and the deadlines, so the batches of a run are measured from
  // the same start.
  const TimePoint start = ctx().now();
  const std::string now = format_local_iso(start);
  // The check for an open run and the inserts share one immediate unit, so two requests for the
  // same group cannot both pass the check. An exception from a check leaves before anything is
  // written.
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto group = conn.execute("SELECT status FROM task_groups WHERE id = ?", {group_id}).fetchone();
    if (!group) throw NotFoundError(std::string(MESSAGE_GROUP_NOT_FOUND));
    const std::string status = group->text("status");
    if (status != "draft" && status != "queued") throw ValidationError(std::string(MESSAGE_GROUP_FINISHED));
    if (!conn.execute("SELECT 1 FROM script_generation_runs WHERE task_group_id = ? AND status IN ('queued', 'generating')",
                      {group_id})
             .empty())
      throw ValidationError(std::string(MESSAGE_RUN_IN_PROGRESS));
    // Jobs with a ready script are left out, so a repeated request covers only what is missing.
    // The order keeps the jobs of one language task next to each other when the list is cut into
    // batches.
    const auto jobs = conn.execute(
                              "SELECT id, language_task_id FROM generation_jobs WHERE task_group_id = ? "
                              "AND status IN ('draft', 'queued') AND script_status <> 'ready' "
                              "ORDER BY language_task_id, sequence_number",
                              {group_id})
                          .fetchall();
    if (jobs.empty()) throw ValidationError(std::string(MESSAGE_NOTHING_TO_WRITE));
    const std::string run_id = ctx().new_id();
    conn.execute(
        "INSERT INTO script_generation_runs (id, task_group_id, status, total_jobs, error, created_at, updated_at) "
        "VALUES (?, ?, 'queued', ?, '', ?, ?)",
        {run_id, group_id, static_cast<std::int64_t>(jobs.size()), now, now});
    // Cuts the list into consecutive slices; the last may be shorter. With a limit of 4, ten jobs
    // would give batches of 4, 4 and 2.
    for (std::size_t first = 0, index = 0; first < jobs.size(); first += MAX_SCRIPT_JOBS_PER_BATCH, ++index) {
      std::vector<std::string> ids;
      for (std::size_t i = first; i < std::min(jobs.size(), first + MAX_SCRIPT_JOBS_PER_BATCH); ++i)
        ids.push_back(jobs[i].text("id"));
      // Deadlines are staggered because batches run one after another: the first gets one period,
      // the third three. Otherwise later batches could expire while still waiting their turn.
      const std::string deadline =
          format_local_iso(start + std::chrono::minutes(SCRIPT_RUN_DEADLINE_MINUTES * static_cast<int>(1 + index)));
      // The language_task_id is that of the slice's first job. A slice can run across language
      // tasks, so job_ids is what decides which jobs belong to the batch.
      conn.execute(
          "INSERT INTO script_generation_batches (id, run_id, language_task_id, job_ids, status, deadline_at, "
          "created_at, updated_at) VALUES (?, ?, ?, ?, 'queued', ?, ?, ?)",
          {ctx().new_id(), run_id, jobs[first].text("language_task_id"), ids_json(ids), deadline, now, now});
    }
    // Earlier text, route and error are cleared. The jobs become "generating" only when their
    // batch is claimed.
    for (const Row& job : jobs)
      conn.execute(
          "UPDATE generation_jobs SET script_status = 'pending', script_content = '', script_route = '', "
          "script_error = '', script_generated_at = NULL WHERE id = ?",
          {job.text("id")});
    // Clearing the start time lets the COALESCE in the claim record the first claim of this run
    // instead of keeping an older one.
    conn.execute(
        "UPDATE task_groups SET script_generation_requested = 1, script_generation_status = 'pending', "
        "script_generation_error = '', script_generation_started_at = NULL, script_generation_completed_at = NULL "
        "WHERE id = ?",
        {group_id});
  });
  // Read after the unit has ended, so the answer shows the stored state.
  return TaskGroupFamily(shared_context()).get_task_group(group_id);
}

// ---- B: claim ------------------------------------------------------------------------------

std::optional<std::string> ScriptBatchFamily::claim_next_script_generation_batch() const {
  // Takes the oldest batch that is due and marks it running with a lease. A running batch whose
  // lease has passed can be claimed again, which is how work left by a dead runner resumes.
  const TimePoint start = ctx().now();
  const std::string now = format_local_iso(start);
  const std::string lease = format_local_iso(start + std::chrono::minutes(SCRIPT_CLAIM_LEASE_MINUTES));
  const std::string deadline = format_local_iso(start + std::chrono::minutes(SCRIPT_RUN_DEADLINE_MINUTES));
  // A missing retry time or lease counts as passed: nothing else would ever release the batch.
  static constexpr const char* CLAIMABLE =
      "(deadline_at IS NULL OR deadline_at > ?) AND (status = 'queued' "
      "OR (status = 'remote_pending' AND COALESCE(retry_after_at, '') <= ?) "
      "OR (status = 'running' AND COALESCE(lease_expires_at, '') < ?))";
  return db().connect_immediate([&](RetryingConnection& conn) -> std::optional<std::string> {
    // The three values fill the three placeholders of CLAIMABLE in order. Times are compared as
    // text, so they must all come from format_local_iso; the empty string sorts before them.
    const auto batch = conn.execute(std::string("SELECT id, run_id, job_ids, status FROM script_generation_batches WHERE ") +
                                        CLAIMABLE + " ORDER BY created_at, rowid LIMIT 1",
                                    {now, now, now})
                           .fetchone();
    if (!batch) return std::nullopt;
    const std::string id = batch->text("id");
    // SQLite evaluates the SET expressions against the old row, so each CASE sees the status
    // before the claim. A remote_pending batch continues its attempt: count and deadline stay. A
    // queued or lapsed running batch adds one and gets a fresh deadline. So a new batch goes from
    // 0 to 1, stays at 1 after a deferral, and reaches 2 when claimed from the queue again.
    const bool changed =
        conn.execute(std::string("UPDATE script_generation_batches SET status = 'running', "
                                 "attempt_count = attempt_count + CASE WHEN status = 'remote_pending' THEN 0 ELSE 1 END, "
                                 "lease_expires_at = ?, retry_after_at = NULL, "
                                 "deadline_at = CASE WHEN status = 'remote_pending' THEN COALESCE(deadline_at, ?) ELSE ? END, "
                                 "started_at = COALESCE(started_at, ?), updated_at = ? WHERE id = ? AND status = ? AND ") +
                         CLAIMABLE,
                     {lease, deadline, deadline, now, now, id, batch->text("status"), now, now, now})
            .rowcount() == 1;
    // No batch is claimed in this call if the row no longer matches; nothing else has been written
    // by then.
    if (!changed) return std::nullopt;
    // A job stored by an earlier attempt keeps its script.
    conn.execute(
        "UPDATE generation_jobs SET script_status = 'generating' WHERE id IN (SELECT value FROM json_each(?)) "
        "AND status IN ('draft', 'queued') AND script_status <> 'ready'",
        {batch->text("job_ids")});
    const std::string run_id = batch->text("run_id");
    // COALESCE keeps the time of the first claim, while the completion time is cleared because the
    // run is open again.
    conn.execute(
        "UPDATE script_generation_runs SET status = 'generating', started_at = COALESCE(started_at, ?), "
        "completed_at = NULL, updated_at = ? WHERE id = ?",
        {now, now, run_id});
    conn.execute(
        "UPDATE task_groups SET script_generation_status = 'generating', "
        "script_generation_started_at = COALESCE(script_generation_started_at, ?), script_generation_completed_at = NULL "
        "WHERE id = (SELECT task_group_id FROM script_generation_runs WHERE id = ?)",
        {now, run_id});
    return id;
  });
}

// ---- C: expiry -----------------------------------------------------------------------------

int ScriptBatchFamily::expire_script_generation_batches() const {
  // Closes overdue batches whatever their open status, including one whose generator call is still
  // under way; its late result is then refused by the "running" checks. Batches without a deadline
  // are not touched. A deadline equal to now counts as passed here, while the claim asks for a
  // later one, so the two conditions do not overlap.
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    int failed = 0;
    const auto batches = conn.execute(
                                 "SELECT id, run_id, job_ids FROM script_generation_batches WHERE status IN "
                                 "('queued', 'running', 'remote_pending') AND deadline_at IS NOT NULL AND deadline_at <= ? "
                                 "ORDER BY created_at, rowid",
                                 {now})
                             .fetchall();
    for (const Row& batch : batches) {
      // The row count decides whether the batch is counted and its jobs are failed, so a batch
      // that is no longer open is skipped.
      if (conn.execute("UPDATE script_generation_batches SET status = 'failed', error = ?, completed_at = ?, "
                       "lease_expires_at = NULL, retry_after_at = NULL, updated_at = ? WHERE id = ? "
                       "AND status IN ('queued', 'running', 'remote_pending')",
                       {MESSAGE_EXPIRED, now, now, batch.text("id")})
              .rowcount() != 1)
        continue;
      ++failed;
      // Both states are needed: the jobs of a batch never claimed are "pending", those of a
      // claimed one "generating". Ready scripts survive the expiry.
      conn.execute(
          "UPDATE generation_jobs SET script_status = 'failed', script_error = ? WHERE id IN "
          "(SELECT value FROM json_each(?)) AND script_status IN ('pending', 'generating')",
          {MESSAGE_EXPIRED, batch.text("job_ids")});
      refresh_run(conn, batch.text("run_id"), now);
    }
    return failed;
  });
}

// ---- D: running a batch --------------------------------------------------------------------

void ScriptBatchFamily::generate_script_batch(std::string_view batch_id) const {
  // Declared outside the try block so that the handler can write the job ids and the answers
  // received so far into the diagnostic file.
  std::vector<std::string> expected;
  std::vector<ordered_json> items;
  try {
    // D1: the context.
    std::string run_id;
    std::string creative_seed;
    std::vector<ScriptBatchJob> jobs;
    db().connect([&](RetryingConnection& conn) {
      const auto batch = conn.execute("SELECT run_id, job_ids, status FROM script_generation_batches WHERE id = ?",
                                      {batch_id})
                             .fetchone();
      // The batch must have been claimed first. This and the job checks below stop the work before
      // a generator is called.
      if (!batch || batch->text("status") != "running") throw BatchFailure(std::string(MESSAGE_BATCH_NOT_RUNNING));
      run_id = batch->text("run_id");
      const auto ids = parse_ids(batch->text("job_ids"));
      // Rows come in sequence order, not in the order of job_ids, and that order carries through
      // to the groups and the request.
      const auto rows = conn.execute(std::string(JOB_INPUTS_SQL) +
                                         "WHERE j.id IN (SELECT value FROM json_each(?)) ORDER BY j.sequence_number",
                                     {ids_json(ids)})
                            .fetchall();
      // Filled before the checks, so the diagnostic names the jobs that were found even when a
      // check fails.
      for (const Row& row : rows) expected.push_back(row.text("id"));
      // A job deleted since the request gives fewer rows than ids.
      if (rows.size() != ids.size()) throw BatchFailure(std::string(MESSAGE_BATCH_JOBS_CHANGED));
      for (const Row& row : rows) {
        if (row.text("script_status") != "generating") throw BatchFailure(std::string(MESSAGE_BATCH_JOBS_CHANGED));
        jobs.push_back(ScriptBatchJob{row, row.text("id"), {}, {}});
      }
      // The jobs of a run come from one task group, so the seed is the same in each row.
      if (!rows.empty()) creative_seed = rows.front().text("creative_seed");
    });
    // D2, D3: groups by reference images, in the order their keys first appear.
    const PromptFamily prompt_family(shared_context());
    // Jobs that share one generator call. The call takes a single image list, so its jobs must
    // show the same images; members are indexes into jobs.
    struct Group {
      std::vector<std::string> key;
      std::vector<std::filesystem::path> images;
      std::vector<std::size_t> members;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto& job = jobs[i];
      // A snapshot that cannot be parsed is treated as an empty object.
      const auto snapshot = prompts::parse_snapshot(job.row.text("product_snapshot")).value_or(ordered_json::object());
      const std::string chosen = job.row.text("reference_image_ids");
      // The key is the ordered list of image ids. Two jobs with images [1, 2] share a group; [2,
      // 1] forms another, because the order sent to the model differs.
      for (const auto& image : prompts::select_job_snapshot_images(snapshot, chosen))
        job.image_key.push_back(value_text(image.value("id", ordered_json())));
      // An exception here fails the batch before any request is made, unlike generate_job_script,
      // which goes on without images after a ValidationError.
      auto paths = prompt_family.snapshot_image_paths(snapshot, chosen);
      job.base_prompt = base_prompt_of(job.row);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == job.image_key; });
      if (group == groups.end()) {
        // push_back may move the elements and so invalidate the iterator; it is taken anew from
        // the end.
        groups.push_back(Group{job.image_key, std::move(paths), {}});
        group = groups.end() - 1;
      }
      group->members.push_back(i);
    }
    // D4, D5: one generator for the batch, one call per group, each group stored at once.
    const auto chosen_generator = generator();
    for (const auto& group : groups) {
      std::vector<cloud::ScriptJob> records;
      std::vector<ScriptBatchJob> members;
      for (std::size_t index : group.members) {
        const auto& job = jobs[index];
        // A stored count of 0 is sent as "1", the same lower bound that map_script_results_to_jobs
        // applies when it checks the answer.
        records.push_back(cloud::ScriptJob{job.id, job.row.text("country"), job.row.text("language"),
                                           std::to_string(std::max<std::int64_t>(1, job.row.integer("requested_video_count"))),
                                           job.row.text("creative_brief"), job.base_prompt});
        members.push_back(job);
      }
      // The run id is the idempotency scope and stays the same across attempts. A cloud request
      // repeated for the same jobs therefore carries the same key, while a retry for fewer jobs
      // carries a new one.
      auto answer = chosen_generator->generate_batch(group.images, creative_seed, records, run_id);
      const std::vector<ordered_json> group_items(answer.begin(), answer.end());
      items.insert(items.end(), group_items.begin(), group_items.end());
      // The result is not checked: a group without a usable script is not yet a failure, as
      // complete_batch judges the items of all groups together. Scripts stored here remain when a
      // later group fails.
      store_group(batch_id, members, group_items);
    }
    // D6
    complete_batch(batch_id, jobs, items);
  } catch (const std::exception& error) {
    // D7: every failure becomes batch state.
    std::string text = text::trim(text::sanitize_utf8(error.what()));
    if (text.empty()) text = MESSAGE_BATCH_FAILED;
    // The diagnostic is an extra. If it cannot be written, the batch must still be settled below,
    // or it would stay "running" until its lease or deadline passes.
    try {
      save_failure_diagnostic(batch_id, expected, text, items);
    } catch (const std::exception&) {
    }
    const auto* cloud_error = dynamic_cast<const cloud::CloudApiError*>(&error);
    // The cloud is still working on this very request, so the batch waits without using up an
    // attempt. When there is nothing left to wait for, defer_batch returns false and the batch
    // goes through the ordinary failure path.
    if (cloud_error && cloud_error->status_code() == 409 && cloud_error->reason_code() == "operation_in_progress") {
      if (!defer_batch(batch_id, MESSAGE_REMOTE_WAITING)) fail_batch(batch_id, text, false);
    } else if (cloud_error && cloud_error->status_code() == 409 &&
               cloud_error->reason_code() == "operation_already_processed") {
      // Final whatever the attempt count: a retry for the same jobs in this run would repeat the
      // same key and meet the same answer. A new request starts a new run and so gets another key.
      fail_batch(batch_id, MESSAGE_ALREADY_PROCESSED, true);
    } else {
      // Not final by itself; fail_batch decides from the attempt count whether the batch is queued
      // again.
      fail_batch(batch_id, describe_failure(error, MESSAGE_BATCH_FAILED), false);
    }
  }
}

// ---- E, F: storing ---------------------------------------------------------------------------

namespace {
// Passes the stored count as it is; the mapping raises it to at least 1.
std::vector<ScriptMappingJob> mapping_jobs(const std::vector<ScriptBatchJob>& jobs) {
  std::vector<ScriptMappingJob> out;
  for (const auto& job : jobs) out.push_back({job.id, job.row.integer("requested_video_count")});
  return out;
}
}  // namespace

bool ScriptBatchFamily::store_group(std::string_view batch_id, const std::vector<ScriptBatchJob>& jobs,
                                    const std::vector<ordered_json>& items) const {
  // Mapping happens before the database unit opens, which keeps the time spent in the immediate
  // unit short.
  const auto mapped = map_script_results_to_jobs(mapping_jobs(jobs), items);
  if (mapped.empty()) return false;
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    // The generator call before this can take minutes, and the batch may have expired in the
    // meantime. Its scripts are then dropped.
    if (!batch_running(conn, batch_id)) return false;
    store_results(conn, mapped, jobs, now);
    return true;
  });
}

void ScriptBatchFamily::complete_batch(std::string_view batch_id, const std::vector<ScriptBatchJob>& jobs,
                                       const std::vector<ordered_json>& items) const {
  // Maps the items of all groups again. Jobs that store_group has saved keep their script, since
  // only rows still "generating" are updated.
  const auto mapped = map_script_results_to_jobs(mapping_jobs(jobs), items);
  // Caught by generate_script_batch, which then queues or fails the batch like any other failure.
  if (mapped.empty()) throw BatchFailure(std::string(MESSAGE_NO_USABLE_SCRIPT));
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto batch = running_batch(conn, batch_id);
    if (!batch) return;
    store_results(conn, mapped, jobs, now);
    // Read after storing, so what remains are the jobs that still have no script.
    const auto remaining = still_generating(conn, parse_ids(batch->text("job_ids")));
    if (remaining.empty()) {
      conn.execute(
          "UPDATE script_generation_batches SET status = 'ready', error = '', lease_expires_at = NULL, "
          "completed_at = ?, updated_at = ? WHERE id = ?",
          {now, now, batch_id});
    } else {
      // The claim has already counted the current attempt. With max_attempts 2, the first
      // incomplete answer has 1 of 2 and is queued again, and the second has 2 of 2 and ends as
      // failed.
      const bool terminal = batch->integer("attempt_count") >= batch->integer("max_attempts");
      const std::string_view text = terminal ? MESSAGE_TWICE_WITHOUT_SCRIPT : MESSAGE_RETRY_MISSING;
      // The list shrinks to the missing jobs, so the retry asks for those alone and not for
      // scripts already stored.
      conn.execute(
          "UPDATE script_generation_batches SET status = ?, job_ids = ?, lease_expires_at = NULL, error = ?, "
          "completed_at = ?, updated_at = ? WHERE id = ?",
          {terminal ? "failed" : "queued", ids_json(remaining), text,
           terminal ? std::optional<std::string>(now) : std::nullopt, now, batch_id});
      // Jobs follow their batch: "pending" when it is queued again, "failed" when it is over.
      return_jobs(conn, remaining, terminal, text);
    }
    refresh_run(conn, batch->text("run_id"), now);
  });
}

// ---- H, I: waiting and failing -------------------------------------------------------------

bool ScriptBatchFamily::defer_batch(std::string_view batch_id, std::string_view text) const {
  // Parks a running batch until the retry time. True means it was parked; on false nothing has
  // changed and the caller has to settle it another way.
  const TimePoint start = ctx().now();
  const std::string now = format_local_iso(start);
  const std::string retry = format_local_iso(start + std::chrono::seconds(SCRIPT_REMOTE_RETRY_SECONDS));
  return db().connect_immediate([&](RetryingConnection& conn) {
    const auto batch =
        conn.execute("SELECT run_id, job_ids FROM script_generation_batches WHERE id = ? AND status = 'running'", {batch_id})
            .fetchone();
    if (!batch) return false;
    const auto waiting = still_generating(conn, parse_ids(batch->text("job_ids")));
    // With no job left in "generating" there is no result to wait for.
    if (waiting.empty()) return false;
    // Attempt count and deadline are left alone, so repeated waiting still ends at the deadline.
    // The jobs stay "generating" as well. If an earlier group was stored in full, its jobs drop
    // out of the list, and the waiting group's request is repeated with the same job ids.
    conn.execute(
        "UPDATE script_generation_batches SET status = 'remote_pending', job_ids = ?, lease_expires_at = NULL, "
        "retry_after_at = ?, error = ?, updated_at = ? WHERE id = ?",
        {ids_json(waiting), retry, cut_error(text), now, batch_id});
    refresh_run(conn, batch->text("run_id"), now);
    return true;
  });
}

// Ends a running batch or returns it to the queue. Like the other outcomes, it does nothing once
// the batch has left "running", so an expired batch keeps its expiry message.
void ScriptBatchFamily::fail_batch(std::string_view batch_id, std::string_view text, bool terminal) const {
  const std::string now = ctx().now_iso();
  const std::string error = cut_error(text);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto batch = running_batch(conn, batch_id);
    if (!batch) return;
    // Either the caller rules out a retry or the attempts are used up; the claim has already
    // counted the current one.
    const bool final_failure = terminal || batch->integer("attempt_count") >= batch->integer("max_attempts");
    const auto ids = parse_ids(batch->text("job_ids"));
    const auto generating = still_generating(conn, ids);
    // A final failure keeps the full job list as a record of the batch. A retry gets only the jobs
    // still "generating", so scripts stored by store_group are not requested again.
    conn.execute(
        "UPDATE script_generation_batches SET status = ?, job_ids = ?, lease_expires_at = NULL, retry_after_at = NULL, "
        "error = ?, completed_at = ?, updated_at = ? WHERE id = ?",
        {final_failure ? "failed" : "queued", ids_json(final_failure ? ids : generating), error,
         final_failure ? std::optional<std::string>(now) : std::nullopt, now, batch_id});
    // Uses the narrowed list in both cases, as only jobs without a script can change.
    return_jobs(conn, generating, final_failure, error);
    refresh_run(conn, batch->text("run_id"), now);
  });
}

void ScriptBatchFamily::save_failure_diagnostic(std::string_view batch_id, const std::vector<std::string>& expected_job_ids,
                                                std::string_view error, const std::vector<ordered_json>& items) const {
  // The batch id names the file; a stored id is 32 hexadecimal digits, anything else is not written.
  const std::string name(batch_id);
  // Allowing hexadecimal digits alone also keeps path separators and dots out of the file name.
  // The length is not checked.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return;
  const auto folder = ctx().app_root() / "evidence" / "script-generation";
  std::filesystem::create_directories(folder);
  ordered_json diagnostic = ordered_json::object();
  diagnostic["batch_id"] = name;
  diagnostic["expected_job_ids"] = expected_job_ids;
  diagnostic["error"] = text::cut(text::sanitize_utf8(error), SCRIPT_ERROR_MAX_CHARACTERS);
  diagnostic["parsed_results"] = items;
  // Truncating means a later failed attempt replaces the file, which then shows the latest
  // failure. A stream that fails to open does not throw by default, so the write is then silently
  // skipped.
  std::ofstream out(folder / (name + ".json"), std::ios::binary | std::ios::trunc);
  out << diagnostic.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- J: mapping ----------------------------------------------------------------------------

std::vector<MappedScript> ScriptBatchFamily::map_script_results_to_jobs(const std::vector<ScriptMappingJob>& jobs,
                                                                         const std::vector<ordered_json>& items) {
  // Doubles as the set of known job ids; a count below 1 is raised to 1.
  std::map<std::string, std::int64_t> expected;
  for (const auto& job : jobs) expected[job.job_id] = std::max<std::int64_t>(1, job.requested_video_count);
  struct Usable {
    std::string content;
    ordered_json route;
  };
  // Holds the first usable item that names each job. Later items for the same job become spares.
  std::map<std::string, Usable> own;
  // One script is stored as plain text, several as {"scripts": [...]}. Readers of script_content
  // have to expect both forms.
  auto stored_form = [](const std::vector<std::string>& scripts) {
    if (scripts.size() == 1) return scripts.front();
    ordered_json object = ordered_json::object();
    object["scripts"] = scripts;
    return object.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  };
  // Usable items that name no job of this list, or one already served, in the order they arrived.
  std::vector<Usable> spares;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string id = value_text(item.value("job_id", ordered_json()));
    const auto known = expected.find(id);
    // An unknown id has no count to meet, so one script is enough and any further ones are cut
    // off.
    const auto scripts = normalise_scripts(item, known == expected.end() ? 1 : known->second);
    if (scripts.empty()) continue;
    const std::string content = stored_form(scripts);
    ordered_json route = stored_route(item, scripts.front());
    if (known != expected.end() && !own.count(id))
      own[id] = Usable{content, std::move(route)};
    else
      spares.push_back(Usable{content, std::move(route)});
  }
  // Own results go first and spares fill the gaps in job order. For jobs a, b and c with items a,
  // x and a again, job a gets the first item, b gets x and c gets the second a. With too few
  // spares, the last jobs are missing from the result.
  std::vector<MappedScript> out;
  std::size_t next_spare = 0;
  for (const auto& job : jobs) {
    const auto found = own.find(job.job_id);
    if (found != own.end()) {
      out.push_back(MappedScript{job.job_id, found->second.content, found->second.route});
    } else if (next_spare < spares.size()) {
      out.push_back(MappedScript{job.job_id, spares[next_spare].content, spares[next_spare].route});
      ++next_spare;
    }
  }
  return out;
}

// ---- M, N, O, P ----------------------------------------------------------------------------

int ScriptBatchFamily::recover_pending_script_generation_batches() const {
  // Puts batches left "running" into the waiting state, because their request may still be in
  // progress or finished at the cloud. The later claim continues the same attempt with the same
  // scope and job list.
  const TimePoint start = ctx().now();
  const std::string now = format_local_iso(start);
  const std::string retry = format_local_iso(start + std::chrono::seconds(SCRIPT_REMOTE_RETRY_SECONDS));
  return db().connect_immediate([&](RetryingConnection& conn) {
    // Matches on the status alone and ignores leases, so call this only while no batch is being
    // run.
    const auto changed = conn.execute(
                                 "UPDATE script_generation_batches SET status = 'remote_pending', lease_expires_at = NULL, "
                                 "retry_after_at = ?, error = ?, updated_at = ? WHERE status = 'running'",
                                 {retry, MESSAGE_RESTARTED_BATCH, now})
                             .rowcount();
    // Covers each open run, not only those with a changed batch, which brings stored run states
    // back in line with their batches.
    for (const Row& run :
         conn.execute("SELECT id FROM script_generation_runs WHERE status IN ('queued', 'generating')").fetchall())
      refresh_run(conn, run.text("id"), now);
    return static_cast<int>(changed);
  });
}

// Only marks the job and returns its record. The script is written by a later call to
// generate_job_script, which requires the "generating" state set here.
ordered_json ScriptBatchFamily::request_job_script(std::string_view job_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto job = conn.execute(
                             "SELECT status, creative_brief, script_status, script_content, final_prompt "
                             "FROM generation_jobs WHERE id = ?",
                             {job_id})
                         .fetchone();
    if (!job) throw NotFoundError(std::string(MESSAGE_GENERATION_JOB_NOT_FOUND));
    if (job->text("status") != "draft") throw ValidationError(std::string(MESSAGE_JOB_NOT_DRAFT));
    if (text::is_blank(job->text("creative_brief"))) throw ValidationError(std::string(MESSAGE_BRIEF_MISSING));
    if (job->text("script_status") == "generating") throw ValidationError(std::string(MESSAGE_JOB_GENERATING));
    // The old script section is taken out of the final prompt, since base_prompt_of would
    // otherwise feed the previous script into the next request. It is found through the old
    // script_content, which was read before this statement clears it. The new token gives each
    // request its own idempotency scope, so asking again is a new cloud request.
    conn.execute(
        "UPDATE generation_jobs SET final_prompt = ?, script_status = 'generating', script_request_token = ?, "
        "script_content = '', script_route = '', script_error = '', script_generated_at = NULL "
        "WHERE id = ? AND status = 'draft' AND script_status <> 'generating'",
        {prompts::remove_stored_script_section(job->text("final_prompt"), job->text("script_content")), random_hex(16),
         job_id});
  });
  return GenerationJobFamily(shared_context()).get_job_script(job_id);
}

void ScriptBatchFamily::generate_job_script(std::string_view job_id) const {
  const auto job = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string(JOB_INPUTS_SQL) + "WHERE j.id = ?", {job_id}).fetchone();
  });
  // A job that is gone or no longer waiting is left alone without an error.
  if (!job || job->text("script_status") != "generating") return;
  const std::string base = base_prompt_of(*job);
  try {
    const auto snapshot = prompts::parse_snapshot(job->text("product_snapshot")).value_or(ordered_json::object());
    std::vector<std::filesystem::path> images;
    // The exception is swallowed so that an empty list reaches the generator and its message, not
    // this one, is stored for the job.
    try {
      images = PromptFamily(shared_context()).snapshot_image_paths(snapshot, job->text("reference_image_ids"));
    } catch (const ValidationError&) {
      // No usable image: the generator refuses with its own message.
    }
    // The stored token keeps a repeated call for the same request in the same scope; a row without
    // one gets a random token for this call only.
    std::string token = job->text("script_request_token");
    if (token.empty()) token = random_hex(16);
    const std::string content = text::trim(text::sanitize_utf8(
        generator()->generate(images, base, job->text("country"), job->text("language"), job->text("creative_brief"),
                              cloud::ScriptRequestScope{std::string(job_id), "job-request:" + token})));
    const std::string now = ctx().now_iso();
    // If the job left "generating" while the generator worked, the update matches nothing and the
    // script is dropped.
    db().connect([&](RetryingConnection& conn) {
      conn.execute(
          "UPDATE generation_jobs SET final_prompt = ?, script_status = 'ready', script_content = ?, script_error = '', "
          "script_generated_at = ? WHERE id = ? AND script_status = 'generating'",
          {prompts::effective_prompt(base, content, "ready"), content, now, job_id});
    });
  } catch (const std::exception& error) {
    // The failure is stored with the job instead of travelling to the caller, who learns of it
    // from script_status and script_error.
    const std::string text = cut_error(describe_failure(error, MESSAGE_JOB_FAILED));
    db().connect([&](RetryingConnection& conn) {
      conn.execute(
          "UPDATE generation_jobs SET script_status = 'failed', script_error = ? WHERE id = ? AND script_status = 'generating'",
          {text, job_id});
    });
  }
}

// Fails jobs by status alone and returns how many it changed. A job that is still being written
// would match too, so call it only when none is.
int ScriptBatchFamily::recover_interrupted_script_jobs() const {
  return db().connect([&](RetryingConnection& conn) {
    return static_cast<int>(
        conn.execute("UPDATE generation_jobs SET script_status = 'failed', script_error = ? WHERE script_status = 'generating'",
                     {MESSAGE_RESTARTED_JOB})
            .rowcount());
  });
}

// ---- the runner's row ----------------------------------------------------------------------

void ScriptBatchFamily::set_script_runner_runtime(std::string_view status, std::string_view message,
                                                  const std::optional<std::string>& active_batch_id, bool claimed,
                                                  const std::optional<std::string>& error, bool started) const {
  const std::string now = ctx().now_iso();
  // An absent error stays null, which the COALESCE below reads as "keep the last error". An empty
  // string is a value and replaces it.
  const std::optional<std::string> cut =
      error ? std::optional<std::string>(cut_error(*error)) : std::nullopt;
  db().connect([&](RetryingConnection& conn) {
    // Each call renews the heartbeat and overwrites the active batch, so passing none clears it.
    // The claim time moves only when claimed is true, and the start time is set only if it was
    // empty. The row with id 1 must exist, as nothing is inserted here.
    conn.execute(
        "UPDATE script_runner_runtime SET status = ?, active_batch_id = ?, message = ?, "
        "last_claimed_at = CASE WHEN ? THEN ? ELSE last_claimed_at END, heartbeat_at = ?, "
        "last_error = COALESCE(?, last_error), started_at = CASE WHEN ? THEN COALESCE(started_at, ?) ELSE started_at END, "
        "updated_at = ? WHERE id = 1",
        {status, active_batch_id, cut_error(message), claimed, now, now, cut, started, now, now});
  });
}

bool ScriptBatchFamily::acquire_script_runner_lease(std::string_view owner_id, std::int64_t runner_pid,
                                                    int lease_seconds) const {
  const TimePoint start = ctx().now();
  const std::string now = format_local_iso(start);
  // Shorter requests are raised to the minimum, so a caller cannot end up with a lease that lapses
  // too soon.
  const std::string expiry =
      format_local_iso(start + std::chrono::seconds(std::max(SCRIPT_RUNNER_LEASE_MINIMUM_SECONDS, lease_seconds)));
  const std::string owner(owner_id);
  return db().connect_immediate([&](RetryingConnection& conn) {
    // The single row has to exist; value() throws when the query finds none.
    const Row row = conn.execute("SELECT lease_owner_id, lease_expires_at, runner_pid FROM script_runner_runtime WHERE id = 1")
                        .fetchone()
                        .value();
    // Stays null unless another owner's process id was examined below. In SQL, runner_pid = NULL
    // does not match, so that branch of the update then opens nothing.
    std::optional<std::int64_t> remembered;
    const std::string holder = row.text("lease_owner_id");
    if (!holder.empty() && holder != owner) {
      const auto expires = row.optional_text("lease_expires_at");
      const bool valid = expires && *expires > now;
      const auto pid = row.optional_integer("runner_pid");
      const bool running = pid && *pid > 0 && process_utils::is_process_alive(*pid);
      // Another owner is respected only while its lease is valid and its process lives. If the
      // process is dead, its id is remembered and the lease can be taken before it expires. A
      // valid lease without a process id is also refused, by the update below, until its time has
      // passed.
      if (valid && running) return false;
      if (pid && *pid > 0) remembered = pid;
    }
    // Succeeds when the lease is free, already ours, without an expiry, expired, or still carries
    // the process id found dead above. The same call therefore also renews a lease for its present
    // owner.
    return conn
               .execute(
                   "UPDATE script_runner_runtime SET lease_owner_id = ?, lease_expires_at = ?, runner_pid = ?, updated_at = ? "
                   "WHERE id = 1 AND (lease_owner_id = '' OR lease_owner_id = ? OR lease_expires_at IS NULL "
                   "OR lease_expires_at <= ? OR runner_pid = ?)",
                   {owner, expiry, runner_pid, now, owner, now, remembered})
               .rowcount() == 1;
  });
}

// Clears the lease and the runner state in one statement, and only for the owner named. False
// means the lease has passed to someone else, whose status is left untouched.
bool ScriptBatchFamily::stop_script_runner_and_release_lease(std::string_view owner_id) const {
  const std::string now = ctx().now_iso();
  return db().connect([&](RetryingConnection& conn) {
    return conn
               .execute(
                   "UPDATE script_runner_runtime SET lease_owner_id = '', lease_expires_at = NULL, runner_pid = NULL, "
                   "status = 'stopped', active_batch_id = NULL, message = ?, heartbeat_at = ?, updated_at = ? "
                   "WHERE id = 1 AND lease_owner_id = ?",
                   {MESSAGE_RUNNER_STOPPED, now, now, owner_id})
               .rowcount() == 1;
  });
}

}  // namespace korv
