// The composer's editor and send button. Text goes in as one value, never key by key, so a
// line break in a prompt can never act as an Enter press that sends early; the send button is
// clicked only after the pre-submit gate and with the download extension's panel unable to
// swallow the click.
#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

// Upper bound on the editor wait: wait_for_prompt_input cuts longer timeouts from its callers down
// to this.
constexpr int PROMPT_INPUT_LIMIT_MS = 30000;
constexpr int PROMPT_INPUT_PAUSE_MS = 250;
constexpr int PROMPT_INPUT_LOG_EVERY_MS = 5000;
constexpr int SUBMIT_ATTEMPTS = 3;
constexpr auto EDITOR_READ_LIMIT = 1000ms;
constexpr auto ACTION_LIMIT = 5000ms;

}  // namespace

// Polls until one element is both visible and enabled. The limit is tested after the probe, so
// even a timeout of 0 looks once; 1000 ms gives five probes, at 0, 250, 500, 750 and 1000. Only
// the pauses count as elapsed, so the real wait is longer by the time the page takes to answer.
browser::Locator DoubaoBrowserExecutor::wait_for_prompt_input(const browser::Page& page, int timeout_ms) {
  const int limit = std::min(timeout_ms, PROMPT_INPUT_LIMIT_MS);
  browser::Locator inputs = page.locator(selectors_.required("prompt.input"));
  std::string state;
  std::string logged;
  for (int elapsed = 0;; elapsed += PROMPT_INPUT_PAUSE_MS) {
    nlohmann::json states = nlohmann::json::array();
    try {
      states = inputs.evaluate_all(page_scripts::ELEMENT_STATES);
    } catch (const std::exception& error) {
      // Other errors leave the list empty, so the probe counts as "count=0" and the loop tries
      // again; a closed browser cannot recover and ends the wait.
      if (is_browser_closed(error)) throw;
    }
    int visible = 0, enabled = 0, found = -1;
    for (std::size_t i = 0; i < states.size(); ++i) {
      bool v = states[i].value("visible", false);
      bool e = states[i].value("enabled", false);
      visible += v;
      enabled += e;
      // Both flags must hold for the same element. The two totals can come from different ones, so
      // "visible=1 enabled=1" in the log does not prove a usable editor.
      if (v && e && found < 0) found = static_cast<int>(i);
    }
    state = "count=" + std::to_string(states.size()) + " visible=" + std::to_string(visible) +
            " enabled=" + std::to_string(enabled);
    if (elapsed == 0 || state != logged || elapsed % PROMPT_INPUT_LOG_EVERY_MS == 0) {
      log_.write("prompt_input_probe", {{"elapsed_ms", std::to_string(elapsed)},
                                        {"count", std::to_string(states.size())},
                                        {"visible", std::to_string(visible)},
                                        {"enabled", std::to_string(enabled)},
                                        {"url", page_path_for_log(page)}});
      logged = state;
    }
    if (found >= 0) return inputs.nth(found);
    if (elapsed >= limit) break;
    pause(std::chrono::milliseconds(PROMPT_INPUT_PAUSE_MS));
  }
  throw DoubaoExecutionError("确认阶段未找到当前可用输入框：" + (state.empty() ? std::string("count=0") : state));
}

std::string DoubaoBrowserExecutor::read_prompt_input_text(const browser::Locator& editor) {
  // The composer may be a text area or a content-editable element; only the first has a value.
  try {
    return editor.input_value(EDITOR_READ_LIMIT);
  } catch (const browser::BrowserClosedError&) {
    throw;
  } catch (const browser::BrowserError&) {
    // Any browser error but a closed browser leads here, a timeout included, so one read can use
    // up both limits, about two seconds.
    return editor.inner_text(EDITOR_READ_LIMIT);
  }
}

// Empty text is refused before the editor is touched. Both sides of the check go through
// editor_form, so only differences that survive it count as a bad write. Only a mismatch earns the
// second round; an error from click, fill or read leaves at once.
void DoubaoBrowserExecutor::write_prompt_without_keystrokes(const browser::Locator& editor, const std::string& text) {
  const std::string trimmed = text::trim(text);
  if (trimmed.empty()) throw DoubaoExecutionError("视频提示词为空，已停止提交。");
  const std::string expected = editor_form(trimmed);
  editor.click(ACTION_LIMIT);
  for (int round = 0; round < 2; ++round) {
    editor.fill("", ACTION_LIMIT);
    editor.fill(trimmed, ACTION_LIMIT);
    if (editor_form(read_prompt_input_text(editor)) == expected) return;
  }
  throw DoubaoExecutionError("提示词写入校验失败，已停止提交以避免发送不完整内容。");
}

bool DoubaoBrowserExecutor::is_submit_ready(const browser::Page& page) {
  nlohmann::json states = page.locator(selectors_.required("submit.button")).evaluate_all(page_scripts::ELEMENT_STATES);
  // Only the first match is judged, because click_submit_safely clicks that same first match.
  if (states.empty()) return false;
  return states[0].value("visible", false) && states[0].value("enabled", false);
}

bool DoubaoBrowserExecutor::make_extension_panel_non_blocking(const browser::Page& page) {
  nlohmann::json changed = page.evaluate(page_scripts::PANEL_NON_BLOCKING);
  return changed.is_boolean() && changed.get<bool>();
}

// Each attempt starts with the gate, as the page may have changed since the last one. A button
// that is not ready uses up an attempt and a second's pause. Only a timed-out click is retried;
// other errors leave at once. A normal return means the click went through, not that the message
// was sent.
void DoubaoBrowserExecutor::click_submit_safely(const browser::Page& page, const std::string& task_id,
                                                const ExecutionTrace& trace, bool request_accepted) {
  browser::Locator submit = page.locator(selectors_.required("submit.button")).first();
  for (int attempt = 1; attempt <= SUBMIT_ATTEMPTS; ++attempt) {
    pre_submit_gate(page, task_id, trace, request_accepted);
    if (!is_submit_ready(page)) {
      pause(1000ms);
      continue;
    }
    if (make_extension_panel_non_blocking(page)) {
      emit(trace, "extension_panel_nonblocking", "去水印扩展面板已改为不拦截发送按钮");
    }
    try {
      submit.scroll_into_view(ACTION_LIMIT);
      submit.click(ACTION_LIMIT);
      return;
    } catch (const browser::AutomationTimeoutError&) {
      // An exception from the gate here ends the submit before another click is tried.
      pre_submit_gate(page, task_id, trace, request_accepted);
      pause(1000ms);
    }
  }
  throw DoubaoExecutionError("发送按钮持续不可点击或被页面弹层遮挡；已停止提交并保留页面证据。");
}

}  // namespace korv::generation
