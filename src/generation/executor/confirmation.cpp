// Doubao's answers to a first submit that are not yet the generation: a paid-quota consent
// prompt (a money decision: never pressed, the profile goes to a person), a short request for
// confirmation (answered once, and the reply proven to have left the editor), and the
// material-authorisation dialog (only Doubao's exact dialog is confirmed). The prompt is never
// sent again here.
#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

constexpr auto PAGE_TEXT_LIMIT = 1500ms;
constexpr long long PROBE_PAUSE_MS = 500;
// Twenty checks with this pause between them make about ten seconds of pauses in
// confirm_submission, plus up to a second of editor waiting in each.
constexpr int VERIFY_ATTEMPTS = 20;
constexpr const char* EXACT_CONFIRM_TEXT = "确认";

}  // namespace

// Never answers true: either there is no prompt and the result is false, or the error sends the
// profile to a person. All markers must be on the page at once, so one common word alone does not
// stop an account. With no markers configured the check is off.
bool DoubaoBrowserExecutor::handle_paid_quota_confirmation(const browser::Page& page, const std::string& task_id,
                                                           const ExecutionTrace& trace) {
  auto markers = selectors_.trimmed_texts("generation.paid_confirmation_texts");
  if (markers.empty()) return false;
  if (!all_markers_present(body_text(page, PAGE_TEXT_LIMIT), markers)) return false;
  log_.write("paid_confirmation_detected", {{"task", task_id},
                                            {"markers", std::to_string(static_cast<long long>(markers.size()))},
                                            {"url", page_path_for_log(page)}});
  emit(trace, "paid_quota_confirmation_required",
       "检测到豆包付费额度确认；Worker 未代为确认，已将当前账号设为需人工确认，并继续使用其他可用账号。");
  throw ProfileAttentionError(
      "检测到豆包付费额度确认，未自动点击。请在该账号的豆包页面自行确认或取消后，在账号库点击“确认登录／验证完成”恢复该账号。");
}

// Answers with the reply it sent, or with nothing if no marker showed up in time. That reply, not
// the video prompt, is the text confirm_submission has to compare with the editor. At most one
// reply is sent per call.
std::optional<std::string> DoubaoBrowserExecutor::handle_generation_confirmation(const browser::Page& page,
                                                                                 const std::string& task_id,
                                                                                 const ExecutionTrace& trace) {
  auto markers = selectors_.trimmed_texts("generation.confirmation_texts");
  if (markers.empty()) return std::nullopt;
  std::string response = text::trim(selectors_.text("generation.confirmation_response"));
  if (response.empty()) response = DEFAULT_CONFIRMATION_RESPONSE;
  // The general timeout is the default for the initial one, and 15 seconds is the default for
  // both. With 15 the limit is 15000 ms, which at 500 ms a step allows at most 30 probes; a limit
  // of 0 skips the loop and answers nothing.
  const long long fallback = selectors_.integer("generation.confirmation_timeout_seconds", 15, 0);
  const long long limit = selectors_.integer("generation.initial_confirmation_timeout_seconds", fallback, 0) * 1000;
  log_.write("confirmation_probe_begin", {{"task", task_id},
                                          {"timeout_ms", std::to_string(limit)},
                                          {"markers", std::to_string(static_cast<long long>(markers.size()))},
                                          {"url", page_path_for_log(page)}});
  // Grows only by the pauses. Time spent reading the page or in the gate is not counted, so the
  // real wait can be longer than the limit.
  long long elapsed = 0;
  int probes = 0;
  while (elapsed < limit) {
    try {
      // A trial read whose text is thrown away: if the page is too busy to answer, this costs one
      // probe rather than the job. The second read, below the gate, is outside the try, so a
      // timeout there does leave the method.
      body_text(page, PAGE_TEXT_LIMIT);
    } catch (const browser::AutomationTimeoutError&) {
      ++probes;
      log_.write("confirmation_probe_timeout", {{"task", task_id},
                                                {"probe", std::to_string(probes)},
                                                {"elapsed_ms", std::to_string(elapsed)},
                                                {"url", page_path_for_log(page)}});
      pause(std::chrono::milliseconds(PROBE_PAUSE_MS));
      elapsed += PROBE_PAUSE_MS;
      continue;
    }
    ++probes;
    // Only called once Doubao holds the prompt: the gate must not ask for a restart.
    pre_submit_gate(page, task_id, trace, true);
    // Read again because the gate may have taken time or changed the page; the failure check and
    // the marker search must both judge the text as it is now.
    std::string page_text = body_text(page, PAGE_TEXT_LIMIT);
    // Comes before the marker search, so an exception for a failure text prevents any reply from
    // being sent.
    check_failure_text(page_text);
    std::optional<std::string> marker = first_marker_present(page_text, markers);
    // Logs the first probe, each fourth one and any match. Timed-out probes are counted too, so a
    // number can be missing from the results.
    if (probes == 1 || probes % 4 == 0 || marker) {
      log_.write("confirmation_probe_result", {{"task", task_id},
                                               {"probe", std::to_string(probes)},
                                               {"elapsed_ms", std::to_string(elapsed)},
                                               {"body_len", std::to_string(static_cast<long long>(text::length(page_text)))},
                                               {"matched", marker ? "true" : "false"},
                                               {"url", page_path_for_log(page)}});
    }
    if (marker) {
      log_.write("confirmation_marker_detected",
                 {{"task", task_id}, {"marker_len", std::to_string(static_cast<long long>(text::length(*marker)))}});
      emit(trace, "generation_confirmation_detected", "检测到豆包确认提示：" + *marker);
      std::string reply = response;
      const SelectorData& overrides = selectors_.at("generation.confirmation_response_overrides");
      if (overrides.is_object()) {
        for (const auto& [key, value] : overrides.items()) {
          std::string candidate = text::trim(scalar_text(value));
          // Key and marker are compared in the same normalised form. The first matching entry with
          // text wins; a blank one is skipped, so the general response stays in force.
          if (confirmation_form(key) == confirmation_form(*marker) && !candidate.empty()) {
            reply = candidate;
            break;
          }
        }
      }
      browser::Locator editor = wait_for_prompt_input(page, 30000);
      write_prompt_without_keystrokes(editor, reply);
      log_.write("confirmation_response_filled",
                 {{"task", task_id}, {"response_len", std::to_string(static_cast<long long>(text::length(reply)))}});
      pre_submit_gate(page, task_id, trace, true);
      click_submit_safely(page, task_id, trace, true);
      log_.write("confirmation_button_clicked", {{"task", task_id}, {"url", page_path_for_log(page)}});
      emit(trace, "generation_confirmation_sent", "已自动发送豆包确认词：" + reply);
      return reply;
    }
    pause(std::chrono::milliseconds(PROBE_PAUSE_MS));
    elapsed += PROBE_PAUSE_MS;
  }
  return std::nullopt;
}

// Succeeds as soon as the editor holds anything other than the reply, an empty editor included. It
// must therefore run after the reply was written and clicked: before that, any other text would
// pass as proof. The first look comes without a pause.
void DoubaoBrowserExecutor::confirm_submission(const browser::Page& page, const std::string& reply) {
  // Proof that the reply left the editor; comparing with the first prompt would accept a click
  // that did nothing.
  const std::string expected = editor_form(reply);
  const std::string expected_len = std::to_string(static_cast<long long>(text::length(expected)));
  log_.write("confirmation_submission_verify_begin", {{"expected_len", expected_len}});
  for (int attempt = 1; attempt <= VERIFY_ATTEMPTS; ++attempt) {
    std::string current;
    try {
      // A short wait, because the loop itself repeats: an editor that is missing for the moment
      // costs one attempt and is never taken as proof of sending.
      browser::Locator editor = wait_for_prompt_input(page, 1000);
      current = read_prompt_input_text(editor);
    } catch (const std::exception& error) {
      if (is_browser_closed(error)) throw;
      log_.write("confirmation_submission_verify_editor_unavailable",
                 {{"attempt", std::to_string(attempt)}, {"type", error_kind(error)}, {"url", page_path_for_log(page)}});
      pause(std::chrono::milliseconds(PROBE_PAUSE_MS));
      continue;
    }
    std::string now = editor_form(current);
    if (now != expected) {
      log_.write("confirmation_submission_verify_changed",
                 {{"attempt", std::to_string(attempt)},
                  {"editor_len", std::to_string(static_cast<long long>(text::length(now)))},
                  {"expected_len", expected_len}});
      return;
    }
    pause(std::chrono::milliseconds(PROBE_PAUSE_MS));
  }
  log_.write("confirmation_submission_verify_failed", {{"expected_len", expected_len}});
  throw DoubaoExecutionError("豆包页面未确认发送，任务已停止，不会继续等待生成结果。");
}

// True means that a control was clicked without an error, not that the dialog has gone. False
// covers no dialog, no usable control and a failed click alike, so callers that need to tell them
// apart must check the markers themselves. A caller that has just read the page can pass the text
// in and save a read.
bool DoubaoBrowserExecutor::handle_material_authorization_confirmation(const browser::Page& page,
                                                                       const std::string& task_id,
                                                                       const ExecutionTrace& trace,
                                                                       std::optional<std::string> page_text) {
  auto markers = selectors_.trimmed_texts("generation.material_authorization_confirmation_texts");
  std::string button = selectors_.text("generation.material_authorization_confirmation_button");
  if (markers.empty() || text::is_blank(button)) return false;
  if (!page_text) page_text = body_text(page, PAGE_TEXT_LIMIT);
  if (!all_markers_present(*page_text, markers)) return false;
  std::size_t candidates = 0;
  try {
    // Matches of the configured selector come first and are tried first; controls found by their
    // exact text are added only as a fallback.
    std::vector<browser::Locator> controls = page.locator(button).all();
    browser::Locator exact = page.locator(std::string("*:has-text('") + EXACT_CONFIRM_TEXT + "')");
    // The has-text selector also matches elements that merely contain the word, such as the dialog
    // around the button, so the script picks from them. Its indices are positions in this same
    // locator and must be used with it.
    nlohmann::json indices = exact.evaluate_all(page_scripts::EXACT_TEXT_INDICES, nlohmann::json::array({EXACT_CONFIRM_TEXT}));
    for (const auto& index : indices) controls.push_back(exact.nth(index.get<int>()));
    candidates = controls.size();
    for (const browser::Locator& control : controls) {
      if (!control.is_visible() || !control.is_enabled(1000ms)) continue;
      control.click(5000ms);
      emit(trace, "material_authorization_confirmation_sent", "已确认豆包素材授权安全提示，继续当前视频生成任务。");
      // Stops at the first click, so a second matching control is not pressed as well.
      return true;
    }
  } catch (const std::exception& error) {
    if (is_browser_closed(error)) throw;
    log_.write("material_authorization_confirmation_click_failed",
               {{"task", task_id}, {"type", error_kind(error)}, {"url", page_path_for_log(page)}});
    // A failed click is not fatal: resolve_material_authorization_confirmation turns this answer
    // into a wait for the operator.
    return false;
  }
  log_.write("material_authorization_confirmation_button_unavailable",
             {{"task", task_id}, {"count", std::to_string(static_cast<long long>(candidates))}, {"url", page_path_for_log(page)}});
  return false;
}

// False means that no dialog was there; true means it was clicked or has closed. A dialog that
// outlasts the wait ends in an error that parks the profile. The markers are tested here first
// because a false from the handler alone could also mean a dialog that could not be clicked.
bool DoubaoBrowserExecutor::resolve_material_authorization_confirmation(const browser::Page& page,
                                                                        const std::string& task_id,
                                                                        const ExecutionTrace& trace,
                                                                        std::optional<std::string> page_text) {
  auto markers = selectors_.trimmed_texts("generation.material_authorization_confirmation_texts");
  if (markers.empty()) return false;
  if (!page_text) page_text = body_text(page, PAGE_TEXT_LIMIT);
  if (!all_markers_present(*page_text, markers)) return false;
  if (handle_material_authorization_confirmation(page, task_id, trace, page_text)) return true;
  std::string evidence = capture_failure(page, task_id).string();
  emit(trace, "manual_security_confirmation_required",
       "豆包素材安全确认未能自动点击；请在当前浏览器窗口手工确认，Worker 将最多等待 3 分钟。", evidence);
  // One pass per second, as many as the setting says. Each pass reads the page once and tries the
  // click again with that text, so a button that becomes usable late is still pressed without the
  // operator.
  for (int second = 1; second <= settings_.verification_wait_seconds; ++second) {
    pause(1000ms);
    std::string now = body_text(page, PAGE_TEXT_LIMIT);
    // The dialog counts as closed once any one of its markers is missing, the reverse of the test
    // that detected it.
    if (!all_markers_present(now, markers)) {
      emit(trace, "manual_security_confirmation_completed", "豆包素材安全确认已关闭，继续当前视频生成流程");
      return true;
    }
    if (handle_material_authorization_confirmation(page, task_id, trace, now)) return true;
  }
  throw ProfileAttentionError("豆包素材安全确认未在 3 分钟内完成；当前账号已暂停等待人工处理。", evidence);
}

}  // namespace korv::generation
