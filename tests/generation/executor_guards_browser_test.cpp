// Page guards on the fake chat page, on counted time: the captcha wait in both forms, the
// dialog wait, the quota signal in frames, a solved captcha after Doubao took the prompt, the
// evidence files, the page-entry diagnostic, the DOM probe and a log that cannot be written.
#include <regex>

#include "store/base/text.h"
#include "support/executor_page_fixture.h"

namespace korv::generation {
namespace {

using namespace std::chrono_literals;
using testing_support::ExecutorPageTest;
using Guards = ExecutorPageTest;

// Sets up a state of the fake page, calls one guard of the executor and compares what it returns
// or throws with its traces, its log lines and the files it leaves. Changes a person would make
// are queued with at() for a moment of counted time, and the pauses taken through sleeper_ move
// that time on. The fixture lives for a whole test, so tables that compare traces or elapsed time
// clear both for each row and close the page before opening the next. Files are read in binary
// mode, so PNG bytes and UTF-8 text arrive unchanged.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The two forms report a solved captcha differently: the plain wait returns true, while the gate
// throws CaptchaVerificationCompleted so that the job is queued again. When nobody closes it,
// captcha_rest_minutes picks the error: 0 gives ProfileAttentionError and 60 gives
// CaptchaRestRequired.
TEST_F(Guards, CaptchaWaitInBothFormsAndItsRests) {
  struct Case {
    std::string name;
    bool gate;  // the pre-submit gate before acceptance (the requeue form), else the plain wait
    int rest_minutes;
    std::optional<long long> closed_at_ms;
    std::string outcome;  // "true", or the error kind
    std::string message;
    std::vector<std::string> traces;
  } cases[] = {
      {"plain, closed at 40 s", false, 0, 40000, "true", "",
       {"captcha_waiting", "manual_verification_completed"}},
      {"gate, closed at 40 s", true, 0, 40000, "CaptchaVerificationCompleted",
       "验证码已验证，平台已关闭弹窗；任务将重新入队，优先原账号；原账号不可用时由其它可用账号安排。",
       {"captcha_waiting", "captcha_verified_closed"}},
      {"plain, never closed, rest 0", false, 0, std::nullopt, "ProfileAttentionError",
       "验证码弹窗未在 3 分钟内关闭；当前任务已暂停等待人工处理", {"captcha_waiting", "manual_verification_required"}},
      {"plain, never closed, rest 60", false, 60, std::nullopt, "CaptchaRestRequired",
       "验证码 180 秒内未处理；账号将休息 60 分钟后自动重试", {"captcha_waiting", "manual_verification_required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traces and counted time would otherwise carry over from the previous row and spoil the exact
    // comparisons below.
    traces_.clear();
    sleeper_.reset();
    const auto& page = open({{"captcha", true}});
    ExecutorSettings settings;
    settings.captcha_rest_minutes = c.rest_minutes;
    auto ex = executor(settings);
    // Queued after the sleeper's reset, so the 40 seconds count from the start of this row.
    if (c.closed_at_ms) at(*c.closed_at_ms, {{"captcha", false}});
    std::string outcome, message;
    try {
      bool waited = c.gate ? ex.pre_submit_gate(page, "job-1", tracer(), false) : ex.captcha_wait(page, "job-1", tracer());
      outcome = waited ? "true" : "false";
    } catch (const DoubaoExecutionError& error) {
      // Comparing kind() as text lets one table hold several error types behind a single catch of
      // their base.
      outcome = error.kind();
      message = error.message();
      // The errors that need a person or a rest must carry evidence; the one for a verified
      // captcha may come without it.
      ASSERT_TRUE(error.evidence_path() || outcome == "CaptchaVerificationCompleted");
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(trace_types(), c.traces);
    EXPECT_EQ(trace("captcha_waiting")->message, "检测到验证码，请先完成平台验证并等待平台自动关闭弹窗（最多 180 秒）");
    // The screenshot is taken for a captcha that gets solved too, not only for one that times out.
    EXPECT_TRUE(std::filesystem::exists(data_.app() / "evidence" / "job-1" / "doubao_failure.png"));
    // A closed captcha costs another half second before it is taken as done: 40000 + 500 = 40500
    // ms. An unclosed one ends at the 180-second limit exactly.
    long long waited_ms = c.closed_at_ms ? *c.closed_at_ms + 500 : 180000;
    EXPECT_EQ(sleeper_.elapsed_ms(), waited_ms);
    if (c.closed_at_ms) {
      // The log gives the moment the container closed, 40000 ms, without the half second that
      // follows.
      EXPECT_NE(log_text().find("captcha_container_closed task=job-1 elapsed_ms=40000 result=verified"),
                std::string::npos);
    }
    page_->close();
    page_.reset();
  }
}

TEST_F(Guards, SolvedCaptchaAfterAcceptanceGoesOnAndThePromptIsSentOnce) {
  // The fake answers the first text it receives with this question, which is what makes a
  // confirmation turn due.
  const auto& page = open({{"replies", {"请确认，是否开始生成？"}}});
  auto ex = executor();
  const std::string prompt = "【本条拍摄需求】\n一支口红的短视频";
  ex.write_prompt_without_keystrokes(ex.wait_for_prompt_input(page), prompt);
  ex.click_submit_safely(page, "job-2", tracer(), false);
  // Doubao holds the prompt now; a captcha shows while the confirmation turn is probed.
  site_->control({{"captcha", true}});
  // The moment is counted from now, because the steps above may already have used up counted time.
  at(sleeper_.elapsed_ms() + 20000, {{"captcha", false}});
  // This only works out the answer; nothing is sent until confirm_submission() is called with it.
  auto reply = ex.handle_generation_confirmation(page, "job-2", tracer());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "确认");
  ex.confirm_submission(page, *reply);
  EXPECT_TRUE(trace("manual_verification_completed"));
  // captcha_verified_closed belongs to the form that queues the job again. Here that would send an
  // accepted prompt a second time, so the plain form has to be used.
  EXPECT_FALSE(trace("captcha_verified_closed"));
  // Exactly two texts reached the page: the prompt, with its line break intact, and one
  // confirmation.
  EXPECT_EQ(submitted_texts(), (std::vector<std::string>{"【本条拍摄需求】\n一支口红的短视频", "确认"}));
}

// Without a dialog the wait returns false at once and leaves no trace. A dialog that was closed
// gives true, and one left open ends in ProfileAttentionError.
TEST_F(Guards, DialogWaitPausesUntilThePersonClosesIt) {
  struct Case {
    bool dialog;
    std::optional<long long> closed_at_ms;
    std::string outcome;
    std::vector<std::string> traces;
  } cases[] = {
      {false, std::nullopt, "false", {}},
      {true, 25000, "true", {"manual_intervention_required", "manual_intervention_completed"}},
      {true, std::nullopt, "用户处理弹窗超时；任务已暂停，等待人工处理。", {"manual_intervention_required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    traces_.clear();
    sleeper_.reset();
    const auto& page = open({{"dialog", c.dialog}});
    ExecutorSettings settings;
    // The limit of 30 s lies just beyond the 25 s at which the second row closes its dialog, so
    // only the row without a closing runs out of time.
    settings.verification_wait_seconds = 30;
    auto ex = executor(settings);
    if (c.closed_at_ms) at(*c.closed_at_ms, {{"dialog", false}});
    std::string outcome;
    try {
      outcome = ex.user_intervention_wait(page, "job-3", tracer()) ? "true" : "false";
    } catch (const ProfileAttentionError& error) {
      // The message takes the place of true or false, so one column covers all three endings.
      outcome = error.message();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(trace_types(), c.traces);
    page_->close();
    page_.reset();
  }
  // The log gathers the lines of all rows, so the one from the 25-second row can still be found
  // after the loop.
  EXPECT_NE(log_text().find("user_intervention_probe task=job-3 phase=waiting elapsed_ms=25000 visible_dialogs=0"),
            std::string::npos);
}

TEST_F(Guards, QuotaTextInThePageAndInSameSiteAndCrossSiteFrames) {
  for (const char* slot : {"main", "same", "cross"}) {
    SCOPED_TRACE(slot);
    // The slot says where the text is put: in the page itself, in a frame of the same site or in
    // one of another site.
    const auto& page = open({{"texts", {{slot, "抱歉，今日视频生成次数已用完，请明天再来"}}}});
    auto ex = executor();
    // A frame may finish loading after the page around it, so the signal is polled for before its
    // details are compared.
    ASSERT_TRUE(test::wait_until([&] { return ex.live_page_signal(page).signal.has_value(); }));
    LivePageSignal live = ex.live_page_signal(page);
    // The marker is the matched phrase alone, without the apology before it or the advice after
    // it.
    EXPECT_EQ(live.marker, "今日视频生成次数已用完");
    // The count is the same in all three slots, so it does not depend on where the text was found.
    EXPECT_EQ(live.frames, 2);
    try {
      ex.pre_submit_gate(page, "job-4", tracer(), false);
      // Reached only if the gate lets the job through despite the quota text.
      ADD_FAILURE() << "no quota error";
    } catch (const QuotaExhaustedError& error) {
      EXPECT_EQ(error.message(), "豆包页面提示：今日视频生成次数已用完");
    }
    page_->close();
    page_.reset();
  }
  EXPECT_NE(log_text().find("verification_probe task=job-4 phase=initial signal=quota marker=今日视频生成次数已用完 frames=2"),
            std::string::npos);
}

TEST_F(Guards, FailureCaptureKeepsTheScreenshotAndTheEndOfThePageText) {
  std::string long_text;
  // 13000 characters are more than the 12000 that are kept, so the text has to be cut.
  for (int i = 0; i < 13000; ++i) long_text += "字";
  long_text += "结尾";
  const auto& page = open({{"texts", {{"main", long_text}}}, {"frames", false}});
  auto ex = executor();
  std::filesystem::path shot = ex.capture_failure(page, "job-5");
  EXPECT_EQ(shot, data_.app() / "evidence" / "job-5" / "doubao_failure.png");
  // These eight bytes are the PNG signature, which shows that an image was written and not an
  // empty file.
  EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::string kept = read_file(data_.app() / "evidence" / "job-5" / "page_error.txt");
  // The limit counts characters, not bytes; each of these Chinese characters takes three bytes in
  // UTF-8.
  EXPECT_EQ(text::length(kept), 12000u);
  // The page's own end (the composer's send button) follows the long text.
  EXPECT_NE(kept.find("字字结尾"), std::string::npos);
  // The first three bytes form one whole character, so the cut did not split a UTF-8 sequence.
  EXPECT_EQ(kept.substr(0, 3), "字");
}

TEST_F(Guards, PageEntryDiagnosticNamesOnlyTheEntryControlsAndRedactsTheChat) {
  const auto& page = open({{"chat", {"历史对话里的提示词"}}}, "/chat/7301234567890");
  // Two selectors are spoiled on purpose. The dismiss button's has an unclosed parenthesis, and
  // its group must then report an error while the other entries are still read; the quick-mode
  // trigger is left empty.
  auto ex = executor({}, [](SelectorData& s) {
    s["desktop_app_prompt"]["dismiss_button"] = "button:has-text(";
    s["quick_mode"]["trigger"] = "";
  });
  auto file = ex.capture_page_entry_diagnostic(page, "job-6", std::string(600, 'r'));
  ASSERT_TRUE(file);
  std::string written = read_file(*file);
  nlohmann::json doc = nlohmann::json::parse(written);
  // The reason of 600 characters is cut to 500.
  EXPECT_EQ(doc["reason"].get<std::string>().size(), 500u);
  // The conversation number is replaced and the host left out, so the file does not tell which
  // chat was open.
  EXPECT_EQ(doc["snapshot"]["url"], "/chat/<redacted>");
  // The page may still be loading its resources when the snapshot is taken, so both states are
  // accepted.
  EXPECT_TRUE(doc["snapshot"]["ready_state"] == "interactive" || doc["snapshot"]["ready_state"] == "complete");
  const auto& entries = doc["snapshot"]["entries"];
  EXPECT_FALSE(entries.contains("quick_model"));
  EXPECT_EQ(entries["video_generation"]["selector"], "#video-entry");
  EXPECT_EQ(entries["video_generation"]["count"], 1);
  EXPECT_EQ(entries["video_generation"]["nodes"][0]["tag"], "button");
  EXPECT_EQ(entries["video_generation"]["nodes"][0]["text"], "视频生成");
  EXPECT_EQ(entries["video_generation"]["nodes"][0]["visible"], true);
  EXPECT_EQ(entries["conversation_switch"]["count"], 1);
  EXPECT_EQ(entries["conversation_switch"]["nodes"][0]["attributes"]["data-conversation-mode-switch"], "true");
  EXPECT_TRUE(entries["desktop_app_prompt"].contains("error"));
  // The search covers the raw file, so chat text may not turn up in any field, including ones not
  // checked above.
  EXPECT_EQ(written.find("历史对话"), std::string::npos);
}

TEST_F(Guards, DomProbeReportsOverlaysIntoTheLog) {
  auto ex = executor();
  site_->scenario({{"frames", false}});
  page_ = context_->new_page();
  // The probe goes in before the navigation, so it is there when the chat page loads. That is why
  // this test creates its page itself instead of calling open().
  ex.install_dom_probe(*context_, *page_, "job-7");
  page_->navigate(site_->chat_url());
  EXPECT_TRUE(ex.read_dom_probe(*page_).empty());
  site_->control({{"dialog", true}});
  nlohmann::json overlays = ex.read_dom_probe(*page_);
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0]["role"], "dialog");
  EXPECT_EQ(overlays[0]["zIndex"], 1500);
  // The log line is polled for, since it may arrive later than the direct read of the overlays.
  EXPECT_TRUE(test::wait_until([&] { return log_text().find("dom_mutation task=job-7 {\"reason\":") != std::string::npos; }))
      << log_text();
}

TEST_F(Guards, AnUnwritableLogChangesNothingInTheFlow) {
  std::filesystem::create_directories(data_.app());
  // A regular file sits where the log folder belongs, so no log can be created below it. The
  // temporary stream closes at the end of the statement, which puts the file on disk before the
  // executor starts.
  std::ofstream(data_.app() / "logs") << "not a folder";
  const auto& page = open({{"frames", false}});
  auto ex = executor();
  // False is the ordinary result for a page with nothing in the way, so the failed logging neither
  // throws nor changes the answer.
  EXPECT_FALSE(ex.pre_submit_gate(page, "job-8", tracer(), false));
  // The obstacle is still a file: the executor did not replace it with a folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_.app() / "logs"));
}

}  // namespace
}  // namespace korv::generation
