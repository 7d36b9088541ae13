// Construction settings, the shared helpers of every flow, and the browser-closed test.
#include "generation/worker_executor.h"

#include <algorithm>
#include <random>
#include <thread>

#include "store/base/text.h"

namespace korv::generation {

namespace {

// Floor for the verification wait, applied in stored_settings: a configured 10 becomes 30, while
// 45 stays 45.
constexpr int MINIMUM_VERIFICATION_WAIT_SECONDS = 30;

// The automation layer's words for a page, context or browser that is gone.
constexpr const char* CLOSED_TEXTS[] = {
    "target page, context or browser has been closed", "target closed", "page has been closed",
    "browser has been closed", "context has been closed", "connection closed", "not connected"};

// Settings are corrected here rather than rejected. A negative captcha rest becomes 0, and a
// maximum action delay below the minimum is raised to it: 800 to 500 ms becomes 800 to 800, so the
// range is never inverted.
ExecutorSettings stored_settings(ExecutorSettings s) {
  s.verification_wait_seconds = std::max(s.verification_wait_seconds, MINIMUM_VERIFICATION_WAIT_SECONDS);
  s.captcha_rest_minutes = std::max(s.captcha_rest_minutes, 0);
  s.max_action_delay_ms = std::max(s.max_action_delay_ms, s.min_action_delay_ms);
  return s;
}

// Fills only the empty hooks, so a caller can replace one and keep the real ones for the rest.
ExecutorHooks real_hooks(ExecutorHooks hooks) {
  if (!hooks.sleep) {
    hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  if (!hooks.random) {
    // The engine and its mutex sit behind shared pointers because std::function copies its
    // callable: every copy of the hook then draws from one sequence under one lock.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto guard = std::make_shared<std::mutex>();
    hooks.random = [engine, guard](long long low, long long high) {
      std::lock_guard lock(*guard);
      // Both ends are included, and low must not exceed high, or the behaviour is undefined.
      return std::uniform_int_distribution<long long>(low, high)(*engine);
    };
  }
  if (!hooks.now) hooks.now = [] { return std::chrono::steady_clock::now(); };
  return hooks;
}

}  // namespace

std::string default_base_url() { return std::string("https://") + DOUBAO_WEB_HOST + "/chat/"; }

// The log path is built from the member evidence_root_, as the parameter has been moved from by
// then. Members initialise in declaration order, so evidence_root_ must stay declared before log_.
// A root of data/evidence logs to data/logs/worker.log.
DoubaoBrowserExecutor::DoubaoBrowserExecutor(SelectorData selectors, std::filesystem::path downloads_root,
                                             std::filesystem::path evidence_root, ExecutorSettings settings,
                                             ExecutorHooks hooks)
    : selectors_(std::move(selectors)),
      downloads_root_(std::move(downloads_root)),
      evidence_root_(std::move(evidence_root)),
      settings_(stored_settings(std::move(settings))),
      hooks_(real_hooks(std::move(hooks))),
      log_(evidence_root_.parent_path() / "logs" / "worker.log") {}

std::filesystem::path DoubaoBrowserExecutor::evidence_folder(const std::string& task_id) const {
  return evidence_root_ / task_id;
}

PageSignal DoubaoBrowserExecutor::classify_page_signal(std::string_view body_text, const SelectorData& generation) {
  // The namespace qualifier is needed: without it the name would find this member instead of the
  // free function. The parameter called generation does not hide the namespace before "::".
  return generation::classify_page_signal(body_text, generation);
}

bool DoubaoBrowserExecutor::has_success_signal(std::string_view body_text, const SelectorData& generation) {
  return generation::has_success_signal(body_text, generation);
}

// Only the input is lowercased, so entries in CLOSED_TEXTS must be lowercase to match. A match
// anywhere counts: "Error: Target closed" is true, an empty text false.
bool DoubaoBrowserExecutor::is_browser_closed_text(const std::string& text) {
  std::string lower = text::to_lower_ascii(text);
  for (const char* needle : CLOSED_TEXTS) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool DoubaoBrowserExecutor::is_browser_closed(const std::exception& error) {
  return is_browser_closed_text(error.what());
}

void DoubaoBrowserExecutor::check_failure_text(std::string_view page_text) const {
  generation::check_failure_text(page_text, selectors_.section("generation"));
}

void DoubaoBrowserExecutor::pause(std::chrono::milliseconds duration) const { hooks_.sleep(duration); }

void DoubaoBrowserExecutor::emit(const ExecutionTrace& trace, const std::string& type, const std::string& message,
                                 const std::string& evidence) {
  // An empty trace is allowed, and the event is then dropped.
  if (trace) trace(type, message, evidence);
}

std::string DoubaoBrowserExecutor::body_text(const browser::Page& page, std::chrono::milliseconds limit) const {
  return page.text(limit);
}

std::string DoubaoBrowserExecutor::page_path_for_log(const browser::Page& page) const {
  try {
    // Reading the address can throw, for example on a closed page; the empty string keeps that
    // from replacing the event being logged.
    return page.url();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace korv::generation
