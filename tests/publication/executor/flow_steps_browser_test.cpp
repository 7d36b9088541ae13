// Flow steps and the overlay-aware click in headless chromium: small fixtures mounted on the fake
// seller centre's probe page, and the editor's own menu.
#include <gtest/gtest.h>

#include "publication/executor/errors.h"
#include "support/files.h"
#include "support/publication_executor_fixture.h"

namespace korv::publication {
namespace {

using testing_support::json_lines;
using testing_support::step_of;
using std::chrono::milliseconds;

// Each test mounts a fixture, runs one or more steps through executor_, then checks two records:
// click counts kept in the page's data attributes and messages in the evidence trace. A test that
// needs other click figures calls use_click_timings before its first step, because that call
// replaces the executor.
class FlowSteps : public testing_support::SellerCentreExecutorTest {
 protected:
  // An executor like the fixture's with its own overlay-click figures.
  void use_click_timings(long long min_budget_ms, long long attempt_ms) {
    // Starts from the fixture's fast timings and changes only the overlay figures, so the other
    // waits stay as they are elsewhere.
    PublicationTimings timings = fast_timings();
    timings.overlay_click_min_budget = milliseconds(min_budget_ms);
    timings.overlay_click_attempt = milliseconds(attempt_ms);
    timings.overlay_retry_pause = milliseconds(50);
    executor_ = std::make_unique<TikTokPublicationExecutor>(
        test::FakeSellerCentre::flow_path(), store.root.app() / "evidence" / "publication",
        publication_run_callbacks(context(), "t1"), store_task_paths(context()), timings);
    // The new executor has to open the evidence directory itself before it runs a step; traces_of
    // reads the trace from that same directory.
    executor_->open_evidence(evidence(), false);
  }

  // The probe page with `html` in a fixed corner of its own, then `script` run on the page.
  const browser::Page& mounted(const std::string& html, const std::string& script = "") {
    const auto& page = open(test::FakeSellerCentre::probe_url(), {{"probe", {{"rows", 0}}}});
    page.locator("#probe").wait_for();
    // The fixed box with a z-index forms its own stacking context, so z-index values inside a
    // fixture, such as 20 or 3000, rank only against each other. Script elements set through
    // innerHTML do not run, which is why behaviour comes in through the separate script.
    page.evaluate(R"JS((html) => {
      const box = document.createElement('div');
      box.id = 'fixture';
      box.setAttribute('style', 'position:fixed; left:0; top:0; width:600px; height:300px; background:#fff; z-index:10');
      box.innerHTML = html;
      document.body.append(box);
    })JS",
                  nlohmann::json::array({html}));
    // Runs after the markup is in the document, so the script can look up its nodes by id.
    if (!script.empty()) page.evaluate(script);
    return page;
  }

  // An element that was never clicked has no clicks entry and reads as 0. A selector that matches
  // nothing is a script error, not 0.
  int counter(const browser::Page& page, const std::string& selector) {
    return page.evaluate("(s) => Number(document.querySelector(s).dataset.clicks || 0)",
                         nlohmann::json::array({selector}))
        .get<int>();
  }

  // Matches the whole message and keeps the order of the file. The trace is read afresh on each
  // call and covers all steps run so far, not just the last.
  std::vector<nlohmann::json> traces_of(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& line : json_lines(evidence() / "automation-trace.jsonl")) {
      if (line["message"] == message) out.push_back(line);
    }
    return out;
  }
};

// Listeners go only on nodes marked data-count that exist when this runs. The button and its
// overlays are siblings, so a click on one does not bubble into the other's count.
constexpr const char* COUNTING = R"JS(() => {
  for (const node of document.querySelectorAll('[data-count]')) {
    node.addEventListener('click', () => { node.dataset.clicks = String(Number(node.dataset.clicks || 0) + 1); });
  }
})JS";

// The button spans 40 to 160 across and 40 to 76 down, so its centre is (100, 58). An overlay has
// to cover that area to intercept a click.
constexpr const char* TARGET_BUTTON =
    "<button id='target' data-count='1' style='position:absolute; left:40px; top:40px; width:120px; height:36px'>"
    "发布</button>";

TEST_F(FlowSteps, SmallWidgetIsHiddenAfterTheInterceptedAttemptAndTheSecondAttemptLands) {
  // One attempt of 600 ms leaves most of the 6000 ms budget for the retry after the interception.
  use_click_timings(6000, 600);
  // The widget's own code puts its style back once after it is first hidden (a re-render), so the
  // first real attempt is intercepted.
  const auto& page = mounted(
      std::string(TARGET_BUTTON) +
          "<div id='widget' data-count='1' data-uid='assistant:float' aria-label='助手' class='assistant-widget' "
          "style='position:fixed; left:30px; top:30px; width:140px; height:56px; z-index:20; background:#fc0'>助手</div>",
      std::string("() => { (") + COUNTING + R"JS()();
        const widget = document.getElementById('widget');
        const style = widget.getAttribute('style');
        let restored = false;
        new MutationObserver(() => {
          if (!restored && widget.style.display === 'none') { restored = true; widget.setAttribute('style', style); }
        }).observe(widget, { attributes: true, attributeFilter: ['style'] });
      })JS");
  executor_->run_step(page, step_of("{type: click, selectors: ['#target'], settle_ms: 0}"), task_record(), 1);
  EXPECT_EQ(counter(page, "#target"), 1);
  EXPECT_EQ(counter(page, "#widget"), 0);
  // The observer restores the style only once, so a widget still hidden at the end has been hidden
  // a second time.
  EXPECT_EQ(page.evaluate("() => getComputedStyle(document.getElementById('widget')).display"), "none");

  // The first message belongs to the move before any click, the second to the move after the
  // interception. One of each shows that the widget was hidden, came back and was hidden again.
  auto before = traces_of("点击流程步骤按钮前已移开遮挡浮层");
  auto retried = traces_of("点击流程步骤按钮被浮层拦截，已移开遮挡元素后重试");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(retried.size(), 1u);
  for (const auto& line : {before[0], retried[0]}) {
    const auto& record = line["details"]["suppressed"][0];
    EXPECT_EQ(record["root"]["uid"], "assistant:float") << line.dump();
    EXPECT_EQ(record["root"]["ariaLabel"], "助手");
    EXPECT_EQ(record["root"]["className"], "assistant-widget");
    EXPECT_EQ(record["floating"], true);
    EXPECT_EQ(record["hidden"], true);
    EXPECT_FALSE(record.contains("reason"));
  }
  // The widget is its own root: the browser names one element, so there is no description.
  EXPECT_FALSE(retried[0]["details"].contains("blocker"));
  EXPECT_TRUE(retried[0]["details"].contains("remaining_ms"));
}

constexpr const char* LARGE_LAYER =
    "<div id='layer' class='guide-layer' data-count='1' "
    "style='position:fixed; left:0; top:0; right:0; bottom:0; z-index:3000; background:rgba(0,0,0,0.3)'>新手引导</div>";

// A layer over the whole viewport is reported but left in place, and the step ends in an error
// once its budget is spent. With wait_ms at 0, the time for retrying comes from the minimum budget
// of 1500 ms.
TEST_F(FlowSteps, LargeLayerIsNeverHiddenAndTheBudgetEndsWithTheTimeOutText) {
  use_click_timings(1500, 400);
  const auto& page = mounted(std::string(TARGET_BUTTON) + LARGE_LAYER, COUNTING);
  try {
    executor_->run_step(page, step_of("{type: click, selectors: ['#target'], wait_ms: 0, require_enabled: false}"),
                        task_record(), 1);
    // Reached only if run_step returns normally. It records a failure without throwing, so the
    // handler below does not swallow it.
    ADD_FAILURE() << "no error";
  } catch (const PublicationAutomationError& e) {
    EXPECT_STREQ(e.what(), "点击流程步骤按钮超时：页面浮层持续遮挡该按钮，请人工接管");
  }
  EXPECT_EQ(counter(page, "#target"), 0);
  // An intercepted attempt must not land on the layer either, since that could set off whatever
  // the overlay does.
  EXPECT_EQ(counter(page, "#layer"), 0);
  EXPECT_EQ(page.evaluate("() => getComputedStyle(document.getElementById('layer')).display"), "block");
  auto retried = traces_of("点击流程步骤按钮被浮层拦截，已移开遮挡元素后重试");
  // A round takes roughly 400 ms for the attempt plus a 50 ms pause, so 1500 ms has room for at
  // least two retries.
  ASSERT_GE(retried.size(), 2u);
  for (const auto& line : retried) {
    const auto& record = line["details"]["suppressed"][0];
    EXPECT_EQ(record["reason"], "overlay_too_large");
    EXPECT_EQ(record["hidden"], false);
    EXPECT_EQ(record["floating"], false);
  }
}

TEST_F(FlowSteps, ClickStepWithAShortWaitStillHasTheMinimumBudget) {
  // The layer goes after a second; the step's own 300 ms would have ended long before.
  use_click_timings(8000, 400);
  // COUNTING is a function expression, so it is wrapped in parentheses and called inside the outer
  // function. The timer that removes the layer starts in the same call.
  const auto& page = mounted(std::string(TARGET_BUTTON) + LARGE_LAYER,
                             std::string("() => { (") + COUNTING +
                                 ")(); setTimeout(() => document.getElementById('layer').remove(), 1000); }");
  executor_->run_step(page, step_of("{type: click, selectors: ['#target'], wait_ms: 300, settle_ms: 0}"),
                      task_record(), 1);
  EXPECT_EQ(counter(page, "#target"), 1);
  // At least one interception must be on record; without it the click could have landed with no
  // layer in the way, and the budget would not have been tested.
  EXPECT_FALSE(traces_of("点击流程步骤按钮被浮层拦截，已移开遮挡元素后重试").empty());
}

// The step's selector is not specific to one input, and the probe page has two. The file must end
// up in probe-file-b and leave probe-file-a empty.
TEST_F(FlowSteps, UploadGoesToTheLastFileInput) {
  const auto& page = open(test::FakeSellerCentre::probe_url(), {{"probe", {{"rows", 0}}}});
  page.locator("#probe").wait_for();
  const auto video = store.root.app() / "videos" / "clip.mp4";
  test::write_file(video, "video bytes");
  TaskRecord task = task_record();
  // The upload step takes its file from the task's stored_path, so the path must point to a file
  // that exists.
  task["stored_path"] = video.string();
  executor_->run_step(page, step_of("{type: upload, selectors: [\"[data-tid='m4b_upload'] input[type='file']\"], "
                                    "settle_ms: 0}"),
                      task, 1);
  auto files = page.evaluate(
      "() => ['probe-file-a', 'probe-file-b'].map((id) => Array.from(document.getElementById(id).files, (f) => f.name))");
  EXPECT_EQ(files, nlohmann::json::parse(R"([[], ["clip.mp4"]])"));
}

TEST_F(FlowSteps, SwitchAlreadyOnIsNotClickedAndAnOffSwitchIsTurnedOn) {
  // The handler flips the state on every click, as a real switch does. A needless click on a
  // switch that is already on would therefore turn it off, and both checks below would fail.
  constexpr const char* SWITCH_SCRIPT = R"JS(() => {
    const node = document.getElementById('aigc');
    node.addEventListener('click', () => {
      node.dataset.clicks = String(Number(node.dataset.clicks || 0) + 1);
      node.setAttribute('aria-checked', node.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
    });
  })JS";
  const std::string step = "{type: ensure_checked, selectors: ['#aigc'], wait_ms: 2000, settle_ms: 0}";
  for (const char* state : {"true", "false"}) {
    const auto& page = mounted(std::string("<button id='aigc' role='switch' aria-checked='") + state + "'>AI</button>",
                               SWITCH_SCRIPT);
    executor_->run_step(page, step_of(step), task_record(), 1);
    EXPECT_EQ(counter(page, "#aigc"), std::string(state) == "true" ? 0 : 1) << state;
    EXPECT_EQ(page.locator("#aigc").get_attribute("aria-checked").value_or(""), "true") << state;
  }
  // A switch that is off and disabled cannot be brought to the wanted state, so the step asks for
  // a person with PublicationAttentionError instead of passing over it.
  const auto& page = mounted("<button id='aigc' role='switch' aria-checked='false' disabled>AI</button>");
  try {
    executor_->run_step(page, step_of(step), task_record(), 1);
    ADD_FAILURE() << "no error";
  } catch (const PublicationAttentionError& e) {
    EXPECT_STREQ(e.what(), "“AI 生成的内容”开关在视频处理完成后仍不可用");
  }
}

TEST_F(FlowSteps, TitleOfRemovedCharactersOnlyIsSkippedUnlessRequired) {
  const auto& page = mounted("<textarea id='title'></textarea>");
  TaskRecord task = task_record();
  // Nothing is left of this title once the separators and blanks are removed, so it counts as
  // empty although the text itself is not. The plain step then leaves the field alone, and
  // required_value turns the same case into an error.
  task["title"] = " & ・ - &  ";
  executor_->run_step(page, step_of("{type: fill, field: title, selectors: ['#title']}"), task, 1);
  EXPECT_EQ(page.locator("#title").input_value(), "");
  try {
    executor_->run_step(page, step_of("{type: fill, field: title, selectors: ['#title'], required_value: true}"), task,
                        1);
    ADD_FAILURE() << "no error";
  } catch (const PublicationAutomationError& e) {
    EXPECT_STREQ(e.what(), "发布任务缺少必填字段：title");
  }
  task["title"] = "  夏日 & 新品  ";
  executor_->run_step(page, step_of("{type: fill, field: title, selectors: ['#title']}"), task, 1);
  // Checks only that the words survive; how the ampersand and outer blanks are rewritten is not
  // fixed here.
  EXPECT_NE(page.locator("#title").input_value().find("夏日"), std::string::npos);
}

// Missing on the first two openings, disabled on the third, ready from the fourth on.
constexpr const char* MENU_HTML =
    "<button id='opener' aria-expanded='false'>创作视频</button><ul id='menu' hidden></ul>"
    "<div id='screen' hidden>上传界面</div>";
// Only clicks that open the menu are counted; a click on an open menu closes it and returns early.
// With a close between openings, the ready item of the fourth opening appears on the seventh click
// of the opener. The item is rebuilt each time, so its clicks are also counted on the body, which
// outlasts it.
constexpr const char* MENU_SCRIPT = R"JS(() => {
  const opener = document.getElementById('opener');
  const menu = document.getElementById('menu');
  let opens = 0;
  opener.addEventListener('click', () => {
    if (!menu.hidden) { menu.hidden = true; opener.setAttribute('aria-expanded', 'false'); return; }
    opens += 1;
    menu.replaceChildren();
    if (opens >= 3) {
      const item = document.createElement('li');
      item.id = 'item';
      item.setAttribute('role', 'menuitem');
      item.textContent = '上传至 TikTok';
      if (opens === 3) item.setAttribute('aria-disabled', 'true');
      item.addEventListener('click', () => {
        if (item.getAttribute('aria-disabled') === 'true') return;
        item.dataset.clicks = String(Number(item.dataset.clicks || 0) + 1);
        document.body.dataset.itemClicks = String(Number(document.body.dataset.itemClicks || 0) + 1);
        if (document.body.dataset.noScreen !== '1') document.getElementById('screen').hidden = false;
      });
      menu.append(item);
    }
    menu.hidden = false;
    opener.setAttribute('aria-expanded', 'true');
  });
})JS";
// The item's handler reveals #screen within the click itself, so a short expect_wait_ms of 300 is
// enough.
constexpr const char* MENU_STEP =
    "{type: click_menu_item, selectors: ['#item'], opener_selectors: ['#opener'], expect_selectors: ['#screen'], "
    "expect_wait_ms: 300, item_wait_ms: 10000, opener_wait_ms: 2000, reopen_delay_ms: 0, close_settle_ms: 0, "
    "opener_settle_ms: 0, settle_ms: 0}";

TEST_F(FlowSteps, MenuItemMissingTwiceThenDisabledOnceIsTracedOncePerStateAndClicked) {
  const auto& page = mounted(MENU_HTML, MENU_SCRIPT);
  executor_->run_step(page, step_of(MENU_STEP), task_record(), 1);
  auto unavailable = traces_of("上传入口暂不可用，将关闭并重新打开菜单");
  // Three openings fail but only two lines are written: the first two share the state "missing"
  // and the third is "disabled". Only the missing state carries a reason.
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0]["details"]["reason"], "菜单项未出现");
  EXPECT_FALSE(unavailable[1]["details"].contains("reason"));
  // Data attributes hold text, so the count is compared with "1" and not with a number.
  EXPECT_EQ(page.evaluate("() => document.body.dataset.itemClicks"), "1");
  EXPECT_EQ(traces_of("已确认进入平台上传界面").size(), 1u);
}

// After the item has been clicked the upload may already be under way on the platform, so a
// missing screen must stop the step. Reopening the menu is only for an item that could not be
// clicked.
TEST_F(FlowSteps, MenuItemClickedWithoutTheUploadScreenIsAnErrorNotRetried) {
  // The editor's own menu: its item is clicked, the drawer never opens.
  const auto& page = open(test::FakeSellerCentre::direct_url("US"), {{"menu_item", "no_upload_screen"}});
  page.locator("button[data-tid='create-video-dropdown']").wait_for();
  try {
    executor_->run_step(page,
                        step_of("{type: click_menu_item, selectors: [\"[role='menuitem'][data-tid='upload-to-tiktok']\"], "
                                "opener_selectors: [\"button[data-tid='create-video-dropdown']\"], "
                                "expect_selectors: [\"[data-tid='m4b_drawer']\"], expect_wait_ms: 500, "
                                "item_wait_ms: 10000, reopen_delay_ms: 0, settle_ms: 0}"),
                        task_record(), 1);
    ADD_FAILURE() << "no error";
  } catch (const PublicationAttentionError& e) {
    EXPECT_STREQ(e.what(),
                 "已点击“上传至 TikTok”，但未进入平台上传界面；已停止自动操作，请检查该入口是否仍在加载或被平台限制");
  }
  // The fake seller centre keeps its own journal, so a second click would show here even if the
  // executor did not trace it.
  EXPECT_EQ(seller_->journal_of("menu_item_click").size(), 1u);
}

TEST_F(FlowSteps, FinalClickStepIsRefusedAndUnknownControlsAreMissing) {
  const auto& page = mounted(TARGET_BUTTON, COUNTING);
  try {
    // A click step is required unless it says otherwise, so with no time to wait the absent
    // control is an error at once, and the message names the selector.
    executor_->run_step(page, step_of("{type: click, selectors: ['#absent'], wait_ms: 0}"), task_record(), 1);
    ADD_FAILURE() << "no error";
  } catch (const PublicationAutomationError& e) {
    EXPECT_STREQ(e.what(), "找不到流程所需页面控件：#absent");
  }
  // Not required and not there: nothing happens.
  executor_->run_step(page, step_of("{type: click, selectors: ['#absent'], required: false}"), task_record(), 1);
  // The page does hold another button, and neither step may fall back to it.
  EXPECT_EQ(counter(page, "#target"), 0);
}

}  // namespace
}  // namespace korv::publication
