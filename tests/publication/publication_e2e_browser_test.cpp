// Publication runs end to end: the real `korvel --tiktok-publish` child drives headless chromium
// against the fake seller centre over a real store file. Each row claims its task as the console
// does, runs the child with shortened waits, plays the operator where the row needs one, and then
// reads the task row, the evidence folder and the fake's journal. Every run also keeps the three
// click rules: no quality click without a positive allowance, no final click for a manual or a
// refused task, no click at all on an ambiguous or missing quality row.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_quality_checks.h"
#include "store/base/clock.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/fake_seller_centre.h"
#include "support/files.h"
#include "support/publication_process.h"
#include "support/publication_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PRODUCT_ID = "1729000000000000001";
// The waits every run shortens; a row adds its own.
constexpr const char* SHORT_WAITS =
    R"("find_pass_pause": 50, "enabled_poll": 50, "shop_nav_first_wait": 5000, "shop_nav_retry_wait": 5000,
       "shop_settle_wait": 5000, "shop_text_stable": 300, "shop_menu_wait": 4000, "account_poll": 100,
       "product_watch_poll": 100, "quality_quota_wait": 4000, "dom_sampler_interval": 2000,
       "selection_poller_interval": 500, "overlay_click_min_budget": 6000, "overlay_click_attempt": 3000,
       "publish_confirmation": 15000, "navigation": 30000)";

// The operator's part in a run: nothing, or the fake's control action once the task shows `when`.
struct Operator {
  std::string when_status;
  json action;
};

struct Row {
  std::string name;
  std::string workflow;      // western_direct or western_quality
  std::string publish_mode;  // manual or scheduled_publish
  json scenario;
  int handoff_ms = 2000;  // how long the run keeps a page for the operator
  std::optional<Operator> person = std::nullopt;
  // The task afterwards: status, quality status, and its last_error for a problem, else its
  // progress_message (a prefix when the text carries the host's date).
  std::string status;
  std::string quality_status = "not_required";
  std::string message;
  // The message of the task's "attention" event; empty: no such event.
  std::string attention = "";
  std::vector<std::string> event_types_included;
  std::vector<std::string> evidence_files;  // in the run's evidence folder
  // The fake's journal: action -> how many entries.
  std::map<std::string, std::size_t> journal_counts;
  // The flow file the child runs: the fake's own, or the one shipped in the resource root.
  bool shipped_flow = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The rows every run hangs on: product, seller-centre profile with its folder, the shop the fake's
// pages show first, and the video asset with a file; task "t1" is each test's own.
template <typename Param>
class SellerCentreRuns : public ::testing::TestWithParam<Param>, public testing::PublicationRows {
 protected:
  void SetUp() override {
    seller_.set_browser_env();
    product("pr", "Café & Crème ★");
    profile("p1");
    std::filesystem::create_directories(enterprise_root() / "p1");
    shop({.id = "s1", .profile_id = "p1"});
    store.exec("UPDATE stores SET name = 'Korvel Test Shop' WHERE id = 's1'");
    asset("a1", "pr");
    test::write_file(video_file(), "video bytes of a1 for the seller centre");
  }
  void TearDown() override { test::remove_profile_folder(enterprise_root() / "p1"); }

  std::string task_column(const std::string& column) const {
    return value("SELECT COALESCE(" + column + ", '') FROM publication_tasks WHERE id = 't1'");
  }
  std::filesystem::path video_file() const { return store.root.app() / "videos" / "a1.mp4"; }
  std::filesystem::path evidence(const std::string& suffix = "") const {
    return store.root.app() / "evidence" / "publication" / ("t1" + suffix);
  }

  test::FakeSellerCentre seller_;
};

class PublicationEndToEnd : public SellerCentreRuns<Row> {
 protected:
  // The task of `row` claimed as the console claims it: "preparing" with its profile lease.
  void claim(const Row& row) {
    const bool quality = row.workflow == "western_quality";
    task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1",
          .product_reference = PRODUCT_ID, .account_name = "korvel_main",
          .workflow = row.workflow, .publish_mode = row.publish_mode});
    store.exec("UPDATE publication_tasks SET publish_url = ?, scheduled_time = '09:00' WHERE id = 't1'",
               {quality ? test::FakeSellerCentre::quality_url("US") : test::FakeSellerCentre::direct_url("US")});
    const PublicationClaimFamily claims(context());
    const TimePoint now = store.clock->now();
    if (quality) {
      store.exec("UPDATE publication_tasks SET quality_submission_due_at = '2026-12-21T09:30:00' WHERE id = 't1'");
      ASSERT_TRUE(claims.claim_due_quality_submission_task(now).has_value());
    } else if (row.publish_mode == "scheduled_publish") {
      ASSERT_TRUE(claims.claim_due_scheduled_publication_task(now).has_value());
    } else {
      claims.prepare_publication_task("t1");
    }
    ASSERT_EQ(task_column("status"), "preparing");
  }

  test::ChildResult run_child(const Row& row) {
    const std::string timings = std::string("{") + SHORT_WAITS + R"(, "manual_handoff": )" +
                                std::to_string(row.handoff_ms) + "}";
    const std::filesystem::path flow = row.shipped_flow
                                           ? std::filesystem::path(KORV_TEST_SOURCE_DIR) / "resources" / "config" /
                                                 "tiktok_publish.yaml"
                                           : test::FakeSellerCentre::flow_path();
    const auto argv = test::publication_process_command(store, flow, "t1");
    auto child = std::async(std::launch::async, [&] {
      return test::run_program(argv, {{"KORV_TEST_PUBLICATION_TIMINGS", timings}}, std::chrono::seconds(240),
                               store.root.path());
    });
    if (row.person) {
      const bool reached = test::wait_until([&] { return task_column("status") == row.person->when_status; },
                                            std::chrono::seconds(120));
      EXPECT_TRUE(reached) << task_column("status") << " " << task_column("progress_message");
      if (reached) seller_.control(row.person->action, std::chrono::seconds(30));
    }
    return child.get();
  }

};

TEST_P(PublicationEndToEnd, RunsThroughTheRealChild) {
  const Row& row = GetParam();
  seller_.scenario(row.scenario);
  claim(row);
  const auto result = run_child(row);
  ASSERT_EQ(result.exit_code, 0) << result.output;

  // The store row and its events.
  EXPECT_EQ(task_column("status"), row.status) << result.output;
  EXPECT_EQ(task_column("quality_status"), row.quality_status);
  const bool problem = row.status == "attention" || row.status == "failed";
  EXPECT_EQ(task_column(problem ? "last_error" : "progress_message").rfind(row.message, 0), 0u)
      << task_column(problem ? "last_error" : "progress_message");
  EXPECT_EQ(value("SELECT COALESCE(MAX(message), '') FROM publication_task_events WHERE publication_task_id = 't1' "
                  "AND event_type = 'attention'"),
            row.attention);
  const std::string events = test::task_event_types(store, "t1");
  for (const auto& type : row.event_types_included) EXPECT_NE(events.find(type), std::string::npos) << events;
  EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:t1'"), 0);
  const std::string video_id = test::FakeSellerCentre::video_id_for_file(video_file());
  if (row.status == "manually_confirmed") {
    EXPECT_EQ(value("SELECT status FROM video_assets WHERE id = 'a1'"), "published");
  }
  if (row.quality_status == "checking") {
    EXPECT_EQ(task_column("external_video_id"), video_id);
    EXPECT_EQ(task_column("tiktok_publish_account_name"), "korvel_main / Korvel Test Shop");
    EXPECT_EQ(value("SELECT tiktok_product_id || '|' || source FROM product_listing_mappings WHERE product_id = 'pr' "
                    "AND shop_id = 's1' AND country_code = 'US'"),
              std::string(PRODUCT_ID) + "|quality_submitted");
  }
  if (row.status == "draft") {
    // Deferred to 00:05 of the host's next day, as the child saw it.
    EXPECT_EQ(task_column("quality_submission_due_at").substr(10), "T00:05:00");
    EXPECT_GT(task_column("quality_submission_due_at"), task_column("updated_at"));
  }

  // The evidence folder.
  EXPECT_EQ(task_column("evidence_path"), evidence().string());
  for (const auto& file : row.evidence_files) EXPECT_TRUE(fs::exists(evidence() / file)) << file;

  // The journal, and what every click carried.
  for (const auto& [action, expected] : row.journal_counts)
    EXPECT_EQ(seller_.journal_of(action).size(), expected) << action;
  for (const auto& action : {"quality_check_click", "final_publish_click", "operator_publish_by_hand"}) {
    for (const auto& click : seller_.journal_of(action)) {
      EXPECT_EQ(click["product_id"], PRODUCT_ID) << action;
      EXPECT_EQ(click["product_name"], "Cafe Creme") << action;
      EXPECT_EQ(click["video_id"], video_id) << action;
    }
  }

  // The click rules of every run.
  const json quota = row.scenario.value("quota", json(3));
  if (!(quota.is_number() && quota.get<int>() > 0)) {
    EXPECT_TRUE(seller_.journal_of("quality_check_click").empty());
  }
  if (row.publish_mode == "manual" || problem) {
    EXPECT_TRUE(seller_.journal_of("final_publish_click").empty());
  }
}

// The hand-off's ending once the operator let its (shortened) time pass.
constexpr const char* HANDOFF_TIMED_OUT =
    "人工等待超时（1 分钟）仍未检测到 TikTok 发布成功；已关闭浏览器窗口并释放发布账号，请重置任务后重试，或先在 TikTok 后台核对结果。";
// What follows an attention text when the run keeps the page for the operator.
constexpr const char* KEPT_PAGE =
    "。已保留 Chrome 页面供人工检查；当前站点流程尚未校准，请手工进入正确的上传/发布步骤。若你在页面上手工提交了质检，"
    "本地会自动识别并接管后续跟踪。注意：最多等待 1 分钟，超时会自动关闭该窗口并交回任务列表。";
constexpr const char* QUALITY_ACCEPTED = "TikTok 已接受质检；将在计划时间 2026-12-21 09:00 检查结果，通过后自动发布";

const Row ROWS[] = {
    {.name = "manual_direct_handed_to_the_operator_who_publishes",
     .workflow = "western_direct",
     .publish_mode = "manual",
     .scenario = json::object(),
     .handoff_ms = 90000,
     .person = Operator{"ready_for_manual_publish", {{"action", "publish_by_hand"}}},
     .status = "manually_confirmed",
     .message = "已检测到 TikTok 发布成功",
     .event_types_included = {"filling", "ready_for_manual_publish"},
     .evidence_files = {"automation-trace.jsonl", "ready-for-manual-publish.png", "dom-inspection.log"},
     .journal_counts = {{"menu_item_click", 1}, {"file_set", 1}, {"operator_publish_by_hand", 1},
                        {"final_publish_click", 0}, {"published", 1}, {"quality_check_click", 0}}},
    {.name = "scheduled_direct_with_another_account_on_the_page",
     .workflow = "western_direct",
     .publish_mode = "scheduled_publish",
     .scenario = {{"account",
                   {{"current", {{"name", "korvel_alt"}, {"label", "营销账号"}}}, {"click_not_applied", true}}}},
     .status = "attention",
     .message = HANDOFF_TIMED_OUT,
     .attention = std::string("发布前检测到已选账号“korvel_alt / 营销账号”与任务指定账号“korvel_main”不一致，已停止自动发布，"
                              "请人工核对") + KEPT_PAGE,
     .event_types_included = {"scheduled_claimed", "filling", "manual_wait_timeout"},
     .evidence_files = {"automation-trace.jsonl", "calibration-needed.html", "manual-wait-timeout.png"},
     .journal_counts = {{"file_set", 1}, {"final_publish_click", 0}, {"published", 0}}},
    {.name = "scheduled_direct_with_a_signed_out_account_text",
     .workflow = "western_direct",
     .publish_mode = "scheduled_publish",
     .scenario = {{"publish", "attention_text"}},
     .status = "attention",
     .message = HANDOFF_TIMED_OUT,
     .attention = std::string("企业 Profile 需要人工处理：账号登录状态已失效，请重新登录") + KEPT_PAGE,
     .event_types_included = {"scheduled_claimed", "filling", "manual_wait_timeout"},
     .evidence_files = {"automation-trace.jsonl", "calibration-needed.html"},
     .journal_counts = {{"menu_item_click", 0}, {"file_set", 0}, {"final_publish_click", 0}, {"published", 0}}},
    {.name = "quality_allowance_zero_deferred",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = {{"quota", 0}},
     .status = "draft",
     .message = "TikTok 显示今日剩余 0 次质检，未提交质检；已延至 ",
     .event_types_included = {"quality_submission_claimed", "filling", "quality_submission_deferred"},
     .evidence_files = {"automation-trace.jsonl", "quality-quota-exhausted.html", "quality-quota-exhausted.png"},
     .journal_counts = {{"file_set", 1}, {"quality_check_click", 0}}},
    {.name = "quality_submission_accepted",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = json::object(),
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = QUALITY_ACCEPTED,
     .event_types_included = {"quality_submission_pending", "quality_checking", "product_mapping_learned"},
     .evidence_files = {"automation-trace.jsonl", "quality-submitted.html", "quality-submitted.png"},
     .journal_counts = {{"file_set", 1}, {"quality_check_click", 1}, {"final_publish_click", 0}, {"published", 0}}},
    {.name = "quality_submission_accepted_with_the_shipped_flow_file",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = json::object(),
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = QUALITY_ACCEPTED,
     .event_types_included = {"quality_submission_pending", "quality_checking", "product_mapping_learned"},
     .evidence_files = {"automation-trace.jsonl", "quality-submitted.html"},
     .journal_counts = {{"file_set", 1}, {"quality_check_click", 1}, {"final_publish_click", 0}, {"published", 0}},
     .shipped_flow = true},
    {.name = "manual_direct_with_the_shipped_flow_file",
     .workflow = "western_direct",
     .publish_mode = "manual",
     .scenario = json::object(),
     .handoff_ms = 90000,
     .person = Operator{"ready_for_manual_publish", {{"action", "publish_by_hand"}}},
     .status = "manually_confirmed",
     .message = "已检测到 TikTok 发布成功",
     .event_types_included = {"filling", "ready_for_manual_publish"},
     .evidence_files = {"automation-trace.jsonl", "ready-for-manual-publish.png"},
     .journal_counts = {{"file_set", 1}, {"operator_publish_by_hand", 1}, {"final_publish_click", 0}, {"published", 1}},
     .shipped_flow = true},
    {.name = "shop_missing_from_the_menu",
     .workflow = "western_direct",
     .publish_mode = "scheduled_publish",
     .scenario = {{"shops", {"Korvel Second Shop", "Korvel Third Shop"}}},
     .status = "attention",
     .message = HANDOFF_TIMED_OUT,
     .attention = std::string("TikTok 店铺菜单中未找到任务店铺“Korvel Test Shop”，当前可选：Korvel Second Shop、"
                              "Korvel Third Shop") + KEPT_PAGE,
     .event_types_included = {"scheduled_claimed", "filling", "manual_wait_timeout"},
     .evidence_files = {"automation-trace.jsonl", "calibration-needed.html"},
     .journal_counts = {{"shop_switch", 0}, {"menu_item_click", 0}, {"file_set", 0}, {"final_publish_click", 0}}},
    {.name = "small_widget_over_the_quality_check_button",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = {{"check_quality", "widget"}},
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = QUALITY_ACCEPTED,
     .event_types_included = {"quality_submission_pending", "quality_checking"},
     .evidence_files = {"automation-trace.jsonl", "quality-submitted.html"},
     .journal_counts = {{"quality_check_click", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Table, PublicationEndToEnd, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Quality-result checks through the real child: the task waits in "checking" with the id of the
// video it submitted, the operator's check claims it, and the child reads the region's quality list
// as the fake shows it. Reading a list never clicks anything on these rows.
struct PollRow {
  std::string name;
  json quality_rows;
  std::string scheduled_date;  // a plan still ahead makes a passed row a report only
  int runs;                    // checks in a row, each claimed again
  std::string status;
  std::string quality_status;
  std::string message;  // last_error for attention, else progress_message (a prefix: a moved plan
                        // carries the host's time)
  std::string last_event;
  int pending_events;  // checks that ended without a verdict and were rescheduled
};

void PrintTo(const PollRow& row, std::ostream* out) { *out << row.name; }

constexpr const char* POLLED_VIDEO = "v1a0b1c2d3e4f5a6b7c8";

json list_row(const std::string& video, const std::string& quality, const std::string& publish = "未发布") {
  return {{"video_id", video}, {"product_id", PRODUCT_ID}, {"quality", quality}, {"publish", publish}};
}

using QualityPollEndToEnd = SellerCentreRuns<PollRow>;

TEST_P(QualityPollEndToEnd, ChecksThroughTheRealChild) {
  const PollRow& row = GetParam();
  seller_.scenario({{"quality_rows", row.quality_rows}});
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "ready_for_manual_publish",
        .product_reference = PRODUCT_ID, .account_name = "korvel_main", .quality_status = "checking",
        .workflow = "western_quality", .publish_mode = "scheduled_publish", .scheduled_date = row.scheduled_date});
  // Submitted just now by the child's clock (the host's), so no check gives up for the time passed.
  store.exec("UPDATE publication_tasks SET publish_url = ?, external_video_id = ?, scheduled_time = '09:00', "
             "quality_submission_at = ? WHERE id = 't1'",
             {test::FakeSellerCentre::quality_url("US"), POLLED_VIDEO, format_local_iso(SystemClock().now())});
  const std::string timings = std::string("{") + SHORT_WAITS + "}";
  for (int run = 0; run < row.runs; ++run) {
    ASSERT_TRUE(QualityCheckFamily(context()).claim_due_quality_poll_task(store.clock->now(), "t1").has_value())
        << "check " << run + 1 << ": " << task_column("status") << " " << task_column("progress_message");
    const auto result = test::run_program(
        test::publication_process_command(store, test::FakeSellerCentre::flow_path(), "t1", {"--quality-poll"}),
        {{"KORV_TEST_PUBLICATION_TIMINGS", timings}}, std::chrono::seconds(240), store.root.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(count("profile_session_locks WHERE owner_id = 'publication:t1'"), 0);
  }
  EXPECT_EQ(task_column("status"), row.status);
  EXPECT_EQ(task_column("quality_status"), row.quality_status);
  const std::string message = task_column(row.status == "attention" ? "last_error" : "progress_message");
  EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
  EXPECT_EQ(value("SELECT event_type FROM publication_task_events WHERE publication_task_id = 't1' "
                  "AND event_type <> 'quality_poll_claimed' ORDER BY rowid DESC LIMIT 1"),
            row.last_event);
  EXPECT_EQ(count("publication_task_events WHERE publication_task_id = 't1' AND event_type = 'quality_poll_pending'"),
            row.pending_events);
  EXPECT_TRUE(fs::exists(evidence("-quality-poll") / "automation-trace.jsonl"));
  // No click at all: a report, a failure, a missing or an ambiguous row.
  EXPECT_EQ(seller_.journal(), json::array());
}

const PollRow POLL_ROWS[] = {
    {.name = "only_the_placeholder_row",
     .quality_rows = "placeholder",
     .scheduled_date = "2026-12-21",
     .runs = 1,
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = "质检列表当前没有任何数据行（平台可能仍在处理或尚未收录这条视频），本次不写结论，稍后自动重查；计划时间已顺延至 ",
     .last_event = "quality_poll_pending",
     .pending_events = 1},
    {.name = "passed_while_the_plan_lies_ahead",
     .quality_rows = json::array({list_row(POLLED_VIDEO, "没有问题")}),
     .scheduled_date = "2099-01-01",
     .runs = 1,
     .status = "ready_for_manual_publish",
     .quality_status = "passed_ready_to_publish",
     .message = "TikTok 质检已通过，等待计划发布时间后自动发布",
     .last_event = "quality_passed",
     .pending_events = 0},
    {.name = "failed_row",
     .quality_rows = json::array({list_row("v1ffffffffffffffffff", "没有问题"), list_row(POLLED_VIDEO, "有问题")}),
     .scheduled_date = "2026-12-21",
     .runs = 1,
     .status = "ready_for_manual_publish",
     .quality_status = "failed",
     .message = "TikTok 质检未通过：有问题",
     .last_event = "quality_failed",
     .pending_events = 0},
    {.name = "two_rows_with_one_id_three_times",
     .quality_rows = json::array({list_row(POLLED_VIDEO, "没有问题"), list_row(POLLED_VIDEO, "没有问题")}),
     .scheduled_date = "2026-12-21",
     .runs = 3,
     .status = "attention",
     .quality_status = "checking",
     .message = "质检列表出现 2 行同一视频 ID，已停止自动推进，请人工核对",
     .last_event = "quality_poll_gave_up",
     .pending_events = 2},
};

INSTANTIATE_TEST_SUITE_P(Table, QualityPollEndToEnd, ::testing::ValuesIn(POLL_ROWS),
                         [](const ::testing::TestParamInfo<PollRow>& info) { return info.param.name; });

}  // namespace
}  // namespace korv
