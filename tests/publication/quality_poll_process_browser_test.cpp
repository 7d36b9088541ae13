// The real `korvel --tiktok-publish --quality-poll` over a temporary data root: the child opens
// its own headless chromium on the task's seller-centre profile against the fake seller centre,
// reads the quality list and writes its verdict back to the store.
#include <gtest/gtest.h>

#include <future>

#include "store/runtime/profile_browser.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_seller_centre.h"
#include "support/files.h"
#include "support/publication_process.h"
#include "support/publication_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

constexpr const char* VIDEO = "v1a0b1c2d3e4f5a6b7c8";
constexpr const char* PRODUCT = "1729000000000000001";

// The seller centre is shared by the suite, while each test gets its own store rows. The
// constructor therefore resets the seller centre, since both tests compare its journal with an
// exact list of actions.
class QualityPollProcess : public ::testing::Test, public testing::PublicationRows {
 protected:
  static void SetUpTestSuite() {
    seller_ = new test::FakeSellerCentre();
    seller_->set_browser_env();
  }
  static void TearDownTestSuite() {
    delete seller_;
    seller_ = nullptr;
  }

  QualityPollProcess() {
    product("pr");
    profile("ep1");
    shop({.id = "s1", .profile_id = "ep1"});
    asset("a1", "pr");
    task({.id = "q1", .asset_id = "a1", .shop_id = "s1", .profile_id = "ep1", .status = "ready_for_manual_publish",
          .quality_status = "checking", .workflow = "western_quality", .publish_mode = "scheduled_publish"});
    // The video id and product reference must equal those of the row served below, so that the
    // child can match this task to its entry in the quality list.
    store.exec("UPDATE publication_tasks SET publish_url = ?, external_video_id = ?, product_reference = ?, "
               "tiktok_publish_account_name = 'korvel_main' WHERE id = 'q1'",
               {test::FakeSellerCentre::quality_url("US"), VIDEO, PRODUCT});
    // The row a claim would leave for this task. The child is a separate process and does not
    // share the fixture's manual clock, so the expiry is set far ahead to keep the lock live
    // whatever time the child reads.
    store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, "
               "heartbeat_at, expires_at) VALUES ('enterprise', 'ep1', 'publication:q1', 'x', "
               "'2026-12-21T10:00:00', '2026-12-21T10:00:00', '2099-01-01T00:00:00')");
    fs::create_directories(profile_folder());
    seller_->reset();
    // One row that has passed the check but is not yet published, the state in which a poll may go
    // on to the final publish step.
    seller_->scenario({{"shops", {"店铺 s1"}},
                       {"quality_rows",
                        {{{"video_id", VIDEO}, {"product_id", PRODUCT}, {"quality", "没有问题"}, {"publish", "未发布"}}}}});
  }
  // Runs before the base class is torn down, so the store fixture still exists while the profile
  // folder is removed.
  ~QualityPollProcess() override { test::remove_profile_folder(profile_folder()); }

  fs::path profile_folder() const { return enterprise_root() / "ep1"; }
  fs::path evidence() const { return store.root.app() / "evidence" / "publication" / "q1-quality-poll"; }

  // The timings are JSON handed to the child through its environment, which lets a test change a
  // wait without a new command line. The 240-second cap is above the 180 seconds the second test
  // spends waiting for the write-back.
  test::ChildResult run(const std::vector<std::string>& extra, const std::string& timings) const {
    return test::run_program(
        test::publication_process_command(store, test::FakeSellerCentre::flow_path(), "q1", extra),
        {{"KORV_TEST_PUBLICATION_TIMINGS", timings}}, std::chrono::seconds(240), store.root.path());
  }
  std::string row(const std::string& columns) const {
    return value("SELECT " + columns + " FROM publication_tasks WHERE id = 'q1'");
  }
  std::vector<std::string> journal_actions() const {
    std::vector<std::string> out;
    for (const auto& entry : seller_->journal()) out.push_back(entry["action"]);
    return out;
  }

  static inline test::FakeSellerCentre* seller_ = nullptr;
};

TEST_F(QualityPollProcess, PassedRowIsPublishedAndWrittenBack) {
  // Without the manual flag the child carries on by itself from the quality row to the final
  // publish click.
  const auto result = run({"--quality-poll"}, R"({"quality_publish_signal_wait": 20000})");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(row("status || '|' || quality_status"), "manually_confirmed|published");
  EXPECT_NE(row("final_submission_at"), "");
  // The whole journal is compared, so a second click or a changed order fails the test too.
  EXPECT_EQ(journal_actions(), (std::vector<std::string>{"detail_click", "final_publish_click", "published"}));
  const auto click = seller_->journal_of("final_publish_click").at(0);
  EXPECT_EQ(click["video_id"], VIDEO);
  EXPECT_EQ(click["product_id"], PRODUCT);
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:q1'"), 0);
  EXPECT_FALSE(profile_browser::profile_browser_in_use(profile_folder()));
  EXPECT_TRUE(fs::is_regular_file(evidence() / "quality-row.html"));
  EXPECT_TRUE(fs::is_regular_file(evidence() / "stage2-publish-success.png"));
}

TEST_F(QualityPollProcess, LimitEndsTheOperatorsWaitAndChromeIsGoneBeforeTheWriteBack) {
  // An operator's check: stage two stops at the final page and waits for the operator, far
  // longer than the shortened limit.
  auto running = std::async(std::launch::async, [&] {
    return run({"--quality-poll", "--manual-quality-check"}, R"({"quality_poll_limit": 15000})");
  });
  // Seen at the moment the time-out is on record, while the child may still be ending.
  bool chrome_at_write_back = true;
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The browser is sampled once, at the first sight of the time-out status. Checking after
        // the child has ended would prove nothing, because Chrome would be gone by then anyway.
        // The flag starts as true, so a sample that was never taken cannot pass.
        if (row("status") != "attention") return false;
        chrome_at_write_back = profile_browser::profile_browser_in_use(profile_folder());
        return true;
      },
      std::chrono::seconds(180)));
  // If the assertion above fails, the test returns early, and the destructor of the async future
  // still waits for the child before the fixture goes away.
  const auto result = running.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_FALSE(chrome_at_write_back);
  EXPECT_EQ(row("progress_message"), "检查 TikTok 质检结果超时，已转人工处理");
  // The detail page was opened but nothing was published: ending the operator's wait must not turn
  // into a final click.
  EXPECT_EQ(journal_actions(), std::vector<std::string>{"detail_click"});
  EXPECT_EQ(row("COALESCE(final_submission_at, '')"), "");
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:q1'"), 0);
  std::string trace = test::read_file(evidence() / "automation-trace.jsonl");
  EXPECT_NE(trace.find("手动任务已进入最终发布页，等待操作员处理"), std::string::npos);
}

}  // namespace
}  // namespace korv
