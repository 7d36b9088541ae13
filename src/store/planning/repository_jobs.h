#pragma once
// Actions and views of single generation jobs (repo.generation_jobs()): reset to a draft, run now
// ahead of the queue, the prompt the worker sends, the brief and prompt edit, applying a built-in
// or saved creative card, and the job and script views.
//
// The worker changes jobs concurrently: every write here is guarded by the status the operation
// read, so a job claimed meanwhile is never moved back into the queue or rewritten; the operation
// then answers "任务状态已变化，请刷新后重试".
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "store/repository.h"
#include "store/planning/repository_task_groups.h"

namespace korv {

namespace schemas {
struct GenerationJobCreativeUpdate;
struct GenerationJobCreativeCardUpdate;
struct GenerationJobSavedCreativeCardUpdate;
}  // namespace schemas

inline constexpr std::string_view MESSAGE_GENERATION_JOB_NOT_FOUND = "视频生成任务不存在";
inline constexpr std::string_view MESSAGE_RESET_REFUSED = "只有失败或中断待核对的视频子任务可以重置为草稿";
inline constexpr std::string_view MESSAGE_RUN_NOW_REFUSED = "只有草稿、已入队或待人工核对的视频子任务可以立即生成";
inline constexpr std::string_view MESSAGE_RUN_NOW_TODAY_ONLY = "立即生成仅适用于今天的任务；请先将生成日期调整为今天。";
inline constexpr std::string_view MESSAGE_CREATIVE_EDIT_REFUSED = "已入队或已执行的视频不能修改创意；请先移出队列";
inline constexpr std::string_view MESSAGE_CREATIVE_BRIEF_REQUIRED = "请填写拍摄需求";

inline constexpr std::string_view EVENT_RESET_TO_DRAFT = "reset_to_draft";
inline constexpr std::string_view EVENT_MANUAL_RETRY = "manual_retry";
inline constexpr std::string_view MESSAGE_EVENT_RESET_TO_DRAFT = "用户将失败任务重置为草稿；已保留创意与提示词。";
inline constexpr std::string_view MESSAGE_EVENT_MANUAL_RETRY = "用户已确认重新提交；请注意豆包可能已有一条中断前的生成结果。";

// Every operation raises NotFoundError "视频生成任务不存在" for a missing job.
class GenerationJobFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // "failed" or "recovery_required" → "draft", attempts 0, priority 100; brief, prompt, script,
  // images, submission time and conversation address stay. Answers the group.
  nlohmann::ordered_json reset_generation_job_to_draft(std::string_view job_id) const;
  // A "draft", "queued" or "recovery_required" job of today's group → "queued" with priority
  // minus the current Unix time in seconds (a later request is claimed first). Answers the group.
  nlohmann::ordered_json request_job_now(std::string_view job_id) const;
  // `job_id`, `prompt` (the effective prompt). A blank stored prompt is composed and stored once.
  nlohmann::ordered_json get_job_prompt(std::string_view job_id) const;
  // Only a "draft" job. Answers `get_generation_job`.
  nlohmann::ordered_json update_job_creative_brief(std::string_view job_id,
                                                   const schemas::GenerationJobCreativeUpdate& request) const;
  // ValidationError "创意卡不存在" for an index of 10 or more.
  nlohmann::ordered_json apply_job_creative_card(std::string_view job_id,
                                                 const schemas::GenerationJobCreativeCardUpdate& request) const;
  // NotFoundError "创意卡不存在" for a missing card.
  nlohmann::ordered_json apply_job_saved_creative_card(
      std::string_view job_id, const schemas::GenerationJobSavedCreativeCardUpdate& request) const;
  // `id`, `sequence_number`, `status`, `run_priority`, `attempt_count`, `creative_brief`,
  // `final_prompt`, `submitted_at`, `doubao_chat_url`, `script_status`, `script_error`,
  // `script_generated_at`, `country`, `language`, `profile_name`, `effective_prompt`.
  nlohmann::ordered_json get_generation_job(std::string_view job_id) const;
  // `job_id`, `status`, `content`, `error`, `generated_at`, `effective_prompt`.
  nlohmann::ordered_json get_job_script(std::string_view job_id) const;

  void set_state_read_hook(StateReadHook hook) { state_read_hook_ = std::move(hook); }

 private:
  // The brief edit with a trimmed brief and an explicit prompt (empty: compose one).
  nlohmann::ordered_json edit_creative(std::string_view job_id, const std::string& brief,
                                       const std::string& explicit_prompt) const;
  void state_read(std::string_view operation) const {
    if (state_read_hook_) state_read_hook_(operation);
  }

  StateReadHook state_read_hook_;
};

}  // namespace korv
