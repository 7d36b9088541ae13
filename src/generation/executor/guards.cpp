// Page guards that every phase runs against the live page: the captcha pause (the executor never
// touches a captcha; it waits for the person and the platform), the wait for an open page
// dialog, the pre-submit gate, the profile guard and the quota signal read from the page and
// every embedded frame. Captchas are recognised by their container only, never by page text:
// prompts and chat history may hold verification words.
#include <string>

#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

constexpr auto MAIN_TEXT_LIMIT = 1500ms;
// Shorter than the main limit because the frames are read one after another: three embedded frames
// can add up to about 3 seconds to the main page's 1.5.
constexpr auto FRAME_TEXT_LIMIT = 1000ms;
constexpr auto SECOND = 1000ms;

}  // namespace

// Answers false when no captcha shows at the first look, true when one was seen and then closed;
// one that stays open throws. The requeue flag only changes the message to the trace: the requeue
// itself is raised by pre_submit_gate.
bool DoubaoBrowserExecutor::captcha_wait(const browser::Page& page, const std::string& task_id,
                                         const ExecutionTrace& trace, bool requeue_after_verified_close) {
  auto captcha = page.locator(CAPTCHA_SELECTOR);
  if (!captcha.is_visible()) return false;
  const int wait = settings_.verification_wait_seconds;
  // Captured before the wait, while the container is still on the page.
  std::string evidence = capture_failure(page, task_id).string();
  log_.write("captcha_container_visible", {{"task", task_id},
                                           {"selector", CAPTCHA_SELECTOR},
                                           {"url", page_path_for_log(page)},
                                           {"evidence", evidence}});
  emit(trace, "captcha_waiting",
       "检测到验证码，请先完成平台验证并等待平台自动关闭弹窗（最多 " + std::to_string(wait) + " 秒）", evidence);
  // Pauses first, then looks, so the logged time counts pauses only: closing at the third look
  // logs 3000 ms. A wait of zero or less skips the loop and goes straight to the timeout below.
  for (int second = 1; second <= wait; ++second) {
    pause(SECOND);
    if (!captcha.is_visible()) {
      log_.write("captcha_container_closed", {{"task", task_id},
                                              {"elapsed_ms", std::to_string(second * 1000LL)},
                                              {"result", "verified"},
                                              {"url", page_path_for_log(page)}});
      if (requeue_after_verified_close) {
        emit(trace, "captcha_verified_closed",
             "验证码弹窗已由平台关闭；任务将重新入队，优先原账号；原账号不可用时由其它可用账号安排。");
      } else {
        emit(trace, "manual_verification_completed", "验证码弹窗已关闭，按验证通过继续当前任务");
      }
      pause(500ms);
      return true;
    }
    // Logs at seconds 1, 10, 20 and so on, which shows progress without a line per second.
    if (second == 1 || second % 10 == 0) {
      log_.write("captcha_container_waiting", {{"task", task_id}, {"elapsed_ms", std::to_string(second * 1000LL)}});
    }
  }
  // Captured again, so the thrown error points at the page as it stood when the wait ended.
  evidence = capture_failure(page, task_id).string();
  emit(trace, "manual_verification_required",
       "验证码弹窗 " + std::to_string(wait) + " 秒内未处理，暂停当前任务等待人工验证", evidence);
  // The setting picks the outcome: a positive number of rest minutes raises the kind for a timed
  // retry, zero or less the kind that waits for a person.
  if (settings_.captcha_rest_minutes > 0) {
    throw CaptchaRestRequired("验证码 " + std::to_string(wait) + " 秒内未处理；账号将休息 " +
                                  std::to_string(settings_.captcha_rest_minutes) + " 分钟后自动重试",
                              evidence);
  }
  throw ProfileAttentionError("验证码弹窗未在 3 分钟内关闭；当前任务已暂停等待人工处理", evidence);
}

// Works like captcha_wait for ordinary dialogs: false for none, true for one that was closed, an
// exception when the time runs out. Only the dialog count decides; the overlay count from the DOM
// probe is just logged.
bool DoubaoBrowserExecutor::user_intervention_wait(const browser::Page& page, const std::string& task_id,
                                                   const ExecutionTrace& trace) {
  auto write_probe = [&](const char* phase, std::optional<long long> elapsed_ms, int dialogs, std::size_t overlays) {
    LogFields fields = {{"task", task_id}, {"phase", phase}};
    if (elapsed_ms) fields.emplace_back("elapsed_ms", std::to_string(*elapsed_ms));
    fields.emplace_back("visible_dialogs", std::to_string(dialogs));
    fields.emplace_back("dom_overlays", std::to_string(static_cast<long long>(overlays)));
    fields.emplace_back("url", page_path_for_log(page));
    log_.write("user_intervention_probe", fields);
  };
  auto visible_dialogs = [&] {
    nlohmann::json n = page.evaluate(page_scripts::VISIBLE_DIALOGS);
    // An answer that is not a number counts as no dialog, so the flow continues.
    return n.is_number() ? n.get<int>() : 0;
  };
  int dialogs = visible_dialogs();
  write_probe("initial", std::nullopt, dialogs, read_dom_probe(page).size());
  if (dialogs == 0) return false;
  emit(trace, "manual_intervention_required", "检测到需要用户处理的页面弹窗；Worker 暂停自动操作");
  for (int second = 1; second <= settings_.verification_wait_seconds; ++second) {
    pause(SECOND);
    dialogs = visible_dialogs();
    std::size_t overlays = read_dom_probe(page).size();
    // The zero case is included so that the moment of closing is logged whatever the second.
    if (second == 1 || second % 10 == 0 || dialogs == 0) write_probe("waiting", second * 1000LL, dialogs, overlays);
    if (dialogs == 0) {
      emit(trace, "manual_intervention_completed", "用户弹窗已关闭，继续当前流程");
      return true;
    }
  }
  throw ProfileAttentionError("用户处理弹窗超时；任务已暂停，等待人工处理。");
}

// Checks in the order captcha, quota, dialog, and the first two can end the attempt before the
// wait for a dialog starts. The answer tells only whether a dialog was waited for, not whether a
// captcha was.
bool DoubaoBrowserExecutor::pre_submit_gate(const browser::Page& page, const std::string& task_id,
                                            const ExecutionTrace& trace, bool request_accepted) {
  // Before acceptance the browser state after an interrupted submit is not trusted, so the job
  // restarts; after it, a restart would send the prompt again, so the session goes on.
  const bool requeue = !request_accepted;
  // captcha_wait has to stay on the left of the &&: after acceptance requeue is false, and with
  // the operands swapped the captcha would not be waited for at all. As written, an accepted
  // request waits and then goes on to the quota check.
  if (captcha_wait(page, task_id, trace, requeue) && requeue) {
    throw CaptchaVerificationCompleted(
        "验证码已验证，平台已关闭弹窗；任务将重新入队，优先原账号；原账号不可用时由其它可用账号安排。");
  }
  LivePageSignal live = live_page_signal(page);
  log_.write("verification_probe", {{"task", task_id},
                                    {"phase", "initial"},
                                    {"signal", live.signal.value_or("none")},
                                    {"marker", live.marker.value_or("-")},
                                    {"frames", std::to_string(live.frames)},
                                    {"text_len", std::to_string(static_cast<long long>(live.text_length))},
                                    {"url", page_path_for_log(page)}});
  // An empty optional compares unequal to the text, so a page without a signal passes.
  if (live.signal == "quota") throw QuotaExhaustedError("豆包页面提示：" + live.marker.value_or(""));
  return user_intervention_wait(page, task_id, trace);
}

// Lighter than pre_submit_gate: it reads only the main page's text and ignores dialogs. Without a
// task id the captcha check is skipped, and after a captcha has closed it returns without checking
// the quota.
void DoubaoBrowserExecutor::profile_guard(const browser::Page& page, const std::string& task_id,
                                          const ExecutionTrace& trace) {
  if (!task_id.empty() && captcha_wait(page, task_id, trace, false)) return;
  PageSignal signal = classify_page_signal(body_text(page, MAIN_TEXT_LIMIT), selectors_.section("generation"));
  if (signal.signal == "quota") throw QuotaExhaustedError("豆包页面提示：" + signal.marker.value_or(""));
}

// The first signal wins, with the main page read before the embedded frames. Later texts still add
// to the length and frame counts, which pre_submit_gate writes to its log.
LivePageSignal DoubaoBrowserExecutor::live_page_signal(const browser::Page& page) {
  const SelectorData& generation = selectors_.section("generation");
  LivePageSignal answer;
  auto consider = [&](const std::string& text) {
    answer.text_length += text::length(text);
    if (answer.signal) return;
    PageSignal signal = classify_page_signal(text, generation);
    if (signal.signal) {
      answer.signal = signal.signal;
      answer.marker = signal.marker;
    }
  };
  std::string main_text;
  try {
    // A failed read leaves the text empty instead of ending the probe, so one unreadable part does
    // not hide a signal in another.
    main_text = page.text(MAIN_TEXT_LIMIT);
  } catch (const browser::BrowserError&) {
  }
  consider(main_text);
  for (const browser::Frame& frame : page.frames()) {
    // The main frame's text was already read through the page, so it is neither read nor counted
    // again.
    if (frame.is_main()) continue;
    ++answer.frames;
    std::string frame_text;
    try {
      frame_text = frame.text(FRAME_TEXT_LIMIT);
    } catch (const browser::BrowserError&) {
    }
    consider(frame_text);
  }
  return answer;
}

}  // namespace korv::generation
