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
  int handoff_ms;  // how long the run keeps a page for the operator
  std::optional<Operator> person;
  // The task afterwards: status, quality status, and its last_error for a problem, else its
  // progress_message (a prefix when the text carries the host's date).
  std::string status;
  std::string quality_status;
  std::string message;
  // The message of the task's "attention" event; empty: no such event.
  std::string attention;
  std::vector<std::string> event_types_included;
  std::vector<std::string> evidence_files;  // in the run's evidence folder
  // The fake's journal: action -> how many entries.
  std::map<std::string, std::size_t> journal_counts;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PublicationEndToEnd : public ::testing::TestWithParam<Row>, public testing::PublicationRows {
 protected:
  void SetUp() override {
    seller_.set_browser_env();
    product("pr", "Café & Crème ★");
    profile("p1");
    fs::create_directories(enterprise_root() / "p1");
    shop({.id = "s1", .profile_id = "p1"});
    store.exec("UPDATE stores SET name = 'Korvel Test Shop' WHERE id = 's1'");
    asset("a1", "pr");
    test::write_file(video_file(), "video bytes of a1 for the seller centre");
  }
  void TearDown() override { test::remove_profile_folder(enterprise_root() / "p1"); }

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
    const auto argv = test::publication_process_command(store, test::FakeSellerCentre::flow_path(), "t1");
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

  std::string task_column(const std::string& column) const {
    return value("SELECT COALESCE(" + column + ", '') FROM publication_tasks WHERE id = 't1'");
  }
  fs::path video_file() const { return store.root.app() / "videos" / "a1.mp4"; }
  fs::path evidence() const { return store.root.app() / "evidence" / "publication" / "t1"; }

  test::FakeSellerCentre seller_;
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
     .quality_status = "not_required",
     .message = "已检测到 TikTok 发布成功",
     .attention = "",
     .event_types_included = {"filling", "ready_for_manual_publish"},
     .evidence_files = {"automation-trace.jsonl", "ready-for-manual-publish.png", "dom-inspection.log"},
     .journal_counts = {{"menu_item_click", 1}, {"file_set", 1}, {"operator_publish_by_hand", 1},
                        {"final_publish_click", 0}, {"published", 1}, {"quality_check_click", 0}}},
    {.name = "scheduled_direct_with_another_account_on_the_page",
     .workflow = "western_direct",
     .publish_mode = "scheduled_publish",
     .scenario = {{"account",
                   {{"current", {{"name", "korvel_alt"}, {"label", "营销账号"}}}, {"click_not_applied", true}}}},
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "attention",
     .quality_status = "not_required",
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
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "attention",
     .quality_status = "not_required",
     .message = HANDOFF_TIMED_OUT,
     .attention = std::string("企业 Profile 需要人工处理：账号登录状态已失效，请重新登录") + KEPT_PAGE,
     .event_types_included = {"scheduled_claimed", "filling", "manual_wait_timeout"},
     .evidence_files = {"automation-trace.jsonl", "calibration-needed.html"},
     .journal_counts = {{"menu_item_click", 0}, {"file_set", 0}, {"final_publish_click", 0}, {"published", 0}}},
    {.name = "quality_allowance_zero_deferred",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = {{"quota", 0}},
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "draft",
     .quality_status = "not_required",
     .message = "TikTok 显示今日剩余 0 次质检，未提交质检；已延至 ",
     .attention = "",
     .event_types_included = {"quality_submission_claimed", "filling", "quality_submission_deferred"},
     .evidence_files = {"automation-trace.jsonl", "quality-quota-exhausted.html", "quality-quota-exhausted.png"},
     .journal_counts = {{"file_set", 1}, {"quality_check_click", 0}}},
    {.name = "quality_submission_accepted",
     .workflow = "western_quality",
     .publish_mode = "scheduled_publish",
     .scenario = json::object(),
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = QUALITY_ACCEPTED,
     .attention = "",
     .event_types_included = {"quality_submission_pending", "quality_checking", "product_mapping_learned"},
     .evidence_files = {"automation-trace.jsonl", "quality-submitted.html", "quality-submitted.png"},
     .journal_counts = {{"file_set", 1}, {"quality_check_click", 1}, {"final_publish_click", 0}, {"published", 0}}},
    {.name = "shop_missing_from_the_menu",
     .workflow = "western_direct",
     .publish_mode = "scheduled_publish",
     .scenario = {{"shops", {"Korvel Second Shop", "Korvel Third Shop"}}},
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "attention",
     .quality_status = "not_required",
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
     .handoff_ms = 2000,
     .person = std::nullopt,
     .status = "ready_for_manual_publish",
     .quality_status = "checking",
     .message = QUALITY_ACCEPTED,
     .attention = "",
     .event_types_included = {"quality_submission_pending", "quality_checking"},
     .evidence_files = {"automation-trace.jsonl", "quality-submitted.html"},
     .journal_counts = {{"quality_check_click", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Table, PublicationEndToEnd, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace korv
