// What the executor keeps for a person to look at: the failure capture (viewport screenshot and
// the end of the page text), the page-entry diagnostic (only the entry controls, never the
// chat, so prompts and history stay out of it) and the DOM probe's overlay reports.
#include <fstream>

#include "generation/executor/page_scripts.h"
#include "generation/worker_executor.h"
#include "store/base/clock.h"
#include "store/base/text.h"

namespace korv::generation {

using namespace std::chrono_literals;

namespace {

// Counted in code points, not bytes, so Chinese text keeps as many characters as ASCII. A page of
// 12,500 code points loses its first 500 and keeps the end.
constexpr std::size_t PAGE_TEXT_KEPT = 12000;
constexpr std::size_t REASON_KEPT = 500;
// A console line must start with this prefix to be taken as a probe report; other console output
// of the page is ignored.
constexpr const char* DOM_PROBE_MARK = "[KorvDomProbe]";

// The last `n` code points of `s`.
std::string last_code_points(const std::string& s, std::size_t n) {
  // Code points take a varying number of bytes, so the cut is found by walking from the start:
  // decode_at moves pos past one code point per call. With 5 code points and n = 3, two calls skip
  // the first two and substr returns the last three. Cutting at a byte offset instead could split
  // a character. A string no longer than n comes back whole.
  std::size_t total = text::length(s);
  if (total <= n) return s;
  std::size_t pos = 0;
  for (std::size_t skipped = 0; skipped < total - n; ++skipped) text::decode_at(s, pos);
  return s.substr(pos);
}

// A stream reports failure through its state, not by throwing. If the file could not be opened,
// the write does nothing and the check after it turns that into an exception. Truncation makes a
// repeated capture replace the older text.
void write_text_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
}

}  // namespace

// The console listener is registered before the script whose reports it receives. A failure is
// only logged, because the probe just observes and the job can run without it.
void DoubaoBrowserExecutor::install_dom_probe(browser::Context& context, const browser::Page& page,
                                              const std::string& task_id) {
  try {
    // The handler can run after this function has returned, so it holds its own copies of the log
    // and the task id; a reference to the local log would dangle.
    DiagnosticLog log = log_;
    page.on_console([log, task_id](const browser::ConsoleMessage& message) {
      const std::string& line = message.text;
      if (line.rfind(DOM_PROBE_MARK, 0) != 0) return;
      std::string report = line.substr(std::string_view(DOM_PROBE_MARK).size());
      // Only one separating space goes: the mark followed by two spaces and a report leaves one
      // space in front of the report.
      if (!report.empty() && report.front() == ' ') report.erase(0, 1);
      log.write_raw("dom_mutation", {{"task", task_id}}, text::sanitize_utf8(report));
    });
    context.add_init_script(page_scripts::DOM_PROBE);
  } catch (const std::exception& error) {
    log_.write("dom_observer_install_failed", {{"task", task_id}, {"error", kind_and_text(error)}});
  }
}

// Answers an array in every case, so callers can take its size without checking. An evaluation
// that fails or yields something else reads as no overlays.
nlohmann::json DoubaoBrowserExecutor::read_dom_probe(const browser::Page& page) {
  try {
    nlohmann::json list = page.evaluate(page_scripts::READ_DOM_PROBE);
    return list.is_array() ? list : nlohmann::json::array();
  } catch (const std::exception&) {
    return nlohmann::json::array();
  }
}

// A viewport screenshot and the end of the page text in the task's evidence folder; either may
// fail without stopping the other. Answers the screenshot, or the folder without one.
std::filesystem::path DoubaoBrowserExecutor::capture_page_evidence(const browser::Page& page, const std::string& task_id,
                                                                   const std::string& screenshot_name,
                                                                   const std::string& text_name) {
  // The error_code form keeps a folder that cannot be created from throwing here; the two captures
  // below then fail on their own and are swallowed.
  std::filesystem::path folder = evidence_folder(task_id);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::path screenshot = folder / screenshot_name;
  bool captured = false;
  try {
    page.screenshot(screenshot, 10000ms);
    captured = true;
  } catch (const std::exception&) {
  }
  try {
    // Sanitizing comes before the cut, so that lengths are counted and boundaries found on valid
    // UTF-8.
    write_text_file(folder / text_name, last_code_points(text::sanitize_utf8(page.text(5000ms)), PAGE_TEXT_KEPT));
  } catch (const std::exception&) {
  }
  // Only the screenshot decides the answer: text saved without a picture is still reachable
  // through the folder.
  return captured ? screenshot : folder;
}

// The names are fixed, so a second capture into the same folder targets the same two files.
// captcha_wait does this when its wait runs out.
std::filesystem::path DoubaoBrowserExecutor::capture_failure(const browser::Page& page, const std::string& task_id) {
  return capture_page_evidence(page, task_id, "doubao_failure.png", "page_error.txt");
}

// Unlike capture_page_evidence, nothing is caught here: a failed folder, screenshot or text write
// reaches the caller.
void DoubaoBrowserExecutor::capture_fill_verification(const browser::Page& page, const std::string& task_id) {
  std::filesystem::path folder = evidence_folder(task_id);
  std::filesystem::create_directories(folder);
  page.screenshot(folder / "fill_only_ready.png");
  write_text_file(folder / "fill_only_page.txt", last_code_points(text::sanitize_utf8(page.text(5000ms)), PAGE_TEXT_KEPT));
}

std::filesystem::path DoubaoBrowserExecutor::capture_completion(const browser::Page& page, const std::string& task_id) {
  return capture_page_evidence(page, task_id, "generation_completed.png", "generation_completed_page.txt");
}

// Never lets a std::exception out, because enter_video_mode calls it while handling another error,
// which must not be replaced. The empty answer means that no file was confirmed written.
std::optional<std::filesystem::path> DoubaoBrowserExecutor::capture_page_entry_diagnostic(
    const browser::Page& page, const std::string& task_id, const std::string& reason) {
  try {
    nlohmann::json state = page.evaluate(page_scripts::PAGE_SNAPSHOT);
    std::string path = state.value("path", "");
    // Keeps the conversation's id out of the file: "/chat/123" is stored as "/chat/<redacted>",
    // other paths as they are.
    if (path.rfind("/chat/", 0) == 0) path = "/chat/<redacted>";
    const std::pair<const char*, std::string> targets[] = {
        {"quick_model", selectors_.text("quick_mode.trigger")},
        {"video_generation", selectors_.text("mode.button")},
        {"conversation_switch", CONVERSATION_SWITCH_SELECTOR},
        {"desktop_app_prompt", selectors_.text("desktop_app_prompt.dismiss_button")},
    };
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const auto& [name, selector] : targets) {
      if (text::is_blank(selector)) continue;
      nlohmann::ordered_json entry = {{"selector", selector}};
      try {
        nlohmann::json nodes = page.locator(selector).evaluate_all(page_scripts::ENTRY_NODES);
        entry["count"] = nodes.value("count", 0);
        entry["nodes"] = nodes.value("nodes", nlohmann::json::array());
      } catch (const browser::BrowserClosedError&) {
        // A closed browser would fail every remaining selector too, so it ends the whole
        // diagnostic through the outer handler. Any other browser error is noted in its own entry
        // and the loop goes on.
        throw;
      } catch (const browser::BrowserError& error) {
        entry["error"] = text::sanitize_utf8(error.what());
      }
      entries[name] = std::move(entry);
    }
    nlohmann::ordered_json document = {
        {"captured_at", format_local_iso(system_clock()->now())},
        {"reason", text::cut(text::sanitize_utf8(reason), REASON_KEPT)},
        {"snapshot",
         {{"url", path},
          {"ready_state", state.value("ready_state", "")},
          {"viewport", state.value("viewport", nlohmann::json::object())},
          {"entries", entries}}}};
    std::filesystem::path folder = evidence_folder(task_id);
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / "page_entry_dom.json";
    // Node data comes from the page unsanitized, and dump throws on invalid UTF-8 by default; the
    // replace handler writes a replacement character instead, so the diagnostic is not lost.
    write_text_file(file, document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return file;
  } catch (const std::exception& error) {
    log_.write("page_entry_diagnostic_failed", {{"task", task_id}, {"error", kind_and_text(error)}});
    return std::nullopt;
  }
}

}  // namespace korv::generation
