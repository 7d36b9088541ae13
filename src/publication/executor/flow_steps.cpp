// One flow step on the seller-centre page, and the two ways the executor clicks a control. The
// seller centre pins small floating widgets over its drawer footers: a control can be visible,
// enabled and stable and still lose every real click to one of them, so the click spends its
// budget in bounded attempts and hides the covering widget between them, never forcing past
// the browser's checks (a forced click would land on the widget).
#include "publication/executor/flow_steps.h"

#include <regex>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/selection_rules.h"
#include "publication/executor/task_fields.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// This limit also bounds the script run in suppress_blocking_overlay, so one scroll or one overlay
// sweep holds a click back for at most about five seconds.
constexpr milliseconds SCROLL_TIMEOUT{5000};
constexpr milliseconds SWITCH_CLICK_TIMEOUT{5000};
constexpr milliseconds SWITCH_RETRY_PAUSE{400};
constexpr milliseconds ATTRIBUTE_TIMEOUT{2000};
// click_final_publish uses this when the step has no wait_ms of its own. The same figure goes
// whole to the lookup, the enabled wait and the click, so it limits each stage and not their sum.
constexpr long long FINAL_PUBLISH_WAIT_MS = 60000;
constexpr std::size_t TAG_CHARS = 300;

// Hides the floating root of whatever covers the control at its centre, bottom and top edge.
// Only a root no larger than half the viewport each way that already carries an inline style is
// hidden; a large layer is the page's own content and is left alone.
constexpr const char* SUPPRESS_BLOCKING_OVERLAY = R"JS((el) => {
  const doc = document.documentElement;
  const vw = window.innerWidth || (doc && doc.clientWidth) || 0;
  const vh = window.innerHeight || (doc && doc.clientHeight) || 0;
  const out = [];
  const box = el.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return out;
  const edge = Math.min(6, Math.max(1, box.height / 4));
  const cx = box.left + box.width / 2;
  const points = [[cx, box.top + box.height / 2], [cx, box.bottom - edge], [cx, box.top + edge]];
  const describe = (n) => ({
    tag: String(n.tagName || '').toLowerCase(),
    uid: n.getAttribute('data-uid') || '',
    ariaLabel: n.getAttribute('aria-label') || '',
    className: typeof n.className === 'string' ? n.className : '',
  });
  for (const [x, y] of points) {
    if (x < 0 || y < 0 || x > vw || y > vh) continue;
    const top = document.elementFromPoint(x, y);
    if (!top || top === el || el.contains(top) || top.contains(el)) continue;
    let root = null;
    for (let n = top; n && n !== document.body && n !== doc; n = n.parentElement) {
      const position = getComputedStyle(n).position;
      if (position === 'fixed' || position === 'absolute') { root = n; break; }
    }
    if (!root) root = top;
    const rb = root.getBoundingClientRect();
    const floating = rb.width <= vw / 2 && rb.height <= vh / 2;
    const record = { blocker: describe(top), root: describe(root), floating, hidden: false };
    if (!floating) {
      record.reason = 'overlay_too_large';
    } else if (root.style && root.style.display === 'none') {
      record.hidden = true;
      record.reason = 'already_hidden';
    } else if (!root.getAttribute('style')) {
      record.reason = 'no_inline_style';
    } else {
      root.style.setProperty('display', 'none', 'important');
      record.hidden = true;
    }
    out.push(record);
  }
  return out;
})JS";

// Goes negative once the deadline has passed. The cast drops fractions, so 0.7 ms left reads as 0,
// which click_control already treats as spent.
long long ms_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
}

void scroll_quietly(const browser::Locator& control) {
  try {
    control.scroll_into_view(SCROLL_TIMEOUT);
  } catch (const browser::BrowserError&) {
    // The click scrolls again itself; a control that cannot be scrolled now may still be clickable.
  }
}

}  // namespace

// The message text is the only thing examined, so click_control's choice between retrying and
// rethrowing rests on the browser keeping this wording.
bool is_pointer_interception(const std::exception& error) {
  return std::string(error.what()).find(POINTER_INTERCEPTION_MARKER) != std::string::npos;
}

// Looks only at the text between the last line break before the marker and the marker itself, so
// tags on earlier log lines are ignored. For `<span class="a">x</span> from <div id="b">y</div>
// subtree intercepts pointer events` the blocker is `<span class="a">` and the container is `<div
// id="b">`.
EvidenceJson describe_pointer_interception(const std::string& error_text) {
  EvidenceJson out = EvidenceJson::object();
  std::size_t marker = error_text.find(POINTER_INTERCEPTION_MARKER);
  if (marker == std::string::npos) return out;
  std::string before = error_text.substr(0, marker);
  std::size_t line = before.rfind('\n');
  if (line != std::string::npos) before = before.substr(line + 1);
  // The first character after `<` may not be a slash, which leaves closing tags out. Later slashes
  // are allowed, so a tag with a path in an attribute still matches.
  static const std::regex OPENING_TAG("<[^<>/\\n][^<>\\n]*>");
  std::vector<std::string> tags;
  for (std::sregex_iterator it(before.begin(), before.end(), OPENING_TAG), end; it != end; ++it) {
    tags.push_back(it->str());
  }
  // With a single tag, blocker and container would be the same element, so nothing is reported
  // rather than a misleading pair.
  if (tags.size() < 2) return out;
  out["blocker"] = text::cut(text::sanitize_utf8(tags.front()), TAG_CHARS);
  out["container"] = text::cut(text::sanitize_utf8(tags.back()), TAG_CHARS);
  return out;
}

// Kinds that need no shared lookup are handled first and return. Upload, click, wait_for and
// ensure_checked then share one find_visible call. A kind with its own selectors or its own
// waiting must be placed above that call, or it would first wait for a control it does not use.
void TikTokPublicationExecutor::run_step(const browser::Page& page, const FlowStep& step, const TaskRecord& task,
                                         int) {
  const std::string& kind = step.type();
  const long long wait_ms = step.wait_ms();

  if (kind == "handoff") {
    if (step.is_final()) {
      // The product name is prepared before the button is looked for, so this happens even when an
      // optional button turns out to be absent. Only the final hand-off passes the longer boundary
      // wait from timings_.
      prepare_product_name_for_submission(page, "最终发布交接", timings_.product_name_boundary_wait.count());
    } else {
      prepare_product_name_for_submission(page, "人工发布交接");
    }
    auto control = find_visible(page, step.selectors(), step.required(), wait_ms);
    if (!control) return;
    if (step.flag("require_enabled", false)) wait_for_enabled(*control, wait_ms, &page);
    scroll_quietly(*control);
    return;  // the operator (or the final publish click) presses it, never this step
  }

  if (kind == "fill") {
    const std::string field = step.text("field");
    // Trimmed again after the title is sanitized, because removing characters can expose blanks at
    // the ends. A title with nothing left then counts as missing.
    std::string value = text::trim(task_text(task, field.c_str()));
    if (field == "title") value = text::trim(sanitize_publish_title(value));
    // Decided before the page is touched: an empty optional value leaves whatever the field
    // already holds and does not clear it.
    if (value.empty()) {
      if (step.flag("required_value", false)) throw PublicationAutomationError("发布任务缺少必填字段：" + field);
      return;
    }
    auto control = find_visible(page, step.selectors(), step.required(), wait_ms);
    if (!control) return;
    control->fill(value);
    return;
  }

  if (kind == "select_product_by_id") return select_product_by_id(page, task, step);
  if (kind == "select_publish_account") return select_publish_account(page, task, step);
  if (kind == "select_asia_publish_account") return select_asia_publish_account(page, task, step);
  if (kind == "submit_quality_check") {
    // The quota is checked before the submission starts, so an exhausted quota stops the step with
    // nothing submitted by it.
    if (step.flag("check_quality_quota", false)) raise_if_quality_submission_quota_exhausted(page, "提交质检");
    return submit_quality_check(page, step);
  }
  if (kind == "click_menu_item") return click_menu_item(page, step);

  const bool upload = kind == "upload";
  // The two trailing flags let an upload accept a hidden control and prefer the last match, since
  // file inputs are often hidden behind a styled button. Other kinds need a visible control.
  auto control = find_visible(page, step.selectors(), step.required(), wait_ms, upload, upload);
  if (!control) return;

  // Finding the control was the whole task. An optional control that is absent has already
  // returned above, without the settle pause.
  if (kind == "wait_for") {
    pause(milliseconds(step.settle_ms()));
    return;
  }
  if (upload) {
    if (step.flag("check_quality_quota", false)) raise_if_quality_submission_quota_exhausted(page, "上传视频");
    const std::string stored = task_text(task, "stored_path");
    // The task's stored path is mapped through the video_file hook when one is set, otherwise it
    // is used as it stands.
    std::filesystem::path video = paths_.video_file ? paths_.video_file(stored) : std::filesystem::path(stored);
    control->set_input_files({video});
    pause(milliseconds(step.settle_ms()));
    return;
  }
  if (kind == "click") {
    // Keeps the final button out of ordinary steps at the point of clicking. The final click
    // belongs to click_final_publish, which stores the intent first.
    if (step.is_final()) throw PublicationAutomationError("流程配置不能自动点击最终发布按钮");
    // Unlike a hand-off, a click waits for an enabled control unless the step turns that off.
    if (step.flag("require_enabled", true)) wait_for_enabled(*control, wait_ms, &page);
    click_control(page, *control, wait_ms, "流程步骤按钮");
    pause(milliseconds(step.settle_ms()));
    return;
  }
  if (kind == "ensure_checked") {
    // The floor of one second leaves time for polling even when wait_ms is 0. The clock starts
    // after the shared lookup, so time spent there is not deducted.
    const auto deadline = Clock::now() + milliseconds(std::max(wait_ms, 1000LL));
    while (Clock::now() < deadline) {
      // The switch is looked up afresh on each round without waiting, because the page may redraw
      // it while the video is processed.
      auto current = find_visible(page, step.selectors(), false, 0);
      if (current) {
        // Read before clicking: the control toggles, so clicking one that is already on would turn
        // it off. It is read again after the click, even a failed one, because the click may have
        // landed before the error.
        if (is_checked(*current)) return;
        if (is_enabled(*current)) {
          try {
            current->click(SWITCH_CLICK_TIMEOUT);
          } catch (const browser::BrowserError&) {
            // The switch is read again below; a refused click is just another round.
          }
          pause(milliseconds(step.settle_ms()));
          if (is_checked(*current)) return;
        }
      }
      pause(SWITCH_RETRY_PAUSE);
    }
    throw PublicationAttentionError("“AI 生成的内容”开关在视频处理完成后仍不可用");
  }
  throw PublicationAutomationError("不支持的发布流程步骤：" + kind);
}

// Returns one record per covered point, whose `hidden` field tells a layer that was hidden from
// one left in place. A failed script or an unexpected result gives an empty array, so this helper
// does not turn a browser error into a failed click.
EvidenceJson TikTokPublicationExecutor::suppress_blocking_overlay(const browser::Locator& locator) {
  EvidenceJson out = EvidenceJson::array();
  nlohmann::json result;
  try {
    result = locator.evaluate(SUPPRESS_BLOCKING_OVERLAY, nlohmann::json::array(), SCROLL_TIMEOUT);
  } catch (const browser::BrowserError&) {
    return out;
  }
  if (!result.is_array()) return out;
  for (const auto& record : result) {
    if (record.is_object()) out.push_back(EvidenceJson(record));
  }
  return out;
}

void TikTokPublicationExecutor::click_control(const browser::Page& page, const browser::Locator& locator,
                                              long long wait_ms, const std::string& label) {
  // The budget covers all attempts together. With a minimum of 30000 ms and attempts of 15000 ms,
  // a wait_ms of 10000 gives a budget of 30000: a first attempt of up to 15000, then a second with
  // what is left.
  const long long budget = std::max(wait_ms, static_cast<long long>(timings_.overlay_click_min_budget.count()));
  const auto deadline = Clock::now() + milliseconds(budget);
  scroll_quietly(locator);
  EvidenceJson suppressed = suppress_blocking_overlay(locator);
  if (!suppressed.empty()) trace(&page, "点击" + label + "前已移开遮挡浮层", {{"suppressed", suppressed}});
  const std::string covered = "点击" + label + "超时：页面浮层持续遮挡该按钮，请人工接管";
  bool intercepted = false;
  while (true) {
    const long long remaining = ms_until(deadline);
    if (remaining <= 0) throw PublicationAutomationError(covered);
    try {
      locator.click(milliseconds(std::min(remaining, static_cast<long long>(timings_.overlay_click_attempt.count()))));
      return;
    } catch (const browser::BrowserError& e) {
      // Only an interception is worth another attempt. Any other error leaves unchanged, except a
      // timeout that follows an earlier interception.
      if (!is_pointer_interception(e)) {
        // Once a layer has intercepted this click, an attempt that runs out (even one cut short by
        // the budget's end before the browser found the element again) is the covered-button case.
        if (intercepted && dynamic_cast<const browser::AutomationTimeoutError*>(&e)) {
          throw PublicationAutomationError(covered);
        }
        throw;
      }
      intercepted = true;
      suppressed = suppress_blocking_overlay(locator);
      EvidenceJson details = describe_pointer_interception(e.what());
      details["suppressed"] = suppressed;
      // Measured before the attempt that just failed, so it is the budget that attempt started
      // with and not what is left now.
      details["remaining_ms"] = remaining;
      trace(&page, "点击" + label + "被浮层拦截，已移开遮挡元素后重试", details);
      if (suppressed.empty()) pause(timings_.overlay_retry_pause);
    }
  }
}

// The order matters: attention texts, button, enabled state and product name are all settled
// before the intent is stored, and the click comes straight after it. If the click throws, the
// stored intent is not withdrawn here and the progress message is not sent.
void TikTokPublicationExecutor::click_final_publish(const browser::Page& page, const FlowStep& step) {
  FlowData own_attention = FlowData::object();
  // raise_if_attention takes a mapping shaped like a flow profile, so the step's own texts are
  // wrapped under that key.
  own_attention["attention_texts"] = step.texts("attention_texts");
  raise_if_attention(page, own_attention);
  // Read by key instead of through step.wait_ms(), so that this method's own default applies when
  // the field is absent.
  const long long wait_ms = step.integer("wait_ms", FINAL_PUBLISH_WAIT_MS);
  // Always required: a final step whose button is not there must never be reported as clicked.
  auto control = find_visible(page, step.selectors(), true, wait_ms, false, step.flag("prefer_last", false));
  wait_for_enabled(*control, wait_ms, &page);
  scroll_quietly(*control);
  prepare_product_name_for_submission(page, "最终发布");
  // The intent is stored before the click; a refusal (the task moved meanwhile) stops here.
  if (callbacks_.final_submission) callbacks_.final_submission(evidence_.folder().string());
  click_control(page, *control, wait_ms, "最终发布按钮");
  notify_progress("已点击 TikTok 最终发布，正在等待平台确认");
}

// Looks for the item and, while it is missing or disabled, has refresh_menu close and reopen the
// menu until item_wait runs out. The item is clicked once at most: after that click the method
// returns or throws, so an upload entry is not pressed twice.
void TikTokPublicationExecutor::click_menu_item(const browser::Page& page, const FlowStep& step) {
  const long long click_wait = step.wait_ms();
  const long long opener_wait = step.integer("opener_wait_ms", 15000);
  const long long item_wait = std::max(step.integer("item_wait_ms", 90000), 1000LL);
  const long long reopen_delay = step.integer("reopen_delay_ms", 3000);
  // Tested only at the top of the loop, so a menu refresh already under way can run past it.
  const auto deadline = Clock::now() + milliseconds(item_wait);
  const std::vector<std::string> selectors = step.selectors();
  trace(&page, "等待“上传至 TikTok”入口可用", {{"timeout_ms", item_wait}});
  std::string last_state;
  while (Clock::now() < deadline) {
    auto item = find_visible(page, selectors, false, 0);
    if (item && is_enabled(*item)) {
      trace(&page, "上传入口已可用，准备点击", describe_locator(item));
      item->click(milliseconds(click_wait));
      pause(milliseconds(step.settle_ms()));
      trace(&page, "已点击上传入口，等待平台上传界面");
      const std::vector<std::string> expected = step.selectors("expect_selectors");
      // Without expect_selectors there is nothing to verify, and the click alone counts as
      // success.
      if (expected.empty()) return;
      if (find_visible(page, expected, false, step.integer("expect_wait_ms", 15000),
                       step.flag("expect_allow_hidden", false))) {
        trace(&page, "已确认进入平台上传界面", {{"selectors", expected}});
        return;
      }
      throw PublicationAttentionError(
          "已点击“上传至 TikTok”，但未进入平台上传界面；已停止自动操作，请检查该入口是否仍在加载或被平台限制");
    }
    const std::string state = item ? "disabled" : "missing";
    // Traces only a change of state: missing, missing, disabled gives two entries, not three.
    if (state != last_state) {
      EvidenceJson details = item ? describe_locator(item) : EvidenceJson{{"reason", "菜单项未出现"}};
      trace(&page, "上传入口暂不可用，将关闭并重新打开菜单", details);
      last_state = state;
    }
    // An item that was found proves the menu is open, even if it is disabled, so the refresh must
    // close it first.
    refresh_menu(page, step, item.has_value(), opener_wait, reopen_delay);
  }
  throw PublicationAutomationError("等待发布入口可用超时：" + joined(selectors));
}

void TikTokPublicationExecutor::refresh_menu(const browser::Page& page, const FlowStep& step, bool close_first,
                                             long long opener_wait_ms, long long reopen_delay_ms) {
  auto opener = find_visible(page, step.selectors("opener_selectors"), true, opener_wait_ms);
  wait_for_enabled(*opener, opener_wait_ms, &page);
  // Stays false when the attribute is absent or cannot be read; close_first then decides alone
  // whether the menu is closed.
  bool expanded = false;
  try {
    expanded = opener->get_attribute("aria-expanded", ATTRIBUTE_TIMEOUT).value_or("") == "true";
  } catch (const browser::BrowserError&) {
  }
  // The opener works as a toggle. An open menu needs two clicks, one to close and one to reopen,
  // while a closed one needs only the last click. Skipping this test would leave an open menu
  // closed.
  if (close_first || expanded) {
    trace(&page, "关闭当前创作视频菜单", {{"aria_expanded", expanded}});
    opener->click(timings_.click_timeout);
    pause(milliseconds(std::max(step.integer("close_settle_ms", 400), 0LL)));
  }
  pause(milliseconds(std::max(reopen_delay_ms, 0LL)));
  // Checked again because the opener may have been disabled during the pause.
  wait_for_enabled(*opener, opener_wait_ms, &page);
  trace(&page, "重新打开创作视频菜单");
  opener->click(timings_.click_timeout);
  pause(milliseconds(std::max(step.integer("opener_settle_ms", 500), 0LL)));
}

}  // namespace korv::publication
