// Downloading this job's videos through the extension's panel: only unmarked rows are clicked,
// each by its media key (rows are re-rendered when a download starts, positions move), and the
// file is taken from Chrome's download event of one of our pages, the staging folder, or a new
// extension-named file in the default download folder, in that order.
#include <fstream>

#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "platform/move.h"

namespace korv::generation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A floor under the caller's wait: a request for 5 seconds still watches the panel for 15.
constexpr int MINIMUM_PANEL_WAIT_SECONDS = 15;
constexpr auto PANEL_POLL = 750ms;
constexpr auto EVENT_WAIT = 1000ms;
constexpr auto STABLE_PAUSE = 500ms;
// With the pause above, twenty checks give a file about ten seconds to settle.
constexpr int STABLE_CHECKS = 20;
constexpr int STABLE_READINGS_NEEDED = 2;

// A row as read in one poll. Its readiness comes from the script's "enabled" flag; the separate
// "button" flag only feeds the count that is reported.
struct PanelRow {
  std::string key;
  bool ready = false;
};

}  // namespace

// An empty answer means that the time ran out; a closed browser throws instead, so the caller does
// not go on polling it. Downloads that belong to no page are dropped. The deadline is set once, so
// a dropped download does not extend the wait: with 1000 ms given and one dropped after 400 ms,
// about 600 ms are left.
std::optional<browser::Download> DownloadQueue::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto download = context_.wait_for_download(left);
    if (!download) {
      if (context_.is_closed()) throw browser::BrowserClosedError("download queue");
      return std::nullopt;
    }
    if (download->page()) return download;
  }
}

fs::path DoubaoBrowserExecutor::timeline_path(const std::string& task_id) const {
  return evidence_folder(task_id) / "extension_download_diagnostics.json";
}

// Polls the panel until one row has been clicked and answers its key. The key also goes into the
// caller's clicked_keys, so a later call with the same set picks a different row. Running out of
// time throws.
std::string DoubaoBrowserExecutor::request_extension_panel_download(const browser::Page& page, int wait_seconds,
                                                                    int rows_to_skip,
                                                                    std::set<std::string>& clicked_keys,
                                                                    const std::string& task_id,
                                                                    const ExecutionTrace& trace) {
  const auto deadline = hooks_.now() + std::chrono::seconds(std::max(MINIMUM_PANEL_WAIT_SECONDS, wait_seconds));
  const fs::path timeline = timeline_path(task_id);
  std::optional<std::tuple<int, int, int>> last_seen;
  while (hooks_.now() < deadline) {
    std::vector<PanelRow> rows;
    int ready = 0;
    for (const auto& row : page.evaluate(page_scripts::PANEL_ROWS)) {
      rows.push_back({row.value("key", ""), row.value("enabled", false)});
      ready += row.value("button", false);
    }
    std::string key;
    // The two filters work differently: rows_to_skip counts positions from the top, clicked_keys
    // goes by identity. With 2 to skip and four rows, the search starts at the third. A negative
    // count acts as zero, and one beyond the list finds nothing. A row without a key is passed
    // over, since the click needs one.
    for (std::size_t i = static_cast<std::size_t>(std::max(0, rows_to_skip)); i < rows.size(); ++i) {
      if (!rows[i].key.empty() && rows[i].ready && !clicked_keys.count(rows[i].key)) {
        key = rows[i].key;
        break;
      }
    }
    if (!task_id.empty()) {
      std::tuple<int, int, int> seen{static_cast<int>(rows.size()), ready, rows_to_skip};
      // Recorded only when the counts change, otherwise each poll would add an entry. The first
      // poll is recorded because an empty optional equals no tuple.
      if (last_seen != seen) {
        last_seen = seen;
        append_download_timeline(timeline, task_id, "panel_snapshot",
                                 {{"video_rows", rows.size()}, {"ready_rows", ready}, {"skipped_rows", rows_to_skip}});
        emit(trace, "extension_download_panel_snapshot",
             "扩展面板检测到 " + std::to_string(rows.size()) + " 条视频项，其中 " + std::to_string(ready) + " 条可下载",
             timeline.string());
      }
    }
    // The row may have gone since it was read. Only a true answer marks the key as clicked;
    // otherwise it stays eligible for the next poll.
    if (!key.empty() && page.evaluate(page_scripts::PANEL_CLICK_ROW, nlohmann::json::array({key})) == true) {
      clicked_keys.insert(key);
      if (!task_id.empty()) {
        append_download_timeline(timeline, task_id, "click_confirmed",
                                 {{"selected_row", rows_to_skip + 1}, {"requested_count", clicked_keys.size()}});
        emit(trace, "extension_download_click_confirmed", "已调用扩展视频项下载按钮，等待浏览器下载事件或任务目录落盘",
             timeline.string());
      }
      return key;
    }
    pause(PANEL_POLL);
  }
  throw VideoGeneratedDownloadPendingError("去水印扩展未在限定时间内捕获到可下载的视频项");
}

void DoubaoBrowserExecutor::wait_for_stable_download(const fs::path& file) {
  std::optional<std::uintmax_t> previous;
  int stable = 0;
  for (int check = 0; check < STABLE_CHECKS; ++check) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto size = fs::file_size(file, ec);
      // Needs two readings in a row that match the one before. Sizes 0, 5 MB, 5 MB, 5 MB with a 1
      // MB minimum pass at the fourth reading. A file below the minimum resets the count even when
      // its size no longer changes, so it uses up the checks and is refused.
      if (!ec && static_cast<std::int64_t>(size) >= settings_.minimum_video_bytes && previous == size) {
        if (++stable >= STABLE_READINGS_NEEDED) return;
      } else {
        stable = 0;
      }
      // A failed size reading clears the previous one, so the next reading cannot match a size
      // from before the failure.
      previous = ec ? std::nullopt : std::optional<std::uintmax_t>(size);
    }
    pause(STABLE_PAUSE);
  }
  throw DoubaoExecutionError("视频下载文件未稳定完成或文件过小，已拒绝归档。");
}

// The order matters: a file moves to the target name only after it has settled and passed
// validation. The paths are compared in canonical form, so a file already at the target is not
// moved onto itself.
fs::path DoubaoBrowserExecutor::stage_checked_file(const fs::path& file, const fs::path& target) {
  wait_for_stable_download(file);
  validate_video_file(file);
  if (fs::weakly_canonical(file) != fs::weakly_canonical(target)) platform::move_path(file, target);
  return target;
}

// Each pass waits up to a second for a browser event and looks into the folders only when none
// came, so wait_seconds is roughly the number of passes. Zero or less still gives one pass. A file
// that fails its checks throws at once and ends the wait.
fs::path DoubaoBrowserExecutor::wait_for_extension_download_or_event(
    const fs::path& staging, int sequence, DownloadQueue& queue, int wait_seconds, const FileSet& excluded,
    int output_index, const std::string& task_id, const ExecutionTrace& trace,
    const std::vector<fs::path>& fallback_folders, const DownloadSnapshot& fallback_snapshot) {
  const fs::path target = staging / (staged_stem(sequence, output_index) + ".mp4");
  const fs::path timeline = timeline_path(task_id);
  auto note = [&](const std::string& phase, const std::string& type, const std::string& message,
                  nlohmann::ordered_json fields) {
    // Without a task id neither the timeline nor the trace gets an entry; the download itself goes
    // on as usual.
    if (task_id.empty()) return;
    append_download_timeline(timeline, task_id, phase, fields);
    emit(trace, type, message, timeline.string());
  };
  for (int pass = 0; pass < std::max(1, wait_seconds); ++pass) {
    auto download = queue.next(EVENT_WAIT);
    if (!download) {
      // The staging folder is searched before the default folders, so a file in the task's own
      // folder wins when both hold one.
      if (auto found = find_download_in_folder(staging, excluded)) {
        stage_checked_file(*found, target);
        note("directory_file_detected", "extension_download_directory_file", "已在任务下载目录发现扩展写入的视频文件",
             {{"destination", target.string()}});
        return target;
      }
      if (auto found = find_new_default_download(fallback_folders, fallback_snapshot, excluded)) {
        stage_checked_file(*found, target);
        note("profile_default_download_file_detected", "extension_download_profile_default_directory",
             "扩展写入了 Profile 默认下载目录；已转移到任务目录并完成视频校验", {{"destination", target.string()}});
        return target;
      }
      continue;
    }
    const fs::path saved =
        staging / safe_download_name(download->suggested_filename(), "recovery-" + three_digits(sequence) + ".mp4");
    // Checked before saving, so a failed download is reported with the browser's own reason and
    // never reaches the file checks.
    if (auto failure = download->failure()) {
      throw DoubaoExecutionError("去水印扩展触发的浏览器下载失败：" + *failure);
    }
    download->save_as(saved);
    stage_checked_file(saved, target);
    note("browser_download_event", "extension_download_browser_event", "已收到浏览器下载事件并完成视频校验",
         {{"destination", target.string()}});
    return target;
  }
  note("timed_out", "extension_download_timed_out",
       "扩展点击后未收到浏览器下载事件，任务及 Profile 默认下载目录也未发现新视频文件",
       {{"destination", staging.string()}, {"wait_seconds", std::max(1, wait_seconds)}});
  throw VideoGeneratedDownloadPendingError("等待去水印扩展下载超时；请确认已在正确视频上点击扩展下载按钮");
}

}  // namespace korv::generation
