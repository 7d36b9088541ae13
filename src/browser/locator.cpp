// Locators: every call resolves the selector again in the frame's current document; actions
// retry their checks on the RetrySchedule until the time-out and then report the last reason.
#include <algorithm>
#include <thread>

#include "browser/context_core.h"
#include "browser/interrupt.h"
#include "browser/keys.h"
#include "browser/page_scripts.h"
#include "browser/retry.h"

namespace korv::browser {

using detail::deadline_after;
using detail::LocatorPart;

namespace {

Json parts_json(const std::vector<LocatorPart>& parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    if (part.css) {
      out.push_back({{"css", *part.css}});
    } else {
      out.push_back({{"nth", part.nth}});
    }
  }
  return out;
}

// A failed attempt that the next one may get past.
struct Retry {
  std::string reason;
};

// Runs `attempt` until it succeeds, pausing on the schedule; a Retry thrown by it is the reason
// the time-out then reports.
template <typename Attempt>
auto with_retries(const std::string& action, Milliseconds timeout, Clock::time_point deadline,
                  Attempt attempt) -> decltype(attempt()) {
  std::string reason = "waiting for the element";
  for (std::size_t n = 0;; ++n) {
    auto pause = RetrySchedule::delay_before(n);
    if (Clock::now() + pause >= deadline) {
      // Always make one attempt, and a last one right at the deadline.
      if (n > 0) {
        throw AutomationTimeoutError("Timeout " + std::to_string(timeout.count()) +
                                     "ms exceeded while trying to " + action + "\n  - " + reason);
      }
    } else if (pause.count() > 0) {
      interrupt::sleep_for(pause);
    }
    try {
      return attempt();
    } catch (const Retry& retry) {
      reason = retry.reason;
    } catch (const BrowserClosedError&) {
      throw;
    } catch (const AutomationTimeoutError&) {
      // A protocol call ran into the deadline: the loop reports it with the last reason.
    } catch (const BrowserError& e) {
      if (!detail::is_context_lost(e.what())) throw;
      reason = "the document changed while acting on the element";
    }
    if (Clock::now() >= deadline) {
      throw AutomationTimeoutError("Timeout " + std::to_string(timeout.count()) +
                                   "ms exceeded while trying to " + action + "\n  - " + reason);
    }
  }
}

// A remote element handle released when it goes out of scope.
struct ElementHandle {
  const detail::PageState* page = nullptr;
  std::string session;
  std::string object_id;
  ElementHandle() = default;
  ElementHandle(const ElementHandle&) = delete;
  ElementHandle& operator=(const ElementHandle&) = delete;
  ~ElementHandle() {
    if (page) page->release(session, object_id);
  }
};

}  // namespace

Locator::Locator(std::shared_ptr<detail::PageState> page, std::string frame_id,
                 std::shared_ptr<const std::vector<LocatorPart>> parts)
    : page_(std::move(page)), frame_id_(std::move(frame_id)), parts_(std::move(parts)) {}

Locator Locator::with_part(LocatorPart part) const {
  auto parts = std::make_shared<std::vector<LocatorPart>>(*parts_);
  parts->push_back(std::move(part));
  return Locator(page_, frame_id_, std::move(parts));
}

Locator Locator::locator(const std::string& selector) const {
  LocatorPart part;
  part.css = selector;
  return with_part(std::move(part));
}

Locator Locator::first() const { return nth(0); }
Locator Locator::last() const { return nth(-1); }
Locator Locator::nth(int index) const {
  LocatorPart part;
  part.nth = index;
  return with_part(std::move(part));
}

std::string Locator::description() const {
  std::string out;
  for (const auto& part : *parts_) {
    if (!out.empty()) out += '.';
    if (part.css) {
      out += "locator('" + *part.css + "')";
    } else if (part.nth == 0) {
      out += "first()";
    } else if (part.nth == -1) {
      out += "last()";
    } else {
      out += "nth(" + std::to_string(part.nth) + ")";
    }
  }
  return out;
}

Frame Locator::frame() const { return Frame(page_, frame_id_); }

namespace {

// One read of the first match; waits for a match when `wait` is set.
Json query(const detail::PageState& page, const std::string& frame_id,
           const std::vector<LocatorPart>& parts, const std::string& description,
           const std::string& op, const Json& arg, Milliseconds timeout, bool wait) {
  auto deadline = deadline_after(timeout);
  return with_retries("read " + op + " of " + description, timeout, deadline, [&]() -> Json {
    Json answer = page.call_function(frame_id, scripts::locator_query(),
                                     Json::array({parts_json(parts), op, arg}), deadline);
    if (!answer.value("found", false)) {
      if (!wait) return nullptr;
      throw Retry{"waiting for " + description};
    }
    if (answer.contains("error")) throw BrowserError(answer["error"].get<std::string>());
    return answer.value("value", Json());
  });
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

int Locator::count() const {
  Json value = query(*page_, frame_id_, *parts_, description(), "count", nullptr, kDefaultTimeout, false);
  return value.is_number() ? value.get<int>() : 0;
}

std::vector<Locator> Locator::all() const {
  std::vector<Locator> out;
  int n = count();
  for (int i = 0; i < n; ++i) out.push_back(nth(i));
  return out;
}

bool Locator::is_visible() const {
  Json value = query(*page_, frame_id_, *parts_, description(), "visible", nullptr, kDefaultTimeout, false);
  return value.is_boolean() && value.get<bool>();
}

bool Locator::is_hidden() const { return !is_visible(); }

bool Locator::is_enabled(Milliseconds timeout) const {
  return query(*page_, frame_id_, *parts_, description(), "enabled", nullptr, timeout, true).get<bool>();
}

bool Locator::is_disabled(Milliseconds timeout) const { return !is_enabled(timeout); }

bool Locator::is_checked(Milliseconds timeout) const {
  return query(*page_, frame_id_, *parts_, description(), "checked", nullptr, timeout, true).get<bool>();
}

std::optional<std::string> Locator::get_attribute(const std::string& name, Milliseconds timeout) const {
  Json value = query(*page_, frame_id_, *parts_, description(), "attribute", name, timeout, true);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string Locator::inner_text(Milliseconds timeout) const {
  return text_of(query(*page_, frame_id_, *parts_, description(), "innerText", nullptr, timeout, true));
}

std::string Locator::inner_html(Milliseconds timeout) const {
  return text_of(query(*page_, frame_id_, *parts_, description(), "innerHTML", nullptr, timeout, true));
}

std::string Locator::text_content(Milliseconds timeout) const {
  return text_of(query(*page_, frame_id_, *parts_, description(), "textContent", nullptr, timeout, true));
}

std::string Locator::input_value(Milliseconds timeout) const {
  return text_of(query(*page_, frame_id_, *parts_, description(), "inputValue", nullptr, timeout, true));
}

void Locator::dom_click(Milliseconds timeout) const {
  query(*page_, frame_id_, *parts_, description(), "domClick", nullptr, timeout, true);
}

void Locator::scroll_into_view(Milliseconds timeout) const {
  query(*page_, frame_id_, *parts_, description(), "scroll", nullptr, timeout, true);
}

void Locator::wait_for(WaitState state, Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  const char* what = state == WaitState::attached   ? "be attached"
                     : state == WaitState::detached ? "be detached"
                     : state == WaitState::visible  ? "be visible"
                                                    : "be hidden";
  with_retries("wait for " + description() + " to " + what, timeout, deadline, [&] {
    Json answer = page_->call_function(frame_id_, scripts::locator_query(),
                                       Json::array({parts_json(*parts_), "visible", nullptr}),
                                       deadline);
    bool visible = answer.value("value", false);
    Json count = page_->call_function(frame_id_, scripts::locator_query(),
                                      Json::array({parts_json(*parts_), "count", nullptr}), deadline);
    bool attached = count.value("value", 0) > 0;
    bool met = state == WaitState::attached   ? attached
               : state == WaitState::detached ? !attached
               : state == WaitState::visible  ? visible
                                              : !visible;
    if (!met) throw Retry{std::string("waiting for ") + description() + " to " + what};
  });
}

namespace {

// Resolves the first match into a remote object in its frame's current document.
void resolve(const detail::PageState& page, const std::string& frame_id,
             const std::vector<LocatorPart>& parts, const std::string& description,
             Clock::time_point deadline, ElementHandle& handle) {
  auto [session, context] = page.frame_context(frame_id, deadline);
  Json reply = page.call(session, "Runtime.callFunctionOn",
                         {{"functionDeclaration", scripts::locator_first()},
                          {"executionContextId", context},
                          {"arguments", Json::array({{{"value", parts_json(parts)}}})},
                          {"returnByValue", false}},
                         deadline);
  if (reply.contains("exceptionDetails")) {
    const Json& details = reply["exceptionDetails"];
    std::string text = details.value("text", "");
    if (details.contains("exception")) text = details["exception"].value("description", text);
    throw BrowserError("Invalid selector " + description + ": " + text);
  }
  const Json& result = reply["result"];
  if (!result.contains("objectId")) throw Retry{"waiting for " + description};
  handle.page = &page;
  handle.session = session;
  handle.object_id = result["objectId"].get<std::string>();
}

std::pair<std::string, Json> mouse_event(const std::string& type, double x, double y) {
  Json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  if (type == "mouseMoved") {
    event["button"] = "none";
    event.erase("clickCount");
  }
  if (type == "mousePressed") event["buttons"] = 1;
  return {"Input.dispatchMouseEvent", std::move(event)};
}

void pointer_action(const detail::PageState& page, const std::string& frame_id,
                    const std::vector<LocatorPart>& parts, const std::string& description,
                    bool click, Milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  page.slow_down();
  with_retries(std::string(click ? "click " : "hover ") + description, timeout, deadline, [&] {
    ElementHandle element;
    resolve(page, frame_id, parts, description, deadline, element);
    Json ready = page.call_on(element.session, element.object_id, scripts::pointer_prepare(),
                              Json::array({{{"value", click}}, {{"value", true}}}), deadline);
    if (!ready.value("ok", false)) throw Retry{ready.value("reason", "element is not ready")};
    double x = ready["x"].get<double>();
    double y = ready["y"].get<double>();
    std::string blocker = page.call_on(element.session, element.object_id, scripts::hit_test(),
                                       Json::array({{{"value", x}}, {{"value", y}}}), deadline)
                              .get<std::string>();
    if (!blocker.empty()) throw Retry{blocker};
    auto [dx, dy] = page.frame_offset(frame_id, deadline);
    // The last look at the thread's interrupt: from the first mouse event on, the action goes
    // out whole, so a cancelled click either never happens or happens completely.
    interrupt::throw_if_requested();
    interrupt::Shield whole;
    // Chrome answers a mouse move only once a frame has handled it. Waiting for that before
    // pressing costs a frame, and gives the page that frame to answer the pointer's arrival (a
    // hover card drawn over the element) so that the press lands on something else than the
    // element just checked. Sent back to back, the press follows the move before the next frame.
    std::vector<std::pair<std::string, Json>> events = {mouse_event("mouseMoved", x + dx, y + dy)};
    if (click) {
      events.push_back(mouse_event("mousePressed", x + dx, y + dy));
      events.push_back(mouse_event("mouseReleased", x + dx, y + dy));
    }
    page.call_all(page.session, events, deadline);
  });
}

}  // namespace

void Locator::click(Milliseconds timeout) const {
  pointer_action(*page_, frame_id_, *parts_, description(), true, timeout);
}

void Locator::hover(Milliseconds timeout) const {
  pointer_action(*page_, frame_id_, *parts_, description(), false, timeout);
}

void Locator::fill(const std::string& text, Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  page_->slow_down();
  with_retries("fill " + description(), timeout, deadline, [&] {
    ElementHandle element;
    resolve(*page_, frame_id_, *parts_, description(), deadline, element);
    Json ready = page_->call_on(element.session, element.object_id, scripts::fill_prepare(),
                                Json::array({{{"value", text}}}), deadline);
    if (!ready.value("ok", false)) {
      std::string reason = ready.value("reason", "element is not ready");
      if (ready.value("fatal", false)) throw BrowserError(reason);
      throw Retry{reason};
    }
    if (ready.value("mode", "") == "insert") {
      page_->call(page_->session, "Input.insertText", {{"text", text}}, deadline);
    }
  });
}

void Locator::press(const std::string& key, Milliseconds timeout) const {
  auto events = key_events(key);
  query(*page_, frame_id_, *parts_, description(), "focus", nullptr, timeout, true);
  page_->slow_down();
  auto deadline = deadline_after(timeout);
  for (const Json& event : events) {
    page_->call(page_->session, "Input.dispatchKeyEvent", event, deadline);
  }
}

void Locator::set_input_files(const std::vector<std::filesystem::path>& files,
                              Milliseconds timeout) const {
  Json paths = Json::array();
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      throw BrowserError("File not found: " + file.string());
    }
    paths.push_back(std::filesystem::absolute(file).string());
  }
  auto deadline = deadline_after(timeout);
  with_retries("set input files on " + description(), timeout, deadline, [&] {
    ElementHandle element;
    resolve(*page_, frame_id_, *parts_, description(), deadline, element);
    std::string problem = page_->call_on(element.session, element.object_id,
                                         scripts::file_input_check(), Json::array(), deadline)
                              .get<std::string>();
    if (!problem.empty()) throw BrowserError(problem);
    page_->call(element.session, "DOM.setFileInputFiles",
                {{"files", paths}, {"objectId", element.object_id}}, deadline);
  });
}

Json Locator::evaluate(const std::string& function) const {
  return evaluate(function, Json::array(), kDefaultTimeout);
}

Json Locator::evaluate(const std::string& function, const Json& args, Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  return with_retries("evaluate on " + description(), timeout, deadline, [&] {
    ElementHandle element;
    resolve(*page_, frame_id_, *parts_, description(), deadline, element);
    Json arguments = Json::array({{{"objectId", element.object_id}}});
    for (const auto& a : args) arguments.push_back({{"value", a}});
    return page_->call_on(element.session, element.object_id, function, arguments, deadline);
  });
}

Json Locator::evaluate_all(const std::string& function) const {
  return evaluate_all(function, Json::array());
}

Json Locator::evaluate_all(const std::string& function, const Json& args) const {
  auto deadline = deadline_after(kDefaultTimeout);
  auto [session, context] = page_->frame_context(frame_id_, deadline);
  Json reply = page_->call(session, "Runtime.callFunctionOn",
                           {{"functionDeclaration", scripts::locator_all()},
                            {"executionContextId", context},
                            {"arguments", Json::array({{{"value", parts_json(*parts_)}}})},
                            {"returnByValue", false}},
                           deadline);
  if (reply.contains("exceptionDetails")) {
    throw BrowserError("Invalid selector " + description());
  }
  std::string list = reply["result"].value("objectId", "");
  Json arguments = Json::array({{{"objectId", list}}});
  for (const auto& a : args) arguments.push_back({{"value", a}});
  Json value;
  try {
    value = page_->call_on(session, list, function, arguments, deadline);
  } catch (...) {
    page_->release(session, list);
    throw;
  }
  page_->release(session, list);
  return value;
}

}  // namespace korv::browser
