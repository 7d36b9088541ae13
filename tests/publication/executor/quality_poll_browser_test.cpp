// The quality poll in headless chromium against the fake seller centre: the run opens its own
// Chrome on the task's seller-centre profile, reads the quality-check list and, for a passed row,
// goes on into stage two; the callbacks write back to a real store holding the task.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "support/publication_executor_fixture.h"

namespace korv::publication {
namespace {

// The task t1 carries VIDEO and PRODUCT once SetUp has run, so a list row with VIDEO is the task's
// own row. The expected not_found text in VerdictsOfTheList spells this id out, so a change here
// has to be made there too.
constexpr const char* VIDEO = "v1a0b1c2d3e4f5a6b7c8";
constexpr const char* OTHER_VIDEO = "v1ffeeddccbbaa998877";
constexpr const char* PRODUCT = "1729000000000000001";

// Builds one entry for the scenario key "quality_rows". The defaults give the task's product and
// an unpublished state, so a row for OTHER_VIDEO still shares the product with the task unless
// another product is passed.
nlohmann::json row(const std::string& video, const std::string& quality, const std::string& publish = "未发布",
                   const std::string& product = PRODUCT) {
  return {{"video_id", video}, {"product_id", product}, {"quality", quality}, {"publish", publish}};
}

// The trace so far; a line still being written is left out.
std::vector<nlohmann::json> trace_of(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> out;
  const auto file = folder / "automation-trace.jsonl";
  std::error_code error;
  // The tests read the trace while the run may not have created it yet, so a missing file counts
  // as an empty trace. The error_code overload keeps the check itself from throwing.
  if (!std::filesystem::is_regular_file(file, error)) return out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a half-written line parses to a discarded value. is_object() is
    // false for that value, so the line is dropped and a later call picks it up once it is
    // complete.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) out.push_back(parsed);
  }
  return out;
}

// Brings the task into the state of a finished first stage and runs the quality poll on it. A test
// calls prepare() to load the fake list and get the task's record, hands the record to poll(),
// then compares the verdict, the fake's journal, the evidence folder and the task's columns. The
// order matters: prepare() resets the fake, so anything added to its model must come after it.
class QualityPoll : public testing_support::SellerCentreExecutorTest {
 protected:
  void SetUp() override {
    SellerCentreExecutorTest::SetUp();
    // The status 'checking' is the baseline of the tests: they compare the column with it
    // afterwards to see whether a run wrote to the task.
    store.exec(
        "UPDATE publication_tasks SET status = 'ready_for_manual_publish', quality_status = 'checking', "
        "publication_workflow = 'western_quality', publish_mode = 'scheduled_publish', product_reference = ?, "
        "external_video_id = ?, tiktok_publish_account_name = 'korvel_main' WHERE id = 't1'",
        {PRODUCT, VIDEO});
    std::filesystem::create_directories(enterprise_root() / "ep1");
    poller_ = make_poller(test::FakeSellerCentre::flow_path(), poll_timings());
  }
  void TearDown() override {
    SellerCentreExecutorTest::TearDown();
    // The profile folder goes after the base fixture's own teardown. poller_ still exists at this
    // point and is destroyed with the fixture object.
    test::remove_profile_folder(enterprise_root() / "ep1");
  }

  // Starts from the shared fast timings and replaces just the figures a whole run with its own
  // browser needs. A test that needs another probe interval overrides the result once more before
  // building its poller.
  static PublicationTimings poll_timings() {
    PublicationTimings timings = fast_timings();
    // Each run starts a Chrome of its own: on a busy machine its first page takes a while.
    timings.shop_nav_first_wait = std::chrono::milliseconds(30000);
    timings.shop_settle_wait = std::chrono::milliseconds(15000);
    timings.quality_list_ready_wait = std::chrono::milliseconds(15000);
    timings.stage_two_detail_settle = std::chrono::milliseconds(300);
    timings.stage_two_detail_wait = std::chrono::milliseconds(10000);
    timings.quality_publish_signal_wait = std::chrono::milliseconds(3000);
    timings.quality_publish_signal_tick = std::chrono::milliseconds(100);
    return timings;
  }

  // Pollers differ in flow file and timings only. They share the evidence root, the callbacks
  // bound to t1 and the counting launcher, so the pid check in poll() works for whichever runner
  // it is given.
  std::unique_ptr<TikTokPublicationExecutor> make_poller(const std::filesystem::path& flow,
                                                         const PublicationTimings& timings) {
    return std::make_unique<TikTokPublicationExecutor>(
        flow, store.root.app() / "evidence" / "publication", quality_poll_callbacks(context(), "t1"),
        store_task_paths(context()), timings, counting_launcher());
  }

  // The fake's flow file with `from` replaced by `to`, as a flow file of its own.
  std::filesystem::path flow_variant(const std::string& from, const std::string& to) const {
    // Only the first occurrence of `from` is replaced. The EXPECT reports a missing text but does
    // not stop the function, so the guard below is needed: replace() at npos would throw
    // out_of_range. The file name is fixed, so a second variant in the same test would overwrite
    // the first.
    std::string text = test::read_file(test::FakeSellerCentre::flow_path());
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    const auto file = store.root.path() / "flow-variant.yaml";
    test::write_file(file, text);
    return file;
  }

  // The task's record for the list of `scenario`; the model and the journal start empty.
  TaskRecord prepare(const nlohmann::json& scenario) {
    seller_->reset();
    nlohmann::json settings = scenario;
    // Set after the scenario is copied, so every run sees the same single shop even if a case
    // brings a shop list of its own.
    settings["shops"] = {"店铺 s1"};
    seller_->scenario(settings);
    TaskRecord task = task_record();
    task["publish_url"] = test::FakeSellerCentre::quality_url("US");
    return task;
  }

  // One run (of `runner`, else the fixture's poller); its Chrome must be gone when it returns.
  nlohmann::ordered_json poll(const TaskRecord& task, TikTokPublicationExecutor* runner = nullptr) {
    // Clears the pid of the run before. Without this, a run that started no browser would pass the
    // check below on the old number.
    launched_pid_ = -1;
    auto verdict = (runner ? runner : poller_.get())->run_quality_poll(task);
    EXPECT_GT(launched_pid_, 0);
    // Signal 0 delivers nothing and only asks whether the process exists, so a nonzero result
    // means it is gone. An exited child that nobody has waited for still counts as existing, so
    // the browser has to be reaped as well as ended.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(launched_pid_, 0) != 0; }));
    return verdict;
  }

  // Keeps the journal's order. The tests compare the whole list, so an extra or repeated click
  // fails a case just as a lacking one does.
  std::vector<std::string> journal_actions() const {
    std::vector<std::string> out;
    for (const auto& entry : seller_->journal()) out.push_back(entry["action"]);
    return out;
  }

  std::filesystem::path poll_evidence() const {
    return store.root.app() / "evidence" / "publication" / "t1-quality-poll";
  }
  // The column name is spliced into the statement, because a bound parameter cannot name a column.
  // NULL reads as an empty string, which lets the tests use empty() for "not set".
  std::string task_column(const std::string& column) const {
    return value("SELECT COALESCE(" + column + ", '') FROM publication_tasks WHERE id = 't1'");
  }

  std::unique_ptr<TikTokPublicationExecutor> poller_;
};

// The table fixes which finding wins. A row marked 已发布 ends as published although its quality cell
// says 有问题; the same quality text on an unpublished row ends as failed. Two rows with the task's
// video id stop the run even though both say 没有问题: the message counts those 2 rows, while
// row_count counts all 3 on the page.
TEST_F(QualityPoll, VerdictsOfTheList) {
  struct Case {
    std::string name;
    nlohmann::json rows;
    std::string verdict, message;
    int row_count;
    std::string quality_text;  // only for a matched row
  } cases[] = {
      {"only the placeholder row", "placeholder", "not_found",
       "质检列表当前没有任何数据行（平台可能仍在处理或尚未收录这条视频），本次不写结论，稍后自动重查", 0, ""},
      {"another video with the task's product", {row(OTHER_VIDEO, "没有问题")}, "not_found",
       "质检列表共 1 行数据，均未出现视频 ID v1a0b1c2d3e4f5a6b7c8（另有 1 行商品 ID 相同但无法确认归属）", 1, ""},
      {"the same video id twice", {row(VIDEO, "没有问题"), row(OTHER_VIDEO, "质检中"), row(VIDEO, "没有问题")},
       "ambiguous", "质检列表出现 2 行同一视频 ID，已停止自动推进，请人工核对", 3, ""},
      {"published by hand while the quality cell says a problem", {row(OTHER_VIDEO, "没有问题"), row(VIDEO, "有问题", "已发布")},
       "published", "TikTok 质检列表显示该视频已发布", 2, "有问题"},
      {"failed", {row(VIDEO, "有问题")}, "failed", "TikTok 质检未通过（有问题）", 1, "有问题"},
      {"still checking", {row(VIDEO, "质检中")}, "pending", "质检仍在进行（质检状态：质检中）", 1, "质检中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = poll(prepare({{"quality_rows", c.rows}}));
    EXPECT_EQ(verdict["verdict"], c.verdict);
    EXPECT_EQ(verdict["message"], c.message);
    EXPECT_EQ(verdict["row_count"], c.row_count);
    EXPECT_EQ(verdict["stage2_entered"], false);
    EXPECT_EQ(verdict["evidence_path"], poll_evidence().string());
    EXPECT_FALSE(verdict.contains("stage2_state"));
    // An empty quality_text marks the endings in which no single row was settled on, not_found and
    // ambiguous. The verdict must then carry no video_id at all, so that a caller cannot take a
    // guess for a match.
    if (c.quality_text.empty()) {
      EXPECT_FALSE(verdict.contains("video_id"));
    } else {
      EXPECT_EQ(verdict["video_id"], VIDEO);
      EXPECT_EQ(verdict["product_id"], PRODUCT);
      EXPECT_EQ(verdict["quality_text"], c.quality_text);
      EXPECT_NE(test::read_file(poll_evidence() / "quality-row.html").find(VIDEO), std::string::npos);
    }
    if (c.verdict == "failed") {
      EXPECT_EQ(verdict["reason"], "有问题");
    }
    if (c.verdict == "not_found") {
      // row_count can stand in for the weak matches because the placeholder case has 0 of both and
      // the other case has 1 row, which shares the task's product. A not_found case with an
      // unrelated product would need a number of its own.
      EXPECT_EQ(verdict["weak_product_matches"], c.row_count);
    }
    // Reading the list never clicks anything.
    EXPECT_EQ(journal_actions(), std::vector<std::string>{});
    // The evidence folder has the same name for each run of the task, so a file left by one case
    // could satisfy the checks of the next.
    std::filesystem::remove_all(poll_evidence());
  }
  // Looked at once after all cases: none of these verdicts, not even failed or published, changes
  // the status on the task. The poll returns its finding and leaves the column alone.
  EXPECT_EQ(task_column("quality_status"), "checking");
}

// Shows that a count has to repeat before the list is taken as complete. The first probe sees 3
// rows, two more arrive before the next, and the run must go on to 5 and see 5 again. The task's
// video is among the late two, so a run that settled on the first count would answer not_found
// instead of pending.
TEST_F(QualityPoll, RowsRenderedTwiceNeedTwoEqualCountsAfterTheChange) {
  // A long probe interval, so that the second render lies between two probes.
  poller_ = make_poller(test::FakeSellerCentre::flow_path(),
                        poll_timings().with_overrides(R"({"quality_rows_probe": 3000})"));
  const TaskRecord task = prepare(nlohmann::json::object());  // the list shows the model's submissions
  for (const char* video : {"v1000000000000000001", "v1000000000000000002", "v1000000000000000003"}) {
    // These rows carry neither the task's video nor its product, so nothing in the first render
    // points to the task.
    seller_->add_submission({{"video_id", video}, {"product_id", "1729000000000000009"}});
  }
  // The run blocks, so it gets a thread of its own while this one changes the list. The future
  // from std::async waits in its destructor, so an assertion that leaves the test early still lets
  // the run finish before `task` goes.
  auto running = std::async(std::launch::async, [&] { return poll(task); });
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& line : trace_of(poll_evidence())) {
      if (line["message"] == "质检列表 DOM 状态变化") out.push_back(line["details"]["state"]);
    }
    return out;
  };
  // The new rows may only be added once the first state is on the trace. Added earlier, they could
  // be part of the first render, and data:3 would not appear.
  ASSERT_TRUE(test::wait_until([&] { return !states().empty(); }, std::chrono::seconds(60)));
  seller_->add_submission({{"video_id", OTHER_VIDEO}, {"product_id", PRODUCT}});
  seller_->add_submission({{"video_id", VIDEO}, {"product_id", PRODUCT}, {"quality", "检查中"}});
  ASSERT_EQ(running.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  const auto verdict = running.get();
  EXPECT_EQ(verdict["verdict"], "pending");
  EXPECT_EQ(verdict["message"], "质检仍在进行（质检状态：检查中）");
  EXPECT_EQ(verdict["row_count"], 5);
  // Exactly two entries: the probe that finds 5 rows a second time confirms the count but is not
  // traced as another change.
  EXPECT_EQ(states(), (std::vector<std::string>{"data:3", "data:5"}));
  nlohmann::json loaded;
  for (const auto& line : trace_of(poll_evidence())) {
    if (line["message"] == "质检列表加载完成") loaded = line["details"];
  }
  EXPECT_EQ(loaded["state"], "data:5");
  EXPECT_EQ(loaded["count"], 5);
  // Each state also leaves a screenshot, with the colon of "data:3" turned into a dash in the file
  // name.
  EXPECT_TRUE(std::filesystem::is_regular_file(poll_evidence() / "quality-load-data-3.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(poll_evidence() / "quality-load-data-5.png"));
}

// Every case shows the same two rows, the task's video passed and another one still checking, so
// the endings differ only by the fake's final page, the task's record and the flow. The journal
// tells how far a run went: nothing for poll only, detail_click for a final page that was opened
// but left alone, final_publish_click where publishing was allowed.
TEST_F(QualityPoll, StageTwoEndings) {
  const auto manual_gate_flow = flow_variant("auto_final_publish: true", "auto_final_publish: false");
  struct Case {
    std::string name;
    nlohmann::json scenario;
    // Changes the record handed to the run, not the stored task. The case with final_submission_at
    // therefore stops at already_triggered while the column stays empty, which the last check of
    // the loop relies on.
    std::function<void(TaskRecord&)> change;
    bool manual_gate_flow;
    std::string verdict, stage_two, message;
    std::vector<std::string> journal;
    // Moves on to passed_ready_to_publish only in the two cases that reach the final click. The
    // others keep 'checking' even though their verdict is passed.
    std::string quality_status;
  } cases[] = {
      {"poll only: no detail click", {}, [](TaskRecord& t) { t["_quality_poll_only"] = true; }, false, "passed", "",
       "TikTok 质检已通过，等待计划发布时间后自动发布", {}, "checking"},
      {"a flow without automatic final publish", {}, nullptr, true, "passed", "final_page_ready",
       "TikTok 质检已通过，已进入最终发布页并勾选 AI 生成内容，等待人工发布", {"detail_click"}, "checking"},
      {"a final publish already triggered", {}, [](TaskRecord& t) { t["final_submission_at"] = "2026-12-21T09:30:00"; },
       false, "passed", "skipped:already_triggered", "该任务已触发过 TikTok 最终发布，未重复提交；请到后台核实结果",
       {"detail_click"}, "checking"},
      {"another account on the final page", {{"stage_two", "other_account"}}, nullptr, false, "passed",
       "skipped:account_mismatch", "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对", {"detail_click"},
       "checking"},
      {"another product on the final page", {{"stage_two", "other_product"}}, nullptr, false, "passed",
       "skipped:product_mismatch", "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对", {"detail_click"},
       "checking"},
      {"a manual task waits for the operator", {}, [](TaskRecord& t) { t["publish_mode"] = "manual"; }, false, "passed",
       "manual_timeout",
       "TikTok 质检已通过，最终发布页已就绪但等待人工发布超时（1 分钟）；请用「立即发布」重试或到 TikTok 后台核对",
       {"detail_click"}, "checking"},
      {"allowed without a signal", {{"stage_two", "no_signal"}}, nullptr, false, "passed", "publish_unconfirmed",
       "已提交 TikTok 最终发布，但未收到平台回执；请到 TikTok 后台核实后再操作", {"detail_click", "final_publish_click"},
       "passed_ready_to_publish"},
      {"allowed and confirmed", {}, nullptr, false, "published", "published", "已通过质检并在 TikTok 发布成功",
       {"detail_click", "final_publish_click", "published"}, "passed_ready_to_publish"},
  };
  auto manual_gate = make_poller(manual_gate_flow, poll_timings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that reaches the final click leaves both columns changed. Without the reset the last
    // case would start with the submission time written by the one before it.
    store.exec("UPDATE publication_tasks SET quality_status = 'checking', final_submission_at = NULL WHERE id = 't1'");
    // A {} in the table makes a null value, not an object, so it is turned into an empty object
    // here.
    nlohmann::json scenario = c.scenario.is_object() ? c.scenario : nlohmann::json::object();
    scenario["quality_rows"] = {row(OTHER_VIDEO, "质检中"), row(VIDEO, "没有问题")};
    TaskRecord task = prepare(scenario);
    if (c.change) c.change(task);
    const auto verdict = poll(task, c.manual_gate_flow ? manual_gate.get() : nullptr);
    EXPECT_EQ(verdict["verdict"], c.verdict);
    EXPECT_EQ(verdict["message"], c.message);
    EXPECT_EQ(verdict["row_count"], 2);
    EXPECT_EQ(verdict["video_id"], VIDEO);
    EXPECT_EQ(verdict["quality_text"], "没有问题");
    EXPECT_EQ(verdict["stage2_entered"], !c.stage_two.empty());
    if (c.stage_two.empty()) {
      EXPECT_FALSE(verdict.contains("stage2_state"));
    } else {
      EXPECT_EQ(verdict["stage2_state"], c.stage_two);
      EXPECT_TRUE(std::filesystem::is_regular_file(poll_evidence() / "stage2-final-page.png"));
    }
    EXPECT_EQ(journal_actions(), c.journal);
    // Runs no times for the cases without a final click. For the others it checks that the click
    // landed on the page of the task's own video, product and account.
    for (const auto& click : seller_->journal_of("final_publish_click")) {
      EXPECT_EQ(click["video_id"], VIDEO);
      EXPECT_EQ(click["product_id"], PRODUCT);
      EXPECT_EQ(click["account"], "korvel_main / 官方账号");
    }
    EXPECT_EQ(task_column("quality_status"), c.quality_status);
    // The intent is on record before the final click, and only then.
    EXPECT_EQ(task_column("final_submission_at").empty(), c.journal.size() < 2);
    std::filesystem::remove_all(poll_evidence());
  }
}

}  // namespace
}  // namespace korv::publication
