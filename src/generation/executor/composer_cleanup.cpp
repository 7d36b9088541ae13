// Clearing what Doubao restored into the composer from an earlier visit, before the video mode
// is entered and before anything is uploaded, so a new job never joins an unfinished one. Only
// calibrated selectors are used; where automatic clean-up fails the job waits in the same
// visible window for the operator, without a limit, and never moves to another profile.
#include <algorithm>

#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

constexpr auto ACTION_LIMIT = 5000ms;
constexpr long long OPERATOR_POLL_MS = 1000;
constexpr long long OPERATOR_LOG_EVERY_MS = 10000;

// True at 1000 ms and then at 10000, 20000 and so on. It relies on the callers counting in whole
// steps of OPERATOR_POLL_MS.
bool log_operator_wait(long long elapsed_ms) {
  return elapsed_ms == OPERATOR_POLL_MS || elapsed_ms % OPERATOR_LOG_EVERY_MS == 0;
}

}  // namespace

// Counts the cards through a page script rather than a locator, so it can check the result of
// delete_detected_cards independently. A count missing from the script's answer reads as 0. The
// clean-up decisions in this file use attachment_count alone.
AttachmentState DoubaoBrowserExecutor::composer_attachment_state(const browser::Page& page) {
  nlohmann::json state = page.evaluate(page_scripts::ATTACHMENT_STATE,
                                       nlohmann::json::array({selectors_.text("composer.container", "#input-engine-container"),
                                                              selectors_.text("composer.attachment_card")}));
  return {state.value("attachment_count", 0), state.value("native_file_count", 0), state.value("visual_tile_count", 0)};
}

// Answers true only when the page has been seen empty afterwards; false means the caller must hand
// over to the operator. Without both selectors nothing is clicked.
bool DoubaoBrowserExecutor::delete_detected_cards(const browser::Page& page, const std::string& task_id, int count) {
  std::string card_selector = selectors_.text("composer.attachment_card");
  std::string delete_selector = selectors_.text("composer.attachment_delete_button");
  if (text::is_blank(card_selector) || text::is_blank(delete_selector)) return false;
  // The count caps the deletions: three detected cards allow at most three clicks, and a count of
  // 0 still allows one. The cards are looked up again in each round, since a deletion shifts the
  // rest, and the loop stops early once none match.
  for (int round = 0; round < std::max(1, count); ++round) {
    browser::Locator cards = page.locator(card_selector);
    if (cards.count() == 0) break;
    browser::Locator card = cards.first();
    if (!card.is_visible()) return false;
    // The delete button is looked up and tested only after the hover and a short pause, so a
    // button that shows itself on hover has time to appear.
    card.hover(ACTION_LIMIT);
    pause(150ms);
    // Searched inside the card, so a matching button elsewhere on the page is not clicked.
    browser::Locator remove = card.locator(delete_selector).first();
    if (!first_ready(remove)) return false;
    remove.click(ACTION_LIMIT);
    pause(300ms);
  }
  // Two zero counts in a row are needed, so a single reading taken while the page redraws does not
  // pass. Counts of 0, 1, 0, 0 succeed at the fourth check, after two seconds of pauses; eight
  // checks without such a pair give up after four.
  int zeros_in_a_row = 0;
  for (int check = 0; check < 8; ++check) {
    pause(500ms);
    zeros_in_a_row = composer_attachment_state(page).attachment_count == 0 ? zeros_in_a_row + 1 : 0;
    if (zeros_in_a_row >= 2) return true;
  }
  return false;
}

// Returns only once the composer reads as free of cards; otherwise it throws. The steps are
// detection, one automatic attempt, then an open-ended wait for the operator.
void DoubaoBrowserExecutor::clear_restored_composer_attachments_if_present(const browser::Page& page,
                                                                           const std::string& task_id,
                                                                           const ExecutionTrace& trace) {
  AttachmentState state = composer_attachment_state(page);
  if (state.attachment_count == 0) return;
  // Captured before the first deletion, so the evidence shows the cards as they were found. Later
  // events and interruptions point to the same capture.
  const std::string evidence = capture_failure(page, task_id).string();
  emit(trace, "composer_attachment_detected",
       "检测到输入区残留 " + std::to_string(state.attachment_count) + " 个图片卡片；仅本次点击其真实删除按钮。", evidence);
  bool deleted = false;
  try {
    deleted = delete_detected_cards(page, task_id, state.attachment_count);
  } catch (const std::exception& error) {
    if (is_browser_closed(error)) {
      throw ComposerAttachmentCleanupInterrupted("清理遗留附件时浏览器已关闭；当前任务已暂停，不会切换其他 Profile。",
                                                 evidence);
    }
    // A failed deletion is only logged: deleted stays false and the operator wait below takes
    // over.
    log_.write("composer_attachment_delete_failed",
               {{"task", task_id}, {"type", error_kind(error)}, {"message", error_text(error)}});
  }
  if (deleted) {
    emit(trace, "composer_attachment_cleared", "已删除恢复的图片卡片，继续既有视频生成入口。");
    return;
  }
  emit(trace, "manual_attachment_cleanup_required",
       "输入区残留图片卡片无法自动删除；已暂停当前任务并保留窗口，请删除图片卡片。不会切换 Profile。", evidence);
  for (long long elapsed = OPERATOR_POLL_MS;; elapsed += OPERATOR_POLL_MS) {
    pause(std::chrono::milliseconds(OPERATOR_POLL_MS));
    try {
      state = composer_attachment_state(page);
    } catch (const std::exception& error) {
      if (is_browser_closed(error)) {
        throw ComposerAttachmentCleanupInterrupted(
            "用户处理遗留附件期间浏览器已关闭；当前任务已暂停，不会切换其他 Profile。", evidence);
      }
      // An unreadable page is not taken for an empty composer, so the error ends the wait instead
      // of letting the job go on.
      throw;
    }
    if (log_operator_wait(elapsed)) {
      log_.write("composer_attachment_cleanup_waiting",
                 {{"task", task_id}, {"elapsed_ms", std::to_string(elapsed)}, {"count", std::to_string(state.attachment_count)}});
    }
    if (state.attachment_count == 0) {
      emit(trace, "manual_attachment_cleanup_completed", "输入区图片卡片已清除，继续既有视频生成入口。");
      return;
    }
  }
}

// Does for left-over text what the attachment clean-up does for cards. No selector, no ready
// editor, an editor that cannot be read at first, or text that is empty after editor_form all mean
// there is nothing to do, and the job goes on.
void DoubaoBrowserExecutor::clear_restored_composer_prompt_if_present(const browser::Page& page,
                                                                      const std::string& task_id,
                                                                      const ExecutionTrace& trace) {
  const std::string selector = selectors_.text("composer.restored_prompt_input");
  if (text::is_blank(selector)) return;
  std::optional<browser::Locator> editor = first_ready_match(page, selector);
  if (!editor) return;
  std::string left_over;
  try {
    left_over = read_prompt_input_text(*editor);
  } catch (const std::exception& error) {
    if (is_browser_closed(error)) {
      throw ComposerAttachmentCleanupInterrupted("检查输入区遗留正文时浏览器已关闭；当前任务已暂停，不会切换其他 Profile。");
    }
    return;
  }
  if (editor_form(left_over).empty()) return;
  const std::string evidence = capture_failure(page, task_id).string();
  emit(trace, "composer_prompt_detected", "检测到输入区遗留正文；将在上传新参考图前仅清空该已校准编辑器。", evidence);
  try {
    bool cleared = false;
    for (int round = 0; round < 2 && !cleared; ++round) {
      editor->click(ACTION_LIMIT);
      editor->fill("", ACTION_LIMIT);
      // Read back after each fill, because a fill without an error does not prove that the editor
      // is empty. A second round runs only if text is still there.
      cleared = editor_form(read_prompt_input_text(*editor)).empty();
    }
    // Caught by the handler just below. As it is not a closed browser, control falls through to
    // the operator wait, just as when a click or fill fails.
    if (!cleared) throw DoubaoExecutionError("输入区遗留正文清空校验失败。");
    emit(trace, "composer_prompt_cleared", "已清空输入区遗留正文，继续当前视频生成任务。");
    return;
  } catch (const std::exception& error) {
    if (is_browser_closed(error)) {
      throw ComposerAttachmentCleanupInterrupted("清理输入区遗留正文时浏览器已关闭；当前任务已暂停，不会切换其他 Profile。",
                                                 evidence);
    }
  }
  emit(trace, "manual_prompt_cleanup_required",
       "输入区遗留正文无法自动清空；已暂停当前任务并保留窗口，请清空正文。不会切换 Profile。", evidence);
  for (long long elapsed = OPERATOR_POLL_MS;; elapsed += OPERATOR_POLL_MS) {
    pause(std::chrono::milliseconds(OPERATOR_POLL_MS));
    bool empty = false;
    try {
      // Looked up afresh on each pass, so an editor the page has replaced is still found. If no
      // ready editor matches, that counts as cleared too.
      std::optional<browser::Locator> current = first_ready_match(page, selector);
      empty = !current || editor_form(read_prompt_input_text(*current)).empty();
    } catch (const std::exception& error) {
      if (is_browser_closed(error)) {
        throw ComposerAttachmentCleanupInterrupted(
            "用户处理遗留正文期间浏览器已关闭；当前任务已暂停，不会切换其他 Profile。", evidence);
      }
      throw;
    }
    if (log_operator_wait(elapsed)) {
      log_.write("composer_prompt_cleanup_waiting", {{"task", task_id}, {"elapsed_ms", std::to_string(elapsed)}});
    }
    if (empty) {
      emit(trace, "manual_prompt_cleanup_completed", "输入区遗留正文已清空，继续当前视频生成任务。");
      return;
    }
  }
}

}  // namespace korv::generation
