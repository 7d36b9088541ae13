// Handing the open window to the operator and watching, without ever clicking, for the
// platform's own confirmation: the publish success signal or, where a quality check may be
// submitted by hand, the quality receipt. The success monitor is the same watch without a limit.
#include <cmath>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/selection_scripts.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Applies to each frame separately, so one pass over a page with four unresponsive frames can take
// about twelve seconds.
constexpr milliseconds PROBE_TIMEOUT{3000};

// A browser error while asking counts as closed, since a window that no longer answers cannot be
// watched. Closing the watched page is enough, even if other pages of the context stay open.
bool window_closed(browser::Context& context, const browser::Page& page) {
  try {
    return context.is_closed() || context.pages().empty() || page.is_closed();
  } catch (const browser::BrowserError&) {
    return true;
  }
}

// Rounds to the nearest minute but never below one: 90000 ms gives 2, and 20000 ms gives 1 instead
// of 0.
int whole_minutes(milliseconds duration) {
  return std::max(1, static_cast<int>(std::lround(static_cast<double>(duration.count()) / 60000.0)));
}

}  // namespace

bool TikTokPublicationExecutor::has_publish_success(const browser::Page& page) {
  bool leave_out_posted;
  {
    // In a quality flow's run the English receipt sentence is the quality receipt, never a
    // publication: reading it as success would record a video as published that only went to
    // the quality check.
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Copied under the lock, which is released before the frames are queried, so slow page scripts
    // do not hold up other users of the state.
    leave_out_posted = quality_flow_run_;
  }
  for (const browser::Frame& frame : page.frames()) {
    try {
      // Only the boolean true counts as success; null or any other value moves on to the next
      // frame.
      if (frame.evaluate(scripts::PUBLISH_SUCCESS, nlohmann::json::array({leave_out_posted}), PROBE_TIMEOUT) == true) {
        return true;
      }
    } catch (const browser::BrowserError&) {
      // A frame that is navigating is looked at again on the next tick.
    }
  }
  return false;
}

// Each turn checks the window, the success signal, the quality receipt and the deadline, in that
// order, then captures if due and sleeps one tick. The result is "closed", "published",
// "quality_submitted" or "timeout". Callers compare these texts, so they must keep their spelling.
std::string TikTokPublicationExecutor::wait_for_manual_publish_success(browser::Context& context,
                                                                       const browser::Page& page,
                                                                       std::optional<milliseconds> capture_interval,
                                                                       bool manual_recovery, bool quality_submission,
                                                                       std::optional<milliseconds> limit) {
  const std::string evidence = evidence_.folder().string();
  EvidenceJson started = EvidenceJson::object();
  started["manual_recovery"] = manual_recovery;
  started["quality_submission"] = quality_submission;
  started["timeout_seconds"] = limit ? EvidenceJson(static_cast<double>(limit->count()) / 1000.0) : EvidenceJson(nullptr);
  trace(&page,
        quality_submission ? "等待用户完成 TikTok 质检提交"
        : manual_recovery  ? "等待用户完成 TikTok 最终发布"
                           : "等待用户点击 TikTok 最终发布按钮",
        started);
  // At least 1 ms, because the tick is a divisor just below and a zero pause would make the loop
  // spin.
  const milliseconds tick = std::max(timings_.watch_tick, milliseconds(1));
  // Turns the interval into a number of turns: 30000 ms with a 500 ms tick captures on every 60th
  // turn. Zero means no captures, and an interval shorter than the tick still gives 1.
  const long long capture_every =
      capture_interval ? std::max(1LL, std::llround(static_cast<double>(capture_interval->count()) / tick.count())) : 0;
  std::optional<Clock::time_point> deadline;
  // A negative limit becomes zero. The deadline is tested after the page checks, so even then the
  // page is examined once before "timeout".
  if (limit) deadline = Clock::now() + std::max(*limit, milliseconds(0));

  for (long long n = 0;; ++n) {
    if (window_closed(context, page)) return "closed";
    try {
      // While a quality submission is awaited, a publish signal does not end the watch. A browser
      // error before the callback is caught below, and the next turn detects the success again.
      if (!quality_submission && has_publish_success(page)) {
        trace(&page, "检测到 TikTok 发布成功，正在回写本地任务");
        capture_page(page, "publish-success");
        notify_progress("已检测到 TikTok 发布成功，正在回写任务状态");
        if (callbacks_.success) {
          PublishAccount account = read_selected_account(page);
          std::string product = read_selected_product_id(page);
          // An empty reading must not replace the product remembered earlier, which
          // last_product_id() then hands to the callback.
          if (!product.empty()) remember_selection(std::nullopt, product);
          callbacks_.success(evidence, account, last_product_id());
        }
        return "published";
      }
      // The receipt is looked for on turns 0, 4, 8 and so on, which makes it a slower poll than
      // the success check. A plain success watch skips it entirely.
      if ((manual_recovery || quality_submission) && n % 4 == 0 && has_quality_receipt(page)) {
        // Outside a quality flow the English sentence is also the publication's success: when it
        // appeared between the two reads, the next turn takes it as the success it is.
        if (!quality_submission && has_publish_success(page)) continue;
        trace(&page, "人工接管期间检测到质检回执，正在回写本地任务");
        capture_page(page, "manual-quality-submitted");
        PublishAccount account = read_selected_account(page);
        std::string product = read_selected_product_id(page);
        if (!product.empty()) remember_selection(std::nullopt, product);
        std::string video = read_uploaded_video_id(page);
        // The intent is recorded ahead of the receipt. A failure here is only traced, because the
        // platform already shows the submission and the receipt still has to be written.
        if (callbacks_.quality_submission_pending) {
          try {
            callbacks_.quality_submission_pending(evidence);
          } catch (const std::exception& e) {
            trace(&page, "写质检提交意图未生效，继续回写回执", {{"error", cut_error(e, 300)}});
          }
        }
        // The callback for manual submissions takes precedence; the general one is used only when
        // it is not set.
        auto submitted = callbacks_.manual_quality_submitted ? callbacks_.manual_quality_submitted
                                                              : callbacks_.quality_submitted;
        // A failed write-back is reported to the operator and still ends as "quality_submitted",
        // since the submission has happened on the platform whatever the local record says.
        try {
          if (submitted) submitted(evidence, account, last_product_id(), video);
          notify_progress("已识别到 TikTok 质检提交，正在回写任务状态");
        } catch (const std::exception& e) {
          std::string message = "已识别到 TikTok 质检提交，但本地回写失败：" + cut_error(e, 300) +
                                "；请到 TikTok 后台核对该视频的质检状态";
          if (callbacks_.attention) callbacks_.attention(message, evidence);
          notify_progress(message);
        }
        return "quality_submitted";
      }
    } catch (const browser::BrowserError& e) {
      // Traced only when the turn number is a multiple of 20, so a page that keeps failing does
      // not flood the trace.
      if (n % 20 == 0) trace(&page, "发布成功提示检测暂时失败，将继续重试", {{"error", cut_error(e, 500)}});
    }
    if (deadline && Clock::now() >= *deadline) {
      EvidenceJson details = EvidenceJson::object();
      details["timeout_seconds"] = static_cast<double>(limit->count()) / 1000.0;
      trace(&page, "人工等待超时，准备关闭浏览器窗口", details);
      return "timeout";
    }
    // Turn 0 also qualifies, so a watch with captures records the starting state at once.
    if (capture_every > 0 && n % capture_every == 0) {
      capture_page(page, "manual-current");
      capture_publish_selection_state(page, "人工恢复期间状态");
    }
    pause(tick);
  }
}

// With both flags off the quality receipt is not looked for, and without a limit the watch returns
// only "published" or "closed".
std::string TikTokPublicationExecutor::watch_for_publish_success(browser::Context& context, const browser::Page& page) {
  return wait_for_manual_publish_success(context, page, std::nullopt, false, false, std::nullopt);
}

std::string TikTokPublicationExecutor::await_manual_handoff(
    browser::Context& context, const browser::Page& page, SideTask* success_monitor, bool quality_submission,
    std::optional<milliseconds> limit, const std::function<void(const std::string&, const std::string&)>& timeout_callback,
    const std::string& timeout_message) {
  // Only one watch ever calls the success callback: the hand-off watches on its own.
  if (success_monitor) success_monitor->stop_and_join();
  // A limit given by the caller wins over the configured hand-off time. The same value feeds the
  // minutes in the default message.
  const milliseconds length = limit.value_or(timings_.manual_handoff);
  // Manual recovery is always on here, so a hand-off for publishing also recognizes a quality
  // check the operator submits instead.
  std::string result =
      wait_for_manual_publish_success(context, page, timings_.handoff_capture_interval, true, quality_submission, length);
  if (result != "timeout") return result;
  const std::string minutes = std::to_string(whole_minutes(length));
  // Taken before the callbacks run, so the page's last state is captured before they act on the
  // timeout.
  capture_page(page, "manual-wait-timeout");
  const std::string message = !timeout_message.empty()
                                  ? timeout_message
                                  : "人工等待超时（" + minutes +
                                        " 分钟）仍未检测到 TikTok 发布成功；已关闭浏览器窗口并释放发布账号，请重置任务后重试，"
                                        "或先在 TikTok 后台核对结果。";
  const std::string evidence = evidence_.folder().string();
  // The caller's callback replaces the general one, so a timeout is reported through one of them
  // and not both.
  if (timeout_callback) {
    timeout_callback(message, evidence);
  } else if (callbacks_.manual_timeout) {
    callbacks_.manual_timeout(message, evidence);
  }
  notify_progress(message);
  return "timeout";
}

}  // namespace korv::publication
