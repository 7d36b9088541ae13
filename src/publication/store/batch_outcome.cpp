/*
 * Carries the outcome of one task over to its batch and its account's health row.
 * `update_batch_outcome` chooses between success, attention and failure; the helpers then reset or
 * raise the failure counters, set the batch's next allowed time, or complete or pause it. Batch
 * updates apply only to an 'active' batch, so a paused one keeps its state and counter. The task's
 * new status must be stored first, because the queries read `publication_tasks` to see what is
 * unfinished or failed.
 */
#include "publication/store/batch_outcome.h"

#include <chrono>
#include <string>
#include <vector>

#include "store/base/clock.h"
#include "store/db/database.h"
#include "store/repository.h"

namespace korv {

namespace {

// Tasks in these states keep a batch open, including those waiting for manual publishing. A task
// in any other state does not.
constexpr const char* UNFINISHED_TASK_SQL =
    "SELECT 1 FROM publication_tasks WHERE publication_batch_id = ? "
    "AND status IN ('draft', 'preparing', 'filling', 'ready_for_manual_publish') LIMIT 1";

bool has_unfinished_task(RetryingConnection& conn, const std::string& batch_id) {
  return !conn.execute(UNFINISHED_TASK_SQL, {batch_id}).empty();
}

void record_success(RetryingConnection& conn, const StoreContext& ctx, const std::string& batch_id) {
  const std::string now = ctx.now_iso();
  if (!has_unfinished_task(conn, batch_id)) {
    conn.execute(
        "UPDATE publication_batches SET status = 'completed', consecutive_failures = 0, updated_at = ? "
        "WHERE id = ? AND status = 'active'",
        {now, batch_id});
    return;
  }
  // Work remains, so the batch stays active but waits out the success cooldown.
  conn.execute(
      "UPDATE publication_batches SET consecutive_failures = 0, next_allowed_at = ?, updated_at = ? "
      "WHERE id = ? AND status = 'active'",
      {batch_cooldown_end(ctx, BATCH_SUCCESS_COOLDOWN_SECONDS), now, batch_id});
}

// `account` holds shop, market, key and name in the order of both statements. The first failure
// inserts a row with count 1, later ones add 1.
void count_account_failure(RetryingConnection& conn, const StoreContext& ctx, const SqlParams& account) {
  const std::string now = ctx.now_iso();
  SqlParams insert = account;
  insert.push_back(now);
  conn.execute(
      "INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
      "consecutive_failures, updated_at) VALUES (?, ?, ?, ?, 1, ?) "
      "ON CONFLICT(shop_id, country_code, account_key, account_name) DO UPDATE SET "
      "consecutive_failures = consecutive_failures + 1, updated_at = excluded.updated_at",
      insert);
  // The count is tested in SQL after the increment, so the failure that reaches the threshold also
  // pauses. COALESCE keeps the time of the first pause when more failures follow.
  SqlParams pause = {now, std::string(MESSAGE_ACCOUNT_PAUSED_AFTER_FAILURES)};
  pause.insert(pause.end(), account.begin(), account.end());
  pause.push_back(ACCOUNT_FAILURE_PAUSE_THRESHOLD);
  conn.execute(
      "UPDATE publication_account_runtime SET paused_at = COALESCE(paused_at, ?), pause_reason = ? "
      "WHERE shop_id = ? AND country_code = ? AND account_key = ? AND account_name = ? AND consecutive_failures >= ?",
      pause);
}

void record_failure(RetryingConnection& conn, const StoreContext& ctx, const std::string& batch_id) {
  const auto batch = conn.execute("SELECT consecutive_failures FROM publication_batches WHERE id = ?", {batch_id}).fetchone();
  if (!batch) return;
  // Counts the present failure, which is not yet in the stored value.
  const std::int64_t failures = batch->integer("consecutive_failures") + 1;
  const std::string since = format_local_iso(ctx.now() - std::chrono::minutes(BATCH_FAILURE_WINDOW_MINUTES));
  // The aggregate yields one row even without matches, and COALESCE turns the NULL sum of an empty
  // window into 0. `datetime` brings both stamps to one form before they are compared.
  const Row window = conn.execute(
                             "SELECT COUNT(*) AS total, COALESCE(SUM(status = 'failed'), 0) AS failed "
                             "FROM publication_tasks WHERE publication_batch_id = ? "
                             "AND status IN ('failed', 'manually_confirmed') AND datetime(updated_at) >= datetime(?)",
                             {batch_id, since})
                         .rows()
                         .at(0);
  std::vector<std::string> reasons;
  if (failures >= BATCH_FAILURE_BREAKER_THRESHOLD) reasons.emplace_back(MESSAGE_BATCH_CONSECUTIVE_FAILURES);
  // More than half must have failed: 3 of 6 gives 6 > 6 and passes, 4 of 6 gives 8 > 6 and trips,
  // provided 6 reaches the minimum.
  if (window.integer("total") >= BATCH_FAILURE_WINDOW_MINIMUM_TASKS && window.integer("failed") * 2 > window.integer("total"))
    reasons.emplace_back(MESSAGE_BATCH_FAILURE_RATE);

  const std::string now = ctx.now_iso();
  // Tested before completion, so a batch whose last task trips a limit ends 'paused', not
  // 'completed'. When both limits trip, both reasons are stored.
  if (!reasons.empty()) {
    std::string reason = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i) reason += "；" + reasons[i];
    conn.execute(
        "UPDATE publication_batches SET status = 'paused', pause_reason = ?, consecutive_failures = ?, updated_at = ? "
        "WHERE id = ? AND status = 'active'",
        {reason, failures, now, batch_id});
    return;
  }
  if (!has_unfinished_task(conn, batch_id)) {
    conn.execute(
        "UPDATE publication_batches SET status = 'completed', consecutive_failures = ?, updated_at = ? "
        "WHERE id = ? AND status = 'active'",
        {failures, now, batch_id});
    return;
  }
  conn.execute(
      "UPDATE publication_batches SET consecutive_failures = ?, next_allowed_at = ?, updated_at = ? "
      "WHERE id = ? AND status = 'active'",
      {failures, batch_cooldown_end(ctx, BATCH_FAILURE_COOLDOWN_SECONDS), now, batch_id});
}

}  // namespace

std::string batch_cooldown_end(const StoreContext& ctx, int seconds) {
  std::string stamp = format_local_iso(ctx.now() + std::chrono::seconds(seconds));
  // The date fills positions 0 to 9, so position 10 is the separator between date and time, which
  // becomes a space.
  stamp[10] = ' ';
  return stamp;
}

// Success is tested first and wins over `attention`. It resets the account even for a task without
// a batch, whereas a failure outside a batch is not counted against the account.
void update_batch_outcome(RetryingConnection& conn, const StoreContext& ctx, const Row& task, bool succeeded,
                          bool attention) {
  const std::string batch_id = task.optional_text("publication_batch_id").value_or("");
  const std::string key = task.text("tiktok_publish_account_key");
  const std::string name = task.text("tiktok_publish_account_name");
  const bool has_account = !key.empty() || !name.empty();
  // The order matches the columns in the account statements, which append or prepend their own
  // values around it.
  const SqlParams account = {task.optional_text("shop_id").value_or(""), task.text("country_code"), key, name};

  if (succeeded) {
    if (has_account) {
      SqlParams reset = {ctx.now_iso()};
      reset.insert(reset.end(), account.begin(), account.end());
      // A success ends the run of failures but lifts no pause.
      conn.execute(
          "UPDATE publication_account_runtime SET consecutive_failures = 0, updated_at = ? "
          "WHERE shop_id = ? AND country_code = ? AND account_key = ? AND account_name = ?",
          reset);
    }
    if (!batch_id.empty()) record_success(conn, ctx, batch_id);
    return;
  }
  if (batch_id.empty()) return;
  // Attention is not a failure: it clears the batch's run of failures and leaves the account's
  // count alone, yet imposes the longer-term caution of the failure cooldown.
  if (attention) {
    conn.execute(
        "UPDATE publication_batches SET consecutive_failures = 0, next_allowed_at = ?, updated_at = ? "
        "WHERE id = ? AND status = 'active'",
        {batch_cooldown_end(ctx, BATCH_FAILURE_COOLDOWN_SECONDS), ctx.now_iso(), batch_id});
    return;
  }
  if (has_account) count_account_failure(conn, ctx, account);
  record_failure(conn, ctx, batch_id);
}

}  // namespace korv
