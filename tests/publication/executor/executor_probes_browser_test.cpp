// The executor's probes, evidence and run endings in headless chromium against the fake seller
// centre, with the callbacks on a real store holding one task.
#include <gtest/gtest.h>
#include <signal.h>

#include "publication/executor/errors.h"
#include "support/publication_executor_fixture.h"

namespace korv::publication {
namespace {

using ExecutorProbes = testing_support::SellerCentreExecutorTest;
using testing_support::json_lines;

TEST_F(ExecutorProbes, FindVisibleOnePassPreferLastAndHiddenMatches) {
  const auto& page = probe_page();
  // Wait 0 still looks at every selector once: the second one is found.
  auto found = executor_->find_visible(page, {"#not-on-the-page", "#probe-enabled"}, true, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_attribute("id").value_or(""), "probe-enabled");

  // All three items match the selector. Item 2 is the last and the only visible one, so it wins
  // unless hidden matches are allowed and the first is wanted; then item 0 is returned.
  struct Case {
    bool allow_hidden, prefer_last;
    std::string index;
  } cases[] = {{false, false, "2"}, {true, false, "0"}, {true, true, "2"}, {false, true, "2"}};
  for (const auto& c : cases) {
    auto match = executor_->find_visible(page, {".probe-repeat"}, true, 0, c.allow_hidden, c.prefer_last);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->get_attribute("data-index").value_or(""), c.index) << c.allow_hidden << c.prefer_last;
  }

  // The third argument says whether a match is required: without it a miss gives an empty result,
  // with it an exception that lists all selectors tried.
  EXPECT_FALSE(executor_->find_visible(page, {"#absent-a", "#absent-b"}, false, 0));
  try {
    executor_->find_visible(page, {"#absent-a", "#absent-b"}, true, 100);
    // Reached only if the call did not throw, which would otherwise let the test pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const PublicationAutomationError& e) {
    EXPECT_STREQ(e.what(), "找不到流程所需页面控件：#absent-a, #absent-b");
  }
}

TEST_F(ExecutorProbes, EnabledTable) {
  const auto& page = probe_page();
  struct Case {
    std::string id;
    bool enabled;
  } cases[] = {{"probe-enabled", true},
               {"probe-pointer-none", false},
               {"probe-ancestor-disabled", false},
               {"probe-aria-disabled", false},
               {"probe-spinner", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(executor_->is_enabled(page.locator("#" + c.id)), c.enabled) << c.id;
  }
  auto diagnostics = executor_->enabled_diagnostics(page.locator("#probe-ancestor-disabled"));
  // The diagnostics return the ancestor's whole text, "toolbar XDisabled", so the word also counts
  // as part of a longer one.
  EXPECT_EQ(diagnostics["computed"]["ancestor_with_disabled_word"], "toolbar XDisabled");
  try {
    // A wait of 0 still checks the control and is worded as 1 second in the message.
    executor_->wait_for_enabled(page.locator("#probe-aria-disabled"), 0, &page, "「检查质量」按钮");
    ADD_FAILURE() << "no error";
  } catch (const PublicationAutomationError& e) {
    EXPECT_STREQ(e.what(), "「检查质量」按钮 等待 1 秒仍未可用（视频可能仍在上传/转码），已停止本轮提交");
  }
  auto traces = json_lines(evidence() / "automation-trace.jsonl");
  ASSERT_FALSE(traces.empty());
  // The time-out is traced before the exception leaves, so the last record explains why the run
  // stopped.
  EXPECT_EQ(traces.back()["message"], "「检查质量」按钮超时仍不可用");
  EXPECT_EQ(traces.back()["details"]["diagnostics"]["aria_disabled"], "true");
}

TEST_F(ExecutorProbes, PanelKeepsEightLinesAndTracesOutliveThePage) {
  const auto& page = probe_page();
  for (int i = 1; i <= 20; ++i) executor_->trace(&page, "第 " + std::to_string(i) + " 步", {{"n", i}});
  auto lines = nlohmann::json::parse(
      page.evaluate("() => document.getElementById('__korvel_diagnostics__').dataset.lines").get<std::string>());
  // Twenty traces with room for eight leave numbers 13 to 20, oldest first: 20 - 8 + 1 = 13.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].get<std::string>().find("第 13 步 {\"n\":13}"), std::string::npos) << lines[0];
  EXPECT_NE(lines[7].get<std::string>().find("第 20 步"), std::string::npos);
  EXPECT_EQ(page.evaluate("() => document.getElementById('__korvel_diagnostics__').textContent.split('\\n')[0]"),
            "自动化诊断");

  // With the page closed the panel cannot be updated. The call must still not throw, and the file
  // must get its record: 20 + 1 = 21.
  page.close();
  executor_->trace(&page, "页面已关闭后的记录");
  auto traces = json_lines(evidence() / "automation-trace.jsonl");
  ASSERT_EQ(traces.size(), 21u);
  EXPECT_EQ(traces.back()["message"], "页面已关闭后的记录");
  EXPECT_TRUE(traces.back()["details"].is_object());
}

TEST_F(ExecutorProbes, CaptureEntriesAndThePageCapture) {
  const auto& page = probe_page();
  // The second entry carries an additional "#probe" argument and the third is broken CSS. A bad
  // entry is recorded with its error and does not stop the others, so three entries come back.
  executor_->capture_dom_snippets(page, "探针", {{"空", ""}, {"行", ".probe-row", "#probe"}, {"坏", "div["}});
  // Copied by value on purpose: the vector is a temporary, and a reference to its last element
  // would dangle after this statement.
  auto records = json_lines(evidence() / "dom-inspection.log").back();
  EXPECT_EQ(records["label"], "探针");
  const auto& entries = records["records"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["error"], "empty selector");
  EXPECT_EQ(entries[0]["count"], 0);
  EXPECT_EQ(entries[0]["visible"], 0);
  EXPECT_EQ(entries[1]["count"], 2000);
  EXPECT_EQ(entries[1]["visible"], 6);
  EXPECT_EQ(entries[1]["elements"][0]["text"], "行 0");
  EXPECT_TRUE(entries[2].contains("error"));

  // Returns the evidence folder, not a file name. The label names the picture and the HTML, while
  // the address goes to the fixed name page-url.txt.
  EXPECT_EQ(executor_->capture_page(page, "calibration-needed"), evidence().string());
  EXPECT_TRUE(std::filesystem::is_regular_file(evidence() / "calibration-needed.png"));
  EXPECT_NE(test::read_file(evidence() / "calibration-needed.html").find("probe-rows"), std::string::npos);
  EXPECT_EQ(test::read_file(evidence() / "page-url.txt"), page.url());
}

TEST_F(ExecutorProbes, RunRefusalsBeforeChromeStarts) {
  TaskRecord task = task_record();
  // Profile folder and video both exist, so each row fails through its own change alone.
  std::filesystem::create_directories(enterprise_root() / "ep1");
  test::write_file(store.root.app() / "videos" / "a1.mp4", "video bytes");
  struct Case {
    std::string name;
    // Changes one field of a valid task. The row leading outside the profile root expects the same
    // message as a missing folder, so the refusal does not tell the two apart.
    std::function<void(TaskRecord&)> change;
    std::string message;
    bool attention;
  } cases[] = {
      {"unknown flow profile", [](TaskRecord& t) { t["automation_key"] = "nowhere"; },
       "未配置发布流程 automation_key=nowhere", false},
      {"missing video", [](TaskRecord& t) { t["stored_path"] = "videos/missing.mp4"; }, "本地视频文件不存在，无法上传",
       false},
      {"missing profile folder", [](TaskRecord& t) { t["enterprise_profile_path"] = "tiktok-shop-profiles/none"; },
       "企业 Profile 浏览器目录不存在", true},
      {"profile outside the root", [](TaskRecord& t) { t["enterprise_profile_path"] = "../../etc"; },
       "企业 Profile 浏览器目录不存在", true},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so that one row's change does not reach the next.
    TaskRecord changed = task;
    c.change(changed);
    std::string message;
    bool attention = false;
    try {
      executor_->run(changed);
    } catch (const PublicationAttentionError& e) {
      // This handler has to stay ahead of the more general one: if the attention error derives
      // from the automation error, the reverse order would catch it there and leave the flag
      // false.
      message = e.what();
      attention = true;
    } catch (const PublicationAutomationError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(attention, c.attention) << c.name;
  }
  // Checked once after the loop: no row may get as far as starting a browser.
  EXPECT_EQ(launches_.load(), 0);
}

TEST_F(ExecutorProbes, ChromeIsGoneAfterEveryEnding) {
  std::filesystem::create_directories(enterprise_root() / "ep1");
  test::write_file(store.root.app() / "videos" / "a1.mp4", "video bytes");
  struct Case {
    std::string name, url;
    bool raises;
    std::string status;
  } cases[] = {
      // The shop is not on the page: attention, a hand-off left alone, the time-out write-back.
      {"the page hands over", test::FakeSellerCentre::direct_url("US"), false, "draft"},
      {"the page never opens", "https://127.0.0.1:1/unreachable", true, "draft"},
  };
  for (const auto& c : cases) {
    TaskRecord task = task_record();
    task["publish_url"] = c.url;
    // Reset per row, so that a positive pid below proves that this run started a browser and is
    // not left over from the previous one.
    launched_pid_ = -1;
    bool raised = false;
    try {
      executor_->run(task);
    } catch (const std::exception&) {
      raised = true;
    }
    // A hand-over to a person ends run() normally, while a page that cannot be opened ends it with
    // an exception.
    EXPECT_EQ(raised, c.raises) << c.name;
    ASSERT_GT(launched_pid_, 0) << c.name;
    // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped process still
    // answers, so the browser must be collected as well as ended.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(launched_pid_, 0) != 0; })) << c.name;
    // The stored status is read back from the database, so this covers the write-back and not just
    // the record in memory.
    EXPECT_EQ(value("SELECT status FROM publication_tasks WHERE id = 't1'"), c.status) << c.name;
  }
  // Looked for after both runs, so these show that the pictures exist, not which run made them.
  EXPECT_TRUE(std::filesystem::is_regular_file(evidence() / "calibration-needed.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(evidence() / "manual-wait-timeout.png"));
  test::remove_profile_folder(enterprise_root() / "ep1");
}

}  // namespace
}  // namespace korv::publication
