// The two flows that use the extension without a generation: the download test (the operator
// clicks the extension's own button) and the recovery download of a recorded conversation,
// which reopens the chat, lets the extension capture it again and clicks only the missing rows.
#include "browser/browser_compat.h"
#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/reference/doubao_chat_address.h"

namespace korv::generation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds one wait for a download event. The download test spends one such wait per pass, so
// `wait_seconds` of 30 allows up to about 30 seconds.
constexpr auto EVENT_WAIT = 1000ms;
constexpr auto PANEL_WAIT = 10000ms;
constexpr auto READY_WAIT = 30000ms;
constexpr auto NAVIGATION_WAIT = 60000ms;

void report(const DownloadTestStatus& status, const std::string& state, const std::string& message,
            const std::optional<nlohmann::json>& extra = std::nullopt) {
  // An empty callback is allowed; the flow then runs without reporting.
  if (status) status(state, message, extra);
}

// The browser closed in every outcome; a failure to close never hides the flow's own outcome.
struct ClosingContext {
  std::unique_ptr<browser::Context> context;
  ~ClosingContext() {
    if (!context) return;
    // Destructors are noexcept by default, so an exception leaving here would end the program.
    try {
      browser_compat::close_persistent_context(*context);
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

// Both flows call this from their catch block and then rethrow. A failed capture is swallowed so
// that it can't replace the error being handled; the report then carries an empty `evidence_path`.
void DoubaoBrowserExecutor::report_failure(const browser::Page& page, const std::string& id,
                                           const DownloadTestStatus& status, const std::exception& error) {
  std::string evidence;
  try {
    evidence = capture_failure(page, id).string();
  } catch (const std::exception&) {
  }
  report(status, "failed", error.what(), nlohmann::json{{"evidence_path", evidence}});
}

// Accepts whichever comes first: a download event from the queue, or a finished file that appeared
// in the test folder without one. Either way the manifest is written before "completed" is
// reported, since that report names the manifest's path.
void DoubaoBrowserExecutor::test_extension_download(const fs::path& profile_dir, const std::string& test_id,
                                                    const DownloadTestStatus& status, int wait_seconds) {
  const fs::path folder = downloads_root_ / "extension-tests" / test_id;
  fs::create_directories(folder);
  // Declared before the queue and the page so that it is destroyed after them: the browser closes
  // only when both are gone. A failed launch lies outside the try and reaches the caller without a
  // "failed" report.
  ClosingContext owner{browser_compat::launch_persistent_context(launch_options(profile_dir, folder, false))};
  browser::Context& context = *owner.context;
  DownloadQueue queue(context);
  auto pages = context.pages();
  browser::Page page = pages.empty() ? context.new_page() : pages.front();
  const fs::path manifest = evidence_root_ / "extension-tests" / test_id / "extension_download.json";
  try {
    report(status, "opening", "正在打开已安装扩展的豆包 Profile…");
    open_chat_page(page, settings_.base_url, test_id, {}, false);
    report(status, "waiting",
           "请在豆包窗口打开目标视频，并点击“豆包视频去水印”扩展自身的下载按钮；系统正在等待浏览器下载事件。");
    // Zero or a negative `wait_seconds` still gives one pass.
    for (int pass = 0; pass < std::max(1, wait_seconds); ++pass) {
      auto download = queue.next(EVENT_WAIT);
      // No event in this pass, so the folder itself is searched; if it holds no candidate either,
      // the next pass begins.
      if (!download) {
        auto found = find_download_in_folder(folder, {});
        if (!found) continue;
        fs::path target = folder / ("extension-" + test_id + ".mp4");
        stage_checked_file(*found, target);
        write_json_file(manifest, {{"source_type", "extension_download_directory"},
                                   {"saved_path", target.string()},
                                   {"size_bytes", fs::file_size(target)}});
        report(status, "completed", "已捕获扩展写入的浏览器下载，请人工核验是否无水印。",
               nlohmann::json{{"output_path", target.string()}, {"evidence_path", manifest.string()}});
        return;
      }
      std::string name = safe_download_name(download->suggested_filename(), "extension-download.mp4");
      // A suggested "clip" has no extension and becomes "extension-<test_id>.mp4", while
      // "clip.webm" is kept.
      if (!fs::path(name).has_extension()) name = "extension-" + test_id + ".mp4";
      const fs::path saved = folder / name;
      if (auto failure = download->failure()) throw DoubaoExecutionError("扩展触发的浏览器下载失败：" + *failure);
      download->save_as(saved);
      // The checks come after this wait because a file still being written could fall below the
      // minimum size or fail ffprobe.
      wait_for_stable_download(saved);
      validate_video_file(saved);
      write_json_file(manifest, {{"source_type", "extension_browser_download_event"},
                                 {"source_url", download->url()},
                                 {"suggested_filename", download->suggested_filename()},
                                 {"saved_path", saved.string()},
                                 {"size_bytes", fs::file_size(saved)}});
      report(status, "completed", "已捕获扩展触发的浏览器下载，请人工核验是否无水印。",
             nlohmann::json{{"output_path", saved.string()}, {"evidence_path", manifest.string()}});
      return;
    }
    // Reached when every pass ended with neither event nor file. The catch below reports it as
    // "failed" like any other error.
    throw DoubaoExecutionError(
        "等待扩展下载超时；请确认此 Profile 已安装扩展，并在目标视频页面点击扩展自身的下载按钮。");
  } catch (const std::exception& error) {
    report_failure(page, test_id, status, error);
    throw;
  }
}

// Opens the chat, prepares the extension's panel, reloads the page, then requests one download at
// a time and checks each file before the next click. The result holds at least one file but may
// hold fewer than were missing.
std::vector<fs::path> DoubaoBrowserExecutor::recover_extension_download(
    const fs::path& profile_dir, const std::string& conversation_url, const std::string& task_id, int sequence,
    int requested_video_count, int existing_video_count, const DownloadTestStatus& status, bool manual_chat_selection,
    int wait_seconds) {
  // Checked before any folder or browser exists and outside the try, so a refused address throws
  // without a status report.
  if (!is_canonical_doubao_chat_address(conversation_url)) {
    throw DoubaoExecutionError("保存的豆包对话地址无效，无法安全补下载");
  }
  const fs::path staging = downloads_root_ / ".staging" / task_id / "recovery";
  fs::create_directories(staging);
  // The staging folder was created just above, so it can be resolved and left out of the fallback
  // folders.
  const auto fallback_folders = default_download_folders(profile_dir, staging);
  ClosingContext owner{browser_compat::launch_persistent_context(launch_options(profile_dir, staging, false))};
  browser::Context& context = *owner.context;
  DownloadQueue queue(context);
  auto pages = context.pages();
  browser::Page page = pages.empty() ? context.new_page() : pages.front();
  const fs::path manifest = evidence_root_ / "extension-tests" / task_id / "extension_download.json";
  std::vector<fs::path> kept;
  try {
    report(status, "opening",
           manual_chat_selection ? "正在打开豆包首页，请手工选择本次生成的历史对话" : "正在打开此任务提交时保存的豆包对话");
    open_chat_page(page, conversation_url, task_id, {}, false);
    // Turns a panel timeout into an error that points at the profile's extension. It runs twice
    // because the reload discards the page in which the panel was first found.
    auto wait_for_panel = [&] {
      try {
        page.locator(EXTENSION_PANEL_SELECTOR).wait_for(browser::WaitState::attached, PANEL_WAIT);
      } catch (const browser::AutomationTimeoutError&) {
        throw ProfileAttentionError("去水印扩展未在补下载窗口加载；请检查该 Profile 的扩展安装状态");
      }
    };
    wait_for_panel();

    report(status, "capturing", "正在刷新原对话，让去水印扩展重新捕获该视频资源");
    nlohmann::json capture = page.evaluate(page_scripts::PANEL_CAPTURE_STATE);
    // A state without "attached" counts as not attached and leads to the click; a state without
    // "manual" leaves the mode button alone. Both decisions use the one state read before either
    // click.
    if (!capture.value("attached", false)) {
      page.evaluate(page_scripts::PANEL_CLICK_CONTROL, nlohmann::json::array({".btn-intercept"}));
      pause(1200ms);
    }
    if (capture.value("manual", false)) {
      page.evaluate(page_scripts::PANEL_CLICK_CONTROL, nlohmann::json::array({".btn-mode"}));
      pause(600ms);
    }
    // The extension sees the conversation's earlier answers only when the page loads after it
    // is attached.
    page.reload(NAVIGATION_WAIT);
    page.locator(selectors_.required("page.ready")).wait_for(browser::WaitState::visible, READY_WAIT);
    wait_for_panel();
    pause(2000ms);

    report(status, "waiting_for_extension_item", "正在等待去水印扩展捕获视频项；捕获后会自动点击该项的下载按钮。");
    const int requested = std::max(1, requested_video_count);
    // With 3 requested, 1 existing and 3 ready rows, the plan skips 1 row and starts 2 downloads,
    // numbered 2 and 3. With nothing to start, the loop is passed over and the empty check after
    // it throws.
    const RecoveryPlan plan =
        recovery_download_plan(requested, existing_video_count, extension_panel_ready_row_count(page));
    // Taken back from the plan rather than from the parameter, so it carries the plan's clamping
    // to 0..requested.
    const int existing = requested - plan.downloads_to_start;
    std::set<std::string> clicked;
    for (int n = 1; n <= plan.downloads_to_start; ++n) {
      const int index = existing + n;
      try {
        // Must be taken before the click: a file in the fallback folders counts as new only by
        // differing from this snapshot.
        auto snapshot = snapshot_default_downloads(fallback_folders);
        request_extension_panel_download(page, wait_seconds, plan.rows_to_skip, clicked, task_id);
        report(status, "downloading", "已触发第 " + std::to_string(index) + " 条去水印下载，正在等待文件落盘并校验。");
        // Files already kept in this run are excluded, so one file can't be returned for two rows.
        FileSet excluded(kept.begin(), kept.end());
        fs::path file = wait_for_extension_download_or_event(staging, sequence, queue, wait_seconds, excluded, index,
                                                             task_id, {}, fallback_folders, snapshot);
        validate_video_file(file);
        kept.push_back(file);
        // The path is the same on each round, so the manifest describes the latest file only.
        write_json_file(manifest, {{"source_type", "recovery_extension_download"},
                                   {"conversation_url", conversation_url},
                                   {"saved_path", file.string()},
                                   {"size_bytes", fs::file_size(file)}});
        report(status, "downloaded", "已捕获并校验第 " + std::to_string(index) + " 条去水印下载，正在归档视频资产",
               nlohmann::json{{"output_path", file.string()}, {"evidence_path", manifest.string()}});
      } catch (const VideoGeneratedDownloadPendingError&) {
        // A pending download after at least one success ends the loop and returns what was kept.
        // On the first download it goes on to the outer catch, as other errors do in any round.
        if (kept.empty()) throw;
        break;
      }
    }
    if (kept.empty()) throw VideoGeneratedDownloadPendingError("原豆包对话未提供可下载的视频结果");
    return kept;
  } catch (const std::exception& error) {
    report_failure(page, task_id, status, error);
    throw;
  }
}

}  // namespace korv::generation
