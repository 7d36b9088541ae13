// Page entry and video mode on the fake chat page, on counted time: the entry state machine,
// quick mode, the recovery reload, the desktop-app promotion. Each row also checks from the
// fake's log which controls were clicked and that nothing was uploaded or typed.
#include "support/executor_page_fixture.h"

namespace korv::generation {
namespace {

using testing_support::ExecutorPageTest;
using PageEntry = ExecutorPageTest;

// Feeds the entry steps a fake page in a chosen state and compares the error text, the traces and
// the clicked controls, in order. A row of this type holds the page's starting scenario, the
// changes a person makes at given counted milliseconds, and the expected outcome. Since the fake
// logs clicks, uploads and sent texts, a row can show how far the executor got as well as how it
// ended. Pauses run on counted time, which lets some tests compare exact durations.
struct EntryCase {
  std::string name;
  nlohmann::json scenario;
  std::vector<std::pair<long long, nlohmann::json>> person;
  std::string error;  // "" when video mode is entered
  std::vector<std::string> traces;
  std::vector<std::string> clicks;
};

// Entry tries the least intrusive way first: nothing is clicked if video mode is already on, then
// the entry control is used directly, then quick mode is chosen first, and finally the page is
// reloaded for recovery.
TEST_F(PageEntry, EnteringVideoMode) {
  // task_mode is a page in another mode whose menu works. menu_never is the same page with a menu
  // that does not open, which is what drives a row into the recovery reload.
  const nlohmann::json task_mode = {{"mode", "task"}};
  const nlohmann::json menu_never = {{"mode", "task"}, {"menu", "never"}};
  // In the first recovery row the entry is hidden and the menu fails after one click, so recovery
  // starts; the reload brings the entry back and it is clicked. In the second the reload changes
  // nothing, so the trigger is clicked twice and the message joins the initial and the recovery
  // error.
  EntryCase cases[] = {
      {"already active, the tag flickering once", {{"video_active", true}},
       {{500, {{"video_active", false}}}, {1000, {{"video_active", true}}}}, "",
       {"video_mode_already_active", "video_mode_ready"}, {}},
      {"the entry control", {}, {}, "", {"video_mode_direct_entry", "video_mode_ready"}, {"video-entry"}},
      {"quick mode first, then a direct entry",
       {{"entry", "hidden"}, {"entry_after_quick", "ready"}, {"quick_mode", task_mode}}, {}, "",
       {"quick_mode_ready", "video_mode_direct_entry", "video_mode_ready"},
       {"mode-trigger", "mode-option-quick", "video-entry"}},
      {"activation never seen", {{"activation", "never"}}, {},
       "已点击豆包视频生成入口，但未确认视频生成模式已激活；当前任务未填写提示词或上传图片。",
       {"video_mode_direct_entry", "video_mode_confirmation_failed"}, {"video-entry"}},
      {"the recovery reload ending in a direct entry",
       {{"entry", "hidden"}, {"quick_mode", menu_never}, {"after_reload", {{"entry", "ready"}}}}, {}, "",
       {"page_entry_recovery_started", "video_mode_direct_entry", "page_entry_recovered", "video_mode_ready"},
       {"mode-trigger", "video-entry"}},
      {"the recovery reload failing as well", {{"entry", "hidden"}, {"quick_mode", menu_never}}, {},
       "豆包首页入口恢复后仍不可用：初始错误=豆包模式菜单未能打开。；恢复错误=豆包模式菜单未能打开。",
       {"page_entry_recovery_started"}, {"mode-trigger", "mode-trigger"}},
      {"the promotion dismissed before the entry click", {{"promotion", nlohmann::json::object()}}, {}, "",
       {"desktop_app_prompt_dismissed", "video_mode_direct_entry", "video_mode_ready"},
       {"promotion-dismiss", "video-entry"}},
      {"the promotion's markers without its control", {{"promotion", {{"control", false}}}}, {},
       "豆包“下载电脑版”弹窗遮挡页面，但未找到“下次提醒我”关闭按钮。", {}, {}},
      {"a promotion that stays", {{"promotion", {{"stays", true}}}}, {}, "豆包“下载电脑版”弹窗关闭后仍遮挡页面。",
       {"desktop_app_prompt_dismissed"}, {"promotion-dismiss"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop clears nothing itself, so the traces and clicks compared below rely on open_case()
    // starting afresh.
    const auto& page = open_case(c.scenario);
    auto ex = executor();
    for (const auto& [moment, change] : c.person) at(moment, change);
    std::string error;
    try {
      ex.enter_video_mode(page, "job-e", tracer());
    } catch (const PageModeUnavailableError& failure) {
      // An empty string is left when no error is thrown, which is how the table marks success.
      error = failure.message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(trace_types(), c.traces);
    EXPECT_EQ(clicked_controls(), c.clicks);
    // Checked for failed rows as well: whichever way entry ends, no image was uploaded and no text
    // was sent.
    EXPECT_TRUE(site_->log_of("upload").empty());
    EXPECT_TRUE(submitted_texts().empty());
    // Applies to the row whose activation is never seen; the other rows leave no such trace.
    if (auto failed = trace("video_mode_confirmation_failed")) {
      EXPECT_EQ(failed->evidence, (data_.app() / "evidence" / "job-e" / "page_entry_dom.json").string());
      nlohmann::json diagnostic = nlohmann::json::parse(std::ifstream(failed->evidence));
      EXPECT_EQ(diagnostic["reason"], "已点击视频生成入口，但未确认输入区视频生成模式已激活");
      // The entry control was still on the page, so the diagnostic tells a missing activation from
      // a missing control.
      EXPECT_EQ(diagnostic["snapshot"]["entries"]["video_generation"]["count"], 1);
    }
    if (auto started = trace("page_entry_recovery_started")) {
      // The trace names the diagnostic file and the first error, so both are on record before the
      // reload replaces the page.
      EXPECT_EQ(started->message, "快速模式入口暂不可用，已保存入口节点诊断 " +
                                      (data_.app() / "evidence" / "job-e" / "page_entry_dom.json").string() +
                                      "；尝试直接进入视频生成并恢复首页状态：豆包模式菜单未能打开。");
    }
  }
}

// One ready check is not enough. With checks half a second apart the control is ready at 0,
// disabled at 500, and ready at 1000 and 1500, so the second ready check in a row comes at 1500
// ms.
TEST_F(PageEntry, AFlickeringControlCountsOnlyAfterTwoReadyChecks) {
  const auto& page = open({{"frames", false}});
  auto ex = executor();
  at(500, {{"entry", "disabled"}});
  at(1000, {{"entry", "ready"}});
  EXPECT_EQ(ex.wait_for_video_generation_entry(page), EntryState::button);
  EXPECT_EQ(sleeper_.elapsed_ms(), 1500);
}

// The clicks show where each case stopped: none when quick mode is on or the switch is missing,
// the trigger alone when the menu fails, and both controls when the option was chosen, whether or
// not it took effect.
TEST_F(PageEntry, QuickModeCases) {
  struct Case {
    std::string name;
    // A null value gives a page without the mode switch.
    nlohmann::json quick_mode;
    std::string error;
    std::vector<std::string> clicks;
  } cases[] = {
      {"already on", {{"mode", "quick"}}, "", {}},
      {"chosen by its text", {{"mode", "task"}}, "", {"mode-trigger", "mode-option-quick"}},
      {"a menu without the option", {{"mode", "task"}, {"menu", "no_quick"}}, "豆包模式菜单未提供“快速”选项。", {"mode-trigger"}},
      {"a menu that never opens", {{"mode", "task"}, {"menu", "never"}}, "豆包模式菜单未能打开。", {"mode-trigger"}},
      {"an option without effect", {{"mode", "task"}, {"takes_effect", false}}, "已选择“快速”但模式未生效。",
       {"mode-trigger", "mode-option-quick"}},
      {"no switch at all", nullptr, "豆包模式切换控件未出现。", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& page = open_case({{"quick_mode", c.quick_mode}});
    auto ex = executor();
    std::string error;
    try {
      ex.ensure_quick_mode(page);
    } catch (const PageModeUnavailableError& failure) {
      error = failure.message();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(clicked_controls(), c.clicks);
  }
  // Kept outside the table because it needs changed selectors rather than another page.
  const auto& page = open_case({});
  // A single space counts as not configured, so the error comes from the settings even though the
  // page itself has nothing wrong with it.
  auto unconfigured = executor({}, [](SelectorData& s) { s["quick_mode"]["option_text"] = " "; });
  try {
    unconfigured.ensure_quick_mode(page);
    ADD_FAILURE() << "an unconfigured quick mode passed";
  } catch (const PageModeUnavailableError& failure) {
    EXPECT_EQ(failure.message(), "未配置豆包“快速”模式切换选择器。");
  }
}

TEST_F(PageEntry, HumanPauseDrawsFromTheConfiguredRange) {
  const auto& page = open({{"frames", false}});
  std::vector<std::pair<long long, long long>> asked;
  ExecutorSettings settings;
  settings.min_action_delay_ms = 50;
  settings.max_action_delay_ms = 90;
  // Built directly instead of through executor(), so that the random draw can be replaced by a
  // function that records its limits.
  DoubaoBrowserExecutor ex(load_selectors(test::FakeDoubaoSite::selectors_path()), data_.app() / "downloads",
                           data_.app() / "evidence", settings,
                           {sleeper_.sleeper(), [&](long long low, long long high) {
                              asked.emplace_back(low, high);
                              // Returning the upper limit makes each pause predictable.
                              return high;
                            }});
  ex.human_pause(page, 1.0);
  ex.human_pause(page, 1.8);
  ex.human_pause(page, 1.5);
  // The draw of 90 is multiplied by the factor and raised to at least 100 ms: 90 × 1.0 gives 100,
  // 90 × 1.8 gives 162 and 90 × 1.5 gives 135.
  EXPECT_EQ(sleeper_.pauses(), (std::vector<long long>{100, 162, 135}));
  // All three draws were asked for with the plain limits 50 and 90, so the factor is applied after
  // the draw and not to the range.
  EXPECT_EQ(asked, (std::vector<std::pair<long long, long long>>(3, {50, 90})));
}

TEST_F(PageEntry, OpeningTheChatPageWaitsForTheExtensionPanel) {
  auto ex = executor();
  // A panel without any rows is enough: the check is for the extension being loaded, not for
  // videos it has found.
  site_->scenario({{"frames", false}, {"panel", {{"rows", nlohmann::json::array()}}}});
  // The page is still blank here, because open_chat_page() does the navigation itself.
  page_ = context_->new_page();
  ex.open_chat_page(*page_, site_->chat_url(), "job-o", tracer());
  EXPECT_EQ(trace_types(), std::vector<std::string>{"extension_ready"});
  page_->close();
  // The same page without the panel; a new tab is opened so that nothing of the first panel
  // remains.
  site_->scenario({{"frames", false}});
  page_ = context_->new_page();
  try {
    // The missing panel is reported as something a person must put right, and the message asks for
    // the extension to be installed and the worker restarted.
    ex.open_chat_page(*page_, site_->chat_url(), "job-o", tracer());
    ADD_FAILURE() << "opened without the panel";
  } catch (const ProfileAttentionError& error) {
    EXPECT_EQ(error.message(), "去水印扩展未在当前 Worker 页面加载；请确认该 Profile 已安装扩展并重启本地 Worker。");
  }
}

}  // namespace
}  // namespace korv::generation
