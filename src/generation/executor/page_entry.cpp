// Bringing a freshly opened Doubao chat page into the composer's video-generation skill: the
// entry wait with its two stable checks, the direct entry, quick mode chosen by the option's
// visible text (never by generated element ids), the desktop-app promotion that can cover the
// entry, and the recovery reload. Every failure to reach a verified video mode is
// PageModeUnavailableError; by then nothing was uploaded or typed.
#include <algorithm>

#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

// Half a second per poll is why the timeouts below, given in seconds, are multiplied by 2: 12
// seconds become 24 polls. Changing this value changes all of those waits.
constexpr auto POLL = 500ms;
constexpr auto ACTION_LIMIT = 5000ms;
constexpr auto PAGE_TEXT_LIMIT = 1500ms;
constexpr auto TEXT_READ_LIMIT = 1000ms;
constexpr long long MINIMUM_HUMAN_PAUSE_MS = 100;

}  // namespace

// With no default case, a compiler can warn when an enumerator is added and not handled. The last
// return covers values outside the enumeration.
const char* entry_state_name(EntryState state) {
  switch (state) {
    case EntryState::active: return "active";
    case EntryState::button: return "button";
    case EntryState::unavailable: return "unavailable";
  }
  return "unavailable";
}

// Looks at the first match alone, which must be both visible and enabled; no match is simply not
// ready. Errors also count as not ready, so callers can keep polling, except a closed browser,
// which is rethrown to stop them.
bool DoubaoBrowserExecutor::first_ready(const browser::Locator& locator) const {
  try {
    nlohmann::json states = locator.first().evaluate_all(page_scripts::ELEMENT_STATES);
    return !states.empty() && states[0].value("visible", false) && states[0].value("enabled", false);
  } catch (const std::exception& error) {
    if (is_browser_closed(error)) throw;
    return false;
  }
}

// Unlike first_ready, goes through all matches: with two hidden and the third usable it answers
// nth(2). Errors are not caught here.
std::optional<browser::Locator> DoubaoBrowserExecutor::first_ready_match(const browser::Page& page,
                                                                         const std::string& selector) const {
  browser::Locator matches = page.locator(selector);
  nlohmann::json states = matches.evaluate_all(page_scripts::ELEMENT_STATES);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i].value("visible", false) && states[i].value("enabled", false)) return matches.nth(static_cast<int>(i));
  }
  return std::nullopt;
}

// Scales a random delay from the configured range: 400 ms drawn with multiplier 0.5 waits 200 ms.
// A very small result is raised to 100 ms.
void DoubaoBrowserExecutor::human_pause(const browser::Page& page, double multiplier) {
  long long drawn = hooks_.random(settings_.min_action_delay_ms, settings_.max_action_delay_ms);
  long long wait = static_cast<long long>(static_cast<double>(drawn) * multiplier);
  pause(std::chrono::milliseconds(std::max(wait, MINIMUM_HUMAN_PAUSE_MS)));
}

// The guard runs once the page is ready and before the extension check, so an exhausted quota or
// an open captcha is reported as such and not as a missing extension.
void DoubaoBrowserExecutor::open_chat_page(const browser::Page& page, const std::string& url, const std::string& task_id,
                                           const ExecutionTrace& trace, bool generation) {
  page.navigate(url, 60000ms);
  page.bring_to_front();
  page.locator(selectors_.required("page.ready")).wait_for(browser::WaitState::visible, 30000ms);
  profile_guard(page, task_id, trace);
  // Only generation needs the extension's panel; other uses of the page are done here.
  if (!generation) return;
  try {
    // The panel only has to exist in the document, not be visible.
    page.locator(EXTENSION_PANEL_SELECTOR).wait_for(browser::WaitState::attached, 10000ms);
  } catch (const browser::AutomationTimeoutError&) {
    throw ProfileAttentionError("去水印扩展未在当前 Worker 页面加载；请确认该 Profile 已安装扩展并重启本地 Worker。");
  }
  emit(trace, "extension_ready", "已加载豆包视频去水印扩展，将使用扩展下载无水印视频");
}

// Without a configured indicator the mode never counts as active, and enter_video_mode then cannot
// succeed, since it ends with this check. A failed check also reads as not active.
bool DoubaoBrowserExecutor::is_video_generation_mode_active(const browser::Page& page) {
  std::string indicator = selectors_.text("mode.active_indicator");
  if (text::is_blank(indicator)) return false;
  try {
    return page.locator(indicator).first().is_visible();
  } catch (const std::exception&) {
    return false;
  }
}

bool DoubaoBrowserExecutor::wait_for_video_generation_mode_active(const browser::Page& page) {
  const long long polls = selectors_.integer("mode.activation_timeout_seconds", 12, 3) * 2;
  int active_in_a_row = 0;
  for (long long poll = 0; poll < polls; ++poll) {
    // A single inactive reading starts the count again: active, inactive, active, active succeeds
    // at the fourth poll. This keeps a tag that only flashes up from passing as confirmation.
    active_in_a_row = is_video_generation_mode_active(page) ? active_in_a_row + 1 : 0;
    if (active_in_a_row >= 2) return true;
    pause(POLL);
  }
  return false;
}

// Tells the caller which way in is open. One sighting of the active mode is enough, as
// enter_video_mode confirms it later, but the button must be ready in two polls running because it
// is about to be clicked. The active check comes before the blank-selector exit, so a page already
// in the mode passes without a configured button.
EntryState DoubaoBrowserExecutor::wait_for_video_generation_entry(const browser::Page& page) {
  const long long polls = selectors_.integer("mode.entry_timeout_seconds", 30, 5) * 2;
  if (is_video_generation_mode_active(page)) return EntryState::active;
  std::string button = selectors_.text("mode.button");
  if (text::is_blank(button)) return EntryState::unavailable;
  browser::Locator control = page.locator(button);
  int stable = 0;
  for (long long poll = 0; poll < polls; ++poll) {
    // Checked again in each poll and before the button, so a mode that becomes active during the
    // wait is not clicked a second time.
    if (is_video_generation_mode_active(page)) return EntryState::active;
    stable = first_ready(control) ? stable + 1 : 0;
    if (stable >= 2) return EntryState::button;
    pause(POLL);
  }
  return EntryState::unavailable;
}

// Answers false when the entry is missing, not ready or times out, which leaves the caller free to
// try another way. A promotion that cannot be closed throws instead.
bool DoubaoBrowserExecutor::try_open_video_generation_directly(const browser::Page& page, const std::string& task_id,
                                                               const ExecutionTrace& trace) {
  std::string button = selectors_.text("mode.button");
  if (text::is_blank(button)) return false;
  browser::Locator control = page.locator(button).first();
  if (!first_ready(control)) return false;
  dismiss_desktop_app_prompt(page, task_id, trace);
  try {
    control.click(ACTION_LIMIT);
    // A visible prompt input only shows that the click led somewhere; whether the video mode is
    // active is confirmed later by enter_video_mode.
    page.locator(selectors_.required("prompt.input")).first().wait_for(browser::WaitState::visible, 12000ms);
  } catch (const browser::AutomationTimeoutError&) {
    return false;
  }
  emit(trace, "video_mode_direct_entry", "已直接点击豆包“视频生成”入口，跳过不稳定的首页模型选择器");
  return true;
}

// Answers true when a promotion was closed, false when none is configured or showing. It throws
// when the promotion has no usable button or stays after the click, since further clicks could
// land on it.
bool DoubaoBrowserExecutor::dismiss_desktop_app_prompt(const browser::Page& page, const std::string& task_id,
                                                       const ExecutionTrace& trace) {
  auto markers = selectors_.trimmed_texts("desktop_app_prompt.markers");
  std::string control = selectors_.text("desktop_app_prompt.dismiss_button");
  const long long polls = selectors_.integer("desktop_app_prompt.timeout_seconds", 8, 3) * 2;
  if (markers.empty() || text::is_blank(control)) return false;
  // All markers must be present together, so page text that holds just one of them does not count
  // as the promotion.
  if (!all_markers_present(body_text(page, PAGE_TEXT_LIMIT), markers)) return false;
  std::optional<browser::Locator> dismiss = first_ready_match(page, control);
  if (!dismiss) {
    throw PageModeUnavailableError("豆包“下载电脑版”弹窗遮挡页面，但未找到“下次提醒我”关闭按钮。");
  }
  dismiss->click(ACTION_LIMIT);
  emit(trace, "desktop_app_prompt_dismissed", "已关闭豆包“下载电脑版”弹窗，继续进入视频生成");
  for (long long poll = 0; poll < polls; ++poll) {
    // The click alone proves nothing; the promotion counts as closed once its markers are no
    // longer all in the page text.
    pause(POLL);
    if (!all_markers_present(body_text(page, PAGE_TEXT_LIMIT), markers)) return true;
  }
  throw PageModeUnavailableError("豆包“下载电脑版”弹窗关闭后仍遮挡页面。");
}

void DoubaoBrowserExecutor::ensure_quick_mode(const browser::Page& page) {
  std::string trigger = selectors_.text("quick_mode.trigger");
  std::string menu = selectors_.text("quick_mode.menu");
  std::string option = selectors_.text("quick_mode.option");
  std::string label = selectors_.text("quick_mode.option_text");
  const long long attempts = selectors_.integer("quick_mode.timeout_seconds", 15, 3) * 2;
  // All four settings are needed, so this is checked before the page is touched and no menu is
  // left open halfway.
  if (text::is_blank(trigger) || text::is_blank(menu) || text::is_blank(option) || text::is_blank(label)) {
    throw PageModeUnavailableError("未配置豆包“快速”模式切换选择器。");
  }
  browser::Locator switch_control = page.locator(trigger).first();
  bool ready = false;
  for (long long attempt = 0; attempt < attempts && !ready; ++attempt) {
    ready = first_ready(switch_control);
    if (!ready) pause(POLL);
  }
  if (!ready) throw PageModeUnavailableError("豆包模式切换控件未出现。");
  // The trigger shows the current mode, so a page already in quick mode returns without a click.
  // Whitespace is ignored because the label may be broken up by spaces or line breaks.
  if (contains_ignoring_whitespace(switch_control.inner_text(TEXT_READ_LIMIT), label)) return;

  switch_control.click(ACTION_LIMIT);
  // When several menus match, the last one in document order is used.
  browser::Locator opened = page.locator(menu).last();
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    // Once the menu is visible its options are gone through a single time, and a menu without the
    // wanted label fails at once instead of being polled again.
    if (opened.is_visible()) {
      for (const browser::Locator& entry : opened.locator(option).all()) {
        if (!entry.is_visible()) continue;
        if (!contains_ignoring_whitespace(entry.inner_text(TEXT_READ_LIMIT), label)) continue;
        entry.click(ACTION_LIMIT);
        // Success is read from the trigger's own text, not assumed from the click. Each phase has
        // its own full set of polls: with 15 seconds configured, the trigger, the menu and this
        // check can each take 30.
        for (long long check = 0; check < attempts; ++check) {
          if (contains_ignoring_whitespace(switch_control.inner_text(TEXT_READ_LIMIT), label)) return;
          pause(POLL);
        }
        throw PageModeUnavailableError("已选择“快速”但模式未生效。");
      }
      throw PageModeUnavailableError("豆包模式菜单未提供“快速”选项。");
    }
    pause(POLL);
  }
  throw PageModeUnavailableError("豆包模式菜单未能打开。");
}

// Either state is good enough here, an active mode or a stable button; the caller still has to
// enter the mode.
void DoubaoBrowserExecutor::wait_for_page_settle(const browser::Page& page) {
  if (wait_for_video_generation_entry(page) == EntryState::unavailable) {
    throw PageModeUnavailableError("快速模式已就绪，但豆包视频生成入口未稳定出现。");
  }
}

// A best effort before the reload: a switch that is missing, already active or times out changes
// nothing for the caller.
void DoubaoBrowserExecutor::restore_home_chat_mode(const browser::Page& page) {
  browser::Locator chat = page.locator(CONVERSATION_SWITCH_SELECTOR).locator("button:has-text('对话')").first();
  if (!first_ready(chat)) return;
  try {
    if (chat.get_attribute("data-active", TEXT_READ_LIMIT) != "true") {
      chat.click(ACTION_LIMIT);
      pause(700ms);
    }
  } catch (const browser::AutomationTimeoutError&) {
  }
}

// True means that the video mode was entered; false means that quick mode and the entry are back
// but the caller still has to enter. It tries the page as it stands first, since that avoids a
// reload.
bool DoubaoBrowserExecutor::recover_video_generation_entry(const browser::Page& page, const std::string& task_id,
                                                           const ExecutionTrace& trace,
                                                           const PageModeUnavailableError& quick_mode_error) {
  EntryState state = wait_for_video_generation_entry(page);
  if (state == EntryState::active) return true;
  if (state == EntryState::button && try_open_video_generation_directly(page, task_id, trace)) return true;

  restore_home_chat_mode(page);
  try {
    page.reload(60000ms);
    page.locator(selectors_.required("page.ready")).wait_for(browser::WaitState::visible, 30000ms);
    pause(1000ms);
  } catch (const browser::AutomationTimeoutError& error) {
    // A reload timeout is turned into the page-mode kind, so the caller sees the same error as for
    // the other entry failures.
    throw PageModeUnavailableError(std::string("豆包首页恢复刷新失败：") + error.what());
  }

  // The state from before the reload no longer applies, so it is read afresh.
  state = wait_for_video_generation_entry(page);
  if (state == EntryState::active) return true;
  if (state == EntryState::button && try_open_video_generation_directly(page, task_id, trace)) {
    emit(trace, "page_entry_recovered", "刷新并恢复豆包首页后已直接进入视频生成");
    return true;
  }
  try {
    ensure_quick_mode(page);
    wait_for_page_settle(page);
  } catch (const PageModeUnavailableError& error) {
    // Joins both messages, because the first cause would otherwise be lost behind the recovery's
    // error.
    throw PageModeUnavailableError("豆包首页入口恢复后仍不可用：初始错误=" + quick_mode_error.message() +
                                   "；恢复错误=" + error.message());
  }
  emit(trace, "page_entry_recovered", "刷新并恢复豆包首页后，快速模式与视频入口已恢复");
  return false;
}

void DoubaoBrowserExecutor::enter_video_mode(const browser::Page& page, const std::string& task_id,
                                             const ExecutionTrace& trace) {
  bool entered = false;
  EntryState state = wait_for_video_generation_entry(page);
  if (state == EntryState::active) {
    emit(trace, "video_mode_already_active", "检测到输入区已激活“视频生成”，不重复切换页面模式。");
    entered = true;
  } else if (state == EntryState::button) {
    // A false answer is not final: it leads to the second attempt further down.
    entered = try_open_video_generation_directly(page, task_id, trace);
  } else {
    try {
      ensure_quick_mode(page);
      emit(trace, "quick_mode_ready", "已切换到快速模式，准备进入视频生成");
      wait_for_page_settle(page);
    } catch (const PageModeUnavailableError& error) {
      // Saved before the recovery, which may reload the page and wipe out the state that caused
      // the error.
      auto diagnostic = capture_page_entry_diagnostic(page, task_id, error.message());
      emit(trace, "page_entry_recovery_started",
           "快速模式入口暂不可用，已保存入口节点诊断 " + (diagnostic ? diagnostic->string() : std::string()) +
               "；尝试直接进入视频生成并恢复首页状态：" + error.message());
      entered = recover_video_generation_entry(page, task_id, trace, error);
    }
  }
  // Reached after a direct click that did not work, after quick mode was set, or after a recovery
  // that answered false. It is the last attempt.
  if (!entered) {
    state = wait_for_video_generation_entry(page);
    if (state == EntryState::active) {
      entered = true;
    } else if (state == EntryState::button) {
      entered = try_open_video_generation_directly(page, task_id, trace);
    }
    if (!entered) {
      throw PageModeUnavailableError("等待输入区视频生成入口超时；当前任务已停止，未填写提示词或上传图片。");
    }
  }
  // Having entered is not proof: the direct way only saw the prompt input. Uploading or typing may
  // start only after this check.
  if (!wait_for_video_generation_mode_active(page)) {
    auto diagnostic =
        capture_page_entry_diagnostic(page, task_id, "已点击视频生成入口，但未确认输入区视频生成模式已激活");
    emit(trace, "video_mode_confirmation_failed", "视频生成入口点击后未出现已激活标签；当前任务未上传图片或填写提示词。",
         diagnostic ? diagnostic->string() : std::string());
    throw PageModeUnavailableError("已点击豆包视频生成入口，但未确认视频生成模式已激活；当前任务未填写提示词或上传图片。");
  }
  // The guard runs again because a captcha or quota notice may have appeared since the page was
  // opened.
  profile_guard(page, task_id, trace);
  emit(trace, "video_mode_ready", "已确认视频生成模式激活，开始填写资料");
  human_pause(page, 1.0);
}

}  // namespace korv::generation
