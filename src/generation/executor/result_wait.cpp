// Waiting for Doubao to finish the video after the prompt was accepted. Elapsed time is the sum
// of the wait's own pauses: time spent reading the page, or paused behind a captcha or a dialog,
// does not count. The wait never resends anything; a page that stops updating is reloaded on
// the same conversation.
#include <algorithm>

#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

constexpr long long MINUTE_MS = 60000;
constexpr auto PAGE_TEXT_LIMIT = 1500ms;

}  // namespace

// Counts matches in the DOM whether or not they are visible. A blank selector gives 0, so the wait
// then depends on its text and panel signals.
int DoubaoBrowserExecutor::result_card_count(const browser::Page& page) const {
  std::string success = selectors_.text("generation.success");
  if (text::is_blank(success)) return 0;
  return page.locator(success).count();
}

// Checks the last match in document order, not every card.
bool DoubaoBrowserExecutor::success_element_visible(const browser::Page& page) const {
  std::string success = selectors_.text("generation.success");
  if (text::is_blank(success)) return false;
  return page.locator(success).last().is_visible();
}

// Each pass clears blocking prompts first, then reads the page once and tests the quota,
// confirmation, failure and success signals in that order. Returning means that a full or partial
// result was seen; running out of time without one throws.
void DoubaoBrowserExecutor::wait_for_result(const browser::Page& page, const std::string& task_id,
                                            const ExecutionTrace& trace, int cards_before_submit,
                                            int requested_video_count, bool confirmation_already_sent,
                                            bool paid_confirmation_already_sent) {
  const SelectorData& generation = selectors_.section("generation");
  const long long refresh_after = selectors_.integer("generation.refresh_after_seconds", 300, 60) * 1000;
  const long long refresh_interval = selectors_.integer("generation.refresh_interval_seconds", 60, 30) * 1000;
  const long long limit = settings_.generation_timeout_seconds * 1000LL;
  const long long poll = settings_.poll_interval_seconds * 1000LL;
  // A request of zero or less still waits for one result.
  const int wanted = std::max(1, requested_video_count);
  const auto confirmation_markers = selectors_.trimmed_texts("generation.confirmation_texts");

  long long elapsed = 0;
  bool first_pass = true;
  bool confirmation_sent = confirmation_already_sent;
  int last_cards = 0;
  while (elapsed < limit) {
    // Both `continue` paths go back to the loop head without adding to `elapsed`, so the time
    // limit stands still while these handlers report true.
    if (captcha_wait(page, task_id, trace, false)) continue;
    if (resolve_material_authorization_confirmation(page, task_id, trace)) continue;
    if (!paid_confirmation_already_sent) handle_paid_quota_confirmation(page, task_id, trace);

    LivePageSignal live = live_page_signal(page);
    std::string page_text = body_text(page, PAGE_TEXT_LIMIT);
    bool paid_started = paid_generation_started(page_text, generation);
    bool confirmation_visible = first_marker_present(page_text, confirmation_markers).has_value();
    // True only when the elapsed sum is an exact multiple of a minute. With a 5-second poll that
    // is every twelfth pass, and it limits the routine log lines.
    bool on_minute = elapsed % MINUTE_MS == 0;
    if (first_pass || confirmation_visible || on_minute) {
      log_.write("generation_poll", {{"task", task_id},
                                     {"elapsed_ms", std::to_string(elapsed)},
                                     {"body_len", std::to_string(static_cast<long long>(text::length(page_text)))},
                                     {"signal", live.signal.value_or("none")},
                                     {"frames", std::to_string(live.frames)},
                                     {"live_text_len", std::to_string(static_cast<long long>(live.text_length))},
                                     {"confirmation_visible", confirmation_visible ? "true" : "false"},
                                     {"paid_generation_started", paid_started ? "true" : "false"},
                                     {"url", page_path_for_log(page)}});
    }
    // Quota text ends the wait only while the page shows no started paid generation, so
    // `paid_started` has to be computed before this test.
    if (live.signal == "quota") {
      // Doubao's accepted state of a paid generation repeats the free-quota text.
      if (!paid_started) throw QuotaExhaustedError("豆包页面提示：" + live.marker.value_or(""));
      if (first_pass || on_minute) {
        log_.write("generation_quota_copy_ignored", {{"task", task_id},
                                                     {"marker", live.marker.value_or("")},
                                                     {"reason", "paid_generation_already_started"}});
      }
    }
    first_pass = false;

    // At most one reply is sent per wait. The flag is set before the submission is confirmed, and
    // the pass restarts so the next tests read a fresh page. When no reply comes back, the flag
    // stays false and the pass goes on.
    if (!confirmation_sent && confirmation_visible) {
      if (auto reply = handle_generation_confirmation(page, task_id, trace)) {
        confirmation_sent = true;
        confirm_submission(page, *reply);
        continue;
      }
    }
    check_failure_text(page_text);

    int cards = result_card_count(page);
    last_cards = cards;
    // The count can fall below the starting value, for example when fewer cards are rendered, so
    // it is clamped. With 3 cards before and 2 wanted, 5 cards give 2 new ones and satisfy the
    // count; 2 cards give 0, not -1.
    int new_cards = std::max(0, cards - cards_before_submit);
    if (new_cards >= wanted && success_element_visible(page)) return;
    // The text signal carries no count, so it is accepted only when exactly one video was
    // requested.
    if (requested_video_count == 1 && has_success_signal(page_text, generation)) return;

    int rows = extension_panel_ready_row_count(page);
    if (rows >= wanted) {
      emit(trace, "generation_completed_via_extension",
           "豆包正文尚未刷新，但去水印扩展已捕获 " + std::to_string(rows) + " 条当前对话视频；将直接进入下载归档。");
      return;
    }
    // With the defaults of 300 and 60 seconds and a 5-second poll, this reloads at 300, 360, 420
    // and so on. The test needs an exact multiple, so the poll interval decides which passes meet
    // it.
    if (elapsed >= refresh_after && (elapsed - refresh_after) % refresh_interval == 0) {
      refresh_generation_result_page(page, task_id, trace);
      // A reload takes the place of the pause, but a poll interval is still added; otherwise the
      // next pass would meet the same condition and reload again.
      elapsed += poll;
      continue;
    }
    pause(std::chrono::milliseconds(poll));
    elapsed += poll;
  }
  // The bar is lower after the timeout: one card more than before the submit, or one enabled panel
  // row, is enough even if more videos were wanted. `last_cards` holds the count from the latest
  // pass that got as far as counting.
  if (last_cards > cards_before_submit || extension_panel_has_ready_video(page)) {
    emit(trace, "generation_partial", "等待结束时仅确认到部分视频结果；将下载实际可获得的结果，不会重复提交。");
    return;
  }
  throw GenerationUncertainError("豆包已提交超过 " + std::to_string(settings_.generation_timeout_seconds / 60) +
                                 " 分钟，仍未能确认生成结果；为避免重复提交，已停止自动重试并等待人工核对该对话。");
}

// The order matters: the ready element must be visible before the panel is awaited, and the panel
// only has to be attached, not visible. The time spent here isn't measured; the caller adds one
// poll interval for the whole reload.
void DoubaoBrowserExecutor::refresh_generation_result_page(const browser::Page& page, const std::string& task_id,
                                                           const ExecutionTrace& trace) {
  emit(trace, "generation_page_refreshed",
       "等待结果超过 5 分钟且页面未更新；已安全刷新当前豆包对话并继续检查，不会重新发送生成请求。");
  log_.write("generation_page_refresh", {{"task", task_id}, {"url", page_path_for_log(page)}});
  page.bring_to_front();
  page.reload(60000ms);
  page.locator(selectors_.required("page.ready")).wait_for(browser::WaitState::visible, 30000ms);
  page.locator(EXTENSION_PANEL_SELECTOR).wait_for(browser::WaitState::attached, 10000ms);
  pause(1000ms);
}

}  // namespace korv::generation
