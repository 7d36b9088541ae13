// Composer clean-up and the editor on the fake chat page, on counted time: the attachment
// count, deleting restored cards, the operator's waits (ended by the person or by a closed
// browser), restored text, and an editor that loses a character.
#include "support/executor_page_fixture.h"

namespace korv::generation {
namespace {

using testing_support::ExecutorPageTest;
using Composer = ExecutorPageTest;

// The two counts describe the same attachments seen in two ways, so they are not added: 2 files
// and 1 card give 2, not 3, and 0 files with 3 cards give 3. Both raw counts are reported beside
// the result.
TEST_F(Composer, AttachmentCountTakesTheLargerOfFilesAndCards) {
  struct Case {
    int files, cards;
    AttachmentState expected;
  } cases[] = {{2, 1, {2, 2, 1}}, {0, 3, {3, 0, 3}}, {0, 0, {0, 0, 0}}};
  for (const auto& c : cases) {
    const auto& page = open_case({{"composer_files", c.files}, {"composer_cards", c.cards}});
    AttachmentState state = executor().composer_attachment_state(page);
    EXPECT_EQ(state.attachment_count, c.expected.attachment_count);
    EXPECT_EQ(state.native_file_count, c.expected.native_file_count);
    EXPECT_EQ(state.visual_tile_count, c.expected.visual_tile_count);
  }
}

TEST_F(Composer, RestoredAttachments) {
  struct Case {
    std::string name;
    nlohmann::json scenario;
    std::optional<long long> operator_clears_at;
    bool browser_closes;
    std::string error;
    std::vector<std::string> traces;
    int delete_clicks;
  } cases[] = {
      {"nothing restored", {}, std::nullopt, false, "", {}, 0},
      {"two cards deleted", {{"composer_cards", 2}, {"composer_files", 2}}, std::nullopt, false, "",
       {"composer_attachment_detected", "composer_attachment_cleared"}, 2},
      {"a delete that fails, cleared by the operator", {{"composer_cards", 1}, {"card_delete_fails", true}}, 20000, false,
       "", {"composer_attachment_detected", "manual_attachment_cleanup_required", "manual_attachment_cleanup_completed"}, 1},
      {"the browser closed while the operator clears", {{"composer_cards", 1}, {"card_delete_fails", true}}, std::nullopt,
       true, "用户处理遗留附件期间浏览器已关闭；当前任务已暂停，不会切换其他 Profile。",
       {"composer_attachment_detected", "manual_attachment_cleanup_required"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& page = open_case(c.scenario);
    auto ex = executor();
    // The operator's act is booked on the counted clock before the call, because the call does not
    // return until its wait is over. At 20000 ms the card disappears and the wait can end
    // normally.
    if (c.operator_clears_at) at(*c.operator_clears_at, {{"composer_cards", 0}});
    // Closes the page in the middle of the wait, at 30000 ms, which must end it with the
    // interrupted error and saved evidence.
    if (c.browser_closes) sleeper_.at(30000, [this] { page_->close(); });
    std::string error;
    try {
      ex.clear_restored_composer_attachments_if_present(page, "job-a", tracer());
    } catch (const ComposerAttachmentCleanupInterrupted& failure) {
      error = failure.message();
      EXPECT_TRUE(failure.evidence_path());
    }
    // The string stays empty when nothing was thrown, so this one check covers both the normal
    // return and the exact message.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(trace_types(), c.traces);
    if (auto detected = trace("composer_attachment_detected")) {
      EXPECT_EQ(detected->message, "检测到输入区残留 " + std::to_string(c.scenario.value("composer_cards", 0)) +
                                       " 个图片卡片；仅本次点击其真实删除按钮。");
    }
    // This counts clicks on the whole page, so it also shows that no other control was touched. A
    // delete that fails is clicked once and then left to the operator, not tried again.
    EXPECT_EQ(static_cast<int>(site_->log_of("click").size()), c.delete_clicks);
    EXPECT_TRUE(site_->log_of("upload").empty());
  }
  // Both rows that wait for the operator run past 10 s of counted time, so the progress line for
  // 10000 ms must have been logged by now.
  EXPECT_NE(log_text().find("composer_attachment_cleanup_waiting task=job-a elapsed_ms=10000 count=1"), std::string::npos);
}

TEST_F(Composer, RestoredText) {
  struct Case {
    std::string name;
    nlohmann::json scenario;
    std::vector<std::string> traces;
  } cases[] = {
      {"none", {}, {}},
      {"cleared", {{"editor_text", "上次没有发出的提示词"}}, {"composer_prompt_detected", "composer_prompt_cleared"}},
      {"resisting, cleared by the operator", {{"editor_text", "上次没有发出的提示词"}, {"text_resists", true}},
       {"composer_prompt_detected", "manual_prompt_cleanup_required", "manual_prompt_cleanup_completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& page = open_case(c.scenario);
    auto ex = executor();
    // Booked in all three rows though just the resisting one needs it. If another row fell back to
    // waiting for the operator, its traces would show the manual steps and the comparison would
    // fail.
    at(5000, {{"editor_text", ""}});
    ex.clear_restored_composer_prompt_if_present(page, "job-t", tracer());
    EXPECT_EQ(trace_types(), c.traces);
    EXPECT_EQ(page.locator("#prompt-editor").input_value(), "");
    // Cleaning up must not send the leftover text, neither through the button nor by an Enter key
    // reaching the editor.
    EXPECT_TRUE(submitted_texts().empty());
    EXPECT_TRUE(site_->log_of("enter_keydown").empty());
  }
}

TEST_F(Composer, AnEditorThatDropsACharacterStopsBeforeAnythingIsSent) {
  const auto& page = open({{"frames", false}, {"editor_drops_char", true}});
  auto ex = executor();
  try {
    // The text is read back after writing and compared, so a single lost character raises the
    // error before any submit step is reached.
    ex.write_prompt_without_keystrokes(ex.wait_for_prompt_input(page), "第一行\n第二行");
    FAIL() << "a damaged prompt was accepted";
  } catch (const DoubaoExecutionError& error) {
    EXPECT_EQ(error.message(), "提示词写入校验失败，已停止提交以避免发送不完整内容。");
  }
  EXPECT_TRUE(submitted_texts().empty());
  EXPECT_TRUE(site_->log_of("enter_keydown").empty());
}

}  // namespace
}  // namespace korv::generation
