// The outcome step: sequences of task outcomes and the batch and account-health rows they leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publication/store/batch_outcome.h"
#include "support/publication_store.h"

namespace korv {
namespace {

class BatchOutcomeTest : public testing::PublicationStoreTest {
 protected:
  BatchOutcomeTest() {
    product("pr");
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    asset("a1", "pr");
    // The batch is written directly, and the counters and next allowed time are left to the
    // table's defaults, so each test starts from a batch without outcomes.
    store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
               "account_policy, start_date, created_at, updated_at) VALUES ('b1', 's1', 'p1', 'all', 'manual', "
               "'capacity', '2026-12-21', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");
    // One task that is still to run keeps the batch from completing.
    task({.id = "waiting", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .batch_id = "b1"});
  }

  // A task of the batch (or none) that has just ended with `status`, then its outcome.
  void outcome(const std::string& status, bool attention = false, const std::string& batch_id = "b1",
               const std::string& key = "K", const std::string& name = "账号") {
    // gtest builds a new fixture for each test, so the ids start again at t1 and cannot clash with
    // "waiting".
    const std::string id = "t" + std::to_string(++serial_);
    task({.id = id, .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = status, .account_key = key,
          .account_name = name, .batch_id = batch_id});
    // Stamps the task with the manual clock, since the failure-rate window is measured on that
    // time. Without it, advancing the clock could not move older tasks out of the window.
    store.exec("UPDATE publication_tasks SET updated_at = ? WHERE id = ?", {format_local_iso(store.clock->now()), id});
    store.database.connect([&](RetryingConnection& conn) {
      // The row is read back from the store so that the outcome step gets the stored columns,
      // including the stamp set just above.
      const Row row = *conn.execute("SELECT * FROM publication_tasks WHERE id = ?", {id}).fetchone();
      update_batch_outcome(conn, *context(), row, status == "manually_confirmed", attention);
    });
  }
  std::string batch() const {
    return value("SELECT status || '|' || consecutive_failures || '|' || pause_reason || '|' || "
                 "COALESCE(next_allowed_at, '-') FROM publication_batches WHERE id = 'b1'");
  }
  std::string health() const {
    return value("SELECT consecutive_failures || '|' || COALESCE(paused_at, '-') || '|' || pause_reason "
                 "FROM publication_account_runtime WHERE account_key = 'K' AND account_name = '账号'");
  }
  std::string in(int seconds) const {
    std::string stamp = format_local_iso(store.clock->now() + std::chrono::seconds(seconds));
    // The batch's next allowed time is stored with a space where the local ISO form has a T at
    // index 10: "2026-12-21T10:03:00" becomes "2026-12-21 10:03:00".
    stamp[10] = ' ';
    return stamp;
  }
  int serial_ = 0;
};

TEST_F(BatchOutcomeTest, TwoFailuresThenASuccess) {
  outcome("failed");
  outcome("failed");
  // A failure puts the next start 180 seconds ahead. The success below shortens that to 60 and
  // resets both counts.
  EXPECT_EQ(batch(), "active|2||" + in(180));
  EXPECT_EQ(health(), "2|-|");
  outcome("manually_confirmed");
  EXPECT_EQ(batch(), "active|0||" + in(60));
  EXPECT_EQ(health(), "0|-|");
}

TEST_F(BatchOutcomeTest, ConsecutiveFailuresPauseTheAccountThenTheBatch) {
  for (int i = 0; i < 3; ++i) {
    outcome("failed");
    // Apart in time, so the failure-rate window holds one task at a time.
    store.clock->advance(std::chrono::minutes(31));
  }
  EXPECT_EQ(health().substr(0, 2), "3|");
  EXPECT_NE(health().find("|同账号连续普通失败 3 次"), std::string::npos) << health();
  // The third failure pauses the account, while the batch stays active until its own limit of
  // five.
  EXPECT_EQ(batch().substr(0, 9), "active|3|");
  outcome("failed");
  store.clock->advance(std::chrono::minutes(31));
  outcome("failed");
  EXPECT_EQ(batch().rfind("paused|5|全批次连续普通失败 5 次|", 0), 0u) << batch();
  // A success resets the count but lifts no pause.
  outcome("manually_confirmed");
  EXPECT_EQ(health().substr(0, 2), "0|");
  EXPECT_NE(health().find("同账号连续普通失败 3 次"), std::string::npos);
  EXPECT_EQ(batch().rfind("paused|", 0), 0u);
}

TEST_F(BatchOutcomeTest, FailureRateWithinThirtyMinutes) {
  // Each failure uses a different account key, so no account comes near three failures in a row,
  // and the batch stays below five. A pause here must come from the failure rate.
  outcome("manually_confirmed", false, "b1", "", "");
  outcome("failed", false, "b1", "A", "");
  outcome("failed", false, "b1", "B", "");
  // Two failures out of three are already above half, yet the batch goes on: three tasks are too
  // few for the rate to count. The fourth task makes it three out of four, and the batch pauses.
  EXPECT_EQ(batch().rfind("active|2|", 0), 0u) << batch();
  outcome("failed", false, "b1", "C", "");
  EXPECT_EQ(batch().rfind("paused|3|30 分钟内失败率超过 50%|", 0), 0u) << batch();
}

TEST_F(BatchOutcomeTest, HalfFailedDoesNotPauseAndAttentionCountsNowhere) {
  outcome("manually_confirmed", false, "b1", "", "");
  outcome("failed", false, "b1", "A", "");
  outcome("manually_confirmed", false, "b1", "", "");
  outcome("failed", false, "b1", "B", "");
  // Two failures out of four are exactly 50%, and the rule asks for more than that. The success in
  // between also keeps the run of failures at 1.
  EXPECT_EQ(batch(), "active|1||" + in(180));
  outcome("attention", true);
  // An outcome that needs attention takes the batch's run from 1 back to 0 and leaves the next
  // allowed time as it was. The account K gets no row at all.
  EXPECT_EQ(batch(), "active|0||" + in(180));
  EXPECT_EQ(health(), "<none>");
}

TEST_F(BatchOutcomeTest, CompletedBatchAndTasksWithoutBatch) {
  // With the last waiting task cancelled, the next outcome finds nothing left to run and completes
  // the batch, which then has no next allowed time.
  store.exec("UPDATE publication_tasks SET status = 'cancelled' WHERE id = 'waiting'");
  outcome("manually_confirmed");
  EXPECT_EQ(batch(), "completed|0||-");
  // Another failure of a task of the completed batch pauses nothing.
  for (int i = 0; i < 5; ++i) outcome("failed");
  // Five failures would pause an active batch; a completed one keeps both its status and its count
  // of 0.
  EXPECT_EQ(batch().rfind("completed|0|", 0), 0u) << batch();

  // Without a batch a failure counts nowhere; a success still resets the account's count.
  store.exec("DELETE FROM publication_account_runtime");
  outcome("failed", false, "");
  EXPECT_EQ(health(), "<none>");
  // Starts the account at two failures, so the reset to 0 by a success without a batch can be
  // seen.
  store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
             "consecutive_failures, updated_at) VALUES ('s1', 'US', 'K', '账号', 2, '2026-12-21T00:00:00')");
  outcome("manually_confirmed", false, "");
  EXPECT_EQ(health(), "0|-|");
}

}  // namespace
}  // namespace korv
