/*
 * Claims TikTok publication tasks for automated work and keeps the scheduler's status row. A claim
 * picks a due draft, takes a timed lease on its enterprise profile in profile_session_locks, moves
 * the task to `preparing`, records an event and returns the task as JSON. The lease and the status
 * change go through one connect_immediate callback, and the guarded UPDATE has the last word when
 * a status has moved meanwhile. The repairs near the end undo what an interrupted run leaves
 * behind: expired or ownerless leases, tasks stuck in progress and browsers still open. Scheduler
 * status is worked out from the task, batch, account and lease rows at each call, not stored.
 */
#include "publication/store/repository_publication_claims.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>

#include "publication/store/account_identity.h"
#include "publication/store/repository_publication_tasks.h"
#include "publication/store/task_events.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/reference/markets.h"
#include "store/runtime/profile_browser.h"
#include "store/settings/repository_settings.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// Bounds the rows one claim fetches, and with them the profile folders it may probe inside its
// callback. The SQL sorts before it cuts, so these are the 12 earliest due tasks; if none of them
// can be used, the call claims nothing and a later call looks again.
constexpr int CANDIDATE_LIMIT = 12;
constexpr int DEFAULT_QUALITY_DAILY_LIMIT = 5;

constexpr const char* PURPOSE_QUALITY_SUBMISSION = "TikTok 提交视频质检";
constexpr const char* PURPOSE_PREPARE = "TikTok 发布填表";
constexpr const char* PURPOSE_SCHEDULED = "TikTok 定时发布填表";

constexpr const char* MESSAGE_SCHEDULER_WAITING = "发布调度器等待下一项计划任务";
constexpr const char* MESSAGE_INTERRUPTED =
    "发布进程未正常结束，任务已恢复为需处理；请确认 TikTok 页面后重新填表或重置。";

// The task's shop: a top-level shop id, or the country shop of an older row.
constexpr const char* TASK_SHOP = "COALESCE(t.shop_id, t.country_store_id)";

// One task maps to one owner text, which lets a task renew or drop its own lease without a stored
// token. The repair queries rebuild the same text in SQL as 'publication:' || t.id, so the prefix
// constant and those literals have to change together.
std::string lease_owner(std::string_view task_id) { return std::string(PUBLICATION_LEASE_OWNER_PREFIX) + std::string(task_id); }

// True for a task whose shop and country have no disabled mapping for the same publishing account;
// a task with no mapping row at all passes. The fragment expects the task as alias t, and the
// identity condition is spliced in where the inner table is called m, here and in the
// paused-account check. Keep both aliases when editing either query.
std::string no_disabled_mapping_sql() {
  return std::string("NOT EXISTS (SELECT 1 FROM tiktok_publish_account_mappings m WHERE m.shop_id = ") + TASK_SHOP +
         " AND m.country_code = t.country_code AND m.status = 'disabled' AND " +
         std::string(publish_identity::ROW_MATCHES_TASK_IDENTITY_SQL) + ")";
}

// Bound: now.
constexpr const char* NO_UNEXPIRED_LEASE_SQL =
    "NOT EXISTS (SELECT 1 FROM profile_session_locks l WHERE l.resource_kind = 'enterprise' "
    "AND l.resource_id = t.enterprise_profile_id AND datetime(l.expires_at) > datetime(?))";

// Bound: desktop date, desktop date, desktop HH:MM.
constexpr const char* PLAN_REACHED_SQL =
    "(t.scheduled_date < ? OR (t.scheduled_date = ? AND COALESCE(t.scheduled_time, '') <= ?))";

// Deletes expired rows of every resource kind, not only enterprise profiles. A lease that expires
// exactly now counts as expired, matching the take-over rule, which also uses <=.
void purge_expired_leases(RetryingConnection& conn, const std::string& now_iso) {
  conn.execute("DELETE FROM profile_session_locks WHERE datetime(expires_at) <= datetime(?)", {now_iso});
}

// The take-over rule: one conditional upsert, held exactly when it changed a row.
bool take_publication_lease(RetryingConnection& conn, std::string_view profile_id, std::string_view task_id,
                            std::string_view purpose, const std::string& now_iso) {
  // The WHERE on the conflict branch decides who wins. No row yet: inserted. Same owner: renewed,
  // so a task can take its lease twice. Other owner: replaced only if the old lease ended by the
  // new acquired_at; one ending 10:00:00 can be taken at 10:00:00 but not at 09:59:59. Otherwise
  // no row changes and rowcount is 0. expires_at is written in SQLite's datetime() form while the
  // other times keep their ISO text, so comparisons must wrap both sides in datetime().
  return conn
             .execute(
                 "INSERT INTO profile_session_locks "
                 "(resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, expires_at) "
                 "VALUES ('enterprise', ?, ?, ?, ?, ?, datetime(?, '+" +
                     std::to_string(AUTOMATED_PUBLICATION_LEASE_SECONDS) +
                     " seconds')) "
                     "ON CONFLICT(resource_kind, resource_id) DO UPDATE SET "
                     "owner_id = excluded.owner_id, purpose = excluded.purpose, acquired_at = excluded.acquired_at, "
                     "heartbeat_at = excluded.heartbeat_at, expires_at = excluded.expires_at "
                     "WHERE profile_session_locks.owner_id = excluded.owner_id "
                     "OR datetime(profile_session_locks.expires_at) <= datetime(excluded.acquired_at)",
                 {profile_id, lease_owner(task_id), purpose, now_iso, now_iso, now_iso})
             .rowcount() == 1;
}

// Matches by owner and not by profile, so it finds the task's lease even if the task now points at
// another enterprise profile. Leases of other tasks or of login windows are left alone.
int delete_task_leases(RetryingConnection& conn, std::string_view task_id) {
  return static_cast<int>(
      conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' AND owner_id = ?",
                   {lease_owner(task_id)})
          .rowcount());
}

// A candidate's profile folder held by a running Chrome (without a lease: a login window of an
// older build, or a Chrome left behind).
bool folder_held(const StoreContext& ctx, const Row& candidate) {
  return ctx.profile_browser_in_use(ctx.resolve_profile_path(candidate.text("local_path"), PROFILE_KIND_ENTERPRISE));
}

// What differs between the two automatic claims; take_claim does the rest.
struct ClaimStep {
  const char* purpose;
  const char* progress;
  // Spliced into the UPDATE as SQL, so it has to be constant text and never a value from data. Its
  // columns carry no t. prefix because that UPDATE gives the table no alias.
  const char* guard;  // besides status `draft`
  const char* event_type;
  const char* event_message;
};

// The lease, then the guarded move to `preparing`; a task that moved meanwhile gives its lease
// back. Answers the claimed task's id.
std::optional<std::string> take_claim(RetryingConnection& conn, const StoreContext& ctx,
                                      const std::optional<Row>& candidate, const ClaimStep& step,
                                      const std::string& now_iso) {
  // An empty candidate is the normal outcome of a search that found nothing usable, so callers can
  // pass their result straight in.
  if (!candidate) return std::nullopt;
  const Row& chosen = *candidate;
  const std::string task_id = chosen.text("id");
  // The lease comes first: a task must not reach `preparing` without holding its profile, because
  // the recovery pass treats an in-progress task without its own lease as interrupted.
  if (!take_publication_lease(conn, chosen.text("enterprise_profile_id"), task_id, step.purpose, now_iso))
    return std::nullopt;
  // Repeats status `draft` and the step's guard although the candidate query has checked them, so
  // the move itself proves the task is still claimable. It also counts the attempt and wipes the
  // previous run's error and evidence.
  const auto moved = conn.execute(
      std::string("UPDATE publication_tasks SET status = 'preparing', attempt_count = attempt_count + 1, "
                  "progress_message = ?, last_error = '', evidence_path = '', updated_at = ? "
                  "WHERE id = ? AND status = 'draft' AND ") +
          step.guard,
      {step.progress, now_iso, task_id});
  if (moved.rowcount() == 0) {
    // This path returns normally instead of throwing, so the lease just written has to be removed
    // by hand. Left in place, it would keep the profile blocked until it expired.
    delete_task_leases(conn, task_id);
    return std::nullopt;
  }
  record_publication_event(conn, ctx, task_id, step.event_type, step.event_message);
  return task_id;
}

// Holds the two texts PLAN_REACHED_SQL compares with. They are compared as strings, which orders
// correctly only while dates stay YYYY-MM-DD and times zero-padded HH:MM. At 2024-05-10 09:30 a
// task planned for 09:30 that day is reached, one for 09:31 is not, and one without a time is
// reached from the start of the day. A task with a null date counts neither as reached nor as
// still to come.
struct DesktopNow {
  std::string date;
  std::string minute;
};

DesktopNow desktop_now(TimePoint now) { return {markets::format_desktop_date(now), markets::format_desktop_time(now)}; }

// Quality quotas and deferrals go by this date, cut from the local ISO text, while publishing
// plans go by the desktop date from markets. The two are separate clocks in this code, so do not
// swap one for the other.
std::string host_date(TimePoint now) { return format_local_iso(now).substr(0, 10); }

// Reads the setting on the caller's connection. A missing value, one that is not a number or one
// too large for int gives the default of 5; other numbers are clamped to 1..50, so "0" becomes 1
// and "80" becomes 50. The quota therefore cannot be switched off with a zero.
int quality_daily_limit(RetryingConnection& conn) {
  const auto stored = read_setting(conn, "quality_daily_limit_per_country");
  if (!stored) return DEFAULT_QUALITY_DAILY_LIMIT;
  try {
    const int value = std::stoi(*stored);
    return value < 1 ? 1 : value > 50 ? 50 : value;
  } catch (const std::exception&) {
    return DEFAULT_QUALITY_DAILY_LIMIT;
  }
}

// Turns "korv::ValidationError" into "ValidationError". Separators inside template brackets are
// skipped by tracking the depth, so "std::vector<a::b>" becomes "vector<a::b>" and not "b>".
std::string without_namespaces(const std::string& name) {
  // The last component outside template brackets.
  int depth = 0;
  // Moves past each "::" found at depth 0, so the last one wins; a name without any stays at 0 and
  // is returned whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

}  // namespace

namespace publication {

// typeid on a reference to a polymorphic type reports the dynamic type, so the thrown class is
// named and not std::exception. __cxa_demangle allocates with malloc, hence std::free as the
// deleter. If demangling fails, the raw name is used, which is still text fit for a log.
std::string error_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return without_namespaces(status == 0 && demangled ? demangled.get() : mangled);
}

}  // namespace publication

std::string PublicationClaimFamily::next_quality_submission_day(TimePoint now) {
  // Calendar arithmetic on the host's date, so a day without midnight (a zone change) still moves
  // by exactly one date.
  const std::string today = host_date(now);
  const std::chrono::year_month_day date{std::chrono::year(std::stoi(today.substr(0, 4))),
                                         std::chrono::month(static_cast<unsigned>(std::stoi(today.substr(5, 2)))),
                                         std::chrono::day(static_cast<unsigned>(std::stoi(today.substr(8, 2))))};
  // Going through sys_days carries over month and year ends: 2024-02-28 gives 2024-02-29T00:05:00,
  // and 2024-12-31 gives 2025-01-01T00:05:00.
  const std::chrono::year_month_day next{std::chrono::sys_days(date) + std::chrono::days(1)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT00:05:00", static_cast<int>(next.year()),
                static_cast<unsigned>(next.month()), static_cast<unsigned>(next.day()));
  return text;
}

// Pushes all of one country's due, unsubmitted quality drafts to the next day in a single UPDATE,
// including those beyond the claim's candidate limit. It does not look at profiles or leases. Rows
// moved here stop matching the due condition, so a later claim has room for other countries.
// Returns the number of rows moved.
int PublicationClaimFamily::defer_due_quality_submissions_for_country(RetryingConnection& conn,
                                                                      std::string_view market_code,
                                                                      const std::string& now_iso, int limit) const {
  const auto now = parse_iso(now_iso);
  // Falls back to the context clock only when now_iso does not parse, so the due day normally
  // follows the same instant the caller used in its queries.
  const std::string due = next_quality_submission_day(now ? *now : ctx().now());
  const std::string message = std::string(market_code) + " 今日已提交 " + std::to_string(limit) + " 次质检，已延至次日继续";
  return static_cast<int>(conn.execute(
                                  "UPDATE publication_tasks SET quality_submission_due_at = ?, progress_message = ?, "
                                  "last_error = '', updated_at = ? WHERE country_code = ? AND status = 'draft' "
                                  "AND quality_status = 'not_required' AND publication_workflow = 'western_quality' "
                                  "AND quality_submission_due_at IS NOT NULL "
                                  "AND datetime(quality_submission_due_at) <= datetime(?)",
                                  {due, message, now_iso, market_code, now_iso})
                              .rowcount());
}

// Claims the longest-due quality submission whose country still has quota today and whose profile
// folder no Chrome is holding. Returns nothing when no candidate qualifies, but the call may still
// have deferred the tasks of exhausted countries.
std::optional<ordered_json> PublicationClaimFamily::claim_due_quality_submission_task(TimePoint now) const {
  const std::string now_iso = format_local_iso(now);
  const std::string today = host_date(now);
  const auto claimed = db().connect_immediate([&](RetryingConnection& conn) -> std::optional<std::string> {
    purge_expired_leases(conn, now_iso);
    // The inner joins drop tasks whose shop or enterprise profile row is missing. The lease
    // condition rejects a profile held by anyone, even by the task itself, so a leased profile
    // never gets as far as the folder check. Bound in order: now for the due time, now for the
    // lease.
    const auto candidates =
        conn.execute(std::string("SELECT t.id, t.country_code, t.enterprise_profile_id, p.local_path "
                                 "FROM publication_tasks t JOIN stores s ON s.id = ") +
                         TASK_SHOP +
                         " JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id "
                         "WHERE t.status = 'draft' AND t.quality_status = 'not_required' "
                         "AND t.publication_workflow = 'western_quality' "
                         "AND t.quality_submission_due_at IS NOT NULL "
                         "AND datetime(t.quality_submission_due_at) <= datetime(?) "
                         "AND p.enabled = 1 AND p.status = 'available' AND " +
                         no_disabled_mapping_sql() + " AND " + NO_UNEXPIRED_LEASE_SQL +
                         " ORDER BY datetime(t.quality_submission_due_at), t.created_at LIMIT " +
                         std::to_string(CANDIDATE_LIMIT),
                     {now_iso, now_iso})
            .fetchall();
    if (candidates.empty()) return std::nullopt;
    const int limit = quality_daily_limit(conn);
    // Remembers the verdict per country for this call, so the count and the deferral run once per
    // country however many of its tasks are among the candidates.
    std::map<std::string, bool> market_exhausted;
    std::optional<Row> chosen;
    for (const Row& candidate : candidates) {
      const std::string code = candidate.text("country_code");
      auto known = market_exhausted.find(code);
      if (known == market_exhausted.end()) {
        const auto submitted = conn.execute(
                                       "SELECT COUNT(*) AS n FROM publication_tasks WHERE country_code = ? "
                                       "AND quality_submission_at IS NOT NULL AND date(quality_submission_at) = ?",
                                       {code, today})
                                   .fetchone()
                                   ->integer("n");
        // Reaching the limit already exhausts the country: with a limit of 5, four submissions
        // today still allow a claim and five do not. The deferral covers the country's whole due
        // backlog, so the other candidates from it only need to be skipped.
        known = market_exhausted.emplace(code, submitted >= limit).first;
        if (known->second) defer_due_quality_submissions_for_country(conn, code, now_iso, limit);
      }
      // A held folder passes over this one task and leaves its due time alone, so it can be picked
      // again once that Chrome is gone.
      if (known->second || folder_held(ctx(), candidate)) continue;
      chosen = candidate;
      break;
    }
    return take_claim(conn, ctx(), chosen,
                      {PURPOSE_QUALITY_SUBMISSION, "正在提交 TikTok 视频质检", "quality_status = 'not_required'",
                       "quality_submission_claimed", "已到质检提交时间，开始提交 TikTok 质检"},
                      now_iso);
  });
  if (!claimed) return std::nullopt;
  // Read after the claim's callback has ended, so the JSON shows the task as `preparing` with the
  // new attempt count.
  return PublicationTaskFamily(shared_context()).get_publication_task(*claimed);
}

// Sends a task already being worked on back to `draft`, due again the next day, for instance when
// the quota turns out to be used up during submission. Only `preparing` or `filling` tasks whose
// quality status is still `not_required` qualify; others raise ValidationError. The lease is not
// touched here; release_publication_task_locks drops it.
ordered_json PublicationClaimFamily::defer_quality_submission_to_next_day(std::string_view task_id,
                                                                          std::string_view reason,
                                                                          std::string_view evidence_path,
                                                                          std::optional<TimePoint> now) const {
  const TimePoint at = now ? *now : ctx().now();
  const std::string now_iso = format_local_iso(at);
  const std::string due = next_quality_submission_day(at);
  std::string message = text::trim(reason);
  if (message.empty()) message = "今日质检额度已用完";
  // The first 16 characters keep the date and minutes, as in 2024-02-29T00:05. The same message
  // goes to the task's progress text and to its event.
  message += "；已延至 " + due.substr(0, 16);
  message = text::cut(message, 1000);
  const std::string evidence = text::cut(evidence_path, 1000);
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto moved = conn.execute(
        "UPDATE publication_tasks SET status = 'draft', quality_submission_due_at = ?, progress_message = ?, "
        "last_error = '', evidence_path = ?, updated_at = ? "
        "WHERE id = ? AND status IN ('preparing', 'filling') AND quality_status = 'not_required'",
        {due, message, evidence, now_iso, task_id});
    if (moved.rowcount() == 0) throw ValidationError("质检任务状态已变化，不能延期");
    record_publication_event(conn, ctx(), task_id, "quality_submission_deferred", message, evidence);
  });
  return PublicationTaskFamily(shared_context()).get_publication_task(task_id);
}

// The operator's way into `preparing`, for one named task. Unlike the automatic claims, which
// return nothing, it throws with a message for each reason to refuse. The checks run from the most
// specific to the most general, so a task that fails several reports the one that matters most.
ordered_json PublicationClaimFamily::prepare_publication_task(std::string_view task_id) const {
  const std::string now_iso = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto task = conn.execute(
                              "SELECT t.status, t.quality_status, t.final_submission_at, t.enterprise_profile_id, "
                              "p.enabled AS profile_enabled, p.status AS profile_status FROM publication_tasks t "
                              "LEFT JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id WHERE t.id = ?",
                              {task_id})
                          .fetchone();
    if (!task) throw NotFoundError(std::string(MESSAGE_PUBLICATION_TASK_NOT_FOUND));
    const std::string status = task->text("status");
    const std::string quality = task->text("quality_status");
    // These quality states mean the video has already been uploaded for checking; filling the form
    // again would upload it twice and use up quota.
    if (quality == "checking" || quality == "submission_pending" || quality == "passed_ready_to_publish")
      throw ValidationError(
          "该任务已提交 TikTok 质检，不能重新填表（否则会重复上传视频并消耗质检配额）；请用「立即发布」推进质检与发布，"
          "或先确认平台结果");
    if (status == "manually_confirmed") throw ValidationError("已确认发布的任务不能再次准备");
    // A recorded final submission with no confirmed outcome blocks a retry, since the post may
    // already be live and a second run could publish it twice.
    if (!task->optional_text("final_submission_at").value_or("").empty())
      throw ValidationError(
          "该任务已触发过 TikTok 最终发布但尚未确认结果；请先在 TikTok 后台核实后确认已发布，或明确确认未发布再重试");
    if (status == "filling" || status == "preparing" || status == "ready_for_manual_publish")
      throw ValidationError("该发布任务正在准备或等待人工发布");
    // The profile comes from a LEFT JOIN, so a task whose profile row is gone reads as null here
    // and is refused as unavailable, not reported as not found.
    if (task->optional_integer("profile_enabled").value_or(0) != 1 ||
        task->optional_text("profile_status").value_or("") != "available")
      throw ValidationError("企业 Profile 当前不可用，请先重新登录确认");
    purge_expired_leases(conn, now_iso);
    // Succeeds when the profile is free, when the old lease has expired, or when this same task
    // already holds it, so preparing again after a failed run is not blocked by the task's own
    // lease.
    if (!take_publication_lease(conn, task->text("enterprise_profile_id"), task_id, PURPOSE_PREPARE, now_iso))
      throw ValidationError("该企业 Profile 已被其他发布或登录窗口占用，请先关闭对应浏览器窗口。");
    // The status list is the actual permission; the checks above exist to explain refusals. A
    // status that none of them names still ends here with zero rows and an error.
    const auto moved = conn.execute(
        "UPDATE publication_tasks SET status = 'preparing', progress_message = '正在启动企业后台', last_error = '', "
        "evidence_path = '', updated_at = ? WHERE id = ? AND status IN ('draft', 'failed', 'attention', 'cancelled')",
        {now_iso, task_id});
    if (moved.rowcount() == 0) throw ValidationError("发布任务状态已变化，请刷新后重试。");
    record_publication_event(conn, ctx(), task_id, "preparing", "正在启动企业后台");
  });
  return PublicationTaskFamily(shared_context()).get_publication_task(task_id);
}

// Claims the earliest planned task whose time has come, one at a time across all shops. Whatever
// the SQL rejects stays `draft` and is looked at again on the next call, so pauses, cooldowns and
// busy profiles delay a task without failing it.
std::optional<ordered_json> PublicationClaimFamily::claim_due_scheduled_publication_task(TimePoint now) const {
  const std::string now_iso = format_local_iso(now);
  const DesktopNow plan_now = desktop_now(now);
  const auto claimed = db().connect_immediate([&](RetryingConnection& conn) -> std::optional<std::string> {
    purge_expired_leases(conn, now_iso);
    // A batch lets its tasks through when it is completed, cancelled, or active with its cooldown
    // over; tasks without a batch skip that test. Western quality tasks not yet submitted also
    // wait for their quality due time. A `preparing` or `filling` task of any publish mode blocks
    // every claim until its updated_at is older than the stale limit, so a dead run cannot block
    // the queue for good. Bound in order: cooldown, date, date, minute, quality due, stale limit,
    // lease.
    const auto candidates =
        conn.execute(
                std::string("SELECT t.id, t.enterprise_profile_id, p.local_path FROM publication_tasks t "
                            "JOIN stores s ON s.id = ") +
                    TASK_SHOP +
                    " JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id "
                    "LEFT JOIN publication_batches b ON b.id = t.publication_batch_id "
                    "WHERE t.status = 'draft' AND t.publish_mode IN ('scheduled_publish', 'scheduled_fill') "
                    "AND p.enabled = 1 AND p.status = 'available' "
                    "AND (t.publication_batch_id IS NULL OR t.publication_batch_id = '' "
                    "OR b.status IN ('completed', 'cancelled') OR (b.status = 'active' AND "
                    "(COALESCE(b.next_allowed_at, '') = '' OR datetime(b.next_allowed_at) <= datetime(?)))) AND " +
                    PLAN_REACHED_SQL +
                    " AND (t.publication_workflow <> 'western_quality' OR t.quality_status <> 'not_required' "
                    "OR t.quality_submission_due_at IS NULL OR datetime(t.quality_submission_due_at) <= datetime(?)) "
                    "AND " +
                    no_disabled_mapping_sql() +
                    " AND NOT EXISTS (SELECT 1 FROM publication_tasks r WHERE r.status IN ('preparing', 'filling') "
                    "AND datetime(r.updated_at) > datetime(?, '-" +
                    std::to_string(STALE_PUBLICATION_PROGRESS_SECONDS) +
                    " seconds')) "
                    "AND NOT EXISTS (SELECT 1 FROM publication_account_runtime m WHERE m.shop_id = " +
                    TASK_SHOP + " AND m.country_code = t.country_code AND COALESCE(m.paused_at, '') <> '' AND " +
                    std::string(publish_identity::ROW_MATCHES_TASK_IDENTITY_SQL) + ") AND " + NO_UNEXPIRED_LEASE_SQL +
                    " ORDER BY t.scheduled_date, t.scheduled_time, t.created_at LIMIT " +
                    std::to_string(CANDIDATE_LIMIT),
                {now_iso, plan_now.date, plan_now.date, plan_now.minute, now_iso, now_iso, now_iso})
            .fetchall();
    // Takes the first candidate in plan order whose folder is free; a later task may overtake an
    // earlier one whose browser is still open.
    const auto free = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Row& candidate) { return !folder_held(ctx(), candidate); });
    return take_claim(conn, ctx(), free == candidates.end() ? std::nullopt : std::optional<Row>(*free),
                      {PURPOSE_SCHEDULED, "已到计划时间，正在启动企业后台",
                       "publish_mode IN ('scheduled_fill', 'scheduled_publish')", "scheduled_claimed",
                       "已到计划时间，开始自动发布流程"},
                      now_iso);
  });
  if (!claimed) return std::nullopt;
  return PublicationTaskFamily(shared_context()).get_publication_task(*claimed);
}

// ---- scheduler status and runtime row ----------------------------------------------------------

ordered_json PublicationClaimFamily::get_publication_scheduler_status(std::optional<TimePoint> now) const {
  const TimePoint at = now ? *now : ctx().now();
  const std::string now_iso = format_local_iso(at);
  const DesktopNow plan_now = desktop_now(at);
  struct Reading {
    std::vector<Row> due;
    std::int64_t active = 0;
    std::optional<Row> next;
    std::optional<Row> runtime;
  };
  const Reading reading = db().connect([&](RetryingConnection& conn) {
    Reading r;
    // LEFT JOINs keep due tasks whose profile, batch or account row is missing. The lease subquery
    // stands in the select list, before the WHERE, so its time is the first bound value, ahead of
    // the three for the plan.
    r.due = conn.execute(std::string("SELECT t.id, p.enabled AS profile_enabled, p.status AS profile_status, "
                                     "b.id AS batch_id, b.status AS batch_status, b.pause_reason AS batch_pause_reason, "
                                     "b.next_allowed_at AS batch_next_allowed_at, "
                                     "h.paused_at AS account_paused_at, h.pause_reason AS account_pause_reason, "
                                     "(SELECT 1 FROM profile_session_locks l WHERE l.resource_kind = 'enterprise' "
                                     "AND l.resource_id = t.enterprise_profile_id "
                                     "AND datetime(l.expires_at) > datetime(?)) AS lease_held "
                                     "FROM publication_tasks t "
                                     "LEFT JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id "
                                     "LEFT JOIN publication_batches b ON b.id = t.publication_batch_id "
                                     "LEFT JOIN publication_account_runtime h ON h.shop_id = ") +
                             TASK_SHOP +
                             " AND h.country_code = t.country_code AND h.account_key = t.tiktok_publish_account_key "
                             "AND h.account_name = t.tiktok_publish_account_name "
                             "WHERE t.status = 'draft' AND t.publish_mode IN ('scheduled_publish', 'scheduled_fill') "
                             "AND " +
                             PLAN_REACHED_SQL + " ORDER BY t.scheduled_date, t.scheduled_time, t.created_at",
                         {now_iso, plan_now.date, plan_now.date, plan_now.minute})
                .fetchall();
    r.active = conn.execute("SELECT COUNT(*) AS n FROM publication_tasks WHERE status IN ('preparing', 'filling') "
                            "AND publish_mode IN ('scheduled_publish', 'scheduled_fill')")
                   .fetchone()
                   ->integer("n");
    // The nearest future task, left out while its profile, batch or account would hold it back, so
    // the displayed next time is not that of a paused plan.
    r.next = conn.execute(std::string("SELECT t.id, t.scheduled_date, t.scheduled_time FROM publication_tasks t "
                                      "JOIN enterprise_profiles p ON p.id = t.enterprise_profile_id "
                                      "LEFT JOIN publication_batches b ON b.id = t.publication_batch_id "
                                      "LEFT JOIN publication_account_runtime h ON h.shop_id = ") +
                              TASK_SHOP +
                              " AND h.country_code = t.country_code AND h.account_key = t.tiktok_publish_account_key "
                              "AND h.account_name = t.tiktok_publish_account_name "
                              "WHERE t.status = 'draft' AND t.publish_mode IN ('scheduled_publish', 'scheduled_fill') "
                              "AND NOT " +
                              PLAN_REACHED_SQL +
                              " AND p.enabled = 1 AND p.status = 'available' AND COALESCE(b.status, '') <> 'paused' "
                              "AND COALESCE(h.paused_at, '') = '' "
                              "ORDER BY t.scheduled_date, t.scheduled_time, t.created_at LIMIT 1",
                          {plan_now.date, plan_now.date, plan_now.minute})
                 .fetchone();
    r.runtime = conn.execute("SELECT * FROM publication_scheduler_runtime WHERE id = 1").fetchone();
    return r;
  });

  std::int64_t due_count = 0;
  std::int64_t waiting = 0;
  std::int64_t blocked = 0;
  std::vector<std::pair<std::string, std::int64_t>> reasons;
  // Each task gets one reason, the first that matches, from batch to profile to account to lease.
  // The order fixes what the user reads: a task in a paused batch on a paused account is listed
  // under the batch only.
  for (const Row& row : reading.due) {
    std::string reason;
    const auto batch_status = row.optional_text("batch_status");
    const std::string next_allowed = row.optional_text("batch_next_allowed_at").value_or("");
    if (batch_status && *batch_status == "paused") {
      const std::string why = row.optional_text("batch_pause_reason").value_or("");
      reason = "批量计划已暂停：" + (why.empty() ? std::string("等待恢复批次") : why);
    } else if (batch_status && *batch_status != "active" && *batch_status != "completed" && *batch_status != "cancelled") {
      reason = "批量计划状态异常：请检查该批量计划";
    } else if (batch_status && *batch_status == "active" && !next_allowed.empty() && parse_iso(next_allowed) &&
               *parse_iso(next_allowed) > at) {
      reason = "批量计划冷却中";
    } else if (row.optional_integer("profile_enabled").value_or(0) != 1 ||
               row.optional_text("profile_status").value_or("") != "available") {
      reason = "企业后台不可用";
    } else if (!row.optional_text("account_paused_at").value_or("").empty()) {
      const std::string why = row.optional_text("account_pause_reason").value_or("");
      reason = "发布账号已暂停：" + (why.empty() ? std::string("等待恢复账号") : why);
    } else if (row.optional_integer("lease_held").value_or(0) == 1) {
      reason = "企业后台正在执行其他发布任务";
    }
    if (reason.empty()) {
      // While anything is running, unblocked due tasks all count as waiting, because publishing is
      // serial; due_count is above zero only when nothing is active.
      if (reading.active > 0)
        ++waiting;
      else
        ++due_count;
      continue;
    }
    ++blocked;
    bool counted = false;
    // A linear search in a vector keeps the reasons in the order first met, which follows the plan
    // order. Three blocked tasks might read "A ×2；B ×1".
    for (auto& [text, count] : reasons)
      if (text == reason) {
        ++count;
        counted = true;
      }
    if (!counted) reasons.emplace_back(reason, 1);
  }
  // Blocked is reported only if nothing runs and no due task is free. With one ready and three
  // blocked tasks the status is `due`, and the blocked ones show only in their own counters.
  const std::string status = reading.active > 0 ? "running" : due_count > 0 ? "due" : blocked > 0 ? "blocked" : "idle";

  const bool paused = reading.runtime && reading.runtime->integer("manual_pause_requested") != 0;
  const std::string heartbeat = reading.runtime ? reading.runtime->optional_text("heartbeat_at").value_or("") : "";
  const std::string last_error = reading.runtime ? reading.runtime->text("last_error") : "";
  // Stays false when the heartbeat does not parse, so a scheduler that has not yet reported is
  // shown as stopped.
  bool fresh = false;
  if (const auto beat = parse_iso(heartbeat))
    fresh = *beat >= at - std::chrono::seconds(PUBLICATION_SCHEDULER_HEARTBEAT_SECONDS);
  std::string message = reading.runtime ? reading.runtime->text("message") : MESSAGE_SCHEDULER_WAITING;
  // Later choices override earlier ones: the stored message gives way to a stopped heartbeat or
  // the last error, and those in turn to the blocked summary or the serial-waiting text. A manual
  // pause suppresses only the stopped-heartbeat warning.
  if (!fresh && !paused)
    message = "发布调度器心跳已停止；不会自动领取任务，请检查运行日志或重启应用。";
  else if (!last_error.empty())
    message = "发布调度器上一轮异常后已自动重试：" + last_error;
  if (status == "blocked") {
    std::string summary;
    for (const auto& [text, count] : reasons) {
      if (!summary.empty()) summary += "；";
      summary += text + " ×" + std::to_string(count);
    }
    message = std::to_string(blocked) + " 条到期任务暂不执行：" + summary;
  } else if (reading.active > 0 && waiting > 0) {
    message = "正在执行上一条发布；" + std::to_string(waiting) + " 条到期任务将按全局串行顺序等待领取。";
  }

  ordered_json reason_list = ordered_json::array();
  for (const auto& [text, count] : reasons) reason_list.push_back({{"reason", text}, {"count", count}});
  return {
      {"status", status},
      {"due_count", due_count},
      {"blocked_due_count", blocked},
      {"blocked_due_reasons", reason_list},
      {"serial_waiting_due_count", waiting},
      {"active_count", reading.active},
      {"next_task_id", reading.next ? reading.next->text("id") : ""},
      {"next_scheduled_at", reading.next ? reading.next->text("scheduled_date") + " " +
                                               reading.next->optional_text("scheduled_time").value_or("")
                                         : ""},
      {"manual_pause_requested", paused},
      {"heartbeat_at", heartbeat},
      {"heartbeat_is_fresh", fresh},
      {"last_error", last_error},
      {"message", message},
      {"updated_at", reading.runtime ? reading.runtime->text("updated_at") : ""},
  };
}

namespace {

// The runtime row is seeded by the migrations; an upsert keeps a write from vanishing on a file
// where it is missing.
void write_runtime(RetryingConnection& conn, const std::string& assignments, const SqlParams& params,
                   const std::string& now_iso) {
  conn.execute(
      "INSERT INTO publication_scheduler_runtime (id, manual_pause_requested, message, updated_at) "
      "VALUES (1, 0, ?, ?) ON CONFLICT(id) DO NOTHING",
      {MESSAGE_SCHEDULER_WAITING, now_iso});
  conn.execute("UPDATE publication_scheduler_runtime SET " + assignments + " WHERE id = 1", params);
}

}  // namespace

// Marks the scheduler as alive and clears last_error in the same write, so an error text lasts
// only until the next heartbeat.
void PublicationClaimFamily::record_publication_scheduler_heartbeat() const {
  const std::string now_iso = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    write_runtime(conn, "heartbeat_at = ?, updated_at = ?, last_error = ''", {now_iso, now_iso}, now_iso);
  });
}

// Also refreshes the heartbeat, since a loop that caught its error is still running and must not
// be shown as stopped. The stored texts are cut to 1000 and 500, while the caller gets the full
// detail back, for example for its log.
std::string PublicationClaimFamily::record_publication_scheduler_failure(const std::exception& error) const {
  const std::string detail = text::trim(publication::error_type_name(error) + ": " + error.what());
  const std::string now_iso = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    write_runtime(conn, "heartbeat_at = ?, updated_at = ?, last_error = ?, message = ?",
                  {now_iso, now_iso, text::cut(detail, 1000),
                   "发布调度器本轮异常，将在 5 秒后自动重试：" + text::cut(detail, 500)},
                  now_iso);
  });
  return detail;
}

// A missing runtime row reads as not paused. Neither claim method looks at this flag, so a caller
// that wants to respect the pause has to ask here before claiming.
bool PublicationClaimFamily::publication_scheduler_is_manually_paused() const {
  return db().connect([](RetryingConnection& conn) {
    const auto row = conn.execute("SELECT manual_pause_requested FROM publication_scheduler_runtime WHERE id = 1").fetchone();
    return row && row->integer("manual_pause_requested") != 0;
  });
}

// Only the flag and the message change: running tasks and their leases are left alone, so work in
// progress continues. The status is read back after the write and already contains the new flag.
ordered_json PublicationClaimFamily::set_publication_scheduler_manual_pause(bool paused) const {
  const std::string now_iso = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    write_runtime(conn, "manual_pause_requested = ?, message = ?, updated_at = ?",
                  {paused ? 1 : 0,
                   paused ? "发布调度器已手动暂停；已打开的 TikTok 发布窗口不会被关闭。"
                          : "发布调度器已恢复，将等待下一项计划任务。",
                   now_iso},
                  now_iso);
  });
  return get_publication_scheduler_status();
}

// ---- repairs -----------------------------------------------------------------------------------

int PublicationClaimFamily::recover_interrupted_publication_tasks() const {
  const std::string now_iso = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    purge_expired_leases(conn, now_iso);
    // The owner must be this very task: if another task has since taken over the same profile,
    // that lease does not keep this one alive.
    const auto interrupted = conn.execute(
                                     "SELECT t.id FROM publication_tasks t WHERE t.status IN ('preparing', 'filling') "
                                     "AND NOT EXISTS (SELECT 1 FROM profile_session_locks l "
                                     "WHERE l.resource_kind = 'enterprise' AND l.resource_id = t.enterprise_profile_id "
                                     "AND l.owner_id = 'publication:' || t.id AND datetime(l.expires_at) > datetime(?))",
                                     {now_iso})
                                 .fetchall();
    int count = 0;
    for (const Row& row : interrupted) {
      const std::string id = row.text("id");
      if (conn.execute("UPDATE publication_tasks SET status = 'attention', progress_message = ?, last_error = ?, "
                       "updated_at = ? WHERE id = ? AND status IN ('preparing', 'filling')",
                       {MESSAGE_INTERRUPTED, MESSAGE_INTERRUPTED, now_iso, id})
              .rowcount() == 0)
        continue;
      record_publication_event(conn, ctx(), id, "attention", MESSAGE_INTERRUPTED);
      ++count;
    }
    return count;
  });
}

// Three deletes in a row: expired leases of any kind, publication leases whose task is gone,
// cancelled or confirmed, and publication leases with a dead heartbeat. Each works on what the
// previous one left, so no row is counted twice.
int PublicationClaimFamily::release_stale_publication_profile_sessions() const {
  const std::string now_iso = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    std::int64_t count =
        conn.execute("DELETE FROM profile_session_locks WHERE datetime(expires_at) <= datetime(?)", {now_iso}).rowcount();
    // 'publication:' is 12 characters long, hence the substr; owners without that prefix, such as
    // login windows, are spared here and in the next delete. A lease of a failed task survives
    // this step, because only a missing or finished task makes it ownerless.
    count += conn.execute(
                     "DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' "
                     "AND substr(owner_id, 1, 12) = 'publication:' AND NOT EXISTS (SELECT 1 FROM publication_tasks t "
                     "WHERE 'publication:' || t.id = profile_session_locks.owner_id "
                     "AND t.status NOT IN ('cancelled', 'manually_confirmed'))")
                 .rowcount();
    // A heartbeat that is empty or does not read as a time is as dead as an old one.
    count += conn.execute("DELETE FROM profile_session_locks WHERE resource_kind = 'enterprise' "
                          "AND substr(owner_id, 1, 12) = 'publication:' AND (COALESCE(heartbeat_at, '') = '' "
                          "OR datetime(heartbeat_at) IS NULL OR datetime(heartbeat_at) <= datetime(?, '-" +
                              std::to_string(PUBLICATION_LOCK_HEARTBEAT_STALE_SECONDS) + " seconds'))",
                          {now_iso})
                 .rowcount();
    return static_cast<int>(count);
  });
}

// Closes browsers still open on profiles nobody is using. A profile counts as in use if it has a
// lease that is both unexpired and recently refreshed, whoever owns it, or a task in `preparing`
// or `filling`. Run it after the stale-task repairs, because a task stuck in progress protects its
// profile here.
ordered_json PublicationClaimFamily::release_orphan_publication_browsers() const {
  const std::string now_iso = ctx().now_iso();
  const auto idle = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute("SELECT p.name, p.local_path FROM enterprise_profiles p WHERE p.enabled = 1 AND p.status = 'available' "
                 "AND NOT EXISTS (SELECT 1 FROM profile_session_locks l WHERE l.resource_kind = 'enterprise' "
                 "AND l.resource_id = p.id AND datetime(l.expires_at) > datetime(?) "
                 "AND datetime(l.heartbeat_at) > datetime(?, '-" +
                     std::to_string(PUBLICATION_LOCK_HEARTBEAT_STALE_SECONDS) +
                     " seconds')) "
                     "AND NOT EXISTS (SELECT 1 FROM publication_tasks t WHERE t.enterprise_profile_id = p.id "
                     "AND t.status IN ('preparing', 'filling')) ORDER BY p.name",
                 {now_iso, now_iso})
        .fetchall();
  });
  ordered_json closed = ordered_json::array();
  // Browsers are closed after the database callback has ended, so a slow shutdown does not keep
  // the connection busy. A profile whose path does not resolve is skipped, and only those where at
  // least one browser was closed are listed.
  for (const Row& profile : idle) {
    const auto folder = ctx().resolve_profile_path(profile.text("local_path"), PROFILE_KIND_ENTERPRISE);
    if (!folder || !ctx().profile_browser_in_use(folder)) continue;
    if (profile_browser::close_profile_browsers(*folder) > 0) closed.push_back(profile.text("name"));
  }
  return {{"closed_profiles", closed}};
}

// Gives back the profile once a run has ended. Calling it again is harmless: with no lease left it
// returns 0.
int PublicationClaimFamily::release_publication_task_locks(std::string_view task_id) const {
  return db().connect([&](RetryingConnection& conn) { return delete_task_leases(conn, task_id); });
}

// Only reports the tasks, longest without an update first; the caller decides what to do with
// them. A task updated exactly stale_seconds ago is included, and one whose updated_at does not
// read as a time is not.
std::vector<std::string> PublicationClaimFamily::stale_active_publication_task_ids(std::optional<TimePoint> now,
                                                                                   int stale_seconds) const {
  const std::string now_iso = format_local_iso(now ? *now : ctx().now());
  return db().connect([&](RetryingConnection& conn) {
    std::vector<std::string> ids;
    // The age is bound as an SQLite modifier, so 600 becomes "-600 seconds". stale_seconds must
    // not be negative: a second minus sign would make the modifier invalid, and the comparison
    // would then match nothing.
    for (const Row& row : conn.execute("SELECT id FROM publication_tasks WHERE status IN ('preparing', 'filling') "
                                       "AND datetime(updated_at) <= datetime(?, ?) ORDER BY datetime(updated_at), id",
                                       {now_iso, "-" + std::to_string(stale_seconds) + " seconds"})
                              .fetchall())
      ids.push_back(row.text("id"));
    return ids;
  });
}

}  // namespace korv
