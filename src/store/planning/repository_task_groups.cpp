/*
 * Writes task groups together with their language tasks and generation jobs: creation, edits,
 * rescheduling, deletion and the moves into and out of the queue. Creation and edits first build a
 * PreparedGroup outside the write, then store the group row before its children in a single
 * connect call. Where jobs are created or change status, sync_task_group_status runs afterwards on
 * the same connection, because the group's status is derived from its jobs. Edit, reschedule and
 * delete check the state, then repeat the decisive condition in their first write and fail when it
 * changes no row. Apart from deletion, the public calls answer with a fresh get_task_group.
 */
#include "store/planning/repository_task_groups.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/planning/repository_prompts.h"
#include "store/requests/task_requests.h"
#include "store/base/text.h"

namespace korv {

using nlohmann::ordered_json;

TaskGroupFamily SchedulerRepository::task_groups() const { return TaskGroupFamily(shared_context()); }

namespace {

// Jobs in these statuses belong to the queue, the worker or the operator's attention: a group
// holding one is not a draft, whatever its stored status says.
constexpr const char* NO_ACTIVE_JOB_SQL =
    "NOT EXISTS (SELECT 1 FROM generation_jobs WHERE task_group_id = task_groups.id AND status IN "
    "('queued', 'running', 'recovery_downloading', 'attention', 'recovery_required', 'download_pending'))";

// Narrower than the condition above: a group with queued jobs or jobs needing attention may still
// be moved to another date, while one with a job in progress may not.
constexpr const char* NO_RUNNING_JOB_SQL =
    "NOT EXISTS (SELECT 1 FROM generation_jobs WHERE task_group_id = task_groups.id AND status IN "
    "('running', 'recovery_downloading'))";

using task_group_rows::require_group;

// A guarded write changed nothing: the group is gone, or its state moved since it was read.
[[noreturn]] void throw_moved(RetryingConnection& conn, std::string_view group_id) {
  // Throws NotFoundError when the group is gone, so the message below is reached only for a group
  // that still exists but changed.
  require_group(conn, group_id);
  throw ValidationError(std::string(MESSAGE_STATE_CHANGED));
}

// The frozen copy of a product answer: later catalogue edits never reach the group's prompts,
// facts or images.
ordered_json product_snapshot(const ordered_json& product) {
  // A missing name or feature text becomes empty, a missing main image null and missing images an
  // empty list, so the four keys are present in each snapshot. The stored text and the job prompts
  // are both built through this function and so agree.
  ordered_json snapshot = ordered_json::object();
  snapshot["name"] = product.value("name", "");
  snapshot["features"] = product.value("features", "");
  snapshot["main_image_id"] = product.contains("main_image_id") ? product.at("main_image_id") : ordered_json(nullptr);
  snapshot["images"] = product.contains("images") ? product.at("images") : ordered_json::array();
  return snapshot;
}

using LanguageTaskKey = std::tuple<std::string, std::string, std::int64_t, std::string, std::string>;

}  // namespace

std::string task_group_edit_refused_message(std::string_view status) {
  return "只有草稿状态的视频任务可以编辑；当前状态：" + std::string(status) + "。已入队任务请先移出队列";
}

std::string task_group_delete_refused_message(std::string_view status) {
  return "只有草稿状态的视频任务可以删除；当前状态：" + std::string(status) +
         "。已入队任务请先移出队列；已生成完成的任务请改用“基于此新建”";
}

// Reduces the job counts to one status by precedence. Two completed and one filled give "filled";
// two completed and one queued give "queued"; two completed and one failed give "failed". A group
// without jobs is a draft.
std::string derive_task_group_status(const std::map<std::string, std::int64_t>& job_counts) {
  const auto count = [&](const char* status) -> std::int64_t {
    const auto it = job_counts.find(status);
    return it == job_counts.end() ? 0 : it->second;
  };
  const auto has = [&](const char* status) { return count(status) > 0; };
  std::int64_t total = 0;
  for (const auto& entry : job_counts) total += entry.second;
  // The test for a total above 0 is needed because 0 + 0 == 0 would otherwise make a group without
  // jobs "completed". One filled job is enough to name the whole finished group "filled".
  if (total > 0 && count("completed") + count("filled") == total) return has("filled") ? "filled" : "completed";
  // The order of this list is the precedence: with one running and five queued jobs the group is
  // "running". Moving an entry changes what edits, deletes and the queue accept.
  for (const char* status : {"running", "recovery_downloading", "queued", "attention", "recovery_required"})
    if (has(status)) return status;
  // A pending download is shown as "attention"; the group itself never takes the job status
  // "download_pending".
  if (has("download_pending")) return "attention";
  // Drafts come before failures, so one draft beside two failed jobs makes the group a draft that
  // can be queued.
  if (has("draft")) return "draft";
  if (has("failed")) return "failed";
  // Reached without jobs, and also when finished jobs stand beside a status that is not named
  // above.
  return "draft";
}

// Call it after the job changes and on the same connection, so that it counts the new statuses. It
// writes even when the status stays the same, which moves updated_at. An unknown group id changes
// no row and raises nothing here.
std::string TaskGroupFamily::sync_task_group_status(RetryingConnection& conn, std::string_view group_id,
                                                    std::string_view timestamp) {
  std::map<std::string, std::int64_t> counts;
  for (const Row& row : conn.execute("SELECT status, COUNT(*) AS n FROM generation_jobs WHERE task_group_id = ? "
                                     "GROUP BY status",
                                     {std::string(group_id)}))
    counts[row.text("status")] = row.integer("n");
  const std::string status = derive_task_group_status(counts);
  conn.execute("UPDATE task_groups SET status = ?, updated_at = ? WHERE id = ?",
               {status, std::string(timestamp), std::string(group_id)});
  return status;
}

// ---- creation ----------------------------------------------------------------------------------------

struct TaskGroupFamily::PreparedGroup {
  // The full product answer is kept beside the snapshot text, because the group row needs its id
  // and the children are composed from it.
  ordered_json product;
  CreativeSource source;
  // Counts videos, not jobs.
  std::int64_t total_count = 0;
  std::string snapshot_text;
  std::string publication_reference;
};

// Gathers everything that comes from other families or can refuse the request before any row is
// written, so a refusal here leaves the stored group as it was.
TaskGroupFamily::PreparedGroup TaskGroupFamily::prepare(const schemas::TaskGroupCreate& request) const {
  PreparedGroup prepared;
  prepared.product = CatalogueFamily(shared_context()).get_product(request.product_id);
  const ordered_json& images = prepared.product.at("images");
  // Each job is given a reference choice drawn from these images, so a product without images
  // cannot start a group.
  if (!images.is_array() || images.empty()) throw ValidationError(std::string(MESSAGE_PRODUCT_WITHOUT_IMAGES));
  prepared.source = PromptFamily(shared_context()).resolve_task_creative_source(request);

  // Each output is one job and each job asks for videos_per_request videos. Language tasks with 3
  // and 2 outputs at 4 videos per request give 5 jobs and a total of 20.
  std::int64_t outputs = 0;
  for (const schemas::LanguageTaskCreate& task : request.language_tasks) outputs += task.output_count;
  prepared.total_count = outputs * request.videos_per_request;

  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw and fail the whole request.
  prepared.snapshot_text =
      product_snapshot(prepared.product).dump(-1, ' ', false, ordered_json::error_handler_t::replace);

  // Stored as JSON text in one column; the read views parse it back into an object.
  ordered_json reference = ordered_json::object();
  reference["enabled"] = request.auto_publication_enabled;
  reference["shop_id"] = text::trim(request.publication_shop_id);
  reference["western_workflow"] = request.western_publication_workflow;
  prepared.publication_reference = reference.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return prepared;
}

void TaskGroupFamily::replace_task_group_children(RetryingConnection& conn, std::string_view group_id,
                                                  const schemas::TaskGroupCreate& request,
                                                  const ordered_json& product, std::string_view timestamp,
                                                  std::string_view creative_seed) const {
  // Only inserts. The group row must already exist, and an edit must have removed the former
  // children first, or both sets would stand side by side.
  const PromptFamily prompt_family(shared_context());
  const ordered_json snapshot = product_snapshot(product);
  const std::string group(group_id);
  const std::string now(timestamp);
  // Runs on across all language tasks instead of restarting: tasks with 3 and 2 outputs use 0 to 2
  // and 3 to 4. That way the jobs of different languages do not all begin with the same creative
  // direction; directions repeat after ten jobs.
  std::int64_t creative_index = 0;
  for (const schemas::LanguageTaskCreate& task : request.language_tasks) {
    // The task row is written before its jobs, which carry this id.
    const std::string task_id = ctx().new_id();
    conn.execute(
        "INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, "
        "custom_prompt, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {task_id, group, task.country, task.language, task.output_count, task.prompt_mode, task.custom_prompt, now});
    // Numbers start at 1 in each language task, so a number identifies a job only together with
    // its task.
    for (int sequence = 1; sequence <= task.output_count; ++sequence) {
      prompts::PromptInputs inputs;
      inputs.product_snapshot = snapshot;
      inputs.country = task.country;
      inputs.language = task.language;
      inputs.general_guidance = request.global_prompt;
      inputs.prompt_mode = task.prompt_mode;
      inputs.custom_prompt = task.custom_prompt;
      inputs.duration_seconds = request.duration_seconds;
      inputs.aspect_ratio = request.aspect_ratio;
      inputs.style = request.style;
      // The index advances exactly once per job. The brief is the only prompt input that differs
      // between the jobs of one language task.
      inputs.creative_brief = prompts::task_creative_brief(creative_index++, snapshot, creative_seed);
      inputs.requested_video_count = request.videos_per_request;
      // Drawn anew for each job, so jobs of one group can show different secondary images. Storing
      // the ids freezes the draw; later reads do not draw again.
      const std::string images =
          prompts::reference_image_ids_json(prompt_family.select_random_snapshot_images(snapshot));
      // Columns not named here, the job and script status among them, take their table defaults.
      // The brief is stored in creative_style as well, and the composed prompt is kept as the
      // job's final prompt.
      conn.execute(
          "INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, "
          "requested_video_count, creative_brief, creative_style, scene_direction, final_prompt, "
          "reference_image_ids, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?)",
          {ctx().new_id(), group, task_id, sequence, request.videos_per_request, inputs.creative_brief,
           inputs.creative_brief, prompts::build_final_prompt(inputs), images, now, now});
    }
  }
}

// The group row, its children and the status are written in one connect call with a single
// timestamp. Because all rows share that time, sorting by created_at needs rowid to keep their
// order.
ordered_json TaskGroupFamily::create_task_group(const schemas::TaskGroupCreate& request) const {
  const PreparedGroup prepared = prepare(request);
  const std::string group_id = ctx().new_id();
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "INSERT INTO task_groups (id, product_id, scheduled_date, total_count, videos_per_request, global_prompt, "
        "duration_seconds, aspect_ratio, style, creative_source_type, creative_source_name, creative_seed, "
        "script_generation_requested, status, product_snapshot, publication_reference, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?, ?, ?)",
        {group_id, prepared.product.at("id").get<std::string>(), request.scheduled_date, prepared.total_count,
         request.videos_per_request, request.global_prompt, request.duration_seconds, request.aspect_ratio,
         request.style, prepared.source.type, prepared.source.name, prepared.source.seed, request.generate_scripts,
         prepared.snapshot_text, prepared.publication_reference, now, now});
    replace_task_group_children(conn, group_id, request, prepared.product, now, prepared.source.seed);
    // Replaces the literal 'draft' of the insert with the status derived from the jobs just
    // written.
    sync_task_group_status(conn, group_id, now);
  });
  return get_task_group(group_id);
}

// ---- edits -------------------------------------------------------------------------------------------

bool TaskGroupFamily::task_script_inputs_match(RetryingConnection& conn, std::string_view group_id,
                                               const Row& stored, const schemas::TaskGroupCreate& request,
                                               const CreativeSource& source) {
  // Decides whether an edit may keep the existing jobs and scripts. The date, the publication
  // settings and the wish for scripts are not compared, so changing only those keeps the children.
  // The product is compared by its id.
  if (stored.text("product_id") != request.product_id || stored.text("global_prompt") != request.global_prompt ||
      stored.integer("duration_seconds") != request.duration_seconds ||
      stored.text("aspect_ratio") != request.aspect_ratio || stored.text("style") != request.style ||
      stored.integer("videos_per_request") != request.videos_per_request ||
      stored.text("creative_source_type") != source.type || stored.text("creative_source_name") != source.name ||
      stored.text("creative_seed") != source.seed)
    return false;
  std::vector<LanguageTaskKey> current;
  for (const Row& row : conn.execute("SELECT country, language, output_count, prompt_mode, custom_prompt "
                                     "FROM language_tasks WHERE task_group_id = ?",
                                     {std::string(group_id)}))
    current.emplace_back(row.text("country"), row.text("language"), row.integer("output_count"),
                         row.text("prompt_mode"), row.text("custom_prompt"));
  std::vector<LanguageTaskKey> requested;
  for (const schemas::LanguageTaskCreate& task : request.language_tasks)
    requested.emplace_back(task.country, task.language, task.output_count, task.prompt_mode, task.custom_prompt);
  // Sorting both lists makes the order of the language tasks irrelevant while duplicates still
  // count: stored A, B matches requested B, A, but A, A does not match a single A.
  std::sort(current.begin(), current.end());
  std::sort(requested.begin(), requested.end());
  return current == requested;
}

ordered_json TaskGroupFamily::update_task_group(std::string_view group_id,
                                                const schemas::TaskGroupCreate& request) const {
  const PreparedGroup prepared = prepare(request);
  const std::string id(group_id);
  const std::string now = ctx().now_iso();
  const bool scripts_regenerated = db().connect([&](RetryingConnection& conn) {
    const Row group = require_group(conn, id);
    if (group.text("status") != "draft")
      throw ValidationError(task_group_edit_refused_message(group.text("status")));
    // Must be decided before the update below, which overwrites the very columns that are
    // compared.
    const bool keep_children = task_script_inputs_match(conn, id, group, request, prepared.source);
    state_read("update_task_group");

    // The first write takes the write lock; it is guarded so that a job queued or claimed since
    // the check above makes the edit fail instead of replacing a job the worker holds.
    std::string sql =
        "UPDATE task_groups SET product_id = ?, scheduled_date = ?, total_count = ?, videos_per_request = ?, "
        "global_prompt = ?, duration_seconds = ?, aspect_ratio = ?, style = ?, creative_source_type = ?, "
        "creative_source_name = ?, creative_seed = ?, script_generation_requested = ?, product_snapshot = ?, "
        "publication_reference = ?, updated_at = ?";
    // New children have no scripts yet, so the generation state starts over. With kept children it
    // stays, because their scripts stay too.
    if (!keep_children)
      sql +=
          ", script_generation_status = 'idle', script_generation_error = '', script_generation_started_at = NULL, "
          "script_generation_completed_at = NULL";
    sql += std::string(" WHERE id = ? AND status = 'draft' AND ") + NO_ACTIVE_JOB_SQL;
    // The values follow the order of the placeholders; the id comes last because it belongs to the
    // WHERE clause, after the optional script columns, which take no values.
    const auto changed =
        conn.execute(sql, {prepared.product.at("id").get<std::string>(), request.scheduled_date,
                           prepared.total_count, request.videos_per_request, request.global_prompt,
                           request.duration_seconds, request.aspect_ratio, request.style, prepared.source.type,
                           prepared.source.name, prepared.source.seed, request.generate_scripts,
                           prepared.snapshot_text, prepared.publication_reference, now, id})
            .rowcount();
    // Stops before any child is deleted, so a lost race cannot remove jobs.
    if (changed == 0) throw_moved(conn, id);

    // When the script inputs match, language tasks, jobs and scripts keep their ids and content;
    // only the group row has changed.
    if (!keep_children) {
      // The former runs and language tasks go before the new ones are inserted. The jobs have no
      // delete statement of their own here and depend on the removal of their language tasks.
      conn.execute("DELETE FROM script_generation_runs WHERE task_group_id = ?", {id});
      conn.execute("DELETE FROM language_tasks WHERE task_group_id = ?", {id});
      replace_task_group_children(conn, id, request, prepared.product, now, prepared.source.seed);
      sync_task_group_status(conn, id, now);
    }
    // Asked after the replacement, so new jobs count too. It is true when scripts are wanted and
    // at least one draft or queued job has none ready, which can also happen with kept children.
    // It reports this to the caller and generates nothing.
    return request.generate_scripts &&
           !conn.execute("SELECT 1 FROM generation_jobs WHERE task_group_id = ? AND status IN ('draft', 'queued') "
                         "AND script_status <> 'ready' LIMIT 1",
                         {id})
                .empty();
  });
  ordered_json answer = get_task_group(id);
  // Added to the answer only; the flag is not stored.
  answer["scripts_regenerated"] = scripts_regenerated;
  return answer;
}

ordered_json TaskGroupFamily::reschedule_task_group(std::string_view group_id,
                                                    const schemas::TaskGroupScheduleUpdate& request) const {
  return reschedule_task_group(group_id, request.scheduled_date);
}

// Unlike an edit, this is open to groups beyond the draft status. Besides the date it changes
// failed jobs, which return to draft so that they can be queued for the new day.
ordered_json TaskGroupFamily::reschedule_task_group(std::string_view group_id, std::string_view scheduled_date) const {
  const std::string id(group_id);
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    require_group(conn, id);
    // Lists the statuses that allow the move, so a job in a status not named here blocks it, as
    // 'running' and 'recovery_downloading' do.
    if (!conn.execute("SELECT 1 FROM generation_jobs WHERE task_group_id = ? AND status NOT IN ('completed', "
                      "'filled', 'failed', 'queued', 'draft', 'attention', 'recovery_required', 'download_pending') "
                      "LIMIT 1",
                      {id})
             .empty())
      throw ValidationError(std::string(MESSAGE_RESCHEDULE_ACTIVE_JOBS));
    state_read("reschedule_task_group");
    // The guarded date change comes first: if a job has started since the check, no row changes
    // and the failed jobs below are left alone.
    const auto changed = conn.execute(std::string("UPDATE task_groups SET scheduled_date = ?, updated_at = ? "
                                                  "WHERE id = ? AND ") +
                                          NO_RUNNING_JOB_SQL,
                                      {std::string(scheduled_date), now, id})
                             .rowcount();
    if (changed == 0) throw_moved(conn, id);
    // Frees the profile, the retry time and the error but keeps attempt_count, which
    // restore_failed_task_group resets. A group with two completed jobs and one failed job turns
    // from "failed" to "draft" here.
    conn.execute(
        "UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, reserved_profile_id = NULL, "
        "reserved_at = NULL, next_attempt_at = NULL, last_error = '', run_priority = 100, updated_at = ? "
        "WHERE task_group_id = ? AND status = 'failed'",
        {now, id});
    sync_task_group_status(conn, id, now);
  });
  return get_task_group(id);
}

void TaskGroupFamily::delete_task_group(std::string_view group_id) const {
  const std::string id(group_id);
  db().connect([&](RetryingConnection& conn) {
    const Row group = require_group(conn, id);
    // Tests the stored group status for a clear message; the delete below tests it again together
    // with the jobs.
    if (group.text("status") != "draft")
      throw ValidationError(task_group_delete_refused_message(group.text("status")));
    state_read("delete_task_group");
    // Guarded on the jobs too: a job queued and claimed since the check must never be deleted
    // under the worker by the cascade.
    const auto changed =
        conn.execute(std::string("DELETE FROM task_groups WHERE id = ? AND status = 'draft' AND ") + NO_ACTIVE_JOB_SQL,
                     {id})
            .rowcount();
    // No row deleted means the group vanished or left the draft state in between; throw_moved
    // tells the two apart.
    if (changed == 0) throw_moved(conn, id);
  });
}

// ---- queue actions ---------------------------------------------------------------------------------

namespace {

// One move of jobs from a single status to another. The source status stands in the WHERE clause,
// so jobs in other statuses are untouched, and an update of no rows means there was nothing to
// move.
struct QueueAction {
  const char* update_sql;  // parameters: updated_at, group id
  std::string_view nothing_message;
};

// Changes the status alone; priority, retry time and attempt count stay as the draft held them.
const QueueAction QUEUE{"UPDATE generation_jobs SET status = 'queued', updated_at = ? "
                        "WHERE task_group_id = ? AND status = 'draft'",
                        MESSAGE_QUEUE_NO_DRAFTS};
// Gives up the assigned and reserved profile and sets the priority back to 100, so the job can be
// queued again without ties to a profile.
const QueueAction DEQUEUE{"UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, "
                          "reserved_profile_id = NULL, reserved_at = NULL, run_priority = 100, updated_at = ? "
                          "WHERE task_group_id = ? AND status = 'queued'",
                          MESSAGE_DEQUEUE_NO_QUEUED};
// Also clears completed_at, since the job counts as unfinished again. The attempt count and the
// start time stay.
const QueueAction RESTORE_FILLED{"UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, "
                                 "reserved_profile_id = NULL, reserved_at = NULL, completed_at = NULL, "
                                 "next_attempt_at = NULL, run_priority = 100, updated_at = ? "
                                 "WHERE task_group_id = ? AND status = 'filled'",
                                 MESSAGE_RESTORE_NO_FILLED};
// The most thorough reset: attempts go to 0 and start, end, retry time and error are cleared, so
// the job begins again without the history of its failed tries.
const QueueAction RESTORE_FAILED{"UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, "
                                 "reserved_profile_id = NULL, reserved_at = NULL, next_attempt_at = NULL, "
                                 "started_at = NULL, completed_at = NULL, attempt_count = 0, last_error = '', "
                                 "run_priority = 100, updated_at = ? "
                                 "WHERE task_group_id = ? AND status = 'failed'",
                                 MESSAGE_RESTORE_NO_FAILED};

// One unit of work: the group must exist (a queue request for a finished group is refused), one
// update moves the jobs still in the named status, and the group status follows.
void run_queue_action(const LocalDatabase& db, const QueueAction& action, const std::string& group_id,
                      const std::string& now, bool refuse_finished_group) {
  db.connect([&](RetryingConnection& conn) {
    const std::string status = require_group(conn, group_id).text("status");
    // By derivation a failed or completed group holds no draft, so the update would find nothing
    // anyway; this check gives the more fitting message. A "filled" group passes it and ends at
    // the message for missing drafts.
    if (refuse_finished_group && (status == "failed" || status == "completed"))
      throw ValidationError(std::string(MESSAGE_QUEUE_FINISHED_GROUP));
    // Check and change are one statement, so a job that left the source status in the meantime is
    // simply not matched.
    if (conn.execute(action.update_sql, {now, group_id}).rowcount() == 0)
      throw ValidationError(std::string(action.nothing_message));
    // Runs before the unit ends, so the jobs and the group status change together: queuing two
    // drafts beside one completed job makes the group "queued".
    TaskGroupFamily::sync_task_group_status(conn, group_id, now);
  });
}

}  // namespace

// The only action that refuses finished groups; the others work on any group that has jobs in
// their source status.
ordered_json TaskGroupFamily::queue_task_group(std::string_view group_id) const {
  run_queue_action(db(), QUEUE, std::string(group_id), ctx().now_iso(), true);
  return get_task_group(group_id);
}

// Jobs already in progress are not called back: with one running and two queued jobs the two
// become drafts and the group stays "running".
ordered_json TaskGroupFamily::dequeue_task_group(std::string_view group_id) const {
  run_queue_action(db(), DEQUEUE, std::string(group_id), ctx().now_iso(), false);
  return get_task_group(group_id);
}

// Completed jobs keep their status: two completed and one filled become two completed and one
// draft, so the group turns from "filled" to "draft" and may be edited again.
ordered_json TaskGroupFamily::restore_filled_task_group(std::string_view group_id) const {
  run_queue_action(db(), RESTORE_FILLED, std::string(group_id), ctx().now_iso(), false);
  return get_task_group(group_id);
}

// Only failed jobs return to draft. If another job is still queued, the group remains "queued" by
// the precedence of derive_task_group_status.
ordered_json TaskGroupFamily::restore_failed_task_group(std::string_view group_id) const {
  run_queue_action(db(), RESTORE_FAILED, std::string(group_id), ctx().now_iso(), false);
  return get_task_group(group_id);
}

}  // namespace korv
