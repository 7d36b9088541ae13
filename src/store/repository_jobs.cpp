#include "store/repository_jobs.h"

#include <chrono>

#include "store/builtin_creative_texts.h"
#include "store/database.h"
#include "store/errors.h"
#include "store/repository_cards.h"
#include "store/repository_prompts.h"
#include "store/row_json.h"
#include "store/schemas_tasks.h"
#include "store/text.h"

namespace korv {

using nlohmann::ordered_json;

GenerationJobFamily SchedulerRepository::generation_jobs() const { return GenerationJobFamily(shared_context()); }

namespace {

constexpr std::string_view SCRIPT_SECTION_HEADING = "【拍摄执行脚本】";

Row require_job(RetryingConnection& conn, std::string_view job_id) {
  std::optional<Row> job =
      conn.execute(std::string(task_group_rows::JOB_ROW_SELECT) + "WHERE j.id = ?", {std::string(job_id)}).fetchone();
  if (!job) throw NotFoundError(std::string(MESSAGE_GENERATION_JOB_NOT_FOUND));
  return std::move(*job);
}

// A guarded write changed nothing: the job is gone, or the worker moved it since it was read.
[[noreturn]] void throw_moved(RetryingConnection& conn, std::string_view job_id) {
  if (conn.execute("SELECT 1 FROM generation_jobs WHERE id = ?", {std::string(job_id)}).empty())
    throw NotFoundError(std::string(MESSAGE_GENERATION_JOB_NOT_FOUND));
  throw ValidationError(std::string(MESSAGE_STATE_CHANGED));
}

void write_event(RetryingConnection& conn, const StoreContext& ctx, const std::string& job_id,
                 std::string_view event_type, std::string_view message, const std::string& now) {
  conn.execute(
      "INSERT INTO execution_events (id, generation_job_id, profile_id, event_type, message, evidence_path, "
      "created_at) VALUES (?, ?, NULL, ?, ?, '', ?)",
      {ctx.new_id(), job_id, std::string(event_type), std::string(message), now});
}

}  // namespace

ordered_json GenerationJobFamily::reset_generation_job_to_draft(std::string_view job_id) const {
  const std::string id(job_id);
  const std::string now = ctx().now_iso();
  const std::string group_id = db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    const std::string status = job.text("status");
    if (status != "failed" && status != "recovery_required") throw ValidationError(std::string(MESSAGE_RESET_REFUSED));
    state_read("reset_generation_job_to_draft");
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, reserved_profile_id = NULL, "
                "reserved_at = NULL, next_attempt_at = NULL, started_at = NULL, completed_at = NULL, "
                "attempt_count = 0, last_error = '', run_priority = 100, updated_at = ? "
                "WHERE id = ? AND status IN ('failed', 'recovery_required')",
                {now, id})
            .rowcount();
    if (changed == 0) throw_moved(conn, id);
    write_event(conn, ctx(), id, EVENT_RESET_TO_DRAFT, MESSAGE_EVENT_RESET_TO_DRAFT, now);
    const std::string group = job.text("task_group_id");
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    return group;
  });
  return TaskGroupFamily(shared_context()).get_task_group(group_id);
}

ordered_json GenerationJobFamily::request_job_now(std::string_view job_id) const {
  const std::string id(job_id);
  const std::string now = ctx().now_iso();
  const std::int64_t priority =
      -std::chrono::duration_cast<std::chrono::seconds>(ctx().now().time_since_epoch()).count();
  const std::string group_id = db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    const std::string status = job.text("status");
    if (status != "draft" && status != "queued" && status != "recovery_required")
      throw ValidationError(std::string(MESSAGE_RUN_NOW_REFUSED));
    if (job.text("scheduled_date") != ctx().today()) throw ValidationError(std::string(MESSAGE_RUN_NOW_TODAY_ONLY));
    state_read("request_job_now");
    // Guarded by the very status read above: a job the worker claimed in between stays running
    // and is not sent to the chat site a second time.
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET status = 'queued', assigned_profile_id = NULL, reserved_profile_id = NULL, "
                "reserved_at = NULL, next_attempt_at = NULL, last_error = '', run_priority = ?, updated_at = ? "
                "WHERE id = ? AND status = ?",
                {priority, now, id, status})
            .rowcount();
    if (changed == 0) throw_moved(conn, id);
    if (status == "recovery_required") write_event(conn, ctx(), id, EVENT_MANUAL_RETRY, MESSAGE_EVENT_MANUAL_RETRY, now);
    const std::string group = job.text("task_group_id");
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    return group;
  });
  return TaskGroupFamily(shared_context()).get_task_group(group_id);
}

ordered_json GenerationJobFamily::get_job_prompt(std::string_view job_id) const {
  const std::string id(job_id);
  return db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    std::string prompt = text::trim(job.text("final_prompt"));
    if (prompt.empty()) {
      const std::string composed = prompts::build_job_base_prompt(job);
      // Stored once: a prompt written meanwhile (a script, an edit) is kept and answered instead.
      const auto changed = conn.execute("UPDATE generation_jobs SET final_prompt = ?, updated_at = ? "
                                        "WHERE id = ? AND final_prompt = ?",
                                        {composed, ctx().now_iso(), id, job.text("final_prompt")})
                               .rowcount();
      prompt = changed > 0 ? composed : text::trim(require_job(conn, id).text("final_prompt"));
      if (prompt.empty()) prompt = composed;
    }
    const Row current = changed_row_or(conn, id, job);
    ordered_json answer = ordered_json::object();
    answer["job_id"] = id;
    answer["prompt"] = prompts::effective_prompt(prompt, current.text("script_content"), current.text("script_status"));
    return answer;
  });
}

}  // namespace korv
