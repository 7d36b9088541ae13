// Quality submission and the operator's hand-off in headless chromium against the fake seller
// centre, with the callbacks on a real store holding one task.
#include <gtest/gtest.h>

#include "publication/executor/errors.h"
#include "store/base/yaml_data.h"
#include "support/publication_executor_fixture.h"

namespace korv::publication {
namespace {

using Handoff = testing_support::SellerCentreExecutorTest;

using testing_support::step_of;

// Long enough for the operator's action on a busy machine; the fixture's own hand-off is short.
constexpr std::chrono::milliseconds OPERATOR_TIME{60000};

const char* const SUBMIT_STEP =
    "{type: submit_quality_check, wait_ms: 8000, selectors: [\"button[data-tid='check-quality-button']\"]}";

class QualityDrawer : public Handoff {
 protected:
  // The quality tab with its drawer open and a video uploaded.
  const browser::Page& quality_drawer(const nlohmann::json& scenario) {
    seller_->reset();
    const auto& page = open(test::FakeSellerCentre::quality_url("US"), scenario);
    page.locator("button[data-tid='quality-upload-entry']").click();
    test::write_file(store.root.app() / "videos" / "a1.mp4", "video bytes for the quality check");
    page.locator("[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']")
        .set_input_files({store.root.app() / "videos" / "a1.mp4"});
    return page;
  }
  std::string task_column(const std::string& column) const {
    return value("SELECT " + column + " FROM publication_tasks WHERE id = 't1'");
  }
  std::size_t quality_clicks() const { return seller_->journal_of("quality_check_click").size(); }
};

TEST_F(QualityDrawer, AllowanceReadings) {
  struct Case {
    std::string name;
    nlohmann::json quota;
    std::string outcome;  // "ok", "deferral", "attention"
    std::string traced_frame_host;
  } cases[] = {
      {"only in a cross-site frame", {{"frame", 2}}, "ok", test::FAKE_SELLER_FRAME_HOST},
      {"blanks and 3", {{"blanks", 3}}, "ok", ""},
      {"zero without blanks", 0, "deferral", ""},
      {"no line", nullptr, "attention", ""},
  };
  executor_ = std::make_unique<TikTokPublicationExecutor>(
      test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
      publication_run_callbacks(context(), "t1"), store_task_paths(context()),
      fast_timings().with_overrides(R"({"quality_quota_wait": 1500})"));
  executor_->open_evidence(evidence(), false);
  for (const auto& c : cases) {
    const auto& page = quality_drawer({{"quota", c.quota}});
    std::string outcome = "ok";
    try {
      executor_->raise_if_quality_submission_quota_exhausted(page, "提交质检");
    } catch (const QualitySubmissionQuotaExhausted& e) {
      outcome = "deferral";
      EXPECT_STREQ(e.what(), "TikTok 显示今日剩余 0 次质检，未提交质检");
    } catch (const PublicationAttentionError& e) {
      outcome = "attention";
      EXPECT_STREQ(e.what(), "未读取到 TikTok 今日剩余质检次数，已停止提交以避免误耗配额");
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(quality_clicks(), 0u) << c.name;
    if (!c.traced_frame_host.empty()) {
      auto last = testing_support::json_lines(evidence() / "automation-trace.jsonl").back();
      EXPECT_EQ(last["message"], "已确认今日质检额度，允许提交质检");
      EXPECT_NE(last["details"]["frame_url"].get<std::string>().find(c.traced_frame_host), std::string::npos);
    }
  }
}

TEST_F(QualityDrawer, ReceiptsThatAreNotShownDoNotCount) {
  struct Case {
    std::string mode;
    bool counted;
  } cases[] = {{"opacity0", false}, {"zero_size", false}, {"ok", true}};
  for (const auto& c : cases) {
    const auto& page = quality_drawer({{"check_quality", c.mode}});
    browser::Locator button = page.locator("button[data-tid='check-quality-button']");
    ASSERT_TRUE(test::wait_until([&] { return button.is_enabled(std::chrono::milliseconds(1000)); })) << c.mode;
    button.dom_click();  // the page's own click: the receipt dialog goes into the document
    ASSERT_TRUE(test::wait_until([&] { return page.locator("[role='dialog']").count() > 0; })) << c.mode;
    EXPECT_EQ(executor_->has_quality_receipt(page), c.counted) << c.mode;
  }
}

TEST_F(QualityDrawer, OperatorClickWinsOverABlockedClickAndOnlyOneClickLands) {
  const auto& page = quality_drawer({{"check_quality", "layer"}});
  std::thread operator_hand([&] {
    // Our click traces the layer it could not move as soon as it starts; the linkage record is
    // somewhere before that.
    test::wait_until([&] {
      auto messages = traced();
      return std::find(messages.begin(), messages.end(), "提交质检前记录账号、商品与视频标识") != messages.end();
    });
    seller_->control({{"action", "submit_quality_by_hand"}});
  });
  EXPECT_NO_THROW(executor_->submit_quality_check(page, step_of(SUBMIT_STEP)));
  operator_hand.join();
  EXPECT_EQ(quality_clicks(), 0u);
  EXPECT_EQ(seller_->journal_of("operator_submit_quality_by_hand").size(), 1u);
  EXPECT_EQ(task_column("quality_status"), "checking");
  auto messages = traced();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "质检回执先于自动点击出现，视为平台已受理"), messages.end());
  // Nothing of ours lands once the overlay goes.
  page.evaluate("() => document.querySelectorAll('.guide-layer').forEach((el) => el.remove())");
  EXPECT_EQ(quality_clicks(), 0u);
}

// Our click in the race is the overlay-aware one: it lands past a small widget over the button,
// and when it fails (the operator's submission has already disabled the button) a receipt that
// shows afterwards still counts as the submission.
TEST_F(QualityDrawer, OurClickInTheRace) {
  struct Case {
    std::string name;
    nlohmann::json check_quality;
    bool operator_submits_first;
    std::size_t our_clicks;
    std::vector<std::string> traced;  // in this order among the trace's messages
  } cases[] = {
      {"a plain button", "ok", false, 1, {"质检回执弹窗已确认，提交完成"}},
      {"a small widget over the button", "widget", false, 1, {"质检回执弹窗已确认，提交完成"}},
      {"our click fails, the receipt shows",
       {{"mode", "ok"}, {"receipt_delay_ms", 4000}, {"disabled_on_submit", true}},
       true,
       0,
       {"自动点击“检查质量”未成功，继续等待平台回执", "自动点击虽未成功，但平台回执已出现，按已受理处理"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.exec("UPDATE publication_tasks SET status = 'filling', quality_status = 'not_required' WHERE id = 't1'");
    PublicationCallbacks callbacks = publication_run_callbacks(context(), "t1");
    if (c.operator_submits_first) {
      // The operator presses the button in the moment between our intent record and our click.
      auto pending = callbacks.quality_submission_pending;
      callbacks.quality_submission_pending = [this, pending](const std::string& evidence) {
        pending(evidence);
        seller_->control({{"action", "submit_quality_by_hand"}});
      };
    }
    // One attempt of our click is short here, so a click that cannot land fails well before
    // the delayed receipt; the receipt wait keeps the step's budget.
    executor_ = std::make_unique<TikTokPublicationExecutor>(
        test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication", callbacks,
        store_task_paths(context()), fast_timings().with_overrides(R"({"overlay_click_attempt": 1000})"));
    executor_->open_evidence(evidence(), false);
    const auto& page = quality_drawer({{"check_quality", c.check_quality}});
    const std::size_t earlier = traced().size();
    EXPECT_NO_THROW(executor_->submit_quality_check(
        page, step_of("{type: submit_quality_check, wait_ms: 20000, selectors: "
                      "[\"button[data-tid='check-quality-button']\"]}")));
    EXPECT_EQ(quality_clicks(), c.our_clicks);
    EXPECT_EQ(seller_->journal_of("operator_submit_quality_by_hand").size(), c.operator_submits_first ? 1u : 0u);
    EXPECT_EQ(task_column("quality_status"), "checking");
    EXPECT_EQ(task_column("status"), "ready_for_manual_publish");
    auto messages = traced();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(earlier));
    auto from = messages.begin();
    for (const auto& expected : c.traced) {
      from = std::find(from, messages.end(), expected);
      EXPECT_NE(from, messages.end()) << expected;
    }
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "质检回执先于自动点击出现，视为平台已受理"), 0);
    const bool widget_moved = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m == "点击“检查质量”按钮前已移开遮挡浮层" || m == "点击“检查质量”按钮被浮层拦截，已移开遮挡元素后重试";
    });
    EXPECT_EQ(widget_moved, c.check_quality == "widget");
  }
}

TEST_F(Handoff, OperatorPublishesDuringTheHandoff) {
  // The English sentence is also a quality receipt text; in a direct flow it is the success.
  for (const char* signal : {"confirms", "english"}) {
    store.exec("UPDATE publication_tasks SET status = 'filling', product_reference = '' WHERE id = 't1'");
    seller_->reset();
    const auto& page = open(test::FakeSellerCentre::direct_url("US"), {{"publish", signal}});
    page.locator("button[data-tid='create-video-dropdown']").click();
    page.locator("[role='menuitem'][data-tid='upload-to-tiktok']").click();
    test::write_file(store.root.app() / "videos" / "a1.mp4", "video bytes");
    page.locator("[data-tid='m4b_drawer'] [data-tid='m4b_upload'] input[type='file']")
        .set_input_files({store.root.app() / "videos" / "a1.mp4"});
    seller_->control({{"action", "bind_product_by_hand"}, {"product_id", "1729384756102938475"}});
    std::thread operator_hand([&] {
      test::wait_until([&] {
        auto messages = traced();
        return !messages.empty() && messages.back() == "等待用户完成 TikTok 最终发布";
      });
      seller_->control({{"action", "publish_by_hand"}});
    });
    std::string result = executor_->await_manual_handoff(*context_, page, nullptr, false, OPERATOR_TIME, nullptr, "");
    operator_hand.join();
    EXPECT_EQ(result, "published") << signal;
    EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 't1'"), "manually_confirmed") << signal;
    EXPECT_EQ(value("SELECT product_reference FROM publication_tasks WHERE id = 't1'"), "1729384756102938475")
        << signal;
  }
}

TEST_F(QualityDrawer, EnglishReceiptInAQualityHandoffIsCheckingNotPublished) {
  // A quality flow's step failed: the task is in attention and the page is the operator's.
  store.exec("UPDATE publication_tasks SET status = 'attention', publication_workflow = 'western_quality' WHERE id = 't1'");
  TaskRecord task = task_record();
  task["automation_key"] = "western_quality_check_v1";
  std::filesystem::create_directories(enterprise_root() / "ep1");
  // Only the flow kind matters here: mark the run as a quality flow's the way run() does.
  executor_ = std::make_unique<TikTokPublicationExecutor>(
      test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
      publication_run_callbacks(context(), "t1"), store_task_paths(context()), fast_timings());
  executor_->open_evidence(evidence(), false);
  executor_->mark_quality_flow_run(true);
  const auto& page = quality_drawer(nlohmann::json::object());
  std::thread operator_hand([&] {
    test::wait_until([&] {
      auto messages = traced();
      return !messages.empty() && messages.back() == "等待用户完成 TikTok 最终发布";
    });
    seller_->control({{"action", "submit_quality_by_hand"}, {"english", true}});
  });
  std::string result = executor_->await_manual_handoff(*context_, page, nullptr, false, OPERATOR_TIME, nullptr, "");
  operator_hand.join();
  EXPECT_EQ(result, "quality_submitted");
  EXPECT_EQ(task_column("status"), "ready_for_manual_publish");
  EXPECT_EQ(task_column("quality_status"), "checking");
  EXPECT_FALSE(task_column("external_video_id").empty());
}

TEST_F(Handoff, WindowClosedAndLeftAlone) {
  seller_->reset();
  {
    const auto& page = open(test::FakeSellerCentre::direct_url("US"), nlohmann::json::object());
    page.close();
    EXPECT_EQ(executor_->await_manual_handoff(*context_, page, nullptr, false, std::nullopt, nullptr, ""), "closed");
    EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 't1'"), "filling");
  }
  const auto& page = open(test::FakeSellerCentre::direct_url("US"), nlohmann::json::object());
  EXPECT_EQ(executor_->await_manual_handoff(*context_, page, nullptr, false, std::chrono::milliseconds(1200), nullptr, ""),
            "timeout");
  EXPECT_TRUE(std::filesystem::is_regular_file(evidence() / "manual-wait-timeout.png"));
  EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 't1'"), "draft");
  EXPECT_EQ(value("SELECT progress_message FROM publication_tasks WHERE id = 't1'"),
            "人工等待超时（1 分钟）仍未检测到 TikTok 发布成功；已关闭浏览器窗口并释放发布账号，请重置任务后重试，"
            "或先在 TikTok 后台核对结果。");
}

TEST_F(Handoff, AttentionTextsMatchAcrossBlanksAndLineBreaks) {
  seller_->reset();
  const auto& page = open(test::FakeSellerCentre::direct_url("US"), {{"publish", "attention_text"}});
  FlowData plan = yaml_data::parse("attention_texts: [\"账号登录状态 已失效，\\n请重新登录\"]", yaml_data::Scalars::typed);
  try {
    executor_->raise_if_attention(page, plan);
    ADD_FAILURE() << "no error";
  } catch (const PublicationAttentionError& e) {
    EXPECT_STREQ(e.what(), "企业 Profile 需要人工处理：账号登录状态 已失效，\n请重新登录");
  }
}

}  // namespace
}  // namespace korv::publication
