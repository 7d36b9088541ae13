// Page probes: finding a control and judging whether it is visible, enabled or checked. Probes
// swallow their own page errors; only the required search and the enabled wait raise.
#include <cmath>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/page_scripts.h"
#include "publication/executor/publication_executor.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
// Caps one browser call, not a whole probe: is_enabled makes up to four such calls, so a stuck
// page can hold it for about eight seconds.
constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

// Measured on the steady clock, so a change of the system time cannot distort a reported wait.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The order of the selectors is their priority: in each pass the first selector with an acceptable
// match wins, even if a later one matches higher up the page. With prefer_last a selector's
// matches are tried from the end, so three matches are visited as 2, 1, 0. allow_hidden accepts a
// match without asking whether it is visible.
std::optional<browser::Locator> TikTokPublicationExecutor::find_visible(const browser::Page& page,
                                                                        const std::vector<std::string>& selectors,
                                                                        bool required, long long wait_ms,
                                                                        bool allow_hidden, bool prefer_last) {
  // A negative wait counts as zero, and zero still gives one full pass, which is how callers ask
  // what is there right now.
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0LL));
  while (true) {
    for (const auto& selector : selectors) {
      try {
        browser::Locator matches = page.locator(selector);
        int count = matches.count();
        for (int i = 0; i < count; ++i) {
          browser::Locator match = matches.nth(prefer_last ? count - 1 - i : i);
          if (allow_hidden || match.is_visible()) return match;
        }
      } catch (const browser::BrowserError&) {
        // A selector the page cannot answer just now is skipped; the next pass tries it again.
      }
    }
    // Tested after a pass, so the selectors are tried at least once and a pass that has begun is
    // completed.
    if (Clock::now() >= deadline) break;
    pause(timings_.find_pass_pause);
  }
  if (required) throw PublicationAutomationError("找不到流程所需页面控件：" + joined(selectors));
  return std::nullopt;
}

// Works like find_visible but within a scope, and it judges only the first match of each selector,
// so a selector here must put the wanted control first. Its required failure is a
// PublicationAttentionError, where find_visible throws a PublicationAutomationError.
std::optional<browser::Locator> TikTokPublicationExecutor::find_visible_in(const browser::Locator& scope,
                                                                           const std::vector<std::string>& selectors,
                                                                           bool required, long long wait_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0LL));
  while (true) {
    for (const auto& selector : selectors) {
      try {
        browser::Locator match = scope.locator(selector).first();
        if (match.count() > 0 && match.is_visible()) return match;
      } catch (const browser::BrowserError&) {
      }
    }
    if (Clock::now() >= deadline) break;
    pause(timings_.find_pass_pause);
  }
  if (required) throw PublicationAttentionError("找不到商品选择控件：" + joined(selectors));
  return std::nullopt;
}

// Meant for evidence, so a browser failure becomes an inspection_error field instead of an
// exception; no locator gives an empty object.
EvidenceJson TikTokPublicationExecutor::describe_locator(const std::optional<browser::Locator>& locator) {
  if (!locator) return EvidenceJson::object();
  try {
    return locator->evaluate(scripts::DESCRIBE_CONTROL, nlohmann::json::array(), PROBE_TIMEOUT);
  } catch (const browser::BrowserError& e) {
    EvidenceJson out = EvidenceJson::object();
    // Sanitised before the cut, so that the cut works on valid UTF-8 and the record can be
    // serialised.
    out["inspection_error"] = text::cut(text::sanitize_utf8(e.what()), 200);
    return out;
  }
}

// The native state is asked first, then aria-checked, where only "true" counts and "mixed" does
// not. A browser error in either read means not checked.
bool TikTokPublicationExecutor::is_checked(const browser::Locator& locator) {
  try {
    if (locator.is_checked(PROBE_TIMEOUT)) return true;
    return locator.get_attribute("aria-checked", PROBE_TIMEOUT).value_or("") == "true";
  } catch (const browser::BrowserError&) {
    return false;
  }
}

// Every test must pass, and any doubt means not enabled: a browser error or an unexpected script
// result gives false, so callers wait on rather than click.
bool TikTokPublicationExecutor::is_enabled(const browser::Locator& locator) {
  try {
    if (!locator.is_enabled(PROBE_TIMEOUT)) return false;
    // Presence alone blocks; the attribute's value, even an empty one, is not looked at.
    if (locator.get_attribute("disabled", PROBE_TIMEOUT)) return false;
    if (locator.get_attribute("aria-disabled", PROBE_TIMEOUT).value_or("") == "true") return false;
    nlohmann::json probe = locator.evaluate(scripts::ENABLED_PROBE, nlohmann::json::array(), PROBE_TIMEOUT);
    // The default "x" makes a result without a blocked field count as blocked; only an explicit
    // empty string passes.
    return probe.is_object() && probe.value("blocked", "x").empty();
  } catch (const browser::BrowserError&) {
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Each group of reads has its own try, so one failure costs its own fields and the others are
// still recorded.
EvidenceJson TikTokPublicationExecutor::enabled_diagnostics(const browser::Locator& locator) {
  EvidenceJson out = EvidenceJson::object();
  try {
    out["is_enabled"] = locator.is_enabled(PROBE_TIMEOUT);
  } catch (const browser::BrowserError& e) {
    out["is_enabled_error"] = cut_error(e);
  }
  try {
    auto disabled = locator.get_attribute("disabled", PROBE_TIMEOUT);
    auto aria = locator.get_attribute("aria-disabled", PROBE_TIMEOUT);
    // Null stands for an absent attribute, an empty string for one present without a value.
    out["disabled_attr"] = disabled ? EvidenceJson(*disabled) : EvidenceJson(nullptr);
    out["aria_disabled"] = aria ? EvidenceJson(*aria) : EvidenceJson(nullptr);
  } catch (const browser::BrowserError& e) {
    out["attributes_error"] = cut_error(e);
  }
  try {
    nlohmann::json computed = locator.evaluate(scripts::ENABLED_COMPUTED, nlohmann::json::array(), PROBE_TIMEOUT);
    out["computed"] = EvidenceJson::parse(computed.dump());
  } catch (const browser::BrowserError& e) {
    out["computed_error"] = cut_error(e);
  }
  return out;
}

// The wait is raised to timings_.enabled_minimum when wait_ms is shorter, so a small wait_ms does
// not bring an early failure. A null page keeps the trace in the evidence only. Returning means
// the control was enabled at the last check; running out of time throws.
void TikTokPublicationExecutor::wait_for_enabled(const browser::Locator& locator, long long wait_ms,
                                                 const browser::Page* page, const std::string& label,
                                                 std::optional<std::chrono::milliseconds> progress_every) {
  // The seller centre keeps controls such as the quality check button disabled while a large
  // video uploads and transcodes: "enabled" is the only condition to go on, at once.
  auto limit = std::max(std::chrono::milliseconds(wait_ms), timings_.enabled_minimum);
  // At least a second apart, so a zero or tiny interval cannot send a notice on every poll.
  auto every = std::max(progress_every.value_or(timings_.enabled_progress_every), std::chrono::milliseconds(1000));
  auto started = Clock::now();
  auto deadline = started + limit;
  auto next_progress = started + every;
  while (true) {
    if (is_enabled(locator)) {
      EvidenceJson details = EvidenceJson::object();
      // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
      details["waited_seconds"] = std::round(seconds_since(started) * 10.0) / 10.0;
      trace(page, label + "已可用，立即继续", details);
      return;
    }
    // Read after is_enabled, which can itself take seconds; the same instant then serves the
    // deadline, the notice and the pause.
    auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= next_progress) {
      notify_progress("正在等待" + label + "可用（视频可能仍在上传）：已等待 " +
                      std::to_string(static_cast<long long>(seconds_since(started))) + " 秒");
      // Advanced by a fixed step rather than from now, so slow probes do not shift the schedule.
      next_progress += every;
    }
    // Never sleeps far past the deadline. The cast drops the fraction, so the added millisecond
    // makes the wake-up land just after it: with a 500 ms poll and 120.7 ms left it sleeps 121 ms,
    // and the loop then checks the control one last time.
    pause(std::min(timings_.enabled_poll,
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                       std::chrono::milliseconds(1)));
  }
  double elapsed = seconds_since(started);
  EvidenceJson details = EvidenceJson::object();
  details["waited_seconds"] = std::round(elapsed * 10.0) / 10.0;
  // Collected before the throw, while the page still shows the state that blocked the control.
  details["diagnostics"] = enabled_diagnostics(locator);
  trace(page, label + "超时仍不可用", details);
  throw PublicationAutomationError(label + " 等待 " + std::to_string(static_cast<long long>(elapsed)) +
                                   " 秒仍未可用（视频可能仍在上传/转码），已停止本轮提交");
}

}  // namespace korv::publication
