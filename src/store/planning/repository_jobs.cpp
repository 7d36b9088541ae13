/*
 * Reads and changes single generation jobs. Status changes and creative edits share one pattern:
 * load the joined row, check its status, run an UPDATE whose WHERE clause repeats what was read,
 * and turn a row count of zero into an error. Reset and run-now also resync the parent group on
 * the same connection and read the group view once the callback has returned. The creative edits
 * all end in edit_creative, which writes brief, prompt and script columns together. get_job_prompt
 * writes only when the stored prompt is blank.
 */
#include "store/planning/repository_jobs.h"

#include <chrono>

#include "store/reference/builtin_creative_texts.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/catalogue/repository_cards.h"
#include "store/planning/execution_events.h"
#include "store/planning/repository_prompts.h"
#include "store/db/row_json.h"
#include "store/requests/task_requests.h"
#include "store/base/text.h"

namespace korv {

using nlohmann::ordered_json;

GenerationJobFamily SchedulerRepository::generation_jobs() const { return GenerationJobFamily(shared_context()); }

namespace {

// edit_creative looks for this heading in the operator's prompt to tell whether that prompt still
// carries a shooting script.
constexpr std::string_view SCRIPT_SECTION_HEADING = "【拍摄执行脚本】";

// Callers use the row without a null check, because a missing job throws here. The filter names
// j.id since the shared SELECT gives the jobs table the alias j.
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

}  // namespace

ordered_json GenerationJobFamily::reset_generation_job_to_draft(std::string_view job_id) const {
  const std::string id(job_id);
  const std::string now = ctx().now_iso();
  const std::string group_id = db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    const std::string status = job.text("status");
    if (status != "failed" && status != "recovery_required") throw ValidationError(std::string(MESSAGE_RESET_REFUSED));
    // The hook fires between the read and the guarded write, so an installed hook can act in
    // exactly that gap.
    state_read("reset_generation_job_to_draft");
    // The WHERE clause repeats the status check above, because the row may change between the read
    // and this write. Assignment, reservation and run times are cleared together, so the draft
    // keeps nothing of the failed run's schedule.
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET status = 'draft', assigned_profile_id = NULL, reserved_profile_id = NULL, "
                "reserved_at = NULL, next_attempt_at = NULL, started_at = NULL, completed_at = NULL, "
                "attempt_count = 0, last_error = '', run_priority = 100, updated_at = ? "
                "WHERE id = ? AND status IN ('failed', 'recovery_required')",
                {now, id})
            .rowcount();
    if (changed == 0) throw_moved(conn, id);
    // Placed after the row count check, so only a reset that took effect is logged. The nullopt
    // stores a null profile.
    write_execution_event(conn, ctx(), id, std::nullopt, EVENT_RESET_TO_DRAFT, MESSAGE_EVENT_RESET_TO_DRAFT, "", now);
    const std::string group = job.text("task_group_id");
    // Runs after the update on the same connection, so it works from the job's new status.
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    return group;
  });
  return TaskGroupFamily(shared_context()).get_task_group(group_id);
}

// Unlike a reset, this leaves attempt_count, started_at and completed_at as they are.
ordered_json GenerationJobFamily::request_job_now(std::string_view job_id) const {
  const std::string id(job_id);
  const std::string now = ctx().now_iso();
  // Negated Unix seconds: a request at 1700000000 gets -1700000000, and one ten seconds later gets
  // -1700000010, which is lower still. Both lie far below the 100 that a reset job receives.
  const std::int64_t priority =
      -std::chrono::duration_cast<std::chrono::seconds>(ctx().now().time_since_epoch()).count();
  const std::string group_id = db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    const std::string status = job.text("status");
    if (status != "draft" && status != "queued" && status != "recovery_required")
      throw ValidationError(std::string(MESSAGE_RUN_NOW_REFUSED));
    // Compared as text, so scheduled_date has to be written in the same form as ctx().today().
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
    // Only a job that was waiting for recovery gets an event; queueing a draft or a job already
    // queued adds none here.
    if (status == "recovery_required") write_execution_event(conn, ctx(), id, std::nullopt, EVENT_MANUAL_RETRY, MESSAGE_EVENT_MANUAL_RETRY, "", now);
    const std::string group = job.text("task_group_id");
    TaskGroupFamily::sync_task_group_status(conn, group, now);
    return group;
  });
  return TaskGroupFamily(shared_context()).get_task_group(group_id);
}

ordered_json GenerationJobFamily::get_job_prompt(std::string_view job_id) const {
  const std::string id(job_id);
  return db().connect([&](RetryingConnection& conn) {
    Row job = require_job(conn, id);
    // The trimmed copy serves the blank test and the answer. The guard below binds the raw column
    // value instead, since a prompt made only of spaces has to match itself.
    std::string prompt = text::trim(job.text("final_prompt"));
    if (prompt.empty()) {
      // Composed without the script. effective_prompt adds that section when the answer is built,
      // so the text stored here stays free of it.
      const std::string composed = prompts::build_job_base_prompt(job);
      // Stored once, and only over the blank prompt that was read: a prompt written meanwhile (a
      // script, an edit) is kept and answered instead.
      const auto changed = conn.execute("UPDATE generation_jobs SET final_prompt = ?, updated_at = ? "
                                        "WHERE id = ? AND final_prompt = ?",
                                        {composed, ctx().now_iso(), id, job.text("final_prompt")})
                               .rowcount();
      if (changed > 0) {
        prompt = composed;
      } else {
        // The whole row is loaded again, not just the prompt, because the script text and status
        // used below may have changed with it. The composed text is the fallback if the stored
        // prompt is still blank.
        job = require_job(conn, id);
        prompt = text::trim(job.text("final_prompt"));
        if (prompt.empty()) prompt = composed;
      }
    }
    ordered_json answer = ordered_json::object();
    answer["job_id"] = id;
    answer["prompt"] = prompts::effective_prompt(prompt, job.text("script_content"), job.text("script_status"));
    return answer;
  });
}

ordered_json GenerationJobFamily::update_job_creative_brief(std::string_view job_id,
                                                            const schemas::GenerationJobCreativeUpdate& request) const {
  return edit_creative(job_id, text::trim(request.creative_brief), text::trim(request.final_prompt));
}

ordered_json GenerationJobFamily::edit_creative(std::string_view job_id, const std::string& brief,
                                                const std::string& explicit_prompt) const {
  const std::string id(job_id);
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    const Row job = require_job(conn, id);
    if (job.text("status") != "draft") throw ValidationError(std::string(MESSAGE_CREATIVE_EDIT_REFUSED));
    // Checked after the status, so a queued job reports the refused edit even when the brief is
    // empty too.
    if (brief.empty()) throw ValidationError(std::string(MESSAGE_CREATIVE_BRIEF_REQUIRED));

    std::string prompt = explicit_prompt;
    if (prompt.empty()) {
      // The row still holds the old brief, so the new one has to be put in before composing.
      prompts::PromptInputs inputs = prompts::job_prompt_inputs(job);
      inputs.creative_brief = brief;
      prompt = prompts::build_final_prompt(inputs);
    }
    // These start as the stored values, so when no script is dropped below the update writes the
    // same values back.
    std::string script_status = job.text("script_status");
    std::string script_content = job.text("script_content");
    std::string script_error = job.text("script_error");
    std::optional<std::string> script_generated_at = job.optional_text("script_generated_at");
    // With a ready script there are two ways on. An operator's prompt without the script heading
    // drops the script. Otherwise, whether the prompt was composed or still has the heading,
    // effective_prompt adds the script section unless the text already contains it.
    if (script_status == "ready" && !text::is_blank(script_content)) {
      if (!explicit_prompt.empty() && explicit_prompt.find(SCRIPT_SECTION_HEADING) == std::string::npos) {
        // The operator's own prompt replaces the shooting script.
        script_status = "idle";
        // The fields go together with the status: if the text and the "ready" status both stayed,
        // effective_prompt would append the old script to the operator's new prompt on the next
        // read.
        script_content.clear();
        script_error.clear();
        script_generated_at.reset();
      } else {
        prompt = prompts::effective_prompt(prompt, script_content, script_status);
      }
    }
    // The update stores the brief in both creative_brief and creative_style and empties
    // scene_direction, just as assign_missing_draft_creative_briefs does.
    state_read("update_job_creative_brief");
    // Guarded by the draft status and by the script that was read: a job queued meanwhile keeps
    // its prompt, and a script the script runner stored meanwhile is not overwritten.
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET creative_brief = ?, creative_style = ?, scene_direction = '', "
                "final_prompt = ?, script_status = ?, script_content = ?, script_error = ?, script_generated_at = ?, "
                "updated_at = ? WHERE id = ? AND status = 'draft' AND script_status = ? AND script_content = ?",
                {brief, brief, prompt, script_status, script_content, script_error, script_generated_at, now, id,
                 job.text("script_status"), job.text("script_content")})
            .rowcount();
    if (changed == 0) throw_moved(conn, id);
  });
  return get_generation_job(id);
}

ordered_json GenerationJobFamily::apply_job_creative_card(
    std::string_view job_id, const schemas::GenerationJobCreativeCardUpdate& request) const {
  // The range has to be checked here, because batch_creative_card accepts any index and wraps it
  // around the number of variants.
  if (request.creative_card_index < 0 ||
      static_cast<std::size_t>(request.creative_card_index) >= CREATIVE_VARIANT_COUNT)
    throw ValidationError(std::string(MESSAGE_CREATIVE_CARD_NOT_FOUND));
  // Only the snapshot text leaves this callback. edit_creative loads the job again and applies its
  // own status check and guard, so nothing here relies on the job staying unchanged.
  const std::string snapshot_text = db().connect([&](RetryingConnection& conn) {
    return require_job(conn, job_id).text("product_snapshot");
  });
  // A snapshot that cannot be parsed counts as an empty object, so the card gets the focus text
  // meant for products without facts.
  const ordered_json snapshot = prompts::parse_snapshot(snapshot_text).value_or(ordered_json::object());
  return edit_creative(job_id, text::trim(prompts::batch_creative_card(request.creative_card_index, snapshot)), "");
}

ordered_json GenerationJobFamily::apply_job_saved_creative_card(
    std::string_view job_id, const schemas::GenerationJobSavedCreativeCardUpdate& request) const {
  // The card is looked up before the job, so a missing card is reported first.
  const ordered_json card =
      CreativeCardFamily(shared_context()).get_creative_card(text::trim(request.creative_card_id));
  return edit_creative(job_id, text::trim(card.at("creative_brief").get<std::string>()), "");
}

ordered_json GenerationJobFamily::get_generation_job(std::string_view job_id) const {
  const Row job = db().connect([&](RetryingConnection& conn) { return require_job(conn, job_id); });
  ordered_json answer = ordered_json::object();
  // Each name serves as both the column and the key of the answer, so a name added here must also
  // be a column of the shared job SELECT.
  for (const char* column : {"id", "sequence_number", "status", "run_priority", "attempt_count", "creative_brief",
                             "final_prompt", "submitted_at", "doubao_chat_url", "script_status", "script_error",
                             "script_generated_at", "country", "language", "profile_name"})
    answer[column] = sql_value_to_json(job[column]);
  answer["effective_prompt"] = task_group_rows::effective_job_prompt(job);
  return answer;
}

ordered_json GenerationJobFamily::get_job_script(std::string_view job_id) const {
  const Row job = db().connect([&](RetryingConnection& conn) { return require_job(conn, job_id); });
  ordered_json answer = ordered_json::object();
  answer["job_id"] = job.text("id");
  answer["status"] = sql_value_to_json(job["script_status"]);
  answer["content"] = sql_value_to_json(job["script_content"]);
  answer["error"] = sql_value_to_json(job["script_error"]);
  answer["generated_at"] = sql_value_to_json(job["script_generated_at"]);
  answer["effective_prompt"] = task_group_rows::effective_job_prompt(job);
  return answer;
}

}  // namespace korv
