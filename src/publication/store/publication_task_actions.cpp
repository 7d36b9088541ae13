// The operator's actions on publication tasks. Each runs in one unit opened with BEGIN IMMEDIATE:
// the task is read to choose the refusal text, then one guarded update repeats the allowed states
// (a publication process may have moved the task meanwhile), and the follow-up steps commit with it.
#include <string>
#include <tuple>

#include "publication/publication_clock.h"
#include "publication/store/account_identity.h"
#include "publication/store/batch_outcome.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/task_events.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"

namespace korv {

namespace {

// NULL and empty text both mean that no final submission was recorded. COALESCE folds them
// together, since a bare comparison with NULL would match neither fragment. The two fragments are
// exact opposites, and each is appended as the last condition of a WHERE clause.
constexpr const char* FINAL_INTENT_SET = "COALESCE(final_submission_at, '') <> ''";
constexpr const char* FINAL_INTENT_CLEAR = "COALESCE(final_submission_at, '') = ''";

constexpr const char* MESSAGE_FINAL_INTENT_EDIT = "该任务已触发最终发布但未确认结果；请先在 TikTok 后台核实";
constexpr const char* MESSAGE_RESET_REFUSED = "仅未提交质检或质检失败的异常、待人工发布或已取消任务可以重置";
constexpr const char* MESSAGE_DIRECT_REFUSED = "仅未提交质检或质检失败的异常、待人工发布或已取消任务可以切换为直发";
constexpr const char* MESSAGE_CONFIRMED = "已由人工确认发布成功";
constexpr const char* MESSAGE_NOT_PUBLISHED = "已由用户核实 TikTok 未发布，允许重新填表或等待下一次定时执行";
constexpr const char* MESSAGE_SWITCHED_TO_DIRECT = "已切换为欧美直发，等待开始填表";

// Loads the task with two derived columns. task_shop_id falls back to country_store_id when
// shop_id is NULL, but not when it is an empty string. asset_product_id comes from a scalar
// subquery, so a task whose video row is gone is still returned, with NULL there. An unknown id
// raises NotFoundError.
Row read_task(RetryingConnection& conn, std::string_view task_id) {
  auto row = conn.execute(
                     "SELECT *, COALESCE(shop_id, country_store_id) AS task_shop_id, "
                     "(SELECT product_id FROM video_assets WHERE id = video_asset_id) AS asset_product_id "
                     "FROM publication_tasks WHERE id = ?",
                     {task_id})
                 .fetchone();
  if (!row) throw NotFoundError(std::string(MESSAGE_PUBLICATION_TASK_NOT_FOUND));
  return *row;
}

// The same test as FINAL_INTENT_SET, made on a row already read. Keep the two in step, or the
// refusal text chosen up front will disagree with what the guarded update accepts.
bool final_intent(const Row& task) { return !task.optional_text("final_submission_at").value_or("").empty(); }

// Exact, case-sensitive match. The lists passed in mirror the IN lists of the SQL guards, so a
// state added to one has to be added to the other.
bool one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

// The guarded update; no changed row means the state moved and the action refuses.
void guarded(RetryingConnection& conn, const std::string& sql, const SqlParams& params, std::string_view refusal) {
  // SQLite counts the rows the WHERE clause matched, even if the new values equal the old ones, so
  // zero means the guard failed. An unknown id also gives zero: an action that reaches this
  // without read_task reports its state refusal for a missing task, not NotFoundError.
  if (conn.execute(sql, params).rowcount() == 0) throw ValidationError(std::string(refusal));
}

// Matches the owner as well as the profile, so a lease that another task holds on the same profile
// survives. For task id "42" the owner is "publication:42". Finding no lease to delete is not an
// error.
void delete_publication_lease(RetryingConnection& conn, const Row& task) {
  conn.execute(
      "DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' AND resource_id = ? AND owner_id = ?",
      {task.text("enterprise_profile_id"), "publication:" + task.text("id")});
}

}  // namespace

// The order matters: the task row is updated first, then read again, and the mappings, event,
// batch outcome, lease and video row all follow from that second read. Everything shares one unit,
// so a confirmed task and its published video appear together.
nlohmann::ordered_json PublicationTaskFamily::confirm_publication_task(std::string_view task_id,
                                                                       const schemas::PublicationTaskConfirm& request) const {
  const std::string refused = "仅可确认等待人工发布或已由人工完成的发布任务";
  db().connect_immediate([&](RetryingConnection& conn) {
    const Row task = read_task(conn, task_id);
    if (!one_of(task.text("status"), {"attention", "ready_for_manual_publish"})) throw ValidationError(refused);
    // Tested apart from the status so that the operator gets a specific text. Other quality states
    // pass, including "failed", because a person is vouching for the result here.
    if (one_of(task.text("quality_status"), {"checking", "submission_pending"}))
      throw ValidationError("视频仍在 TikTok 质检中，不能确认发布成功");
    // One timestamp serves confirmed_at, updated_at and the video's published_at, so the three are
    // equal.
    const std::string now = ctx().now_iso();
    // Trimmed before binding so that a value of blanks counts as not given. Each of the three is
    // bound twice, once for the CASE test and once as the value: a key of "  " becomes "" and the
    // stored key stays. The external URL and video id have no such test and are overwritten even
    // when blank.
    const std::string reference = text::trim(request.product_reference);
    const std::string key = text::trim(request.tiktok_publish_account_key);
    const std::string name = text::trim(request.tiktok_publish_account_name);
    // Clearing final_submission_at settles any open final submission, so a task that is later
    // revoked to draft is not held back by the final-intent checks.
    guarded(conn,
            "UPDATE publication_tasks SET status = 'manually_confirmed', external_url = ?, external_video_id = ?, "
            "product_reference = CASE WHEN ? <> '' THEN ? ELSE product_reference END, "
            "tiktok_publish_account_key = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_key END, "
            "tiktok_publish_account_name = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_name END, "
            "progress_message = ?, last_error = '', final_submission_at = NULL, confirmed_at = ?, updated_at = ? "
            "WHERE id = ? AND status IN ('attention', 'ready_for_manual_publish') "
            "AND quality_status NOT IN ('checking', 'submission_pending')",
            {text::trim(request.external_url), text::trim(request.external_video_id), reference, reference, key, key, name,
             name, MESSAGE_CONFIRMED, now, now, task_id},
            refused);
    // Read again because the CASE expressions may have kept stored values or taken new ones. The
    // steps below need the merged reference, key and name, which the earlier row does not have.
    const Row confirmed = read_task(conn, task_id);
    const std::string shop_id = confirmed.text("task_shop_id");
    const std::string code = confirmed.text("country_code");
    // Without a product reference there is nothing to map, so this step is skipped. The account
    // mapping below is called either way.
    if (!confirmed.text("product_reference").empty())
      upsert_product_listing_mapping(conn, ctx(), confirmed.text("asset_product_id"), shop_id, code,
                                     confirmed.text("product_reference"), MAPPING_SOURCE_CONFIRMED_PUBLISH);
    upsert_tiktok_publish_account_mapping(conn, ctx(), shop_id, code, confirmed.text("tiktok_publish_account_key"),
                                          confirmed.text("tiktok_publish_account_name"), MAPPING_SOURCE_CONFIRMED_PUBLISH);
    record_publication_event(conn, ctx(), task_id, "published", MESSAGE_CONFIRMED);
    // Gets the re-read row because account health is matched by exact key and name. With the
    // earlier row, the success would go to the account stored before this confirmation.
    update_batch_outcome(conn, ctx(), confirmed, true);
    delete_publication_lease(conn, confirmed);
    conn.execute(
        "UPDATE video_assets SET status = 'published', published_at = ?, published_store_id = NULL WHERE id = ?",
        {now, confirmed.text("video_asset_id")});
  });
  // Runs after the unit has ended, so the answer shows the committed task.
  return get_publication_task(task_id);
}

// Title, hashtags, notes and date are replaced by the request, while an omitted mode or time keeps
// the stored one. The task's status is not touched, so an edited cancelled task stays cancelled.
nlohmann::ordered_json PublicationTaskFamily::update_publication_task(std::string_view task_id,
                                                                      const schemas::PublicationTaskUpdate& request,
                                                                      bool jitter_publication_time) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const Row task = read_task(conn, task_id);
    if (final_intent(task)) throw ValidationError(MESSAGE_FINAL_INTENT_EDIT);
    // An omitted mode takes the stored one, and an empty result becomes "manual". A mode sent as
    // an empty string therefore means manual, not the stored mode.
    std::string mode = request.publish_mode ? *request.publish_mode : task.text("publish_mode");
    if (mode.empty()) mode = "manual";
    std::string date = request.scheduled_date;
    std::string time = request.scheduled_time ? *request.scheduled_time : task.text("scheduled_time");
    if (time.empty()) time = "20:00";
    // Compared before any delay is drawn, because the stored time may already include one. If
    // 20:07 is stored and the form sends back 20:07, a change of title alone leaves it at 20:07. A
    // task with no stored time that gets the default 20:00 counts as changed.
    const bool plan_changed = date != task.text("scheduled_date") || time != task.text("scheduled_time");
    // A plan left as it was keeps its minute; a changed one draws a new delay.
    if (jitter_publication_time && mode != "manual" && plan_changed)
      std::tie(date, time) = publication::jitter_publication_time(date, time, ctx().random_source());
    // This update writes neither the product reference nor the account, so both must already be on
    // the task before it may leave manual mode. Blanks count as missing.
    if (mode != "manual") {
      if (text::trim(task.text("product_reference")).empty())
        throw ValidationError("定时自动发布需要已保存的 TikTok 商品 ID");
      // Either the key or the name is enough to identify the account; the refusal needs both to be
      // blank.
      if (text::trim(task.text("tiktok_publish_account_key")).empty() &&
          text::trim(task.text("tiktok_publish_account_name")).empty())
        throw ValidationError("定时自动发布需要已保存的 TikTok 发布账号");
    }
    guarded(conn,
            std::string("UPDATE publication_tasks SET scheduled_date = ?, scheduled_time = ?, publish_mode = ?, "
                        "title = ?, hashtags = ?, notes = ?, updated_at = ? "
                        "WHERE id = ? AND status IN ('draft', 'failed', 'attention', 'cancelled') AND ") +
                FINAL_INTENT_CLEAR,
            {date, time, mode, text::trim(request.title), text::trim(request.hashtags), text::trim(request.notes),
             ctx().now_iso(), task_id},
            "仅待填表、异常或已取消的发布任务可以编辑");
  });
  return get_publication_task(task_id);
}

// Puts a task back to draft and wipes the traces of its last attempt. Final intent and quality
// state are checked first for their own texts; a wrong status is caught by the guarded update
// alone.
nlohmann::ordered_json PublicationTaskFamily::reset_publication_task(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const Row task = read_task(conn, task_id);
    if (final_intent(task))
      throw ValidationError(
          "该任务已触发最终发布但未确认结果；请先在 TikTok 后台核实，再确认已发布或选择“确认未发布后重试”");
    if (!one_of(task.text("quality_status"), {"failed", "not_required"}))
      throw ValidationError(
          "该任务已提交 TikTok 质检或正等待发布，不能重置；请使用“立即发布”继续推进或先在 TikTok 后台核实");
    const std::string now = ctx().now_iso();
    // The first bound `now` is quality_submission_due_at, which makes a quality submission due at
    // once instead of leaving it without a date. final_submission_at is not in the SET list
    // because the guard already requires it to be clear.
    guarded(conn,
            std::string("UPDATE publication_tasks SET status = 'draft', quality_status = 'not_required', "
                        "quality_submission_due_at = ?, quality_submission_at = NULL, quality_last_polled_at = NULL, "
                        "quality_next_poll_at = NULL, prepared_at = NULL, cancelled_at = NULL, "
                        "quality_failure_reason = '', external_video_id = '', progress_message = '', last_error = '', "
                        "evidence_path = '', cancel_reason = '', updated_at = ? "
                        "WHERE id = ? AND status IN ('failed', 'attention', 'ready_for_manual_publish', 'cancelled') "
                        "AND quality_status IN ('not_required', 'failed') AND ") +
                FINAL_INTENT_CLEAR,
            {now, now, task_id}, MESSAGE_RESET_REFUSED);
    record_publication_event(conn, ctx(), task_id, "reset", "任务已重置为待填表");
    detach_task_from_inactive_batch(conn, task_id);
  });
  return get_publication_task(task_id);
}

// Moves a task from the western quality workflow to the direct one. Workflow, adapter version and
// publish URL change in the same update, so no reader sees the new workflow with the old address.
nlohmann::ordered_json PublicationTaskFamily::convert_failed_quality_task_to_direct(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const Row task = read_task(conn, task_id);
    if (task.text("publication_workflow") != markets::WORKFLOW_WESTERN_QUALITY)
      throw ValidationError("仅欧美质检流程任务可以切换为欧美直发");
    if (final_intent(task))
      throw ValidationError("该任务已触发最终发布但未确认结果；请先在 TikTok 后台核实，不能切换为直发");
    if (!one_of(task.text("quality_status"), {"failed", "not_required"}))
      throw ValidationError("该任务已提交 TikTok 质检或正在等待结果，不能切换为直发；请先核实平台状态");
    // Built from the western route's template and the task's own country code. It comes before the
    // update, so a failure here leaves the task unchanged.
    const std::string address =
        markets::build_publish_url(task.text("country_code"), markets::publication_route(markets::MARKET_TYPE_WESTERN).url_template);
    // Unlike a reset, this leaves quality_submission_due_at NULL, since the direct workflow has no
    // quality submission to wait for, and it clears external_url too. The WHERE clause repeats the
    // old workflow, so the switch cannot be applied twice.
    guarded(conn,
            std::string("UPDATE publication_tasks SET status = 'draft', publication_workflow = ?, "
                        "publication_adapter_version = ?, publish_url = ?, quality_status = 'not_required', "
                        "quality_submission_due_at = NULL, quality_submission_at = NULL, quality_last_polled_at = NULL, "
                        "quality_next_poll_at = NULL, prepared_at = NULL, cancelled_at = NULL, "
                        "quality_failure_reason = '', external_video_id = '', external_url = '', last_error = '', "
                        "evidence_path = '', cancel_reason = '', progress_message = ?, updated_at = ? "
                        "WHERE id = ? AND publication_workflow = 'western_quality' "
                        "AND status IN ('failed', 'attention', 'ready_for_manual_publish', 'cancelled') "
                        "AND quality_status IN ('not_required', 'failed') AND ") +
                FINAL_INTENT_CLEAR,
            {markets::WORKFLOW_WESTERN_DIRECT, markets::PUBLICATION_ADAPTER_VERSION, address, MESSAGE_SWITCHED_TO_DIRECT,
             ctx().now_iso(), task_id},
            MESSAGE_DIRECT_REFUSED);
    // The update has just wiped quality_failure_reason, so this event is what shows on the task's
    // history that the direct run followed a quality attempt.
    record_publication_event(conn, ctx(), task_id, "quality_fallback_to_direct",
                             "质检未成功，已按人工操作切换为欧美直发；原质检记录保留在流程事件中");
    detach_task_from_inactive_batch(conn, task_id);
  });
  return get_publication_task(task_id);
}

// The way out for a task stuck in attention with a final submission recorded. Its guard is the
// reverse of the other actions': the intent must be set. Clearing it lets editing, resetting,
// cancelling and deleting pass their own intent checks again. A second call is refused because the
// status is then draft.
nlohmann::ordered_json PublicationTaskFamily::confirm_publication_task_not_published(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    guarded(conn,
            std::string("UPDATE publication_tasks SET status = 'draft', final_submission_at = NULL, progress_message = ?, "
                        "last_error = '', evidence_path = '', prepared_at = NULL, updated_at = ? "
                        "WHERE id = ? AND status = 'attention' AND ") +
                FINAL_INTENT_SET,
            {MESSAGE_NOT_PUBLISHED, ctx().now_iso(), task_id}, "仅“最终发布待确认”的异常任务可确认未发布后重试");
    record_publication_event(conn, ctx(), task_id, "final_submission_cleared", MESSAGE_NOT_PUBLISHED);
    detach_task_from_inactive_batch(conn, task_id);
  });
  return get_publication_task(task_id);
}

nlohmann::ordered_json PublicationTaskFamily::cancel_publication_task(std::string_view task_id,
                                                                      std::string_view reason) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::string now = ctx().now_iso();
    // Clearing quality_next_poll_at leaves a cancelled task with no poll planned. Tasks being
    // prepared or filled are not in the status list and must first be moved to attention, for
    // example by recover_publication_task.
    guarded(conn,
            std::string("UPDATE publication_tasks SET status = 'cancelled', cancel_reason = ?, cancelled_at = ?, "
                        "updated_at = ?, quality_next_poll_at = NULL "
                        "WHERE id = ? AND status IN ('draft', 'failed', 'attention', 'ready_for_manual_publish') AND ") +
                FINAL_INTENT_CLEAR,
            {text::trim(reason), now, now, task_id}, "正在填表的任务不能直接取消；请先关闭浏览器并等待任务进入异常状态");
    // The guarded update has just matched this id, so the read finds the row.
    clear_asset_auto_queue_trace(conn, read_task(conn, task_id).text("video_asset_id"));
  });
  return get_publication_task(task_id);
}

void PublicationTaskFamily::delete_publication_task(std::string_view task_id) const {
  const std::string refused = "仅待填表、异常或已取消的发布任务可以删除";
  db().connect_immediate([&](RetryingConnection& conn) {
    // The video id has to be fetched before the DELETE, as it cannot be read from the task
    // afterwards. A missing task gets the same refusal as one in a wrong state.
    const auto asset = conn.execute("SELECT video_asset_id FROM publication_tasks WHERE id = ?", {task_id}).fetchone();
    if (!asset) throw ValidationError(refused);
    // Narrower than cancelling: a task in ready_for_manual_publish cannot be deleted directly, but
    // can be once it is cancelled.
    guarded(conn,
            std::string("DELETE FROM publication_tasks WHERE id = ? AND status IN ('draft', 'failed', 'attention', "
                        "'cancelled') AND ") +
                FINAL_INTENT_CLEAR,
            {task_id}, refused);
    clear_asset_auto_queue_trace(conn, asset->text("video_asset_id"));
  });
}

// Takes back the confirmation on the task and, where it applies, on its video. The mappings, batch
// outcome and account counters written at confirmation are left as they are.
nlohmann::ordered_json PublicationTaskFamily::revoke_publication_task_confirmation(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    guarded(conn,
            "UPDATE publication_tasks SET status = 'draft', external_url = '', external_video_id = '', "
            "confirmed_at = NULL, prepared_at = NULL, updated_at = ? WHERE id = ? AND status = 'manually_confirmed'",
            {ctx().now_iso(), task_id}, "仅已发布任务可以撤销本地回写");
    // The task must already be draft when the next update runs, so that NOT EXISTS sees just the
    // video's other confirmed tasks. With two confirmed tasks, revoking the first leaves the video
    // published and revoking the second returns it to generated.
    const std::string asset_id = read_task(conn, task_id).text("video_asset_id");
    // A discarded video stays discarded.
    conn.execute(
        "UPDATE video_assets SET status = 'generated', published_at = NULL, published_store_id = NULL "
        "WHERE id = ? AND status = 'published' AND NOT EXISTS (SELECT 1 FROM publication_tasks "
        "WHERE video_asset_id = ? AND status = 'manually_confirmed')",
        {asset_id, asset_id});
  });
  return get_publication_task(task_id);
}

// Stops a task left in preparing or filling. final_submission_at is kept on purpose: if it is set,
// the task lands in attention with open intent, the state that
// confirm_publication_task_not_published accepts and reset_publication_task refuses.
nlohmann::ordered_json PublicationTaskFamily::recover_publication_task(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    const Row task = read_task(conn, task_id);
    if (!one_of(task.text("status"), {"filling", "preparing"})) throw ValidationError("仅正在准备或正在填表的发布任务可恢复");
    const std::string message =
        final_intent(task)
            ? "已由用户停止本次发布流程；最终发布可能已触发但尚未确认，请先在 TikTok 后台核实，不能直接重置或重新填表。"
            : "已由用户停止本次发布流程，任务转为需处理；请关闭原 TikTok 页面后再重置或重新填表。";
    // Releases the profile in the same unit that moves the task to attention, so the profile is
    // not left locked by a task that no longer runs.
    delete_publication_lease(conn, task);
    guarded(conn,
            "UPDATE publication_tasks SET status = 'attention', progress_message = ?, last_error = ?, updated_at = ? "
            "WHERE id = ? AND status IN ('filling', 'preparing')",
            {message, message, ctx().now_iso(), task_id}, "仅正在准备或正在填表的发布任务可恢复");
    record_publication_event(conn, ctx(), task_id, "manual_recovery", message);
  });
  return get_publication_task(task_id);
}

}  // namespace korv
