#pragma once
// Task groups (repo.task_groups()): one product's generation plan for one date with its frozen
// product snapshot, one language task per country and language, and one generation job per output;
// the edits allowed in each status, moving to another date, deletion, the read views, the paged
// list and the today views, the group-level queue actions, and the group status derived from the
// jobs.
//
// The group status is never set directly: every change of a group's jobs, here and in the worker's
// families, is followed in the same unit of work by `sync_task_group_status`.
//
// Concurrency: the worker and the daily auto-queue change jobs while an operator edits. Every write
// that rests on a state read earlier in the operation is a guarded statement naming the allowed
// states; when it changes nothing the state moved, and the operation answers
// "任务状态已变化，请刷新后重试" with nothing changed.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct TaskGroupCreate;
struct TaskGroupScheduleUpdate;
}  // namespace schemas
class RetryingConnection;
class Row;
struct CreativeSource;

inline constexpr std::string_view MESSAGE_TASK_GROUP_NOT_FOUND = "视频任务不存在";
inline constexpr std::string_view MESSAGE_PRODUCT_WITHOUT_IMAGES = "商品至少需要一张图片后才能创建视频任务";
inline constexpr std::string_view MESSAGE_RESCHEDULE_ACTIVE_JOBS = "请先等待正在执行或补下载的子任务完成";
inline constexpr std::string_view MESSAGE_PAGE_INVALID = "分页参数无效";
inline constexpr std::string_view MESSAGE_QUEUE_FINISHED_GROUP = "已结束的视频任务不能再加入队列";
inline constexpr std::string_view MESSAGE_QUEUE_NO_DRAFTS = "该视频任务没有可加入队列的草稿子任务";
inline constexpr std::string_view MESSAGE_DEQUEUE_NO_QUEUED = "该视频任务没有可移出的排队子任务；正在执行的任务不会被取消";
inline constexpr std::string_view MESSAGE_RESTORE_NO_FILLED = "该视频任务没有可恢复为草稿的已填充子任务";
inline constexpr std::string_view MESSAGE_RESTORE_NO_FAILED = "该任务组没有可恢复的失败子任务";
// The state an operation read moved before its write (the worker or the auto-queue changed it).
inline constexpr std::string_view MESSAGE_STATE_CHANGED = "任务状态已变化，请刷新后重试";

// "只有草稿状态的视频任务可以编辑；当前状态：{status}。已入队任务请先移出队列"
std::string task_group_edit_refused_message(std::string_view status);
// "只有草稿状态的视频任务可以删除；当前状态：{status}。已入队任务请先移出队列；已生成完成的任务请改用“基于此新建”"
std::string task_group_delete_refused_message(std::string_view status);

// The nine statuses a group can take; the today views list only groups in one of them.
inline constexpr std::string_view TASK_GROUP_STATUSES_SQL =
    "('draft', 'queued', 'running', 'attention', 'recovery_required', 'recovery_downloading', 'filled', "
    "'completed', 'failed')";

// Test seam: called inside an operation between the read of the state it checks and its guarded
// write, with the operation's name. Only tests set one, to change a row at exactly that point.
using StateReadHook = std::function<void(std::string_view operation)>;

// The status rules over a group's job counts by status (pure; no jobs gives "draft").
std::string derive_task_group_status(const std::map<std::string, std::int64_t>& job_counts);

class TaskGroupFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // ---- creation and edits --------------------------------------------------------------------
  // NotFoundError "商品不存在"; ValidationError "商品至少需要一张图片后才能创建视频任务"; the
  // creative source's "创意卡不存在". Answers `get_task_group`.
  nlohmann::ordered_json create_task_group(const schemas::TaskGroupCreate& request) const;
  // Only a "draft" group; unchanged script inputs keep every job, brief, prompt and script,
  // changed ones replace the children and reset the script-generation state. The answer carries
  // `scripts_regenerated`.
  nlohmann::ordered_json update_task_group(std::string_view group_id, const schemas::TaskGroupCreate& request) const;
  // Refused while a job runs or recovery-downloads; failed jobs become drafts (attempts kept).
  nlohmann::ordered_json reschedule_task_group(std::string_view group_id, std::string_view scheduled_date) const;
  nlohmann::ordered_json reschedule_task_group(std::string_view group_id,
                                               const schemas::TaskGroupScheduleUpdate& request) const;
  // Only a "draft" group; its children, events and script runs go with it. A job with video
  // assets blocks the deletion by the schema's foreign key (the SQLite error propagates).
  void delete_task_group(std::string_view group_id) const;

  // ---- views ------------------------------------------------------------------------------------
  // Every group column (`publication_reference` parsed) with `language_tasks`, `job_counts`,
  // `script_counts` and `jobs`; checks each job's video and thumbnail files.
  nlohmann::ordered_json get_task_group(std::string_view group_id) const;
  // The group answer without `jobs`.
  nlohmann::ordered_json get_task_group_summary(std::string_view group_id) const;
  // Newest date first, then newest created first; with a date, only that date's groups.
  nlohmann::ordered_json list_task_groups(const std::optional<std::string>& scheduled_date = std::nullopt) const;
  // `items` (summaries), `page`, `page_size`, `total`, `total_pages`; a page beyond the end answers
  // the last page. ValidationError "分页参数无效" for a page below 1 or a size outside 1..100.
  nlohmann::ordered_json list_task_groups_page(int page = 1, int page_size = 20) const;
  // The date's groups in one of the nine statuses, in creation order.
  nlohmann::ordered_json list_today(std::string_view scheduled_date) const;
  // The same groups as today summaries, their children read in three queries.
  nlohmann::ordered_json list_today_summaries(std::string_view scheduled_date) const;

  // ---- queue actions ------------------------------------------------------------------------------
  // Each changes only jobs still in the named status (a job claimed meanwhile stays claimed) and
  // answers `get_task_group`.
  nlohmann::ordered_json queue_task_group(std::string_view group_id) const;
  nlohmann::ordered_json dequeue_task_group(std::string_view group_id) const;
  nlohmann::ordered_json restore_filled_task_group(std::string_view group_id) const;
  nlohmann::ordered_json restore_failed_task_group(std::string_view group_id) const;

  // ---- inside a caller's unit of work ---------------------------------------------------------------
  // `_sync_task_group_status`: derives the group's status from its jobs, writes it with the
  // time stamp as `updated_at` and answers it. Never opens or commits a unit of work.
  static std::string sync_task_group_status(RetryingConnection& conn, std::string_view group_id,
                                            std::string_view timestamp);
  // `_replace_task_group_children`: inserts the language tasks and their jobs in request order
  // (briefs, prompts and frozen image choices). `product` is the product answer.
  void replace_task_group_children(RetryingConnection& conn, std::string_view group_id,
                                   const schemas::TaskGroupCreate& request, const nlohmann::ordered_json& product,
                                   std::string_view timestamp, std::string_view creative_seed) const;
  // `_task_script_inputs_match`: whether the stored group (row) and the request agree on every
  // input of the scripts; reordering the language tasks alone counts as no change.
  static bool task_script_inputs_match(RetryingConnection& conn, std::string_view group_id, const Row& stored,
                                       const schemas::TaskGroupCreate& request, const CreativeSource& source);

  void set_state_read_hook(StateReadHook hook) { state_read_hook_ = std::move(hook); }

 private:
  struct PreparedGroup;
  PreparedGroup prepare(const schemas::TaskGroupCreate& request) const;
  nlohmann::ordered_json summary_answer(RetryingConnection& conn, const Row& group) const;
  nlohmann::ordered_json group_answer(RetryingConnection& conn, const Row& group) const;
  void state_read(std::string_view operation) const {
    if (state_read_hook_) state_read_hook_(operation);
  }

  StateReadHook state_read_hook_;
};

// ---- shared with the generation-job family -----------------------------------------------------
namespace task_group_rows {
// A job joined with its language task, group and assigned profile: every job column plus
// `country`, `language`, `prompt_mode`, `custom_prompt`, `product_snapshot`, `global_prompt`,
// `duration_seconds`, `aspect_ratio`, `style`, `scheduled_date` and `profile_name`. Append a
// WHERE clause.
inline constexpr std::string_view JOB_ROW_SELECT =
    "SELECT j.*, t.country AS country, t.language AS language, t.prompt_mode AS prompt_mode, "
    "t.custom_prompt AS custom_prompt, g.product_snapshot AS product_snapshot, g.global_prompt AS global_prompt, "
    "g.duration_seconds AS duration_seconds, g.aspect_ratio AS aspect_ratio, g.style AS style, "
    "g.scheduled_date AS scheduled_date, p.name AS profile_name "
    "FROM generation_jobs j JOIN language_tasks t ON t.id = j.language_task_id "
    "JOIN task_groups g ON g.id = j.task_group_id LEFT JOIN profiles p ON p.id = j.assigned_profile_id ";
// The group's row; NotFoundError "视频任务不存在".
Row require_group(RetryingConnection& conn, std::string_view group_id);
// The prompt a job sends and shows: its stored prompt, or a composed base prompt (not stored) when
// the stored one is blank, with its ready script appended.
std::string effective_job_prompt(const Row& job);
}  // namespace task_group_rows

}  // namespace korv
