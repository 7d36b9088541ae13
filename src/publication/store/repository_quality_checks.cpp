/*
 * Runs the quality-check cycle of publication tasks: claiming a check, setting the next one,
 * giving up, and re-attaching a submission. A claim leases the task's enterprise profile in
 * profile_session_locks and answers the task record; the scheduled claim only selects a due task
 * and passes its id to the ordinary claim. A check without a verdict goes to
 * reschedule_quality_poll, which plans another or hands the task to the operator. The journal is
 * input here too, as earlier event messages decide when repeated failures end the polling. Writes
 * to publication_tasks repeat the expected quality_status, so a task that has moved on stays
 * untouched.
 */
#include "publication/store/repository_quality_checks.h"

#include <chrono>
#include <sstream>

#include "publication/publication_clock.h"
#include "publication/store/account_identity.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/task_events.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/reference/markets.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

constexpr const char* REATTACHED_MESSAGE = "已按人工确认回挂质检；将立即检查平台质检结果";

// The lock owner is derived from the task id alone ("42" gives "publication:42"), so the insert
// and the later delete name the same owner without storing it anywhere.
std::string owner_of(std::string_view task_id) { return "publication:" + std::string(task_id); }

// Stream extraction splits on any whitespace, so "a\n  b " becomes "a b" and a blank message
// becomes empty. This gives failure texts one form before they are compared with journal messages.
std::string collapse_spaces(std::string_view message) {
  std::istringstream words{std::string(message)};
  std::string word;
  std::string joined;
  while (words >> word) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Both false means nothing was changed because the task is no longer being checked; the callers
// here never set both to true.
ordered_json outcome(bool rescheduled, bool escalated) { return {{"rescheduled", rescheduled}, {"escalated", escalated}}; }

}  // namespace

// Does not look at quality_next_poll_at, so a task can be claimed by id before its next check is
// due. Answers nullopt when the task is not eligible, its profile is locked or its browser is in
// use.
std::optional<ordered_json> QualityCheckFamily::claim_due_quality_poll_task(TimePoint now,
                                                                            std::string_view task_id) const {
  const std::string now_iso = format_local_iso(now);
  // One value serves as both the lock's expiry and the task's next check time: a claim at 10:00:00
  // gives 10:10:00 for both.
  const std::string lease_end = format_local_iso(now + std::chrono::seconds(QUALITY_POLL_LEASE_SECONDS));
  const auto resume_from = db().connect_immediate([&](RetryingConnection& conn) -> std::optional<std::string> {
    // Expired locks go first, so that a leftover row does not stand in the way of the insert
    // below. Both sides pass through datetime() because stored times carry a "T" that SQLite's own
    // form lacks.
    conn.execute("DELETE FROM profile_session_locks WHERE datetime(expires_at) <= datetime(?)", {now_iso});
    // Finished tasks, unavailable profiles, tasks whose publish account is disabled for the shop
    // and market, and profiles under a live lock all yield no row. A live lock of this same task
    // counts too, so a second claim during the lease is refused.
    const auto candidate =
        conn.execute(
                "SELECT t.quality_status, t.enterprise_profile_id, p.local_path FROM publication_tasks t "
                "JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id "
                "WHERE t.id = ? AND t.status NOT IN ('cancelled', 'manually_confirmed') "
                "AND t.quality_status IN ('checking', 'passed_ready_to_publish') "
                "AND p.enabled = 1 AND p.status = 'available' "
                "AND NOT EXISTS (SELECT 1 FROM tiktok_publish_account_mappings m "
                "WHERE m.shop_id = COALESCE(t.shop_id, t.country_store_id) AND m.country_code = t.country_code "
                "AND m.status = 'disabled' AND " +
                    std::string(publish_identity::ROW_MATCHES_TASK_IDENTITY_SQL) +
                    ") AND NOT EXISTS (SELECT 1 FROM profile_session_locks l WHERE l.resource_kind = 'enterprise' "
                    "AND l.resource_id = t.enterprise_profile_id AND datetime(l.expires_at) > datetime(?))",
                {task_id, now_iso})
            .fetchone();
    if (!candidate) return std::nullopt;
    // Asked in addition to the lock rows, and before the lock is taken, so a refusal here leaves
    // no lock behind.
    if (ctx().profile_browser_in_use(
            ctx().resolve_profile_path(candidate->text("local_path"), PROFILE_KIND_ENTERPRISE)))
      return std::nullopt;
    const std::string quality = candidate->text("quality_status");
    // A conflicting row is taken over only if it belongs to this task or has expired; otherwise no
    // row changes and the claim fails. This still matters after the cleanup above: a lock with an
    // unreadable expiry is neither deleted nor seen as live, since datetime() gives NULL for it.
    if (conn.execute("INSERT INTO profile_session_locks "
                     "(resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, expires_at) "
                     "VALUES ('enterprise', ?, ?, 'TikTok 质检结果检查', ?, ?, ?) "
                     "ON CONFLICT(resource_kind, resource_id) DO UPDATE SET "
                     "owner_id = excluded.owner_id, purpose = excluded.purpose, acquired_at = excluded.acquired_at, "
                     "heartbeat_at = excluded.heartbeat_at, expires_at = excluded.expires_at "
                     "WHERE profile_session_locks.owner_id = excluded.owner_id "
                     "OR datetime(profile_session_locks.expires_at) <= datetime(excluded.acquired_at)",
                     {candidate->text("enterprise_profile_id"), owner_of(task_id), now_iso, now_iso, lease_end})
            .rowcount() != 1)
      return std::nullopt;
    // Moving the next check to the lease end keeps the scheduled selection from picking a
    // 'checking' task again while this check runs.
    if (conn.execute("UPDATE publication_tasks SET quality_next_poll_at = ?, quality_last_polled_at = ?, "
                     "updated_at = ? WHERE id = ? AND quality_status = ?",
                     {lease_end, now_iso, now_iso, task_id, quality})
            .rowcount() == 0) {
      // Returning nullopt is not an error that would undo the insert, so the lock just taken is
      // removed explicitly; otherwise the profile would stay blocked until the lease ran out.
      conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' AND owner_id = ?",
                   {owner_of(task_id)});
      return std::nullopt;
    }
    record_publication_event(conn, ctx(), task_id, "quality_poll_claimed", "正在检查 TikTok 质检结果");
    return quality;
  });
  if (!resume_from) return std::nullopt;
  // The record is read after the claim has ended, so its quality_status may already differ;
  // quality_poll_resume_from keeps the value the claim was based on.
  ordered_json record = PublicationTaskFamily(shared_context()).get_publication_task(task_id);
  record["quality_poll_resume_from"] = *resume_from;
  return record;
}

// Selects without writing; the claim by id checks eligibility again, and its nullopt is passed on
// if the task changed in between.
std::optional<ordered_json> QualityCheckFamily::claim_due_scheduled_quality_publish_task(TimePoint now) const {
  const std::string now_iso = format_local_iso(now);
  const std::string date = markets::format_desktop_date(now);
  const std::string minute = markets::format_desktop_time(now);
  const auto due = db().connect([&](RetryingConnection& conn) {
    // Plans are compared as text, which needs stored dates and times in the same zero-padded form
    // as the formatted clock. At 09:30 a plan for 09:30 today or any time yesterday is due, one
    // for 09:31 is not, and a missing time counts as the start of the day. A passed task ignores
    // the next check time; a 'checking' one must have reached it or have none.
    return conn
        .execute("SELECT t.id FROM publication_tasks t WHERE t.status = 'ready_for_manual_publish' "
                 "AND t.publish_mode = 'scheduled_publish' "
                 "AND (t.quality_status = 'passed_ready_to_publish' OR (t.quality_status = 'checking' AND "
                 "(t.quality_next_poll_at IS NULL OR datetime(t.quality_next_poll_at) <= datetime(?)))) "
                 "AND (t.scheduled_date < ? OR (t.scheduled_date = ? AND COALESCE(t.scheduled_time, '') <= ?)) "
                 "AND NOT EXISTS (SELECT 1 FROM tiktok_publish_account_mappings m "
                 "WHERE m.shop_id = COALESCE(t.shop_id, t.country_store_id) AND m.country_code = t.country_code "
                 "AND m.status = 'disabled' AND " +
                     std::string(publish_identity::ROW_MATCHES_TASK_IDENTITY_SQL) +
                     ") AND NOT EXISTS (SELECT 1 FROM profile_session_locks l WHERE l.resource_kind = 'enterprise' "
                     "AND l.resource_id = t.enterprise_profile_id AND datetime(l.expires_at) > datetime(?)) "
                     "ORDER BY t.scheduled_date, t.scheduled_time, t.created_at LIMIT 1",
                 {now_iso, date, date, minute, now_iso})
        .fetchone();
  });
  if (!due) return std::nullopt;
  return claim_due_quality_poll_task(now, due->text("id"));
}

ordered_json QualityCheckFamily::reschedule_quality_poll(std::string_view task_id, std::string_view message,
                                                         std::string_view evidence_path, std::optional<TimePoint> now,
                                                         std::string_view event_type) const {
  const TimePoint at = now ? *now : ctx().now();
  const std::string now_iso = format_local_iso(at);
  // The collapsed and shortened reason is what gets journalled and compared. The operator's
  // progress text is built separately from the uncollapsed message.
  const std::string reason = text::cut(collapse_spaces(message), 400);
  const std::string evidence = text::cut(evidence_path, 1000);
  return db().connect_immediate([&](RetryingConnection& conn) -> ordered_json {
    const auto task = conn.execute("SELECT * FROM publication_tasks WHERE id = ?", {task_id}).fetchone();
    if (!task || task->text("quality_status") != "checking") return outcome(false, false);
    bool timed_out = false;
    // A missing or unreadable submission time never times out. The comparison is strict: exactly
    // 60 minutes after submission polling goes on, and anything later ends it.
    if (const auto submitted = parse_iso(task->optional_text("quality_submission_at").value_or("")))
      timed_out = at - *submitted > std::chrono::minutes(QUALITY_POLL_GIVE_UP_MINUTES);
    int repeats = 0;
    // An inconclusive result leaves the count at 0, so only the age of the submission can end its
    // polling.
    if (!quality_poll_result_is_inconclusive(reason)) {
      repeats = 1;
      if (!reason.empty())
        for (const Row& event : conn.execute("SELECT message FROM publication_task_events WHERE publication_task_id = ? "
                                             "AND event_type IN ('quality_poll_pending', 'quality_poll_process_failed') "
                                             "ORDER BY created_at DESC, rowid DESC LIMIT 3",
                                             {task_id})
                                        .fetchall())
          if (text::trim(event.text("message")) == reason) ++repeats;
    }
    if (timed_out || repeats >= QUALITY_POLL_REPEAT_GIVE_UP) {
      const std::string trigger =
          timed_out ? "提交质检已超过 " + std::to_string(QUALITY_POLL_GIVE_UP_MINUTES) + " 分钟仍无结论"
                    : "同一失败已连续出现 " + std::to_string(repeats) + " 次";
      const std::string text = trigger + "（最近一次：" + (reason.empty() ? std::string("未记录原因") : reason) +
                               "）；已转人工处理，不再自动轮询。";
      // quality_status stays 'checking', so the operator can still claim a check by id. The
      // scheduled selection would treat the NULL next check as due, but it requires
      // 'ready_for_manual_publish' and therefore skips a task in 'attention'.
      conn.execute("UPDATE publication_tasks SET status = 'attention', quality_last_polled_at = ?, "
                   "quality_next_poll_at = NULL, progress_message = ?, last_error = ?, evidence_path = ?, "
                   "updated_at = ? WHERE id = ? AND quality_status = 'checking'",
                   {now_iso, text, reason.empty() ? text : reason, evidence, now_iso, task_id});
      record_publication_event(conn, ctx(), task_id, "quality_poll_gave_up", text, evidence);
      ordered_json answer = outcome(false, true);
      answer["repeat_count"] = repeats;
      return answer;
    }
    const std::string next_poll = format_local_iso(at + std::chrono::minutes(QUALITY_POLL_INTERVAL_MINUTES));
    std::string text = text::trim(message).empty() ? std::string("质检仍在进行，稍后重试") : text::cut(message, 1000);
    const std::string status = task->text("status");
    std::string time = task->optional_text("scheduled_time").value_or("");
    // Matches the scheduled selection, where a plan without a time is due from the start of its
    // day.
    if (time.empty()) time = "00:00";
    const auto plan = publication::plan_time_point(task->text("scheduled_date"), time);
    if (status != "failed" && status != "attention" && status != "cancelled" && status != "manually_confirmed" &&
        plan && *plan <= at) {
      // The new plan counts from now, not from the old plan: a 14:00 plan seen at 14:20 moves to
      // 14:35. Past midnight the date moves as well, so 23:50 becomes 00:05 of the next day.
      const TimePoint moved = at + std::chrono::minutes(QUALITY_PUBLISH_DEFER_MINUTES);
      const std::string new_date = markets::format_desktop_date(moved);
      const std::string new_time = markets::format_desktop_time(moved);
      if (conn.execute("UPDATE publication_tasks SET scheduled_date = ?, scheduled_time = ? "
                       "WHERE id = ? AND quality_status = 'checking'",
                       {new_date, new_time, task_id})
              .rowcount() > 0)
        text = (reason.empty() ? std::string("质检仍在进行") : reason) + "；计划时间已顺延至 " + new_date + " " +
               new_time + "，通过后自动发布";
    }
    if (conn.execute("UPDATE publication_tasks SET quality_last_polled_at = ?, quality_next_poll_at = ?, "
                     "progress_message = ?, evidence_path = ?, updated_at = ? "
                     "WHERE id = ? AND quality_status = 'checking'",
                     {now_iso, next_poll, text, evidence, now_iso, task_id})
            .rowcount() == 0)
      return outcome(false, false);
    // Journals the bare reason rather than the progress text, whose changing plan time would make
    // equal failures look different. Only 'quality_poll_pending' and 'quality_poll_process_failed'
    // events enter the repeat count, so another event_type would not be counted.
    record_publication_event(conn, ctx(), task_id, event_type, reason.empty() ? std::string("质检仍在进行") : reason,
                             evidence);
    return outcome(true, false);
  });
}

// Releases the locks before rescheduling, because reschedule_quality_poll does not touch them and
// the profile would otherwise wait for the lease to expire.
ordered_json QualityCheckFamily::record_quality_poll_process_failure(std::string_view task_id,
                                                                     std::string_view message,
                                                                     std::string_view evidence_path,
                                                                     std::optional<TimePoint> now) const {
  PublicationClaimFamily(shared_context()).release_publication_task_locks(task_id);
  return reschedule_quality_poll(task_id, message, evidence_path, now, "quality_poll_process_failed");
}

// Answers true or throws: a missing video id is refused before the database is touched, a task in
// an unsuitable state by the guarded update.
bool QualityCheckFamily::reattach_quality_check_task(std::string_view task_id, std::string_view evidence_path,
                                                     const QualityReceipt& receipt) const {
  const std::string key = text::trim(receipt.account_key);
  const std::string name = text::trim(receipt.account_name);
  const std::string product = text::trim(receipt.product_reference);
  const std::string video = text::trim(receipt.video_id);
  if (video.empty()) throw ValidationError("缺少 TikTok 视频 ID，无法关联质检结果；请先到 TikTok 后台核对");
  const std::string evidence = text::cut(evidence_path, 1000);
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::string now = ctx().now_iso();
    // A submission time already stored is kept, so the give-up limit still runs from the first
    // submission. Blank receipt fields keep the stored account and product, which is why those
    // values are bound twice. The statuses listed are those of QUALITY_REATTACHABLE_TASK_STATUSES;
    // change both together.
    if (conn.execute(
                "UPDATE publication_tasks SET status = 'ready_for_manual_publish', quality_status = 'checking', "
                "quality_submission_at = COALESCE(NULLIF(quality_submission_at, ''), ?), "
                "quality_last_polled_at = NULL, quality_next_poll_at = ?, quality_failure_reason = '', "
                "last_error = '', progress_message = ?, evidence_path = ?, "
                "prepared_at = COALESCE(NULLIF(prepared_at, ''), ?), updated_at = ?, "
                "tiktok_publish_account_key = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_key END, "
                "tiktok_publish_account_name = CASE WHEN ? <> '' THEN ? ELSE tiktok_publish_account_name END, "
                "product_reference = CASE WHEN ? <> '' THEN ? ELSE product_reference END, "
                "external_video_id = ? WHERE id = ? AND quality_status = 'submission_pending' AND status IN "
                "('failed', 'filling', 'attention', 'preparing', 'ready_for_manual_publish')",
                {now, now, REATTACHED_MESSAGE, evidence, now, now, key, key, name, name, product, product, video,
                 task_id})
            .rowcount() == 0)
      throw ValidationError("该任务当前状态不允许回挂质检；请先刷新任务列表");
    record_publication_event(conn, ctx(), task_id, "quality_check_reattached", REATTACHED_MESSAGE, evidence);
    if (!product.empty()) {
      // The column "product" is the product id of the task's video asset, while the variable
      // product is the platform reference from the receipt; the mapping joins the two for the shop
      // and market.
      const auto task = conn.execute("SELECT COALESCE(shop_id, country_store_id) AS shop, country_code, "
                                     "(SELECT product_id FROM video_assets WHERE id = video_asset_id) AS product "
                                     "FROM publication_tasks WHERE id = ?",
                                     {task_id})
                            .fetchone();
      upsert_product_listing_mapping(conn, ctx(), task->text("product"), task->text("shop"), task->text("country_code"),
                                     product, MAPPING_SOURCE_QUALITY_SUBMITTED);
    }
  });
  return true;
}

}  // namespace korv
