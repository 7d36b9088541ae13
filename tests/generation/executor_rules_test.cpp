// The executor's pure rules: text matching over Unicode white space and punctuation, the page
// signals, the stored settings and the page-selector file's defaults, minimums and list rules.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "generation/worker_executor.h"
#include "support/temp_dir.h"

namespace korv::generation {
namespace {

// Parses selector data written inline in a test, so the rules can be checked without a file on
// disk; LoadingTheFile covers the way through load_selectors.
SelectorData yaml(const std::string& text) { return parse_selectors(text); }

// White space is dropped from the page and from the needle before the search, so a space on either
// side makes no difference; U+3000 and U+00A0 count as white space too. Punctuation stays: the
// fullwidth comma in the last row breaks the match. The row before it shows that a page holding
// only the start of the needle does not match.
TEST(ExecutorTextRules, WhitespaceFreeContainmentCountsUnicodeSpace) {
  struct Case {
    std::string page, needle;
    bool contained;
  } cases[] = {
      {"今日视频生成次数\u3000已用完", "今日视频生成次数已用完", true},
      {"今日\u00a0视频 生成次数已用完", "今日视频生成次数 已用完", true},
      {"今日视频\n\t生成次数已用完", "今日视频生成次数已用完", true},
      {"今日视频生成次数", "今日视频生成次数已用完", false},
      {"今日，视频生成次数已用完", "今日视频生成次数已用完", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_ignoring_whitespace(c.page, c.needle), c.contained) << c.page;
  }
}

// For markers, punctuation is ignored as well as white space, whichever side carries it: "请确认，
// 是否开始生成？" is found in "请确认是否开始生成". The Latin row differs in letter case as well as in separators,
// and it does not match.
TEST(ExecutorTextRules, ConfirmationFormDropsPunctuationBothWays) {
  struct Case {
    std::string page;
    std::vector<std::string> markers;
    // An empty marker list gives false here, not the true that a plain "all of nothing" would
    // give, so a page never counts as confirmed when nothing is configured.
    bool all;
    std::optional<std::string> first;
  } cases[] = {
      {"请确认是否开始生成", {"请确认， 是否开始生成？"}, true, "请确认， 是否开始生成？"},
      {"请确认，是否：开始生成！", {"请确认是否开始生成"}, true, "请确认是否开始生成"},
      {"A*b;c", {"a b c"}, false, std::nullopt},
      {"素材授权 请确认", {"素材授权", "请确认"}, true, "素材授权"},
      {"素材授权", {"请确认", "素材授权"}, false, "素材授权"},
      {"任何文字", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_markers_present(c.page, c.markers), c.all) << c.page;
    // The result is the marker as written in the list, with its punctuation and spaces, and list
    // order decides between several. With 请确认 missing from the page, the search goes on to the
    // second entry, 素材授权.
    EXPECT_EQ(first_marker_present(c.page, c.markers), c.first) << c.page;
  }
}

// Each run of white space becomes one plain space and both ends are trimmed, so "\r\n" counts as
// one break and a lone U+00A0 leaves an empty string. The session test uses this form to compare a
// prompt with the text that the page received.
TEST(ExecutorTextRules, EditorFormCollapsesRuns) {
  EXPECT_EQ(editor_form("  第一行\n\n第二行\u3000\u3000结束 \t"), "第一行 第二行 结束");
  EXPECT_EQ(editor_form("\u00a0"), "");
  EXPECT_EQ(editor_form("a\r\nb"), "a b");
}

TEST(ExecutorTextSignals, QuotaSuccessPaidAndFailureTexts) {
  // The blank entry in failure_texts matters: once its spaces are dropped it would be contained in
  // any page text. The check on "一切正常" further down holds only if such entries are skipped.
  SelectorData generation = yaml(R"(
generation:
  quota_texts: ["今日次数 已用完", "额度不足"]
  success_texts: ["视频已生成"]
  failure_texts: ["  ", " 视频生成失败 "]
  paid_generation_started_required_texts: ["已开始生成"]
  paid_generation_started_supporting_texts: ["付费额度", "专业版"]
)")["generation"];
  // Both quota texts are on this page, and 额度不足 stands first in it, yet the marker reported is the
  // one listed first in the data. It comes back with its inner space although the page text has
  // none.
  PageSignal quota = DoubaoBrowserExecutor::classify_page_signal("提示：额度不足，今日次数已用完", generation);
  EXPECT_EQ(quota.signal, "quota");
  EXPECT_EQ(quota.marker, "今日次数 已用完");
  EXPECT_FALSE(DoubaoBrowserExecutor::classify_page_signal("一切正常", generation).signal);
  EXPECT_TRUE(DoubaoBrowserExecutor::has_success_signal("视频 已 生成", generation));
  EXPECT_FALSE(DoubaoBrowserExecutor::has_success_signal("视频生成中", generation));
  // A started paid generation needs the required text together with a supporting one. One of the
  // two supporting texts is enough here, while the required text alone or the supporting texts
  // alone are refused.
  EXPECT_TRUE(paid_generation_started("已开始生成，使用专业版", generation));
  EXPECT_FALSE(paid_generation_started("已开始生成", generation));
  EXPECT_FALSE(paid_generation_started("专业版 付费额度", generation));
  try {
    check_failure_text("很抱歉，视频 生成失败", generation);
    FAIL() << "no failure raised";
  } catch (const DoubaoExecutionError& error) {
    EXPECT_STREQ(error.kind(), "DoubaoExecutionError");
    // The marker is stored with spaces around it and the page has a space inside it; the message
    // shows the trimmed marker, not the wording of the page.
    EXPECT_EQ(error.message(), "豆包页面提示：视频生成失败；已停止当前任务并关闭窗口后重试");
  }
  EXPECT_NO_THROW(check_failure_text("一切正常", generation));
  // With no lists configured the answer is false, even for a page text that passes with them.
  EXPECT_FALSE(paid_generation_started("已开始生成 专业版", yaml("generation: {}")["generation"]));
}

// Verification wait has a floor of 30 and captcha rest a floor of 0. The maximum action delay is
// raised to the minimum one when it is smaller: 650 and 400 are stored as a maximum of 650. The
// other rows show that values in range or exactly on a limit stay as given.
TEST(ExecutorSettings, StoredValuesAreClamped) {
  struct Case {
    int verification, rest, min_delay, max_delay;
    int stored_verification, stored_rest, stored_max;
  } cases[] = {
      {10, -5, 650, 400, 30, 0, 650},
      {180, 60, 650, 1450, 180, 60, 1450},
      {30, 0, 900, 900, 30, 0, 900},
  };
  for (const auto& c : cases) {
    ExecutorSettings settings;
    settings.verification_wait_seconds = c.verification;
    settings.captcha_rest_minutes = c.rest;
    settings.min_action_delay_ms = c.min_delay;
    settings.max_action_delay_ms = c.max_delay;
    DoubaoBrowserExecutor executor(SelectorData::object(), "/tmp/downloads", "/tmp/data/app/evidence", settings);
    EXPECT_EQ(executor.settings().verification_wait_seconds, c.stored_verification);
    EXPECT_EQ(executor.settings().captcha_rest_minutes, c.stored_rest);
    EXPECT_EQ(executor.settings().max_action_delay_ms, c.stored_max);
  }
  DoubaoBrowserExecutor defaults(SelectorData::object(), "/d", "/data/app/evidence");
  EXPECT_EQ(defaults.settings().base_url, "https://www.doubao.com/chat/");
  EXPECT_EQ(defaults.settings().browser_channel, "chrome");
  EXPECT_EQ(defaults.settings().generation_timeout_seconds, 1200);
  EXPECT_EQ(defaults.settings().poll_interval_seconds, 10);
  EXPECT_EQ(defaults.settings().slow_mo_ms, 250);
  // The log path is derived from the evidence folder, not from the downloads folder:
  // /data/app/evidence leads to its sibling logs/worker.log.
  EXPECT_EQ(defaults.log().file(), std::filesystem::path("/data/app/logs/worker.log"));
  EXPECT_EQ(DoubaoBrowserExecutor::EXTENSION_DOWNLOAD_SCAN_DEPTH, 2);
}

TEST(ExecutorSelectors, DefaultsMinimumsAndListRules) {
  Selectors selectors(yaml(R"(
mode:
  entry_timeout_seconds: 2
  activation_timeout_seconds: "20.9"
quick_mode:
  timeout_seconds:
upload:
  uploading_texts: ["", " 上传中 ", 5]
generation:
  quota_texts: [" 次数用完 ", ["nested"], 7]
  confirmation_texts: ["  ", " 请确认 ", 12]
  confirmation_response: "   "
  bad_number: "ten"
)"));
  // How integer() settles a value: 2 is below the minimum 5 and becomes 5, the string "20.9" is
  // cut to 20, and an empty value or a missing key or section takes the fallback.
  struct IntegerCase {
    const char* key;
    long long fallback, minimum, expected;
  } integers[] = {
      {"mode.entry_timeout_seconds", 30, 5, 5},
      {"mode.activation_timeout_seconds", 12, 3, 20},
      {"quick_mode.timeout_seconds", 15, 3, 15},
      {"desktop_app_prompt.timeout_seconds", 8, 3, 8},
      {"generation.refresh_after_seconds", 300, 60, 300},
  };
  for (const auto& c : integers) EXPECT_EQ(selectors.integer(c.key, c.fallback, c.minimum), c.expected) << c.key;
  // A value that is present but not a number raises an error and does not fall back, so a typing
  // mistake in the file shows up.
  EXPECT_THROW(selectors.integer("generation.bad_number", 1, 0), SelectorKeyError);
  EXPECT_EQ(selectors.text("composer.container", "#input-engine-container"), "#input-engine-container");
  EXPECT_EQ(selectors.text("mode.button"), "");
  EXPECT_THROW(selectors.required("page.ready"), SelectorKeyError);
  EXPECT_THROW(Selectors(yaml("page: {}")).section("generation"), SelectorKeyError);
  // exact_texts keeps strings as they are, even empty ones and those with outer spaces, and turns
  // numbers into text. A nested list is dropped. trimmed_texts below also trims each entry and
  // leaves out the blank ones.
  EXPECT_EQ(selectors.exact_texts("upload.uploading_texts"), (std::vector<std::string>{"", " 上传中 ", "5"}));
  EXPECT_EQ(selectors.exact_texts("generation.quota_texts"), (std::vector<std::string>{" 次数用完 ", "7"}));
  EXPECT_EQ(selectors.trimmed_texts("generation.confirmation_texts"), (std::vector<std::string>{"请确认", "12"}));
  EXPECT_TRUE(selectors.trimmed_texts("generation.failure_texts").empty());
}

TEST(ExecutorSelectors, LoadingTheFile) {
  test::TempDir dir;
  try {
    load_selectors(dir / "selectors.yaml");
    FAIL() << "a missing file loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "未找到页面选择器配置：" + (dir / "selectors.yaml").string());
  }
  // Both texts are valid YAML, one a list and one a plain scalar, so it is the shape that is
  // refused and not the syntax.
  for (const char* text : {"- a\n- b\n", "just text\n"}) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before load_selectors opens the file.
    std::ofstream(dir / "list.yaml") << text;
    try {
      load_selectors(dir / "list.yaml");
      FAIL() << "not a mapping: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "页面选择器配置必须是 YAML 对象。");
    }
  }
  std::ofstream(dir / "ok.yaml") << "generation:\n  confirmation_response_overrides:\n    b: 2\n    a: 1\n";
  SelectorData data = load_selectors(dir / "ok.yaml");
  std::vector<std::string> keys;
  for (const auto& [key, value] : data["generation"]["confirmation_response_overrides"].items()) keys.push_back(key);
  // The keys come back in file order, b before a. A container that sorts its keys would give a
  // first, so this pins the order in which overrides are walked.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
}

TEST(ExecutorSelectors, ShippedFileCarriesEveryKey) {
  Selectors shipped(load_selectors(std::filesystem::path(KORV_TEST_SOURCE_DIR) / "resources/config/selectors.yaml"));
  for (const char* key : {"page.ready", "mode.button", "mode.active_indicator", "quick_mode.trigger", "quick_mode.menu",
                          "quick_mode.option", "quick_mode.option_text", "desktop_app_prompt.markers",
                          "desktop_app_prompt.dismiss_button", "composer.container", "composer.attachment_card",
                          "composer.attachment_delete_button", "composer.restored_prompt_input", "upload.input",
                          "prompt.input", "submit.button", "generation.success", "generation.quota_texts",
                          "generation.confirmation_texts", "generation.material_authorization_confirmation_button"}) {
    // Only the presence of a key is checked, not its value. EXPECT rather than ASSERT lets one run
    // name each missing key.
    EXPECT_TRUE(shipped.has(key)) << key;
  }
}

TEST(ExecutorErrors, ClosedBrowserTextsAndKinds) {
  struct Case {
    std::string text;
    bool closed;
  } cases[] = {
      {"Target page, context or browser has been closed", true},
      {"locator.click: TARGET CLOSED", true},
      {"Connection closed while reading", true},
      {"Browser has been closed.", true},
      {"Timeout 5000ms exceeded", false},
  };
  // The wording is compared without regard to letter case, as "TARGET CLOSED" shows. A timeout
  // must not count as a closed browser, because the two lead to different errors in the session
  // tests.
  for (const auto& c : cases) EXPECT_EQ(DoubaoBrowserExecutor::is_browser_closed_text(c.text), c.closed) << c.text;
  EXPECT_TRUE(DoubaoBrowserExecutor::is_browser_closed(browser::BrowserClosedError("page")));
  CaptchaRestRequired rest("验证码", std::filesystem::path("/e/x.png"));
  // Read through the base class, as a handler catching DoubaoExecutionError would see it, the
  // error still gives its own kind and keeps its evidence path.
  const DoubaoExecutionError& base = rest;
  EXPECT_STREQ(base.kind(), "CaptchaRestRequired");
  EXPECT_EQ(base.evidence_path(), std::filesystem::path("/e/x.png"));
  EXPECT_EQ(error_kind(rest), "CaptchaRestRequired");
  EXPECT_EQ(kind_and_text(browser::AutomationTimeoutError("late")), "AutomationTimeoutError:late");
}

TEST(ExecutorDiagnosticLog, OneLinePerWriteAndAnUnwritableFolderIsIgnored) {
  test::TempDataRoot root;
  DiagnosticLog log(root.app() / "logs" / "worker.log");
  // The message holds "\r\n" to prove that a value cannot split an entry. Each of the two
  // characters becomes a space, which is why the pattern below has two spaces between 第一行 and 第二行.
  log.write("typed_exception", {{"task", "t1"}, {"message", "第一行\r\n第二行"}});
  // write_raw puts its last argument behind the fields unchanged, so the JSON text keeps its
  // quotes and can be parsed from the line.
  log.write_raw("dom_mutation", {{"task", "t1"}}, "{\"reason\":\"poll\"}");
  std::ifstream in(root.app() / "logs" / "worker.log");
  std::string first, second, rest;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} pid=\d+ typed_exception task=t1 message=第一行  第二行)")))
      << first;
  EXPECT_NE(second.find(" dom_mutation task=t1 {\"reason\":\"poll\"}"), std::string::npos) << second;

  // A regular file stands where the log's parent folder should be, so the log can be neither
  // created nor opened there. The write must still return quietly, since a lost log line may not
  // stop a generation.
  std::ofstream(root.app() / "blocked") << "a file where the log folder should be";
  DiagnosticLog blocked(root.app() / "blocked" / "worker.log");
  EXPECT_NO_THROW(blocked.write("generation_poll", {{"task", "t1"}}));
}

}  // namespace
}  // namespace korv::generation
