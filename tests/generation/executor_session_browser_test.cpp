// The whole generation session, the download test and the recovery download in headless
// chromium against the fake chat site, each run in its own Chrome on a profile folder with the
// extension installed: the prompt sent once, the conversation address traced, the videos brought
// home through the extension's panel (download event, staging folder, default folder), and the
// failures that must never lead to a second submission.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <thread>

#include "generation/worker_executor.h"
#include "platform/proc.h"
#include "store/profiles/managed_extension.h"
#include "support/browser_env.h"
#include "support/child_run.h"
#include "support/executor_page_fixture.h"
#include "support/fake_doubao_suite.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/video_clip.h"

namespace korv::generation {
namespace {

namespace fs = std::filesystem;

using testing_support::TraceEntry;

// "returned" stays as the kind when generate comes back without an error; otherwise the three
// fields hold what the caught error reported.
struct Outcome {
  std::string kind = "returned";
  std::string message;
  std::optional<fs::path> evidence;
};

// Each test gets its own data root, profile and counted clock, while site_ is a static member of
// the suite. A test therefore sets its scenario on the site before it runs the executor.
class Session : public test::FakeDoubaoSuite<> {
 protected:

  void SetUp() override {
    profile_ = data_.path() / "profiles" / "p1";
    // Stands for the user's own download folder and is passed to the profile setup as such, which
    // lets DownloadRoutes check that a file landing there is found and taken away.
    default_downloads_ = data_.path() / "user-downloads";
    fs::create_directories(default_downloads_);
    test::install_doubao_profile(profile_, default_downloads_);
    for (int i = 1; i <= 2; ++i) {
      images_.push_back(data_.path() / ("product-" + std::to_string(i) + ".png"));
      test::write_file(images_.back(), "png bytes " + std::to_string(i));
    }
  }

  void TearDown() override {
    // The log handler goes first: handlers set by the tests refer to this fixture or to locals of
    // the test, and the site outlives both.
    site_->on_log({});
    test::remove_profile_folder(profile_);
  }

  // Points the settings at the fake site and the test resources. Sleeper and clock both come from
  // sleeper_, so waits run on counted time, which tests read with elapsed_ms and schedule on with
  // at.
  DoubaoBrowserExecutor executor(ExecutorSettings settings = {}) {
    settings.base_url = site_->chat_url();
    settings.resource_root = test::test_resource_root();
    // 1200 is the default timeout, so it is taken to mean that the test set none and is cut to
    // 120. A test that asks for exactly 1200 gets 120 as well.
    if (settings.generation_timeout_seconds == 1200) settings.generation_timeout_seconds = 120;
    return DoubaoBrowserExecutor(load_selectors(test::FakeDoubaoSite::selectors_path()), data_.app() / "downloads",
                                 data_.app() / "evidence", settings, {sleeper_.sleeper(), {}, sleeper_.clock()});
  }

  ExecutionTrace tracer() { return testing_support::recording_trace(traces_); }
  std::vector<std::string> trace_types() const { return testing_support::trace_types_of(traces_); }
  std::optional<TraceEntry> trace(const std::string& type) const { return testing_support::trace_of(traces_, type); }
  // Whether `wanted` appear in this order among the traces.
  bool traced_in_order(const std::vector<std::string>& wanted) const {
    // Counts how far the wanted list has been matched, so other traces may stand between: wanted
    // a, b matches a, x, b but not b, a. An empty list is true.
    std::size_t next = 0;
    for (const auto& t : traces_) {
      if (next < wanted.size() && t.type == wanted[next]) ++next;
    }
    return next == wanted.size();
  }
  std::vector<std::string> submitted() const {
    std::vector<std::string> out;
    // An entry without text still adds an empty string, so the size of the result remains the
    // number of submissions, which the tests rely on to rule out a second one.
    for (const auto& e : site_->log_of("submit")) out.push_back(e.value("text", ""));
    return out;
  }
  std::vector<std::string> clicked_keys() const {
    std::vector<std::string> out;
    for (const auto& e : site_->log_of("media_key")) out.push_back(e.value("key", ""));
    return out;
  }

  // Runs one session under the fixed job "job-7" and number 7, from which the expected folder and
  // file names follow. result_ is assigned only when generate returns; after an error it keeps its
  // earlier value, so check the kind before reading it. Errors outside DoubaoExecutionError are
  // not caught and fail the test.
  Outcome run(DoubaoBrowserExecutor& ex, const std::string& prompt, int requested = 1, bool fill_only = false) {
    Outcome outcome;
    try {
      result_ = ex.generate(profile_, images_, prompt, "job-7", 7, requested, fill_only, tracer());
    } catch (const DoubaoExecutionError& error) {
      outcome = {error.kind(), error.message(), error.evidence_path()};
    }
    return outcome;
  }

  // The chromium of this test's profile goes away as a crash would take it.
  void kill_browser() const {
    for (const auto& process : platform::list_processes()) {
      auto line = platform::read_proc_cmdline(process.pid);
      // Both flags must be on the command line: the first ties the process to this test's profile,
      // the second picks the one driven over a debugging pipe. Processes whose command line cannot
      // be read are skipped.
      if (line && line->find("--user-data-dir=" + profile_.string()) != std::string::npos &&
          line->find("--remote-debugging-pipe") != std::string::npos) {
        ::kill(process.pid, SIGKILL);
      }
    }
  }

  fs::path staged(int index) const {
    // The two zeros are fixed text, so the name is right for an index of 1 to 9: 1 gives
    // recovery-007-001.mp4.
    return data_.app() / "downloads" / ".staging" / "job-7" / ("recovery-007-00" + std::to_string(index) + ".mp4");
  }

  // A scenario of one conversation: the address is pushed at the send and the result comes
  // after a short delay with the given new panel rows.
  static nlohmann::json scenario(nlohmann::json rows, nlohmann::json extra = nlohmann::json::object()) {
    // The panel already holds the row old-1 before anything is sent, so each run built from this
    // also checks that older videos are told apart from the new rows, which arrive with the
    // generation.
    nlohmann::json s = {{"frames", false},
                        {"upload_ms", 200},
                        {"conversation", "push"},
                        {"panel", {{"rows", {{{"key", "old-1"}, {"download", "clip"}}}}}},
                        {"generation", {{"delay_ms", 0}, {"cards", 1}, {"rows", rows}}}};
    // Extra keys replace whole top-level entries and are not merged: passing "panel" would lose
    // old-1, and passing "generation" would lose the rows. To change one nested value, edit the
    // returned object.
    for (const auto& [key, value] : extra.items()) s[key] = value;
    return s;
  }

  test::TempDataRoot data_;
  test::CountedSleeper sleeper_;
  fs::path profile_, default_downloads_;
  std::vector<fs::path> images_;
  std::vector<TraceEntry> traces_;
  GenerationResult result_;
};

TEST_F(Session, PreconditionsStopBeforeAnyBrowserOpens) {
  site_->scenario(scenario({}));
  auto ex = executor();
  Outcome no_images;
  try {
    // generate is called directly because run() always passes the two prepared images.
    ex.generate(profile_, {}, "无图", "job-7", 7);
  } catch (const DoubaoExecutionError& error) {
    no_images = {error.kind(), error.message(), error.evidence_path()};
  }
  EXPECT_EQ(no_images.kind, "DoubaoExecutionError");
  EXPECT_EQ(no_images.message, "任务没有可用的商品参考图，已停止提交。");
  // Takes the extension out of the profile, so the second refusal is about the profile and not
  // about the task.
  fs::remove_all(profile_ / "Default" / "Extensions");
  Outcome no_extension = run(ex, "无扩展");
  EXPECT_EQ(no_extension.kind, "ProfileAttentionError");
  EXPECT_EQ(no_extension.message,
            "该 Doubao Profile 未安装“豆包视频去水印”扩展；请在 Profile 项中安装后再执行生成。");
  EXPECT_EQ(no_extension.evidence, std::nullopt);
  // Neither attempt left an entry in the site's log, which shows that both checks come before a
  // page is loaded.
  EXPECT_TRUE(site_->log().empty());
}

// The page never gets ready: the automation's own 30 s limit of that wait ends it.
TEST_F(Session, AnAutomationTimeOutBeforeTheSubmit) {
  site_->scenario(scenario({}, {{"ready", false}}));
  auto ex = executor();
  Outcome outcome = run(ex, "超时");
  EXPECT_EQ(outcome.kind, "DoubaoExecutionError");
  EXPECT_EQ(outcome.message, "豆包页面等待超时，请检查登录状态、页面选择器或生成额度。");
  ASSERT_TRUE(outcome.evidence);
  EXPECT_EQ(outcome.evidence->filename(), "doubao_failure.png");
  EXPECT_TRUE(submitted().empty());
  // The log names the stage at which the wait ended, while the message for the user stays general.
  EXPECT_NE(test::read_file(data_.app() / "logs" / "worker.log").find("automation_timeout task=job-7 stage=打开豆包页面"),
            std::string::npos);
}

TEST_F(Session, OneVideoFromAMultiLinePrompt) {
  site_->scenario(scenario({{{"key", "v1"}, {"download", "clip"}}}));
  auto ex = executor();
  Outcome outcome = run(ex, "第一行：产品展示\n第二行  慢镜头\n\n第三行");
  ASSERT_EQ(outcome.kind, "returned") << outcome.message;
  ASSERT_TRUE(result_);
  EXPECT_EQ(*result_, std::vector<fs::path>{staged(1)});
  EXPECT_EQ(test::read_file(staged(1)), test::short_video_clip());

  ASSERT_EQ(submitted().size(), 1u);
  // Both sides are compared in editor form, so the words and their order are checked but not the
  // line breaks or the double space.
  EXPECT_EQ(editor_form(submitted()[0]), "第一行：产品展示 第二行 慢镜头 第三行");
  // Line breaks in the prompt must not be entered with the Enter key, which in a chat box commonly
  // sends the message and could submit only the first line.
  EXPECT_TRUE(site_->log_of("enter_keydown").empty());
  ASSERT_EQ(site_->log_of("upload").size(), 1u);
  EXPECT_EQ(site_->log_of("upload")[0]["files"], nlohmann::json({"product-1.png", "product-2.png"}));
  EXPECT_EQ(clicked_keys(), std::vector<std::string>{"v1"});  // the row listed before the submit is never clicked

  // The order matters in two places. The panel baseline is captured before the submission attempt,
  // or new rows could not be told from old ones, and the conversation address is recorded before
  // "submitted", so it is already kept when the long wait begins.
  EXPECT_TRUE(traced_in_order({"browser_opened", "extension_ready", "page_ready", "video_mode_ready", "upload_started",
                               "upload_verified", "prompt_verified", "extension_baseline_captured",
                               "submission_attempt_started", "conversation_recorded", "submitted", "generation_waiting",
                               "generation_completed", "extension_download_waiting", "extension_download_panel_snapshot",
                               "extension_download_click_confirmed", "extension_download_started",
                               "extension_download_browser_event", "extension_downloaded", "download_validated"}))
      << ::testing::PrintToString(trace_types());
  EXPECT_EQ(trace("conversation_recorded")->evidence, "https://www.doubao.com/chat/7300000000001");
  EXPECT_EQ(trace("upload_started")->message, "开始上传 2 张商品参考图");
  EXPECT_EQ(trace("extension_baseline_captured")->message, "已忽略提交前扩展面板中的 1 条历史视频，只下载本次新增结果。");
  EXPECT_EQ(trace("extension_downloaded")->message, "已捕获第 1 条去水印下载：recovery-007-001.mp4");

  fs::path manifest = data_.app() / "evidence" / "job-7" / "download-001.json";
  EXPECT_EQ(trace("download_validated")->evidence, manifest.string());
  EXPECT_EQ(trace("download_validated")->message,
            "第 1 条视频下载、稳定性和容器校验通过：recovery-007-001.mp4（" +
                std::to_string(test::short_video_clip().size()) + " bytes）");
  // Compared as text, so the key order, the two-space indent and the final line break are part of
  // what is fixed here. The extension id is read from the test resources and not written out.
  EXPECT_EQ(test::read_file(manifest),
            "{\n  \"source_type\": \"doubao_watermark_extension\",\n  \"extension_id\": \"" +
                approved_extension(test::test_resource_root()).extension_id + "\",\n  \"saved_path\": \"" +
                staged(1).string() + "\",\n  \"size_bytes\": " + std::to_string(test::short_video_clip().size()) +
                "\n}\n");
  auto timeline = nlohmann::json::parse(test::read_file(data_.app() / "evidence" / "job-7" /
                                                        "extension_download_diagnostics.json"));
  std::vector<std::string> phases;
  for (const auto& a : timeline["attempts"]) phases.push_back(a["phase"]);
  EXPECT_EQ(phases.back(), "browser_download_event");
  // Nothing of Chrome's own download is left in the staging folder.
  EXPECT_EQ(test::files_below(staged(1).parent_path()), std::vector<std::string>{"recovery-007-001.mp4"});
}

// Asks for two videos with a single submission. When only one row comes, the result is a list of
// one plus a download_partial trace, neither an error nor a second send. When the rows are drawn
// anew after a click, v1 must not be clicked again in place of v2.
TEST_F(Session, TwoRequested) {
  struct Case {
    std::string name;
    nlohmann::json rows;
    bool rerender;
    std::vector<std::string> keys;
    std::optional<std::string> partial;
  } cases[] = {
      {"one row: a list of one", {{{"key", "v1"}, {"download", "clip"}}}, false, {"v1"},
       "目标 2 条，已获得 1 条；未重复提交缺失结果。"},
      {"rows re-rendered after the first click: the clicked key is remembered",
       {{{"key", "v1"}, {"download", "clip"}}, {{"key", "v2"}, {"download", "clip"}}}, true, {"v1", "v2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so traces, counted time and downloaded files are cleared
    // between them. The click and submission counts below are per case too, and so depend on
    // scenario() starting the site's log afresh.
    traces_.clear();
    sleeper_.reset();
    fs::remove_all(data_.app() / "downloads");
    nlohmann::json s = scenario(c.rows);
    // Set on the finished object because passing "panel" as an extra would replace the old-1 row.
    s["panel"]["rerender_on_click"] = c.rerender;
    site_->scenario(s);
    ExecutorSettings settings;
    settings.download_timeout_seconds = 2;
    auto ex = executor(settings);
    Outcome outcome = run(ex, "两条视频", 2);
    ASSERT_EQ(outcome.kind, "returned") << outcome.message;
    std::vector<fs::path> expected{staged(1)};
    if (c.keys.size() == 2) expected.push_back(staged(2));
    EXPECT_EQ(*result_, expected);
    EXPECT_EQ(clicked_keys(), c.keys);
    auto partial = trace("download_partial");
    EXPECT_EQ(partial ? std::optional<std::string>(partial->message) : std::nullopt, c.partial);
    EXPECT_EQ(submitted().size(), 1u);
  }
}

// Fill-only mode uploads and fills in the prompt, then stops. The result is no value at all, not
// an empty list, and no panel baseline is taken because no download follows.
TEST_F(Session, FillOnlyNeverSends) {
  site_->scenario(scenario({{{"key", "v1"}, {"download", "clip"}}}));
  auto ex = executor();
  Outcome outcome = run(ex, "只填写", 1, true);
  ASSERT_EQ(outcome.kind, "returned") << outcome.message;
  EXPECT_EQ(result_, std::nullopt);
  EXPECT_TRUE(submitted().empty());
  EXPECT_TRUE(clicked_keys().empty());
  EXPECT_EQ(trace("extension_baseline_captured"), std::nullopt);
  fs::path evidence = data_.app() / "evidence" / "job-7";
  // The trace points at the evidence folder, since this mode leaves two files there: the
  // screenshot and the page text.
  EXPECT_EQ(trace("fill_verified")->evidence, evidence.string());
  EXPECT_TRUE(fs::is_regular_file(evidence / "fill_only_ready.png"));
  EXPECT_NE(test::read_file(evidence / "fill_only_page.txt").find("豆包已就绪"), std::string::npos);
}

TEST_F(Session, NoAddressIsUncertainAfterOneSubmit) {
  // A null conversation means that the site accepts the click but never shows an address. The
  // prompt may still have been taken, so the run ends as uncertain with one submission instead of
  // trying again.
  site_->scenario(scenario({}, {{"conversation", nullptr}}));
  auto ex = executor();
  Outcome outcome = run(ex, "无地址");
  EXPECT_EQ(outcome.kind, "GenerationUncertainError");
  EXPECT_EQ(outcome.message,
            "首次提交后未能保存豆包对话地址，且页面未出现可验证的提交状态变化；验证码弹窗已关闭不等于豆包已接受请求，已停止继续等待或重复提交，请人工核对当前豆包页面。");
  ASSERT_TRUE(outcome.evidence);
  EXPECT_EQ(outcome.evidence->filename(), "doubao_failure.png");
  EXPECT_EQ(submitted().size(), 1u);
  EXPECT_EQ(trace("conversation_recorded"), std::nullopt);
}

TEST_F(Session, PaidConsentAfterTheSendGoesToAPerson) {
  // The send is answered with a request for paid consent. The executor goes on without an address,
  // recognises the request and ends for a person to decide; the site's log must show no click on
  // the consent.
  site_->scenario(scenario({}, {{"conversation", "paid"}}));
  auto ex = executor();
  Outcome outcome = run(ex, "付费");
  EXPECT_EQ(outcome.kind, "ProfileAttentionError");
  EXPECT_TRUE(traced_in_order({"submission_attempt_started", "submission_continued_without_conversation_url",
                               "paid_quota_confirmation_required"}))
      << ::testing::PrintToString(trace_types());
  EXPECT_EQ(trace("conversation_recorded"), std::nullopt);
  EXPECT_TRUE(site_->log_of("paid_consent_click").empty());
  EXPECT_EQ(submitted().size(), 1u);
  ASSERT_TRUE(outcome.evidence);
  EXPECT_EQ(outcome.evidence->filename(), "doubao_failure.png");
}

TEST_F(Session, CaptchaSolvedAfterTheSendKeepsTheOnePrompt) {
  site_->scenario(scenario({{{"key", "v1"}, {"download", "clip"}}}, {{"conversation", "after_captcha"}}));
  site_->on_log([this](const nlohmann::json& entry) {
    if (entry.value("kind", "") != "submit") return;
    // Scheduled from the time already counted when the prompt arrives, because the steps before
    // the send have used up some of it. The captcha goes away 8 s after the send, not 8 s into the
    // test.
    sleeper_.at(sleeper_.elapsed_ms() + 8000, [] { site_->control({{"captcha", false}}); });
  });
  auto ex = executor();
  Outcome outcome = run(ex, "验证码之后");
  ASSERT_EQ(outcome.kind, "returned") << outcome.message;
  EXPECT_EQ(*result_, std::vector<fs::path>{staged(1)});
  EXPECT_EQ(submitted().size(), 1u);
  EXPECT_EQ(trace("conversation_recorded")->evidence, "https://www.doubao.com/chat/7300000000001");
  // The log states that the run resumed by observing the submission already made, which fits the
  // single entry in submitted().
  EXPECT_NE(test::read_file(data_.app() / "logs" / "worker.log")
                .find("conversation_capture_captcha_resumed task=job-7 result=observe_submission"),
            std::string::npos);
}

// A video can reach the executor as a browser download event, as a file in the staging folder or
// as a file in the profile's default folder. Each way must end in the same staged name with the
// same bytes, and the trace tells which one was taken.
TEST_F(Session, DownloadRoutes) {
  struct Case {
    std::string name;
    nlohmann::json row;
    std::string drop;  // where the extension writes the file itself: "staging", "default" or ""
    std::string trace;
  } cases[] = {
      {"by event", {{"key", "v1"}, {"download", "clip"}}, "", "extension_download_browser_event"},
      {"by staging file", {{"key", "v1"}}, "staging", "extension_download_directory_file"},
      {"by default folder", {{"key", "v1"}}, "default", "extension_download_profile_default_directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traces_.clear();
    sleeper_.reset();
    fs::remove_all(data_.app() / "downloads");
    site_->scenario(scenario({c.row}));
    const fs::path staging = staged(1).parent_path();
    // The handler refers to this pass's case and folder, so each pass installs its own and
    // TearDown drops the last one.
    site_->on_log([&](const nlohmann::json& entry) {
      // Files are dropped only in answer to a click on a video row, so they are new at the moment
      // when the executor starts to look for them.
      if (entry.value("kind", "") != "media_key" || c.drop.empty()) return;
      if (c.drop == "staging") test::write_file(staging / "7d8e9f0a-1b2c-4e0f-b1c2-3f2b8c1e9a4d.mp4", test::short_video_clip());
      // This file has no extension in its name, so the executor cannot depend on ".mp4" to find it
      // here; the result is still staged as .mp4.
      if (c.drop == "default") test::write_file(default_downloads_ / "7d8e9f0a-1b2c-4e0f-b1c2-3f2b8c1e9a4d", test::short_video_clip());
    });
    auto ex = executor();
    Outcome outcome = run(ex, "下载路线");
    ASSERT_EQ(outcome.kind, "returned") << outcome.message;
    EXPECT_EQ(*result_, std::vector<fs::path>{staged(1)});
    EXPECT_TRUE(trace(c.trace)) << ::testing::PrintToString(trace_types());
    EXPECT_EQ(test::read_file(staged(1)), test::short_video_clip());
    // The default folder must be empty afterwards: the file is moved to staging and not merely
    // copied.
    EXPECT_TRUE(test::files_below(default_downloads_).empty());
  }
}

// Once a video has been generated, a failed download gives its own error kind, so the caller can
// fetch the file later instead of paying for a new generation. The cases cover wrong content, no
// usable row, a file that is too small and a cancelled transfer.
TEST_F(Session, DownloadFailuresNeverResubmit) {
  struct Case {
    std::string name;
    nlohmann::json row;
    std::string message;
  } cases[] = {
      {"an executable", {{"key", "v1"}, {"download", "mz"}},
       "豆包已生成视频，但自动下载失败：下载内容是 Windows 可执行文件，不是视频，已阻止归档。"},
      {"no row at all", {{"video", false}, {"key", "img"}, {"download", "clip"}},
       "去水印扩展未在限定时间内捕获到可下载的视频项"},
      {"a row without key", {{"download", "clip"}}, "去水印扩展未在限定时间内捕获到可下载的视频项"},
      {"a small body", {{"key", "v1"}, {"download", "small"}},
       "豆包已生成视频，但自动下载失败：视频下载文件未稳定完成或文件过小，已拒绝归档。"},
      {"an aborted response", {{"key", "v1"}, {"download", "abort"}},
       "豆包已生成视频，但自动下载失败：去水印扩展触发的浏览器下载失败：canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traces_.clear();
    sleeper_.reset();
    site_->scenario(scenario({c.row}));
    ExecutorSettings settings;
    settings.download_timeout_seconds = 2;
    auto ex = executor(settings);
    Outcome outcome = run(ex, "下载失败");
    EXPECT_EQ(outcome.kind, "VideoGeneratedDownloadPendingError");
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(submitted().size(), 1u);
    // The bound is "at most one" because rows without a video or a key are not clicked, while the
    // others get one click and no repeat after the failure.
    EXPECT_TRUE(clicked_keys().size() <= 1u);
  }
}

TEST_F(Session, BrowserClosedAfterTheFirstClickIsUncertain) {
  site_->scenario(scenario({}, {{"conversation", nullptr}}));
  site_->on_log([this](const nlohmann::json& entry) {
    // Killing the browser from the handler closes it just as the prompt arrives, before an address
    // or other proof of acceptance can be seen. That makes the outcome uncertain, unlike the next
    // test, where the submission was confirmed.
    if (entry.value("kind", "") == "submit") kill_browser();
  });
  auto ex = executor();
  Outcome outcome = run(ex, "关闭浏览器");
  EXPECT_EQ(outcome.kind, "GenerationUncertainError");
  EXPECT_EQ(outcome.message,
            "首次点击视频生成后浏览器已关闭，无法确认豆包是否接受请求；已停止自动换账号或重复提交，请人工核对当前豆包对话。");
  EXPECT_EQ(submitted().size(), 1u);
}

TEST_F(Session, BrowserClosedDuringTheResultWait) {
  nlohmann::json s = scenario({});
  // Without a generation entry no result ever appears, so the executor stays in the result wait
  // until the browser is killed.
  s["generation"] = nullptr;
  site_->scenario(s);
  site_->on_log([this](const nlohmann::json& entry) {
    if (entry.value("kind", "") != "submit") return;
    // 40 s after the send lies within the 120 s that executor() allows, so the closed browser ends
    // the wait and not the time limit.
    sleeper_.at(sleeper_.elapsed_ms() + 40000, [this] { kill_browser(); });
  });
  auto ex = executor();
  Outcome outcome = run(ex, "等待中关闭");
  EXPECT_EQ(outcome.kind, "ProfileBrowserClosedError");
  EXPECT_EQ(outcome.message, "Profile 浏览器在“等待视频生成”时被关闭；将保留登录态并自动重试。");
  EXPECT_TRUE(trace("submitted"));
}

TEST_F(Session, DownloadTestByEvent) {
  // The row clicks itself after 300 ms, standing in for the person who would start the download by
  // hand; the executor only waits for it.
  site_->scenario({{"frames", false}, {"panel", {{"rows", {{{"key", "t1"}, {"download", "clip"}, {"auto_click_ms", 300}}}}}}});
  auto ex = executor();
  std::vector<std::pair<std::string, nlohmann::json>> reports;
  ex.test_extension_download(profile_, "test-1",
                             [&](const std::string& state, const std::string& message,
                                 const std::optional<nlohmann::json>& extra) {
                               // Each report keeps the extra data when there is some and the plain
                               // message otherwise, so the last entry is an object from which the
                               // output and evidence paths are read.
                               reports.push_back({state, extra.value_or(nlohmann::json(message))});
                             },
                             30);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].first, "opening");
  EXPECT_EQ(reports[1].first, "waiting");
  EXPECT_EQ(reports[2].first, "completed");
  fs::path output = reports[2].second.value("output_path", "");
  EXPECT_EQ(output.parent_path(), data_.app() / "downloads" / "extension-tests" / "test-1");
  // Only the start of the name is compared; the manifest check below ties the full name to the
  // suggested one.
  EXPECT_EQ(output.filename().string().rfind("3f2b8c1e-9a4d-4e0f-b1c2-", 0), 0u) << output;
  EXPECT_EQ(output.extension(), ".mp4");
  EXPECT_EQ(test::read_file(output), test::short_video_clip());
  auto manifest = nlohmann::ordered_json::parse(test::read_file(reports[2].second.value("evidence_path", "")));
  EXPECT_EQ(manifest["source_type"], "extension_browser_download_event");
  EXPECT_EQ(manifest["suggested_filename"], output.filename().string());
  EXPECT_EQ(manifest["source_url"], "https://www.doubao.com/__fake/clip?kind=clip");
}

TEST_F(Session, RecoveryOfTwoWithOneArchivedSkipsTheFirstRow) {
  // The extension begins unattached and in manual mode, so the recovery has to operate its
  // controls before a row can be captured. The expected clicks show the order: btn-intercept, then
  // btn-mode, once each.
  site_->scenario({{"frames", false},
                   {"panel", {{"capture_required", true},
                              {"status", {{"attached", false}, {"manual", true}}},
                              {"rows", {{{"key", "r1"}, {"download", "clip"}}, {{"key", "r2"}, {"download", "clip"}}}}}}});
  auto ex = executor();
  std::vector<std::string> states;
  // Of two requested videos one is already archived, so r1 is passed over and r2 is fetched. The
  // numbering goes on from there, which is why the file ends in 002, and it lies in a recovery
  // subfolder apart from the files of a normal run.
  auto files = ex.recover_extension_download(
      profile_, "https://www.doubao.com/chat/7300000000001", "job-7", 7, 2, 1,
      [&](const std::string& state, const std::string&, const std::optional<nlohmann::json>&) { states.push_back(state); },
      false, 5);
  fs::path expected = data_.app() / "downloads" / ".staging" / "job-7" / "recovery" / "recovery-007-002.mp4";
  EXPECT_EQ(files, std::vector<fs::path>{expected});
  EXPECT_EQ(clicked_keys(), std::vector<std::string>{"r2"});
  EXPECT_EQ(states, (std::vector<std::string>{"opening", "capturing", "waiting_for_extension_item", "downloading",
                                              "downloaded"}));
  std::vector<std::string> controls;
  for (const auto& e : site_->log_of("click")) controls.push_back(e.value("control", ""));
  EXPECT_EQ(controls, (std::vector<std::string>{"btn-intercept", "btn-mode"}));
  auto manifest = nlohmann::ordered_json::parse(
      test::read_file(data_.app() / "evidence" / "extension-tests" / "job-7" / "extension_download.json"));
  EXPECT_EQ(manifest["source_type"], "recovery_extension_download");
  EXPECT_EQ(manifest["conversation_url"], "https://www.doubao.com/chat/7300000000001");
  EXPECT_EQ(manifest["saved_path"], expected.string());

  // This address starts with the same characters as the real one but belongs to another host, so a
  // plain prefix comparison would accept it. The host has to be compared as a whole.
  EXPECT_THROW(ex.recover_extension_download(profile_, "https://www.doubao.com.evil.example/chat/1", "job-7", 7),
               DoubaoExecutionError);
}

using CaptureOnPage = testing_support::ExecutorPageTest;

// The page stays on the home address; the conversation shows up in the profile's history.
TEST_F(CaptureOnPage, ANewHistoryAddressIsTheConversation) {
  const auto& page = open_case({});
  test::TempDir profile;
  const fs::path history = profile.path() / "Default" / "History";
  // Builds the history database anew on each call, with just the table and columns used here. The
  // visit time rises by one per address, so later entries in the list are the more recent ones.
  auto write_history = [&](const std::vector<std::string>& urls) {
    fs::remove(history);
    fs::create_directories(history.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(history.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, last_visit_time INTEGER)", nullptr,
                 nullptr, nullptr);
    long long at = 1;
    for (const auto& url : urls) {
      std::string sql = "INSERT INTO urls(url, last_visit_time) VALUES('" + url + "', " + std::to_string(at++) + ")";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  };
  write_history({"https://www.doubao.com/chat/111"});
  auto ex = executor();
  // The addresses known before the capture are read first; /chat/111 is in this set and so can
  // never be taken for the new conversation.
  const auto known = history_chat_addresses(profile.path());
  sleeper_.at(3000, [&] { write_history({"https://www.doubao.com/chat/111", "https://www.doubao.com/chat/222"}); });
  auto found = ex.capture_conversation_address(page, profile.path(), known, "job-c", tracer());
  EXPECT_EQ(found.address, "https://www.doubao.com/chat/222");
  // The new entry is written at 3000 ms and found at exactly that time, so the history is read
  // again during the wait and not only at its end.
  EXPECT_EQ(sleeper_.elapsed_ms(), 3000);

  sleeper_.reset();
  // Now both addresses are known. Nothing new turns up, and the capture gives up after 10 s with
  // an empty address instead of returning the latest one.
  auto none = ex.capture_conversation_address(page, profile.path(), history_chat_addresses(profile.path()), "job-c",
                                              tracer());
  EXPECT_EQ(none.address, "");
  EXPECT_EQ(sleeper_.elapsed_ms(), 10000);
}

// A captcha solved 8 s into the capture: the address may still come within 30 s from then.
TEST_F(CaptureOnPage, ASolvedCaptchaExtendsTheCapture) {
  const auto& page = open_case({{"captcha", true}});
  test::TempDir profile;
  auto ex = executor();
  at(8000, {{"captcha", false}});
  auto found = ex.capture_conversation_address(page, profile.path(), {}, "job-c", tracer());
  EXPECT_EQ(found.address, "");
  // An empty address alone does not say what happened. This flag lets the caller tell a solved
  // captcha from a plain time-out and go on observing the submission.
  EXPECT_TRUE(found.captcha_completed);
  EXPECT_GE(sleeper_.elapsed_ms(), 38000);
  EXPECT_NE(log_text().find("conversation_capture_captcha_resumed task=job-c result=observe_submission timeout_ms=30000"),
            std::string::npos);
}

using UploadOnPage = testing_support::ExecutorPageTest;

// Waiting ends well only with positive proof for the expected number of images, by selector or by
// text. Error texts and missing configuration refuse at once, with 0 ms counted, while a lasting
// "uploading" text is waited on up to the configured limit.
TEST_F(UploadOnPage, ReadinessNeedsProofQuietPassesAndTime) {
  struct Case {
    std::string name;
    nlohmann::json scenario;
    // Changes the selector data for one case; left empty, the data stays as the fixture supplies
    // it.
    std::function<void(SelectorData&)> tweak;
    std::string refusal;
    long long counted_ms;  // of a refusal
  } cases[] = {
      {"pending cards turn done", {{"upload_ms", 300}}, {}, "", 8250},
      {"done by text only", {{"texts", {{"main", "图片已上传"}}}},
       [](SelectorData& s) {
         // With both selectors removed, the text on the page is the only proof left, so this case
         // shows that text alone is enough.
         s["upload"].erase("completed_selector");
         s["upload"].erase("pending_selector");
         s["upload"]["complete_texts"] = {"图片已上传"};
       },
       "", 0},
      {"an error text", {{"texts", {{"main", "图片上传失败，请重试"}}}},
       [](SelectorData& s) { s["upload"]["error_texts"] = {"图片上传失败"}; }, "参考图上传失败：图片上传失败", 0},
      {"still uploading at the limit", {{"texts", {{"main", "上传中"}}}},
       [](SelectorData& s) {
         s["upload"]["uploading_texts"] = {"上传中"};
         // The setting is in seconds and the counted time in milliseconds, so 30 here is the 30000
         // expected below.
         s["upload"]["timeout_seconds"] = 30;
       },
       "参考图上传未在限定时间内完成，请检查网络或页面上传状态。", 30000},
      {"nothing to prove completion by", {},
       [](SelectorData& s) {
         // Neither selector is left and no completion text is added, so no proof could ever come.
         // The refusal comes before any waiting, not after the full time limit.
         s["upload"].erase("completed_selector");
         s["upload"].erase("pending_selector");
       },
       "未配置图片上传完成校验，已停止发送以避免使用未上传完成的参考图。", 0},
  };
  test::TempDir images;
  std::vector<fs::path> files{images.path() / "a.png", images.path() / "b.png"};
  for (const auto& f : files) test::write_file(f, "png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& page = open_case(c.scenario);
    auto ex = executor({}, c.tweak);
    // The test fills the file input itself, so only the wait for readiness is under test and not
    // the executor's own upload step.
    page.locator("#file-input").set_input_files(files);
    std::string refusal;
    try {
      ex.wait_for_upload_ready(page, 2);
    } catch (const DoubaoExecutionError& error) {
      refusal = error.message();
    }
    EXPECT_EQ(refusal, c.refusal);
    if (c.refusal.empty()) {
      // At least 6 s in and four ready passes in a row.
      EXPECT_GE(sleeper_.elapsed_ms(), 6000);
      EXPECT_EQ(page.locator(".composer-card.done").count(), 2);
    } else {
      // Refusals are compared exactly: 0 means that the executor refused without a single wait.
      EXPECT_EQ(sleeper_.elapsed_ms(), c.counted_ms);
    }
  }
}

}  // namespace
}  // namespace korv::generation
