// Confirmation turns, paid consent, the material-authorisation dialog, and the composer's
// editor and send button on the fake chat page, on counted time.
#include "support/executor_page_fixture.h"

namespace korv::generation {
namespace {

using testing_support::ExecutorPageTest;
using Confirmation = ExecutorPageTest;

// The rows walk down the fallback order. An override is used when its key matches the page's
// question with punctuation and spaces set aside; a blank override gives way to the general
// response, here "好的"; a blank general response gives way to "确认". An override for another
// question has no effect.
TEST_F(Confirmation, ReplyChoiceByOverride) {
  struct Case {
    std::string name;
    nlohmann::ordered_json overrides;
    std::string response;
    std::string sent;
  } cases[] = {
      {"override written with other punctuation", {{"请确认 是否开始生成!", "开始生成吧"}}, "确认", "开始生成吧"},
      {"blank override value", {{"请确认，是否开始生成？", "   "}}, "好的", "好的"},
      {"override of another marker", {{"是否继续", "继续"}}, "", "确认"},
      {"no overrides, blank response", nlohmann::ordered_json::object(), "   ", "确认"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The traces outlive a row. Without this the second row would compare its two expected entries
    // with four.
    traces_.clear();
    const auto& page = open({{"frames", false}, {"chat", {"请确认，是否开始生成？"}}});
    auto ex = executor({}, [&](SelectorData& s) {
      s["generation"]["confirmation_response_overrides"] = c.overrides;
      s["generation"]["confirmation_response"] = c.response;
    });
    auto reply = ex.handle_generation_confirmation(page, "job-c", tracer());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.sent);
    // The handler returns the text it sent, and that same text is what the submission check looks
    // for, so the two calls belong together in this order.
    ex.confirm_submission(page, *reply);
    EXPECT_EQ(submitted_texts(), std::vector<std::string>{c.sent});
    EXPECT_EQ(trace_types(), (std::vector<std::string>{"generation_confirmation_detected", "generation_confirmation_sent"}));
    EXPECT_EQ(trace("generation_confirmation_detected")->message, "检测到豆包确认提示：请确认，是否开始生成？");
    // The page is closed and released by hand so that the next row opens a fresh one with its own
    // overrides.
    page_->close();
    page_.reset();
  }
}

TEST_F(Confirmation, NoMarkerWithinTheProbeWindowAnswersNothing) {
  const auto& page = open({{"frames", false}});
  auto ex = executor();
  EXPECT_EQ(ex.handle_generation_confirmation(page, "job-n", tracer()), std::nullopt);
  // Exactly the probe window passes on the counted clock: a page without a question costs 15 s and
  // then yields nothing, with no reply sent.
  EXPECT_EQ(sleeper_.elapsed_ms(), 15000);
  EXPECT_TRUE(submitted_texts().empty());
}

TEST_F(Confirmation, AReplyThatNeverLeavesTheEditorStopsAfterTwentyAttempts) {
  const auto& page = open({{"frames", false}, {"editor_stuck", true}, {"chat", {"请确认，是否开始生成？"}}});
  auto ex = executor();
  auto reply = ex.handle_generation_confirmation(page, "job-s", tracer());
  ASSERT_TRUE(reply);
  // Drops the pauses made while the question was being found, so that the list checked below holds
  // those of confirm_submission alone.
  sleeper_.reset();
  try {
    ex.confirm_submission(page, *reply);
    FAIL() << "the stuck editor was accepted";
  } catch (const DoubaoExecutionError& error) {
    EXPECT_STREQ(error.kind(), "DoubaoExecutionError");
    EXPECT_EQ(error.message(), "豆包页面未确认发送，任务已停止，不会继续等待生成结果。");
  }
  // Twenty pauses of 500 ms make 10 s of waiting before the stuck reply is given up.
  EXPECT_EQ(sleeper_.pauses(), std::vector<long long>(20, 500));
  // The length is counted in characters: a reply such as "确认" is 2 long, although it takes 6 bytes
  // in UTF-8.
  EXPECT_NE(log_text().find("confirmation_submission_verify_failed expected_len=2"), std::string::npos);
}

TEST_F(Confirmation, PaidConsentIsNeverPressed) {
  const auto& page = open({{"frames", false}, {"paid_consent", true}});
  auto ex = executor();
  try {
    ex.handle_paid_quota_confirmation(page, "job-p", tracer());
    FAIL() << "paid consent not detected";
  } catch (const ProfileAttentionError& error) {
    EXPECT_EQ(error.message(),
              "检测到豆包付费额度确认，未自动点击。请在该账号的豆包页面自行确认或取消后，在账号库点击“确认登录／验证完成”恢复该账号。");
  }
  EXPECT_EQ(trace_types(), std::vector<std::string>{"paid_quota_confirmation_required"});
  EXPECT_TRUE(site_->log_of("paid_consent_click").empty());
  EXPECT_TRUE(site_->log_of("click").empty());
  // Waiting for a result meets the same consent request and must stop in the same way, again
  // without pressing it.
  EXPECT_THROW(ex.wait_for_result(page, "job-p", tracer()), ProfileAttentionError);
  EXPECT_TRUE(site_->log_of("paid_consent_click").empty());
}

TEST_F(Confirmation, MaterialDialogConfirmedOrLeftToTheOperator) {
  struct Case {
    std::string name;
    nlohmann::json material;
    std::optional<long long> operator_at_ms;
    // Holds "true" or "false" for a normal return and the error's message otherwise, so that one
    // column describes both kinds of ending.
    std::string outcome;
    std::vector<std::string> traces;
    std::vector<std::string> clicked;
  } cases[] = {
      {"its button", {{"button", true}}, std::nullopt, "true", {"material_authorization_confirmation_sent"}, {"material-confirm"}},
      {"an element reading exactly 确认", {{"exact", true}}, std::nullopt, "true",
       {"material_authorization_confirmation_sent"}, {"material-exact"}},
      {"a changed control, confirmed by hand", nlohmann::json::object(), 12000, "true",
       {"manual_security_confirmation_required", "manual_security_confirmation_completed"}, {}},
      {"a changed control, never confirmed", nlohmann::json::object(), std::nullopt,
       "豆包素材安全确认未在 3 分钟内完成；当前账号已暂停等待人工处理。", {"manual_security_confirmation_required"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traces_.clear();
    sleeper_.reset();
    const auto& page = open({{"frames", false}, {"material", c.material}});
    ExecutorSettings settings;
    // Much shorter than the 3 minutes named in the message that the last row expects.
    settings.verification_wait_seconds = 30;
    auto ex = executor(settings);
    // Setting the material to null takes the dialog off the page, as if the operator had confirmed
    // it by hand 12 s into the wait.
    if (c.operator_at_ms) at(*c.operator_at_ms, {{"material", nullptr}});
    std::string outcome;
    try {
      outcome = ex.resolve_material_authorization_confirmation(page, "job-m", tracer()) ? "true" : "false";
    } catch (const ProfileAttentionError& error) {
      outcome = error.message();
      EXPECT_TRUE(error.evidence_path());
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(trace_types(), c.traces);
    // For a changed control the list must be empty: when neither the known button nor an exact
    // text match is there, nothing else is clicked on a guess.
    EXPECT_EQ(clicked_controls(), c.clicked);
    page_->close();
    page_.reset();
  }
}

// An Enter key in a chat editor can send the message, so a prompt with line breaks must not be
// typed key by key. Both kinds of editor are tried, as a textarea and a contenteditable element
// hold their text differently.
TEST_F(Confirmation, APromptWithLineBreaksIsWrittenAsOneValue) {
  for (const char* editor : {"textarea", "contenteditable"}) {
    SCOPED_TRACE(editor);
    const auto& page = open({{"frames", false}, {"editor", editor}});
    auto ex = executor();
    const std::string prompt = "  【强制约束】\n第一行\n\n【最终约束】\u3000第二行  ";
    auto input = ex.wait_for_prompt_input(page);
    ex.write_prompt_without_keystrokes(input, prompt);
    // The comparison form trims the ends and turns each run of white space into one space. The
    // blank line and the ideographic space U+3000 in the prompt therefore both appear as a single
    // space here.
    EXPECT_EQ(editor_form(ex.read_prompt_input_text(input)), "【强制约束】 第一行 【最终约束】 第二行");
    EXPECT_TRUE(site_->log_of("enter_keydown").empty());
    EXPECT_TRUE(submitted_texts().empty());
    page_->close();
    page_.reset();
  }
  const auto& page = open({{"frames", false}});
  auto ex = executor();
  try {
    // An ideographic space and a line break count as blank too, so this prompt is refused although
    // it is not an empty string.
    ex.write_prompt_without_keystrokes(ex.wait_for_prompt_input(page), " \u3000\n");
    FAIL() << "a blank prompt was written";
  } catch (const DoubaoExecutionError& error) {
    EXPECT_EQ(error.message(), "视频提示词为空，已停止提交。");
  }
}

TEST_F(Confirmation, AMissingEditorNamesTheLastProbeState) {
  const auto& page = open({{"frames", false}});
  // Points the selector at nothing, so that the probe finds no element and all three counts in the
  // message are 0.
  auto ex = executor({}, [](SelectorData& s) { s["prompt"]["input"] = "#no-such-editor"; });
  try {
    ex.wait_for_prompt_input(page, 1000);
    FAIL() << "an editor was found";
  } catch (const DoubaoExecutionError& error) {
    EXPECT_EQ(error.message(), "确认阶段未找到当前可用输入框：count=0 visible=0 enabled=0");
  }
  // The 1000 ms passed in is spent in full, and no more, before the wait gives up.
  EXPECT_EQ(sleeper_.elapsed_ms(), 1000);
}

TEST_F(Confirmation, TheExtensionPanelOverTheSendButtonStopsTakingClicks) {
  const auto& page = open({{"frames", false}, {"panel_covers_send", true}, {"panel", {{"rows", {{{"key", "k1"}}}}}}});
  auto ex = executor();
  ex.write_prompt_without_keystrokes(ex.wait_for_prompt_input(page), "一条提示词");
  // The panel lies over the button, so the click has to be made possible first. The trace records
  // that the panel was made to let clicks through, and the prompt must then be sent exactly once.
  ex.click_submit_safely(page, "job-b", tracer(), false);
  EXPECT_EQ(trace_types(), std::vector<std::string>{"extension_panel_nonblocking"});
  EXPECT_EQ(trace("extension_panel_nonblocking")->message, "去水印扩展面板已改为不拦截发送按钮");
  EXPECT_EQ(submitted_texts(), std::vector<std::string>{"一条提示词"});
  // Shows that the click did not land on the panel's own row.
  EXPECT_TRUE(site_->log_of("media_key").empty());
}

TEST_F(Confirmation, BaselineRowsAreNeverCounted) {
  const auto& page = open({{"frames", false},
                           {"panel", {{"rows", {{{"key", "a"}}, {{"key", "b"}, {"enabled", false}}, {{"key", "c"}, {"video", false}}}}}}});
  auto ex = executor();
  // The two counted rows are "a" and "b": a disabled row still counts, while "c" is left out
  // because it is not a video. The count is polled, as the panel may take a moment to appear.
  ASSERT_TRUE(test::wait_until([&] { return ex.extension_panel_ready_row_count(page) == 2; }));
  EXPECT_TRUE(ex.extension_panel_has_ready_video(page));
  // Marks both counted rows, the disabled one included, so that they are not taken for new results
  // later.
  EXPECT_EQ(ex.mark_existing_extension_videos_as_baseline(page), 2);
  EXPECT_EQ(ex.extension_panel_ready_row_count(page), 0);
  EXPECT_FALSE(ex.extension_panel_has_ready_video(page));
  // Row "b" is now enabled but stays excluded, since it was marked while disabled. The new row "d"
  // raises the count to 1, yet it is disabled, so there is still no ready video.
  site_->control({{"panel", {{"rows", {{{"key", "a"}}, {{"key", "b"}}, {{"key", "d"}, {"enabled", false}}}}}}});
  EXPECT_EQ(ex.extension_panel_ready_row_count(page), 1);
  EXPECT_FALSE(ex.extension_panel_has_ready_video(page));
}

}  // namespace
}  // namespace korv::generation
