// The result wait on the fake chat page, on counted time: how it ends (cards, the single-video
// text, the extension panel, a partial result, uncertain), quota texts with and without a paid
// generation, the page refreshes, and a confirmation turn answered once inside the wait.
#include "support/executor_page_fixture.h"

namespace korv::generation {
namespace {

using testing_support::ExecutorPageTest;
using ResultWait = ExecutorPageTest;

// Runs wait_for_result() on a fake page whose cards, texts and panel rows change at queued moments
// of counted time. The wait can return, throw an error that says why it stopped, or run to its
// limit, and the tests compare the ending with the exact time used. Cards and panel rows present
// beforehand must not end it, so tests give a starting card count or mark the panel's rows as the
// baseline first. Here kind is "returned" with an empty message for a normal return, and otherwise
// the error's own kind and text.
struct Outcome {
  std::string kind;  // "returned" or the error kind
  std::string message;
};

TEST_F(ResultWait, Endings) {
  // counted_ms is the exact time the wait may use. In the first row one card is there already, so
  // cards_before is 1 and only the second card, at 30 s, ends it. The finished text settles a
  // request for one video but not for two: with one card of two the wait runs to 120 s and still
  // returns, leaving generation_partial.
  struct Case {
    std::string name;
    nlohmann::json scenario;
    int requested;
    int cards_before;
    std::vector<std::pair<long long, nlohmann::json>> person;
    Outcome outcome;
    long long counted_ms;
    std::vector<std::string> traces;
  } cases[] = {
      {"a new card", {{"cards", 1}}, 1, 1, {{30000, {{"cards", 2}}}}, {"returned", ""}, 30000, {}},
      {"the single-video text", {}, 1, 0, {{20000, {{"success_text", "视频 已生成完毕"}}}}, {"returned", ""}, 20000, {}},
      {"two wanted, the text and one card: waits to the limit, then partial",
       {{"success_text", "视频已生成完毕"}, {"cards", 1}}, 2, 0, {}, {"returned", ""}, 120000, {"generation_partial"}},
      {"two wanted, two cards", {}, 2, 0, {{40000, {{"cards", 2}}}}, {"returned", ""}, 40000, {}},
      {"panel rows beyond the baseline",
       {{"panel", {{"rows", {{{"key", "old"}}}}}}}, 1, 0,
       {{50000, {{"panel", {{"rows", {{{"key", "old"}}, {{"key", "new-1"}, {"enabled", false}}}}}}}}},
       {"returned", ""}, 50000, {"generation_completed_via_extension"}},
      {"nothing at all", {}, 1, 0, {}, {"GenerationUncertainError",
       "豆包已提交超过 2 分钟，仍未能确认生成结果；为避免重复提交，已停止自动重试并等待人工核对该对话。"}, 120000, {}},
      {"a failure text", {}, 1, 0, {{10000, {{"texts", {{"main", "抱歉，视频生成失败"}}}}}},
       {"DoubaoExecutionError", "豆包页面提示：视频生成失败；已停止当前任务并关闭窗口后重试"}, 10000, {}},
      {"a quota text in the cross-site frame", {}, 1, 0,
       {{10000, {{"texts", {{"cross", "今日视频生成次数已用完"}}}}}},
       {"QuotaExhaustedError", "豆包页面提示：今日视频生成次数已用完"}, 10000, {}},
      {"the quota copy of an accepted paid generation",
       {{"texts", {{"main", "已开始生成，付费额度已扣除。今日视频生成次数已用完"}}}}, 1, 0,
       {{30000, {{"cards", 1}}}}, {"returned", ""}, 30000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with no traces and at time zero, since both are compared exactly.
    traces_.clear();
    sleeper_.reset();
    const auto& page = open(c.scenario);
    ExecutorSettings settings;
    // This limit is where the 120000 ms of the partial and uncertain rows come from, and the two
    // minutes in the message.
    settings.generation_timeout_seconds = 120;
    auto ex = executor(settings);
    if (c.scenario.contains("panel")) {
      // The panel's old row must be marked before the queued change adds new-1, or both would look
      // new. Polling allows for a panel that is filled after the page opens. The new row counts
      // although its button is disabled.
      ASSERT_TRUE(test::wait_until([&] { return ex.mark_existing_extension_videos_as_baseline(page) == 1; }));
    }
    for (const auto& [moment, change] : c.person) at(moment, change);
    Outcome outcome{"returned", ""};
    try {
      // The starting card count comes before the requested count here, the reverse of their order
      // in the table.
      ex.wait_for_result(page, "job-r", tracer(), c.cards_before, c.requested);
    } catch (const DoubaoExecutionError& error) {
      outcome = {error.kind(), error.message()};
    }
    EXPECT_EQ(outcome.kind, c.outcome.kind);
    EXPECT_EQ(outcome.message, c.outcome.message);
    EXPECT_EQ(sleeper_.elapsed_ms(), c.counted_ms);
    EXPECT_EQ(trace_types(), c.traces);
    page_->close();
    page_.reset();
  }
  EXPECT_EQ(trace("generation_completed_via_extension"), std::nullopt);  // cleared per case
  std::string log = log_text();
  // The quota text is on this page from the start, but beside a notice that the paid generation
  // has begun. It is logged and passed over, and the card at 30 s ends the wait; without that
  // notice the same text raises QuotaExhaustedError.
  EXPECT_NE(log.find("generation_quota_copy_ignored task=job-r marker=今日视频生成次数已用完 "
                     "reason=paid_generation_already_started"),
            std::string::npos);
  // The first poll comes before any pause, so a result already on the page is seen at once.
  EXPECT_NE(log.find("generation_poll task=job-r elapsed_ms=0 "), std::string::npos);
}

TEST_F(ResultWait, ExtensionRowMessageNamesTheCount) {
  const auto& page = open({{"panel", {{"rows", {{{"key", "a"}}, {{"key", "b"}}}}}}});
  auto ex = executor();
  // Both rows must be readable before the wait starts. No baseline is marked in this test, so both
  // count as new.
  ASSERT_TRUE(test::wait_until([&] { return ex.extension_panel_ready_row_count(page) == 2; }));
  ex.wait_for_result(page, "job-x", tracer(), 0, 2);
  ASSERT_TRUE(trace("generation_completed_via_extension"));
  EXPECT_EQ(trace("generation_completed_via_extension")->message,
            "豆包正文尚未刷新，但去水印扩展已捕获 2 条当前对话视频；将直接进入下载归档。");
}

// Refreshes come at counted times of at least 300 s that are whole multiples of 60 s, and only if
// a poll falls exactly there. Polls of 10 s meet 300, 360 and 420; polls of 7 s first meet one at
// 420 and next at 840.
TEST_F(ResultWait, RefreshesHappenAtCountedTimesThatMeetTheInterval) {
  struct Case {
    int poll_seconds, timeout_seconds;
    std::vector<long long> refreshed_at_seconds;
  } cases[] = {
      {10, 430, {300, 360, 420}},
      {7, 850, {420, 840}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_seconds);
    sleeper_.reset();
    const auto& page = open({{"frames", false}, {"panel", {{"rows", nlohmann::json::array()}}}});
    ExecutorSettings settings;
    settings.poll_interval_seconds = c.poll_seconds;
    // Each limit lies 10 s past the last expected refresh, so the wait ends before another could
    // fall due.
    settings.generation_timeout_seconds = c.timeout_seconds;
    auto ex = executor(settings);
    std::vector<long long> refreshed;
    // Counted time as the wait counts it: its poll pauses, and one poll interval per refresh.
    ExecutionTrace record = [&](const std::string& type, const std::string& message, const std::string&) {
      if (type != "generation_page_refreshed") return;
      EXPECT_EQ(message, "等待结果超过 5 分钟且页面未更新；已安全刷新当前豆包对话并继续检查，不会重新发送生成请求。");
      long long polls = 0;
      // Only pauses exactly one poll long are counted, so the shorter or longer ones made by other
      // steps do not distort the time.
      for (long long pause : sleeper_.pauses()) polls += pause == c.poll_seconds * 1000LL;
      // With 10 s polls the first refresh follows 30 pauses: (30 + 0) × 10 = 300. The second
      // follows 35 pauses and one earlier refresh: (35 + 1) × 10 = 360.
      refreshed.push_back((polls + static_cast<long long>(refreshed.size())) * c.poll_seconds);
    };
    // No result ever appears, so each row runs to its limit and ends as uncertain.
    EXPECT_THROW(ex.wait_for_result(page, "job-f", record), GenerationUncertainError);
    EXPECT_EQ(refreshed, c.refreshed_at_seconds);
    page_->close();
    page_.reset();
  }
}

TEST_F(ResultWait, ACaptchaOnlyPausesTheWait) {
  const auto& page = open({{"frames", false}});
  ExecutorSettings settings;
  settings.generation_timeout_seconds = 60;
  auto ex = executor(settings);
  at(20000, {{"captcha", true}});
  // The captcha covers the page from 20 s to 50 s. If those 30 s were charged to the 60-second
  // limit, the wait would end early with only half its polls done.
  at(20000 + 30000, {{"captcha", false}});
  EXPECT_THROW(ex.wait_for_result(page, "job-c", tracer()), GenerationUncertainError);
  // 60 s of polls, 30 s behind the captcha and its closing half second.
  EXPECT_EQ(sleeper_.elapsed_ms(), 60000 + 30000 + 500);
  EXPECT_TRUE(trace("manual_verification_completed"));
}

// The same question comes twice, the second time with half-width punctuation, and must be answered
// only once; a second answer could start another generation.
TEST_F(ResultWait, AConfirmationTurnIsAnsweredOnceInsideTheWait) {
  const auto& page = open({{"frames", false}, {"chat", {"请确认，是否开始生成？"}}});
  auto ex = executor();
  at(30000, {{"append_chat", "请确认, 是否开始生成?"}});
  // The card ends the wait after both questions have been on the page.
  at(60000, {{"cards", 1}});
  ex.wait_for_result(page, "job-k", tracer());
  EXPECT_EQ(submitted_texts(), (std::vector<std::string>{"确认"}));
  // Counted over the whole list, because looking up a single trace would not show that it was sent
  // twice.
  int sent = 0;
  for (const auto& t : traces_) sent += t.type == "generation_confirmation_sent";
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(trace("generation_confirmation_sent")->message, "已自动发送豆包确认词：确认");
}

TEST_F(ResultWait, NoConfirmationIsAnsweredWhenTheSessionAlreadySentOne) {
  const auto& page = open({{"frames", false}, {"chat", {"请确认，是否开始生成？"}}});
  auto ex = executor();
  at(20000, {{"cards", 1}});
  // The last argument says that this session has already confirmed. The question on the page must
  // then be left alone, and the card at 20 s ends the wait.
  ex.wait_for_result(page, "job-k2", tracer(), 0, 1, true);
  EXPECT_TRUE(submitted_texts().empty());
}

}  // namespace
}  // namespace korv::generation
