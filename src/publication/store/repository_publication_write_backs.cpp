/*
 * Writes back what the publishing process, the quality check and the time-outs learned about a
 * task. A method takes the write lock, changes the task with an UPDATE whose condition or
 * preceding check depends on the current state, and adds journal events in the same unit; endings
 * also free the profile lease and report to the batch. A direct task goes from filling through the
 * pending final click to published, while a quality task first passes submission pending, checking
 * and passed. The shared signal is `final_submission_at`: it is set before the final click, read
 * by the problem and time-out paths, and cleared on success. A set stamp means the video may
 * already be public, so those paths ask for attention instead of allowing a retry.
 */
#include "publication/store/repository_publication_write_backs.h"

#include <array>
#include <chrono>

#include "publication/store/account_identity.h"
#include "publication/store/batch_outcome.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/task_events.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"

namespace korv {

namespace {

// Upper bound for progress texts, errors and evidence paths before they are stored, so a long
// message from a browser run cannot bloat the row or the journal.
constexpr std::size_t STORED_TEXT_MAX = 1000;
constexpr const char* MESSAGE_FINAL_PENDING = "正在尝试点击 TikTok 最终发布；结果待平台回执核实";
constexpr const char* MESSAGE_PUBLISHED = "已检测到 TikTok 发布成功";
// A message containing one of these sends the task to `attention` and pauses its account, even if
// the caller reported a plain failure.
constexpr std::array<std::string_view, 4> LOGIN_EXPIRY_MARKERS = {"登录失效", "重新登录", "login expired", "logged out"};
// Texts that say the platform has no verdict yet. They let a caller tell "ask again later" from a
// real result.
constexpr std::array<std::string_view, 5> QUALITY_POLL_INCONCLUSIVE_MARKERS = {
    "质检仍在进行", "平台可能仍在处理", "尚未收录", "当前没有任何数据行", "列表暂未加载"};

// Adds the effective shop and the asset's product to the task's columns. The product comes from a
// subquery, so a task whose asset is gone is still returned, with a null product. Methods that
// report to a batch call this again after their UPDATE, because the first row keeps the old
// values.
std::optional<Row> read_task(RetryingConnection& conn, std::string_view task_id) {
  return conn
      .execute("SELECT *, COALESCE(shop_id, country_store_id) AS task_shop_id, "
               "(SELECT product_id FROM video_assets WHERE id = video_asset_id) AS asset_product_id "
               "FROM publication_tasks WHERE id = ?",
               {task_id})
      .fetchone();
}

// Matches on the owner and not on the profile, so it works without the task row and also when no
// lease exists. The prefix has to equal the one used when the lease was written, or the profile
// stays locked until the lease expires.
void delete_lease(RetryingConnection& conn, std::string_view task_id) {
  conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' AND owner_id = ?",
               {"publication:" + std::string(task_id)});
}

// The end state that late reports must respect: callers test it before they overwrite the status,
// so a slow process cannot turn a confirmed publication back into a failure.
bool confirmed(const Row& task) { return task.text("status") == "manually_confirmed"; }

std::string cut(std::string_view value) { return text::cut(value, STORED_TEXT_MAX); }

// Both sides are lowered in ASCII, so "Login Expired" matches "login expired", while Chinese text
// is compared as it stands. An empty marker would match every message.
bool contains_any(std::string_view text, auto markers) {
  const std::string lower = text::to_lower_ascii(text);
  for (std::string_view marker : markers)
    if (lower.find(text::to_lower_ascii(marker)) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string quality_checking_progress_message(std::string_view publish_mode, std::string_view plan_date,
                                              std::string_view plan_time) {
  // Three outcomes: a scheduled task with both date and time names the moment, a scheduled task
  // lacking either one promises a check at the planned time without naming it, and any other mode
  // tells the operator to ask for the result.
  if (text::trim(publish_mode) == "scheduled_publish") {
    const std::string date = text::trim(plan_date);
    const std::string time = text::trim(plan_time);
    if (!date.empty() && !time.empty())
      return "TikTok 已接受质检；将在计划时间 " + date + " " + time + " 检查结果，通过后自动发布";
    return "TikTok 已接受质检；将在计划时间检查结果，通过后自动发布";
  }
  return "TikTok 已接受质检；质检结果将在点「立即检查质检结果」时获取";
}

bool quality_poll_result_is_inconclusive(std::string_view message) {
  return contains_any(message, QUALITY_POLL_INCONCLUSIVE_MARKERS);
}

void PublicationWriteBackFamily::mark_publication_task_filling(std::string_view task_id) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    // The condition on `preparing` keeps a task that was cancelled or confirmed in the meantime
    // from being pulled back to `filling`.
    conn.execute("UPDATE publication_tasks SET status = 'filling', progress_message = '正在打开发布页面', "
                 "updated_at = ? WHERE id = ? AND status = 'preparing'",
                 {ctx().now_iso(), task_id});
    record_publication_event(conn, ctx(), task_id, "filling", "正在打开发布页面");
  });
}

void PublicationWriteBackFamily::mark_publication_task_progress(std::string_view task_id,
                                                                std::string_view message) const {
  const std::string text = cut(message);
  db().connect_immediate([&](RetryingConnection& conn) {
    // The event depends on the row count, so a late message for a task that has left these states
    // changes neither the row nor the journal.
    if (conn.execute("UPDATE publication_tasks SET progress_message = ?, updated_at = ? WHERE id = ? "
                     "AND status IN ('preparing', 'filling', 'ready_for_manual_publish')",
                     {text, ctx().now_iso(), task_id})
            .rowcount() > 0)
      record_publication_event(conn, ctx(), task_id, "progress", text);
  });
}

namespace {

// Shared by the direct and the quality route, which differ in the allowed states and the refusal
// text. The caller has to finish this write before it clicks: if the process dies after the click,
// the stored stamp is what shows that a publication may exist. The exception means that the click
// must not happen. `guard` is joined into the SQL as text, so it has to come from constants, as it
// does in both callers.
void final_pending(const LocalDatabase& db, const StoreContext& ctx, std::string_view task_id,
                   std::string_view evidence_path, const std::string& guard, const char* refusal) {
  const std::string evidence = text::cut(evidence_path, STORED_TEXT_MAX);
  db.connect_immediate([&](RetryingConnection& conn) {
    const std::string now = ctx.now_iso();
    // COALESCE with NULLIF keeps the first stamp: an attempt at 10:00 repeated at 10:05 still
    // reads 10:00, while null and empty text both take the new time.
    if (conn.execute("UPDATE publication_tasks SET final_submission_at = COALESCE(NULLIF(final_submission_at, ''), ?), "
                     "progress_message = ?, evidence_path = ?, updated_at = ? WHERE id = ? AND " +
                         guard,
                     {now, MESSAGE_FINAL_PENDING, evidence, now, task_id})
            .rowcount() == 0)
      throw ValidationError(refusal);
    record_publication_event(conn, ctx, task_id, "final_submission_pending", MESSAGE_FINAL_PENDING, evidence);
  });
}

}  // namespace

void PublicationWriteBackFamily::mark_publication_task_final_submission_pending(std::string_view task_id,
                                                                                std::string_view evidence_path) const {
  // A direct task clicks during the run that filled the form, so the states of that run are the
  // ones allowed.
  final_pending(db(), ctx(), task_id, evidence_path, "status IN ('preparing', 'filling')",
                "发布任务状态已变化，已停止最终提交");
}

void PublicationWriteBackFamily::mark_publication_task_quality_final_pending(std::string_view task_id,
                                                                             std::string_view evidence_path) const {
  // A quality task has left the filling states by now. It has to wait in
  // `ready_for_manual_publish` or `attention` with a passed check, which blocks a final click
  // before the verdict.
  final_pending(db(), ctx(), task_id, evidence_path,
                "status IN ('ready_for_manual_publish', 'attention') AND quality_status = 'passed_ready_to_publish'",
                "质检发布任务状态已变化，已停止最终提交");
}

void PublicationWriteBackFamily::mark_publication_task_quality_submission_pending(
    std::string_view task_id, std::string_view evidence_path) const {
  const std::string evidence = cut(evidence_path);
  const std::string text = "正在提交 TikTok 视频质检，等待平台回执";
  db().connect_immediate([&](RetryingConnection& conn) {
    // Works as a latch against double submission: the first call leaves `submission_pending`,
    // which is not in the allowed list, so a second call changes no row and throws. A failed check
    // is in the list and may be submitted again.
    if (conn.execute("UPDATE publication_tasks SET quality_status = 'submission_pending', progress_message = ?, "
                     "evidence_path = ?, updated_at = ? WHERE id = ? AND status = 'filling' "
                     "AND quality_status IN ('not_required', 'failed')",
                     {text, evidence, ctx().now_iso(), task_id})
            .rowcount() == 0)
      throw ValidationError("质检任务状态已变化，已停止重复提交");
    record_publication_event(conn, ctx(), task_id, "quality_submission_pending", text, evidence);
  });
}

void PublicationWriteBackFamily::mark_publication_task_quality_checking(std::string_view task_id,
                                                                        std::string_view evidence_path,
                                                                        const QualityReceipt& receipt) const {
  const std::string key = text::trim(receipt.account_key);
  const std::string name = text::trim(receipt.account_name);
  const std::string product = text::trim(receipt.product_reference);
  const std::string video = text::trim(receipt.video_id);
  // Recovery widens the condition below to tasks in `attention`, so it demands the video id as
  // evidence, and does so before taking the lock.
  if (receipt.allow_attention_recovery && video.empty())
    throw ValidationError("人工质检回执缺少 TikTok 视频 ID，无法安全恢复任务");
  const std::string evidence = cut(evidence_path);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = read_task(conn, task_id);
    // A repeated receipt is accepted without a write, so the submission time, the next poll and
    // the journal stay as the first one left them. It still has to describe the same submission.
    if (task && task->text("status") == "ready_for_manual_publish" && task->text("quality_status") == "checking") {
      const std::array<std::pair<const char*, const std::string*>, 4> fields = {{
          {"tiktok_publish_account_key", &key},
          {"tiktok_publish_account_name", &name},
          {"product_reference", &product},
          {"external_video_id", &video},
      }};
      for (const auto& [column, incoming] : fields) {
        const std::string recorded = task->optional_text(column).value_or("");
        // Values conflict only if both sides are filled. A recorded key "A1" accepts an incoming
        // "" or "A1", and "B2" throws with the column's name.
        if (!incoming->empty() && !recorded.empty() && *incoming != recorded)
          throw ValidationError(std::string("质检回执与已记录的 ") + column + " 不一致，已停止更新任务状态");
      }
      return;
    }
    // A missing task gives an empty text at this point and no early exit; the UPDATE then matches
    // nothing and the check after it throws.
    const std::string text = task ? quality_checking_progress_message(task->text("publish_mode"),
                                                                      task->text("scheduled_date"),
                                                                      task->optional_text("scheduled_time").value_or(""))
                                  : std::string();
    const std::string now = ctx().now_iso();
    const std::string next_poll =
        format_local_iso(ctx().now() + std::chrono::minutes(QUALITY_POLL_INTERVAL_MINUTES));
    // The normal path requires that the submission was announced beforehand. Recovery also takes
    // `not_required` and `failed`, for a submission whose announcement was not recorded on the
    // task.
    const std::string guard = receipt.allow_attention_recovery
                                  ? "status IN ('filling', 'attention') AND quality_status IN "
                                    "('submission_pending', 'not_required', 'failed')"
                                  : "status = 'filling' AND quality_status = 'submission_pending'";
    // Each receipt value is bound twice, once for the test and once for the assignment, and an
    // empty one keeps the recorded column. Placeholders and parameters must therefore change in
    // pairs. Clearing the last poll and the failure reason starts a fresh round of checking, while
    // an earlier submission time is kept.
    const auto moved = conn.execute(
        "UPDATE publication_tasks SET status = 'ready_for_manual_publish', quality_status = 'checking', "
        "quality_submission_at = COALESCE(NULLIF(quality_submission_at, ''), ?), quality_last_polled_at = NULL, "
        "quality_next_poll_at = ?, quality_failure_reason = '', progress_message = ?, last_error = '', "
        "evidence_path = ?, prepared_at = ?, updated_at = ?, "
        "tiktok_publish_account_key = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_key END, "
        "tiktok_publish_account_name = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_name END, "
        "product_reference = CASE WHEN ? <> '' THEN ? ELSE product_reference END, "
        "external_video_id = CASE WHEN ? <> '' THEN ? ELSE external_video_id END "
        "WHERE id = ? AND " +
            guard,
        {now, next_poll, text, evidence, now, now, key, key, name, name, product, product, video, video, task_id});
    if (!task || moved.rowcount() == 0) throw ValidationError("未收到有效质检回执，已停止更新任务状态");
    record_publication_event(conn, ctx(), task_id, "quality_checking", text, evidence);
    // Learns from the receipt's product id, not from the one already on the task. Standing after
    // the row-count check, it cannot record a mapping for a receipt that was refused.
    if (!product.empty()) {
      upsert_product_listing_mapping(conn, ctx(), task->text("asset_product_id"), task->text("task_shop_id"),
                                     task->text("country_code"), product, MAPPING_SOURCE_QUALITY_SUBMITTED);
      record_publication_event(conn, ctx(), task_id, "product_mapping_learned", "已记录 TikTok 商品 ID " + product);
    }
  });
}

void PublicationWriteBackFamily::mark_publication_task_ready(std::string_view task_id, std::string_view evidence_path,
                                                             std::string_view message) const {
  std::string text = text::trim(message);
  if (text.empty()) text = "已完成自动填表，请在 TikTok 点击最终发布";
  text = cut(text);
  const std::string evidence = cut(evidence_path);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = read_task(conn, task_id);
    // The operator or the platform has already settled this task, so the late report just frees
    // the profile. On the normal path the lease stays, because the task still waits for the final
    // click.
    if (task && confirmed(*task)) {
      delete_lease(conn, task_id);
      return;
    }
    const std::string now = ctx().now_iso();
    conn.execute("UPDATE publication_tasks SET status = 'ready_for_manual_publish', evidence_path = ?, prepared_at = ?, "
                 "progress_message = ?, last_error = '', updated_at = ? WHERE id = ?",
                 {evidence, now, text, now, task_id});
    record_publication_event(conn, ctx(), task_id, "ready_for_manual_publish", text, evidence);
  });
}

void PublicationWriteBackFamily::mark_publication_task_problem(std::string_view task_id, std::string_view message,
                                                               std::string_view evidence_path, bool attention) const {
  const std::string evidence = cut(evidence_path);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = read_task(conn, task_id);
    if (task && confirmed(*task)) {
      delete_lease(conn, task_id);
      return;
    }
    // Scans the caller's original message, before the text may be replaced below, so an expired
    // login is recognised even when a final click is pending.
    const bool login_expired = contains_any(message, LOGIN_EXPIRY_MARKERS);
    std::string status = login_expired || attention ? "attention" : "failed";
    std::string text(message);
    // A recorded final click outranks the caller's choice. With `attention` false, the message
    // "timeout" and a stamp present, the task ends in `attention` and not in `failed`, since a
    // retry could publish the video twice. The original message follows as the reason, and cutting
    // afterwards costs the tail of that reason, not the warning.
    if (task && !task->optional_text("final_submission_at").value_or("").empty()) {
      text = "TikTok 最终发布可能已触发，但尚未收到平台成功回执；请先在 TikTok 后台核实，不要直接重置或再次发布。";
      if (!message.empty()) text += " 原因：" + std::string(message);
      status = "attention";
    }
    text = cut(text);
    const std::string now = ctx().now_iso();
    conn.execute("UPDATE publication_tasks SET status = ?, progress_message = ?, last_error = ?, evidence_path = ?, "
                 "updated_at = ? WHERE id = ?",
                 {status, text, text, evidence, now, task_id});
    delete_lease(conn, task_id);
    record_publication_event(conn, ctx(), task_id, status, text, evidence);
    // Everything below needs the task's columns, and the second read is dereferenced without a
    // test, so an unknown id has to leave here.
    if (!task) return;
    const std::string key = task->text("tiktok_publish_account_key");
    const std::string name = task->text("tiktok_publish_account_name");
    // Pauses the account for this shop and country, which needs a key or a name to identify it. An
    // existing row gets the new pause but keeps its count of consecutive failures, because an
    // expired login is not counted as one.
    if (login_expired && (!key.empty() || !name.empty()))
      conn.execute(
          "INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
          "consecutive_failures, paused_at, pause_reason, updated_at) VALUES (?, ?, ?, ?, 0, ?, '登录失效', ?) "
          "ON CONFLICT(shop_id, country_code, account_key, account_name) DO UPDATE SET "
          "paused_at = excluded.paused_at, pause_reason = excluded.pause_reason, updated_at = excluded.updated_at",
          {task->text("task_shop_id"), task->text("country_code"), key, name, now, now});
    // Read again so that the batch step sees the status just written and not the one from before.
    update_batch_outcome(conn, ctx(), *read_task(conn, task_id), false, status == "attention");
  });
}

std::optional<std::string> PublicationWriteBackFamily::settle_publication_timeout(std::string_view task_id,
                                                                                  std::string_view message,
                                                                                  std::string_view evidence_path,
                                                                                  bool watchdog) const {
  const std::string evidence = cut(evidence_path);
  return db().connect_immediate([&](RetryingConnection& conn) -> std::optional<std::string> {
    const auto task = read_task(conn, task_id);
    if (!task) return std::nullopt;
    if (confirmed(*task)) {
      delete_lease(conn, task_id);
      return std::nullopt;
    }
    // An empty mode counts as manual, which matters below because manual tasks are the ones that
    // can go back to `draft`.
    std::string mode = task->text("publish_mode");
    if (mode.empty()) mode = "manual";
    // A recorded click gives `attention` with a fixed warning, whatever the mode. Without one, a
    // manual task returns to `draft` and a scheduled one goes to `attention`, both with the
    // caller's message. The watchdog flag changes the warning and the event type, not the
    // resulting status.
    const bool intent = !task->optional_text("final_submission_at").value_or("").empty();
    std::string status = "attention";
    std::string text(message);
    if (intent) {
      text = watchdog ? "发布进程长时间没有进度，已强制结束；TikTok 最终发布可能已触发，请先在 TikTok 后台核实发布结果。"
                      : "TikTok 最终发布可能已触发，但人工等待超时；请先在 TikTok 后台核实发布结果。";
    } else if (mode == "manual") {
      status = "draft";
    }
    text = cut(text);
    // A manual quality task back in `draft` with its past due time would be claimed and its video
    // uploaded again at the next tick, and again after every hand-off time-out.
    const bool clear_due = status == "draft" && task->text("publication_workflow") == "western_quality" &&
                           task->text("quality_status") == "not_required";
    // The optional fragment contains no placeholder, so the same parameter list fits both forms of
    // the statement.
    conn.execute(std::string("UPDATE publication_tasks SET status = ?, progress_message = ?, last_error = ?, "
                             "evidence_path = ?, updated_at = ?") +
                     (clear_due ? ", quality_submission_due_at = NULL" : "") + " WHERE id = ?",
                 {status, text, text, evidence, ctx().now_iso(), task_id});
    delete_lease(conn, task_id);
    record_publication_event(conn, ctx(), task_id, watchdog ? "watchdog_timeout" : "manual_wait_timeout", text,
                             evidence);
    // A task back in `draft` can be started again, so the batch hears only of those that stopped
    // for attention. The returned status tells the caller which of the two happened; nullopt means
    // that the task was missing or already confirmed.
    if (status == "attention") update_batch_outcome(conn, ctx(), *read_task(conn, task_id), false, true);
    return status;
  });
}

std::optional<std::string> PublicationWriteBackFamily::mark_publication_task_manual_timeout(
    std::string_view task_id, std::string_view message, std::string_view evidence_path) const {
  return settle_publication_timeout(task_id, message, evidence_path, false);
}

std::optional<std::string> PublicationWriteBackFamily::mark_publication_task_watchdog_timeout(
    std::string_view task_id, std::string_view message, std::string_view evidence_path) const {
  return settle_publication_timeout(task_id, message, evidence_path, true);
}

void PublicationWriteBackFamily::mark_publication_task_quality_selection_abandoned(
    std::string_view task_id, std::string_view message, std::string_view evidence_path) const {
  const std::string text = cut(message);
  const std::string evidence = cut(evidence_path);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = read_task(conn, task_id);
    if (!task) return;
    // Placed before the test for a confirmed task so that both ways out free the profile.
    delete_lease(conn, task_id);
    if (confirmed(*task)) return;
    // Clearing the due time keeps the scheduler from claiming the task and uploading the video
    // again. The condition limits this to tasks whose check has not begun; a submission already
    // under way keeps its state.
    conn.execute("UPDATE publication_tasks SET status = 'attention', quality_submission_due_at = NULL, "
                 "progress_message = ?, last_error = ?, evidence_path = ?, updated_at = ? "
                 "WHERE id = ? AND quality_status = 'not_required'",
                 {text, text, evidence, ctx().now_iso(), task_id});
    record_publication_event(conn, ctx(), task_id, "quality_manual_selection_abandoned", text, evidence);
    update_batch_outcome(conn, ctx(), *read_task(conn, task_id), false, true);
  });
}

void PublicationWriteBackFamily::mark_publication_task_published(std::string_view task_id,
                                                                 std::string_view evidence_path,
                                                                 const std::optional<SelectedAccount>& account,
                                                                 std::string_view selected_product_id) const {
  const std::string evidence = cut(evidence_path);
  // A publication is not accepted while a quality verdict is open or negative; `not_required` and
  // `passed_ready_to_publish` get through. Confirmed tasks are not in the status list, so a
  // repeated success report does nothing.
  constexpr const char* GUARD =
      "status IN ('preparing', 'filling', 'attention', 'ready_for_manual_publish') "
      "AND quality_status NOT IN ('failed', 'checking', 'submission_pending')";
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = read_task(conn, task_id);
    if (!task) return;
    // What the process actually saw on the page replaces the planned account and product, field by
    // field; a blank value keeps what the task recorded.
    const std::string key_in = account ? text::trim(account->account_key) : "";
    const std::string name_in = account ? text::trim(account->account_name) : "";
    const std::string key = key_in.empty() ? task->text("tiktok_publish_account_key") : key_in;
    const std::string name = name_in.empty() ? task->text("tiktok_publish_account_name") : name_in;
    const std::string product_in = text::trim(selected_product_id);
    const std::string product = product_in.empty() ? task->text("product_reference") : product_in;
    const std::string now = ctx().now_iso();
    // Clearing `final_submission_at` settles the doubtful click, so later readers do not take the
    // finished task for one with an unknown outcome. If the condition fails, the method returns
    // without an error and none of the follow-up steps run.
    if (conn.execute(std::string("UPDATE publication_tasks SET status = 'manually_confirmed', progress_message = ?, "
                                 "last_error = '', evidence_path = ?, product_reference = ?, "
                                 "tiktok_publish_account_key = ?, tiktok_publish_account_name = ?, "
                                 "final_submission_at = NULL, confirmed_at = ?, updated_at = ? WHERE id = ? AND ") +
                         GUARD,
                     {MESSAGE_PUBLISHED, evidence, product, key, name, now, now, task_id})
            .rowcount() == 0)
      return;
    // Taken from the row read before the UPDATE, which is fine because shop, country and asset are
    // not among the columns it changes.
    const std::string shop = task->text("task_shop_id");
    const std::string code = task->text("country_code");
    if (!product.empty())
      upsert_product_listing_mapping(conn, ctx(), task->text("asset_product_id"), shop, code, product,
                                     MAPPING_SOURCE_PLATFORM_SUCCESS);
    // Runs after the guarded update, so the account is learned from confirmed successes alone,
    // with the values written to the task.
    upsert_tiktok_publish_account_mapping(conn, ctx(), shop, code, key, name, MAPPING_SOURCE_PLATFORM_SUCCESS);
    conn.execute("UPDATE video_assets SET status = 'published', published_at = ?, published_store_id = NULL WHERE id = ?",
                 {now, task->text("video_asset_id")});
    // Narrower than `delete_lease`: the lease must belong to this task and also to the task's own
    // profile.
    conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' AND resource_id = ? "
                 "AND owner_id = ?",
                 {task->text("enterprise_profile_id"), "publication:" + std::string(task_id)});
    record_publication_event(conn, ctx(), task_id, "published", MESSAGE_PUBLISHED, evidence);
    update_batch_outcome(conn, ctx(), *read_task(conn, task_id), true);
  });
}

bool PublicationWriteBackFamily::mark_publication_task_quality_passed(std::string_view task_id,
                                                                      std::string_view evidence_path,
                                                                      std::string_view message) const {
  std::string text = text::trim(message);
  if (text.empty()) text = "TikTok 质检已通过；请点「立即发布」进入最终发布页";
  text = cut(text);
  const std::string evidence = cut(evidence_path);
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::string now = ctx().now_iso();
    // Also accepts `submission_pending`, so a verdict that arrives before the receipt was written
    // still counts. Clearing the next poll ends the polling. A repeated or late verdict matches no
    // row and answers false without an event. The task's own status is left alone; the final click
    // is a separate step that requires the value set here.
    if (conn.execute("UPDATE publication_tasks SET quality_status = 'passed_ready_to_publish', "
                     "quality_last_polled_at = ?, quality_next_poll_at = NULL, quality_failure_reason = '', "
                     "last_error = '', progress_message = ?, evidence_path = ?, updated_at = ? "
                     "WHERE id = ? AND quality_status IN ('checking', 'submission_pending')",
                     {now, text, evidence, now, task_id})
            .rowcount() == 0)
      return false;
    record_publication_event(conn, ctx(), task_id, "quality_passed", text, evidence);
    return true;
  });
}

bool PublicationWriteBackFamily::mark_publication_task_quality_failed(std::string_view task_id,
                                                                      std::string_view reason,
                                                                      std::string_view evidence_path) const {
  // The reason is kept in two lengths: at most 400 for the text shown as progress and error, and
  // up to the general limit in `quality_failure_reason`. With a blank reason the shown text says
  // that the platform gave none, while the column stays empty.
  const std::string trimmed = text::trim(reason);
  const std::string text =
      "TikTok 质检未通过：" + (trimmed.empty() ? std::string("平台未给出原因") : text::cut(trimmed, 400));
  const std::string evidence = cut(evidence_path);
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::string now = ctx().now_iso();
    // The same starting states as for a pass, so whichever verdict comes first wins and the other
    // answers false.
    if (conn.execute("UPDATE publication_tasks SET quality_status = 'failed', quality_last_polled_at = ?, "
                     "quality_next_poll_at = NULL, quality_failure_reason = ?, progress_message = ?, last_error = ?, "
                     "evidence_path = ?, updated_at = ? "
                     "WHERE id = ? AND quality_status IN ('checking', 'submission_pending')",
                     {now, cut(trimmed), text, text, evidence, now, task_id})
            .rowcount() == 0)
      return false;
    record_publication_event(conn, ctx(), task_id, "quality_failed", text, evidence);
    return true;
  });
}

void PublicationWriteBackFamily::mark_publication_task_quality_published(std::string_view task_id,
                                                                         std::string_view) const {
  db().connect_immediate([&](RetryingConnection& conn) {
    // Brings the quality status in line after a publication. Tasks that had no check carry
    // `not_required` and match nothing, so the call has no effect on them, and cancelled tasks are
    // left out.
    conn.execute("UPDATE publication_tasks SET quality_status = 'published', quality_next_poll_at = NULL, "
                 "updated_at = ? WHERE id = ? AND quality_status IN ('passed_ready_to_publish', 'checking') "
                 "AND status <> 'cancelled'",
                 {ctx().now_iso(), task_id});
  });
}

bool PublicationWriteBackFamily::record_quality_video_id(std::string_view task_id, std::string_view video_id) const {
  const std::string id = text::trim(video_id);
  if (id.empty()) return false;
  return db().connect_immediate([&](RetryingConnection& conn) {
    // Fills a gap and does not replace: an id that is already recorded stays, even when a
    // different one is offered, and the answer is false. Outside a running or passed check nothing
    // is written either.
    if (conn.execute("UPDATE publication_tasks SET external_video_id = ?, updated_at = ? WHERE id = ? "
                     "AND COALESCE(external_video_id, '') = '' "
                     "AND quality_status IN ('checking', 'passed_ready_to_publish')",
                     {id, ctx().now_iso(), task_id})
            .rowcount() == 0)
      return false;
    record_publication_event(conn, ctx(), task_id, "quality_video_id_recovered",
                             "已从提交质检证据恢复 TikTok 视频 ID " + id);
    return true;
  });
}

void PublicationWriteBackFamily::mark_quality_check_requested(std::string_view task_id, std::string_view evidence_path,
                                                              std::string_view source) const {
  // "manual" becomes the operator's label and an empty source is named as unknown; any other
  // source is shown as given. This write touches the journal alone, so asking for a check does not
  // change the task's state or its poll times.
  const std::string label = source == "manual" ? "人工" : source.empty() ? "未知来源" : std::string(source);
  db().connect_immediate([&](RetryingConnection& conn) {
    record_publication_event(conn, ctx(), task_id, "quality_check_requested", label + "请求检查 TikTok 质检结果",
                             evidence_path);
  });
}

}  // namespace korv
