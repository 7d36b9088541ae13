/*
 * Gives a date's queued jobs to worker profiles and deals with profiles that fail to enter the
 * video page. Profiles take turns in cycles: row 1 of worker_runtime holds the date, cycle number
 * and current profile, and a claimed job carries its cycle's token, from which
 * worker_rotation_usage works out the room a profile has left. Claiming a job and switching its
 * profile share the same availability query and ordering, and both open a new cycle when the
 * present one yields nobody. Page entry failures put a profile on cooldown or into "attention",
 * and an outage can requeue the job and block the worker.
 */
#include "generation/store/repository_worker_dispatch.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "generation/store/repository_worker_runtime.h"
#include "store/base/clock.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/planning/execution_events.h"
#include "store/planning/repository_task_groups.h"
#include "store/profiles/repository_doubao_profiles.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// Matched against the text in profiles.last_error, so the wording is part of the stored state and
// has to agree with whatever writes those messages. A profile leaves "attention" in
// available_worker_profiles when its message starts with this text and also contains the next one.
constexpr std::string_view BROWSER_CLOSED_NOTICE_START = "Profile 浏览器在";
constexpr std::string_view BROWSER_CLOSED_NOTICE_PART = "被关闭";
// available_worker_profiles respects a captcha rest while last_error starts with this text. It
// equals CAPTCHA_REST_NOTICE_PREFIX in repository_queue_upkeep.h, and the two should change
// together.
constexpr std::string_view CAPTCHA_REST_NOTICE_START = "验证码休息中";
// record_worker_page_entry_failure begins its detail with these words, and
// reset_worker_profile_page_entry_failures recognises the message by them.
constexpr std::string_view PAGE_ENTRY_NOTICE_START = "豆包视频入口未激活";
// Due jobs are read a page at a time: the first job usually gets a profile, so a long queue is
// not read whole at every claim.
constexpr std::int64_t DUE_JOB_PAGE = 64;

// Read after the claim's UPDATE, so the record shows the running status and the assigned profile.
// Both joins are inner: without its task group and language task a job gives no row.
constexpr std::string_view ASSIGNMENT_JOB_SELECT =
    "SELECT j.*, g.product_id AS product_id, g.product_snapshot AS product_snapshot, t.country AS country, "
    "t.language AS language FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
    "JOIN language_tasks t ON t.id = j.language_task_id WHERE j.id = ?";

// Negative seconds give a time in the past, which the outage window uses for its cutoff.
std::string local_iso_from_now(const StoreContext& ctx, std::int64_t seconds) {
  return format_local_iso(ctx.now() + std::chrono::seconds(seconds));
}

// Keeps the order of the rows, on which the answer of ordered_rotation_profiles depends.
std::vector<RotationProfile> rotation_keys(const std::vector<Row>& available) {
  std::vector<RotationProfile> keys;
  keys.reserve(available.size());
  for (const Row& row : available) keys.push_back({row.text("id"), row.integer("priority"), row.text("name")});
  return keys;
}

// The pointer refers into available and stays valid while that vector is unchanged; null when the
// id is not in it.
const Row* find_profile(const std::vector<Row>& available, std::string_view id) {
  for (const Row& row : available)
    if (row.text("id") == id) return &row;
  return nullptr;
}

ordered_json profile_record(RetryingConnection& conn, std::string_view profile_id) {
  return row_to_json(conn.execute("SELECT * FROM profiles WHERE id = ?", {profile_id}).fetchone().value());
}

}  // namespace

// Stored in generation_jobs.rotation_cycle and matched there by equality, so writers and readers
// must build the token here. Cycle 2 of a date is the date followed by ":2"; the date keeps equal
// cycle numbers of different days apart.
std::string rotation_cycle_token(std::string_view scheduled_date, std::int64_t cycle_number) {
  return std::string(scheduled_date) + ":" + std::to_string(cycle_number);
}

// Expects available sorted by priority, then name, and keeps that order within each part of its
// answer. With A, B and C in that order, B current and no preferred profile, the answer is B, C, A
// when prefer_current is set and C, A when it is not. In the second case B is left out even if
// nobody else has room.
std::vector<std::string> ordered_rotation_profiles(const std::vector<RotationProfile>& available,
                                                   const std::map<std::string, std::int64_t>& used,
                                                   std::int64_t requested,
                                                   const std::optional<std::string>& current_profile_id,
                                                   const std::set<std::string>& excluded, bool prefer_current,
                                                   const std::optional<std::string>& preferred_profile_id) {
  const auto used_of = [&](const std::string& id) {
    const auto found = used.find(id);
    return found == used.end() ? std::int64_t{0} : found->second;
  };
  std::vector<const RotationProfile*> eligible;
  // The whole request must fit. If the limit were 10, a profile with 8 used could take 2 more
  // videos but not 3.
  for (const RotationProfile& profile : available)
    if (!excluded.contains(profile.id) && used_of(profile.id) + requested <= WORKER_PROFILE_ROTATION_VIDEO_LIMIT)
      eligible.push_back(&profile);
  std::vector<std::string> order;
  if (eligible.empty()) return order;

  const auto is_eligible = [&](const std::optional<std::string>& id) {
    return id && std::any_of(eligible.begin(), eligible.end(), [&](const RotationProfile* p) { return p->id == *id; });
  };
  // An eligible preferred profile goes first and the others follow in their given order, without
  // regard to the current profile. A preferred profile that is excluded, unavailable or out of
  // room is ignored, and the usual rotation applies.
  if (is_eligible(preferred_profile_id)) {
    order.push_back(*preferred_profile_id);
    for (const RotationProfile* profile : eligible)
      if (profile->id != *preferred_profile_id) order.push_back(profile->id);
    return order;
  }

  // Looked up in available and not in eligible, so a current profile that is out of room still
  // marks the place from which the turn goes on. If it is not available at all, current stays null
  // and everybody lands in after, which gives the plain order.
  const RotationProfile* current = nullptr;
  if (current_profile_id)
    for (const RotationProfile& profile : available)
      if (profile.id == *current_profile_id) current = &profile;
  std::vector<std::string> after;
  std::vector<std::string> before;
  for (const RotationProfile* profile : eligible) {
    if (current_profile_id && profile->id == *current_profile_id) continue;
    // The comparison includes equality, so another profile with the same priority and name as the
    // current one goes into the later part.
    if (current && std::tie(profile->priority, profile->name) <= std::tie(current->priority, current->name)) {
      before.push_back(profile->id);
    } else {
      after.push_back(profile->id);
    }
  }
  if (prefer_current && is_eligible(current_profile_id)) order.push_back(*current_profile_id);
  order.insert(order.end(), after.begin(), after.end());
  order.insert(order.end(), before.begin(), before.end());
  return order;
}

// ---- inside a unit of work ------------------------------------------------------------------------

std::vector<Row> WorkerDispatchFamily::available_worker_profiles(RetryingConnection& conn, std::string_view now) const {
  // The three updates come before the SELECT because it filters on status and daily_used; without
  // them, profiles would stay shut out by notices and counters that have expired. The caller
  // therefore needs a connection it may write on.
  const std::string today = ctx().today();
  conn.execute(
      "UPDATE profiles SET status = 'available', last_error = '', updated_at = ? WHERE status = 'attention' "
      "AND substr(last_error, 1, length(?)) = ? AND instr(last_error, ?) > 0",
      {now, BROWSER_CLOSED_NOTICE_START, BROWSER_CLOSED_NOTICE_START, BROWSER_CLOSED_NOTICE_PART});
  // Frees blocks dated other than today; a quota used up today holds until the date changes.
  conn.execute(
      "UPDATE profiles SET status = 'available', blocked_date = '', last_error = '', updated_at = ? "
      "WHERE status = 'quota_exhausted' AND blocked_date <> ?",
      {now, today});
  // A count that belongs to another date must be back at 0 before daily_used is compared with
  // daily_capacity.
  conn.execute("UPDATE profiles SET daily_usage_date = ?, daily_used = 0 WHERE daily_usage_date <> ?", {today, today});
  // datetime() brings stored times into one form and gives NULL for a null or unreadable value,
  // which counts here as no wait. A submission at 10:00:00 with a cooldown of 90 seconds keeps the
  // profile out until 10:01:30. A captcha rest whose notice was replaced by another text no longer
  // holds the profile back, whatever its end.
  return conn
      .execute(
          "SELECT * FROM profiles WHERE enabled = 1 AND status = 'available' AND daily_used < daily_capacity "
          "AND (datetime(last_submitted_at) IS NULL "
          "OR datetime(last_submitted_at, '+' || cooldown_seconds || ' seconds') <= datetime(?)) "
          "AND (datetime(page_entry_retry_after) IS NULL OR datetime(page_entry_retry_after) <= datetime(?)) "
          "AND (datetime(captcha_rest_until) IS NULL OR datetime(captcha_rest_until) <= datetime(?) "
          "OR substr(last_error, 1, length(?)) <> ?) "
          "ORDER BY priority, name",
          {now, now, now, CAPTCHA_REST_NOTICE_START, CAPTCHA_REST_NOTICE_START})
      .fetchall();
}

RotationState WorkerDispatchFamily::ensure_worker_rotation_state(RetryingConnection& conn,
                                                                 std::string_view scheduled_date,
                                                                 std::string_view now) const {
  // Row 1 must exist, otherwise value() throws.
  const Row row = conn.execute(
                          "SELECT rotation_scheduled_date, rotation_cycle_number, rotation_current_profile_id "
                          "FROM worker_runtime WHERE id = 1")
                      .fetchone()
                      .value();
  // The row holds one date at a time. Another date overwrites it with cycle 1 and no current
  // profile, so a return to an earlier date starts at cycle 1 again, and its use is read from the
  // jobs already stamped with that token.
  if (row.text("rotation_scheduled_date") != scheduled_date) {
    conn.execute(
        "UPDATE worker_runtime SET rotation_scheduled_date = ?, rotation_cycle_number = 1, "
        "rotation_current_profile_id = NULL, updated_at = ? WHERE id = 1",
        {scheduled_date, now});
    return {std::string(scheduled_date), 1, std::nullopt};
  }
  // An empty id is treated like null, and a cycle number below 1 is read as 1, so callers have one
  // form of nobody and a usable token.
  std::optional<std::string> current = row.optional_text("rotation_current_profile_id");
  if (current && current->empty()) current.reset();
  return {std::string(scheduled_date), std::max<std::int64_t>(1, row.integer("rotation_cycle_number")), current};
}

// Usage is counted per token, so the next number leaves the use of the former cycle behind. With
// the current profile cleared, the turn begins at the top of the order.
RotationState WorkerDispatchFamily::advance_worker_rotation_cycle(RetryingConnection& conn,
                                                                  std::string_view scheduled_date,
                                                                  const RotationState& state,
                                                                  std::string_view now) const {
  const RotationState next{std::string(scheduled_date), state.cycle_number + 1, std::nullopt};
  conn.execute(
      "UPDATE worker_runtime SET rotation_scheduled_date = ?, rotation_cycle_number = ?, "
      "rotation_current_profile_id = NULL, updated_at = ? WHERE id = 1",
      {scheduled_date, next.cycle_number, now});
  return next;
}

// Counts archived videos plus those a submitted job may still deliver, so that room is not given
// away twice. A submitted running job with 4 requested and 1 archived counts 1 + 3 = 4; before
// submission, or once failed, it counts 1. A profile without jobs in the cycle has no entry, which
// the ordering reads as 0.
std::map<std::string, std::int64_t> WorkerDispatchFamily::worker_rotation_usage(RetryingConnection& conn,
                                                                                std::string_view cycle_token) {
  std::map<std::string, std::int64_t> used;
  // MAX with two arguments is SQLite's per-row function. It keeps a job that archived more than
  // requested from lowering the sum.
  for (const Row& row : conn.execute(
           "SELECT assigned_profile_id, "
           "SUM(MAX(actual_video_count, 0)) + "
           "SUM(CASE WHEN COALESCE(submitted_at, '') <> '' "
           "AND status IN ('running', 'download_pending', 'recovery_required', 'recovery_downloading') "
           "THEN MAX(COALESCE(requested_video_count, 1) - actual_video_count, 0) ELSE 0 END) AS used "
           "FROM generation_jobs WHERE rotation_cycle = ? AND assigned_profile_id IS NOT NULL "
           "GROUP BY assigned_profile_id",
           {cycle_token}))
    used[row.text("assigned_profile_id")] = row.integer("used");
  return used;
}

// The state in the answer is the one the choice was made under, possibly a cycle opened here, so
// the caller must build the job's token from it and not from a state read earlier.
WorkerDispatchFamily::Selection WorkerDispatchFamily::select_worker_rotation_profile(
    RetryingConnection& conn, std::string_view scheduled_date, std::int64_t requested, std::string_view now,
    const std::set<std::string>& excluded, bool prefer_current, bool allow_next_cycle,
    const std::optional<std::string>& preferred_profile_id) const {
  Selection selection{std::nullopt, ensure_worker_rotation_state(conn, scheduled_date, now)};
  const std::vector<Row> available = available_worker_profiles(conn, now);
  const std::vector<RotationProfile> keys = rotation_keys(available);
  // Usage is read anew for the state passed in, because after an advance it belongs to another
  // token.
  const auto candidates = [&](const RotationState& state) {
    return ordered_rotation_profiles(keys,
                                     worker_rotation_usage(conn, rotation_cycle_token(scheduled_date, state.cycle_number)),
                                     requested, state.current_profile_id, excluded, prefer_current,
                                     preferred_profile_id);
  };
  std::vector<std::string> order = candidates(selection.state);
  // With no available profile a new cycle could not help, so the number is not used up. Otherwise
  // one fresh cycle is tried, in which the excluded profiles remain excluded.
  if (order.empty() && allow_next_cycle && !available.empty()) {
    selection.state = advance_worker_rotation_cycle(conn, scheduled_date, selection.state, now);
    order = candidates(selection.state);
  }
  // order holds ids taken from available, so find_profile has a row to point to.
  if (!order.empty()) selection.profile = *find_profile(available, order.front());
  return selection;
}

// ---- operations -------------------------------------------------------------------------------------

bool WorkerDispatchFamily::has_claimable_worker_job(std::string_view scheduled_date) const {
  const std::string now = ctx().now_iso();
  return db().connect([&](RetryingConnection& conn) {
    // These are the conditions of the due query in claim_next_worker_assignment, and both have to
    // change together. Profiles are not looked at, so true means that a job is due, not that
    // somebody can take it. next_attempt_at is compared as text and must be stored in the format
    // of now_iso.
    return !conn.execute(
                    "SELECT 1 FROM generation_jobs j JOIN task_groups g ON g.id = j.task_group_id "
                    "WHERE j.status = 'queued' AND g.scheduled_date = ? "
                    "AND (j.next_attempt_at IS NULL OR j.next_attempt_at <= ?) LIMIT 1",
                    {scheduled_date, now})
                .empty();
  });
}

// Finds the first due job that an available profile can take and claims it. An empty answer means
// that nothing is due, or that nobody fits even after a new cycle was opened.
std::optional<WorkerAssignment> WorkerDispatchFamily::claim_next_worker_assignment(
    std::string_view scheduled_date) const {
  const std::string now = ctx().now_iso();
  const std::string date(scheduled_date);
  return db().connect_immediate([&](RetryingConnection& conn) -> std::optional<WorkerAssignment> {
    // Read once for both passes: a new cycle changes how much room profiles have, not which of
    // them are available.
    const std::vector<Row> available = available_worker_profiles(conn, now);
    const std::vector<RotationProfile> keys = rotation_keys(available);
    bool any_due = false;

    const auto pass = [&](const RotationState& state) -> std::optional<WorkerAssignment> {
      const std::string token = rotation_cycle_token(date, state.cycle_number);
      // One reading serves the whole pass, because the pass ends with its first claimed job.
      const std::map<std::string, std::int64_t> used = worker_rotation_usage(conn, token);
      // Paging by offset works because no row changes before the claim that ends the pass. rowid
      // settles the order of jobs with equal priority and creation time, so pages do not overlap
      // or leave a job out.
      for (std::int64_t offset = 0;; offset += DUE_JOB_PAGE) {
        const std::vector<Row> due =
            conn.execute(
                    "SELECT j.id, j.task_group_id, j.requested_video_count, j.reserved_profile_id, "
                    "j.captcha_retry_preferred_profile_id FROM generation_jobs j "
                    "JOIN task_groups g ON g.id = j.task_group_id "
                    "WHERE j.status = 'queued' AND g.scheduled_date = ? "
                    "AND (j.next_attempt_at IS NULL OR j.next_attempt_at <= ?) "
                    "ORDER BY j.run_priority, j.created_at, j.rowid LIMIT ? OFFSET ?",
                    {date, now, DUE_JOB_PAGE, offset})
                .fetchall();
        if (due.empty()) return std::nullopt;
        // Tells a queue with nothing due from one in which nobody had room; the first must not use
        // up a cycle number.
        any_due = true;
        for (const Row& job : due) {
          // A null, zero or negative request is weighed as one video.
          const std::int64_t requested = std::max<std::int64_t>(1, job.optional_integer("requested_video_count").value_or(1));
          std::optional<std::string> chosen;
          const std::string reserved = job.text("reserved_profile_id");
          if (!reserved.empty()) {
            // Rows of older versions: such a job waits for its own profile, outside the rotation.
            if (find_profile(available, reserved)) chosen = reserved;
          } else {
            std::optional<std::string> preferred = job.optional_text("captcha_retry_preferred_profile_id");
            if (preferred && preferred->empty()) preferred.reset();
            const std::vector<std::string> order =
                ordered_rotation_profiles(keys, used, requested, state.current_profile_id, {}, true, preferred);
            if (!order.empty()) chosen = order.front();
          }
          // A job that nobody can take does not hold up the queue: if a request for 4 videos fits
          // no profile, a later request for 1 can still be claimed.
          if (!chosen) continue;
          const std::string job_id = job.text("id");
          // started_at keeps the time of the first start. The reservation and the captcha
          // preference are spent by this claim, and the token makes the job count in the cycle, a
          // reserved job included.
          const auto changed =
              conn.execute(
                      "UPDATE generation_jobs SET status = 'running', started_at = COALESCE(NULLIF(started_at, ''), ?), "
                      "assigned_profile_id = ?, reserved_profile_id = NULL, reserved_at = NULL, "
                      "captcha_retry_preferred_profile_id = NULL, rotation_cycle = ?, updated_at = ? "
                      "WHERE id = ? AND status = 'queued'",
                      {now, *chosen, token, now, job_id})
                  .rowcount();
          if (changed == 0) continue;
          // The chosen profile becomes current. As prefer_current is true in the ordering above,
          // it goes on taking jobs without another preference while it is available and has room.
          conn.execute("UPDATE worker_runtime SET rotation_current_profile_id = ?, updated_at = ? WHERE id = 1",
                       {*chosen, now});
          TaskGroupFamily::sync_task_group_status(conn, job.text("task_group_id"), now);
          write_execution_event(conn, ctx(), job_id, *chosen, "started", MESSAGE_EVENT_STARTED, "", now);
          return WorkerAssignment{
              row_to_json(conn.execute(ASSIGNMENT_JOB_SELECT, {job_id}).fetchone().value()),
              profile_record(conn, *chosen)};
        }
      }
    };

    const RotationState state = ensure_worker_rotation_state(conn, date, now);
    if (auto assignment = pass(state)) return assignment;
    if (!any_due) return std::nullopt;
    // Nobody had room in this cycle: a new cycle starts, and stays recorded even when it does not
    // help either.
    return pass(advance_worker_rotation_cycle(conn, date, state, now));
  });
}

// Records the profile on the running job and as the active one of the worker. The token and the
// rotation's current profile are left alone; claiming and switching set those.
void WorkerDispatchFamily::assign_worker_profile(std::string_view job_id, std::string_view profile_id) const {
  const std::string now = ctx().now_iso();
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto changed = conn.execute(
                                 "UPDATE generation_jobs SET assigned_profile_id = ?, updated_at = ? "
                                 "WHERE id = ? AND status = 'running'",
                                 {profile_id, now, job_id})
                             .rowcount();
    // Checked before worker_runtime is written, so a job that is no longer running is not shown
    // there as active.
    if (changed == 0) throw ValidationError(std::string(MESSAGE_JOB_NOT_EXECUTABLE));
    conn.execute(
        "UPDATE worker_runtime SET status = 'running', active_profile_id = ?, active_job_id = ?, message = ?, "
        "heartbeat_at = ?, updated_at = ? WHERE id = 1",
        {profile_id, job_id, MESSAGE_WORKER_RUNNING_WITH_PROFILE, now, now});
  });
}

// Passes a running job to another profile while nothing has been submitted; empty when the job
// does not qualify or nobody is left. The worker's active profile is not updated here, which is
// the part of assign_worker_profile.
std::optional<ordered_json> WorkerDispatchFamily::switch_worker_assignment_profile(
    std::string_view job_id, std::string_view scheduled_date, const std::set<std::string>& excluded_profile_ids) const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) -> std::optional<ordered_json> {
    const std::optional<Row> job =
        conn.execute(
                "SELECT requested_video_count FROM generation_jobs WHERE id = ? AND status = 'running' "
                "AND COALESCE(submitted_at, '') = ''",
                {job_id})
            .fetchone();
    if (!job) return std::nullopt;
    const std::int64_t requested = std::max<std::int64_t>(1, job->optional_integer("requested_video_count").value_or(1));
    // prefer_current is false, so the turn moves past the current profile. The excluded set is
    // still needed: a new cycle clears the current profile, and one already tried could otherwise
    // come first again.
    const Selection selection = select_worker_rotation_profile(conn, scheduled_date, requested, now,
                                                               excluded_profile_ids, false, true, std::nullopt);
    if (!selection.profile) return std::nullopt;
    const std::string profile_id = selection.profile->text("id");
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET assigned_profile_id = ?, rotation_cycle = ?, updated_at = ? "
                "WHERE id = ? AND status = 'running' AND COALESCE(submitted_at, '') = ''",
                {profile_id, rotation_cycle_token(scheduled_date, selection.state.cycle_number), now, job_id})
            .rowcount();
    if (changed == 0) return std::nullopt;
    conn.execute("UPDATE worker_runtime SET rotation_current_profile_id = ?, updated_at = ? WHERE id = 1",
                 {profile_id, now});
    return row_to_json(*selection.profile);
  });
}

PageEntryFailure WorkerDispatchFamily::record_worker_page_entry_failure(
    std::string_view job_id, std::string_view profile_id, std::string_view /*message*/, std::string_view evidence_path,
    int cooldown_seconds, int failure_limit, int outage_profile_limit, int outage_window_seconds) const {
  const std::string now = ctx().now_iso();
  // The lower bounds here and below turn zero or negative settings into the smallest usable value,
  // so the cutoff lies in the past and the cooldown end in the future.
  const int window = std::max(1, outage_window_seconds);
  const std::string cooldown_end = local_iso_from_now(ctx(), std::max(1, cooldown_seconds));
  const std::string window_cutoff = local_iso_from_now(ctx(), -window);
  return db().connect_immediate([&](RetryingConnection& conn) {
    const std::optional<Row> profile =
        conn.execute("SELECT page_entry_failure_count, page_entry_failure_window_started_at FROM profiles WHERE id = ?",
                     {profile_id})
            .fetchone();
    if (!profile) throw NotFoundError(std::string(MESSAGE_PROFILE_NOT_FOUND));
    std::int64_t count = profile->integer("page_entry_failure_count");
    std::string window_start = profile->text("page_entry_failure_window_started_at");
    // The window is fixed at its first failure and does not slide. With 600 seconds, failures at
    // 10:00 and 10:05 count 1 and 2; at 10:11 the cutoff is 10:01, so the count starts again at 1
    // with a new window. Times are compared as text and must share one format.
    if (window_start.empty() || window_start < window_cutoff) {
      count = 0;
      window_start = now;
    }
    ++count;
    PageEntryFailure answer;
    answer.failure_count = static_cast<int>(count);
    // With a limit of 3, the third failure in a window sets "attention"; a limit below 1 acts as
    // 1, so the first failure is enough.
    answer.quarantined = count >= std::max(1, failure_limit);
    const std::string detail = "豆包视频入口未激活，" + std::to_string(window / 60) + " 分钟内第 " +
                               std::to_string(count) + " 次失败；" +
                               (answer.quarantined ? std::string("已暂停该账号，需人工核对后恢复。")
                                                   : "该账号冷却至 " + cooldown_end + "。");
    // A quarantined profile gets no retry time, because its "attention" status keeps it out of the
    // availability query. Below the limit the status stays as it was and page_entry_retry_after
    // does the holding back.
    conn.execute(
        "UPDATE profiles SET page_entry_failure_count = ?, page_entry_failure_window_started_at = ?, "
        "page_entry_last_failed_at = ?, page_entry_retry_after = ?, "
        "status = CASE WHEN ? THEN 'attention' ELSE status END, last_error = ?, updated_at = ? WHERE id = ?",
        {count, window_start, now, answer.quarantined ? SqlValue() : SqlValue(cooldown_end), answer.quarantined,
         text::cut(detail, EVENT_TEXT_MAX_CHARACTERS), now, profile_id});
    write_execution_event(conn, ctx(), job_id, std::string(profile_id),
                          answer.quarantined ? "profile_page_entry_attention" : "profile_page_entry_cooldown", detail,
                          evidence_path, now);
    // Counted after the UPDATE, so the present failure is included. Each profile counts once,
    // however often it failed.
    const std::int64_t failing =
        conn.execute(
                "SELECT COUNT(*) FROM profiles WHERE page_entry_failure_count > 0 AND page_entry_last_failed_at >= ?",
                {window_cutoff})
            .fetchone()
            .value()[0]
            .as_int();
    // At least two failing profiles are required whatever the setting, so trouble with a single
    // account is not taken for an outage.
    answer.outage_detected = failing >= std::max(2, outage_profile_limit);
    return answer;
  });
}

void WorkerDispatchFamily::reset_worker_profile_page_entry_failures(std::string_view profile_id) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    // last_error is emptied when it holds a page entry notice; a message of another origin
    // survives. The status is not touched, so this call does not lift an "attention".
    conn.execute(
        "UPDATE profiles SET page_entry_failure_count = 0, page_entry_failure_window_started_at = NULL, "
        "page_entry_last_failed_at = NULL, page_entry_retry_after = NULL, "
        "last_error = CASE WHEN substr(last_error, 1, length(?)) = ? THEN '' ELSE last_error END, updated_at = ? "
        "WHERE id = ?",
        {PAGE_ENTRY_NOTICE_START, PAGE_ENTRY_NOTICE_START, now, profile_id});
  });
}

// Returns the job to the queue and blocks the worker in one unit. "ignored" means the job was no
// longer running, and then the worker is not blocked either.
std::string WorkerDispatchFamily::block_worker_for_page_entry_outage(std::string_view job_id,
                                                                     std::string_view message) const {
  const std::string now = ctx().now_iso();
  const std::string stored = text::cut(message, EVENT_TEXT_MAX_CHARACTERS);
  return db().connect_immediate([&](RetryingConnection& conn) -> std::string {
    const std::optional<Row> job =
        conn.execute("SELECT task_group_id FROM generation_jobs WHERE id = ? AND status = 'running'", {job_id})
            .fetchone();
    if (!job) return "ignored";
    // With next_attempt_at cleared the job is due at once. Without an assigned profile it also
    // drops out of worker_rotation_usage, so the former profile gets its room back.
    const auto changed =
        conn.execute(
                "UPDATE generation_jobs SET status = 'queued', assigned_profile_id = NULL, reserved_profile_id = NULL, "
                "captcha_retry_preferred_profile_id = NULL, reserved_at = NULL, next_attempt_at = NULL, "
                "last_error = ?, updated_at = ? WHERE id = ? AND status = 'running'",
                {stored, now, job_id})
            .rowcount();
    if (changed == 0) return "ignored";
    write_execution_event(conn, ctx(), job_id, std::nullopt, "page_entry_automation_blocked", message, "", now);
    // The message is cut to the limit of this column, separately from the text stored on the job.
    // Clearing the active ids and the stop request leaves no trace of the ended run beside the
    // blocked status.
    conn.execute(
        "UPDATE worker_runtime SET status = 'blocked', message = ?, active_profile_id = NULL, active_job_id = NULL, "
        "stop_requested_at = NULL, updated_at = ? WHERE id = 1",
        {text::cut(message, WORKER_MESSAGE_MAX_CHARACTERS), now});
    TaskGroupFamily::sync_task_group_status(conn, job->text("task_group_id"), now);
    return "blocked";
  });
}

}  // namespace korv
