// A page and its frames: the frame tree and execution contexts kept from protocol events,
// navigation waits keyed by loader id, evaluation, screenshots and keyboard input.
#include <array>
#include <fstream>
#include <thread>

#include "browser/context_core.h"
#include "browser/interrupt.h"
#include "browser/keys.h"
#include "browser/page_scripts.h"

namespace korv::browser::detail {

namespace {

constexpr std::size_t kConsoleLines = 500;

std::string console_text(const Json& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    if (arg.contains("value")) {
      const Json& v = arg["value"];
      text += v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (arg.contains("unserializableValue")) {
      text += arg["unserializableValue"].get<std::string>();
    } else if (arg.contains("description")) {
      text += arg["description"].get<std::string>();
    } else {
      text += arg.value("type", "undefined");
    }
  }
  return text;
}

Json evaluation_value(const Json& reply) {
  if (reply.contains("exceptionDetails")) {
    const Json& details = reply["exceptionDetails"];
    std::string text = details.value("text", "Uncaught");
    if (details.contains("exception") && details["exception"].contains("description")) {
      text = details["exception"]["description"].get<std::string>();
    }
    throw BrowserError("Evaluation failed: " + text);
  }
  const Json& result = reply["result"];
  if (result.contains("value")) return result["value"];
  return nullptr;
}

}  // namespace

std::shared_ptr<ContextCore> PageState::live_core() const {
  auto core = this->core.lock();
  std::lock_guard<std::mutex> lock(m);
  if (!core || closed) throw BrowserClosedError();
  return core;
}

Json PageState::call(const std::string& session, const std::string& method, const Json& params,
                     Clock::time_point deadline) const {
  auto core = live_core();
  return core->connection->call(session, method, params, deadline);
}

std::vector<Json> PageState::call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                                      Clock::time_point deadline) const {
  auto core = live_core();
  return core->connection->call_all(session, calls, deadline);
}

std::pair<std::string, int> PageState::frame_context(const std::string& frame_id,
                                                     Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(m);
  std::pair<std::string, int> found;
  bool ok = interrupt::wait_until(cv, lock, deadline, [&] {
    if (closed) return true;
    auto it = frames.find(frame_id);
    if (it == frames.end()) return !frame_id.empty() && ready;  // detached
    if (it->second.context_id == 0) return false;
    found = {it->second.context_session, it->second.context_id};
    return true;
  });
  if (closed) throw BrowserClosedError();
  if (!ok) throw AutomationTimeoutError("Timeout waiting for the frame's document");
  if (found.second == 0) throw BrowserError("Frame was detached");
  return found;
}

Json PageState::call_function(const std::string& frame_id, const std::string& function,
                              const Json& args, Clock::time_point deadline) const {
  Json arguments = Json::array();
  for (const auto& a : args) arguments.push_back({{"value", a}});
  while (true) {
    auto [session, context] = frame_context(frame_id, deadline);
    try {
      Json reply = call(session, "Runtime.callFunctionOn",
                        {{"functionDeclaration", function},
                         {"executionContextId", context},
                         {"arguments", arguments},
                         {"returnByValue", true},
                         {"awaitPromise", true},
                         {"userGesture", true}},
                        deadline);
      return evaluation_value(reply);
    } catch (const BrowserClosedError&) {
      throw;
    } catch (const AutomationTimeoutError&) {
      throw;
    } catch (const BrowserError& e) {
      // The document was replaced before the call ran: run it in the new one.
      if (std::string(e.what()).find("Cannot find context with specified id") == std::string::npos) throw;
      std::unique_lock<std::mutex> lock(m);
      auto it = frames.find(frame_id);
      if (it != frames.end() && it->second.context_id == context) it->second.context_id = 0;
    }
  }
}

Json PageState::call_on(const std::string& session, const std::string& object_id,
                        const std::string& function, const Json& arguments,
                        Clock::time_point deadline, bool by_value) const {
  Json reply = call(session, "Runtime.callFunctionOn",
                    {{"functionDeclaration", function},
                     {"objectId", object_id},
                     {"arguments", arguments},
                     {"returnByValue", by_value},
                     {"awaitPromise", true},
                     {"userGesture", true}},
                    deadline);
  if (!by_value) {
    if (reply.contains("exceptionDetails")) evaluation_value(reply);
    return reply["result"];
  }
  return evaluation_value(reply);
}

void PageState::release(const std::string& session, const std::string& object_id) const {
  auto core = this->core.lock();
  if (!core || object_id.empty()) return;
  try {
    core->connection->send_async(session, "Runtime.releaseObject", {{"objectId", object_id}});
  } catch (const BrowserError&) {
  }
}

std::pair<double, double> PageState::frame_offset(const std::string& frame_id,
                                                  Clock::time_point deadline) const {
  double x = 0, y = 0;
  std::string current = frame_id;
  while (true) {
    std::string parent;
    {
      std::lock_guard<std::mutex> lock(m);
      auto it = frames.find(current);
      if (it == frames.end()) throw BrowserError("Frame was detached");
      parent = it->second.parent_id;
    }
    if (parent.empty()) break;
    auto [session, context] = frame_context(parent, deadline);
    Json owner = call(session, "DOM.getFrameOwner", {{"frameId", current}}, deadline);
    Json node = call(session, "DOM.resolveNode",
                     {{"backendNodeId", owner["backendNodeId"]}, {"executionContextId", context}},
                     deadline);
    std::string object = node["object"].value("objectId", "");
    Json offset = call_on(session, object, scripts::frame_content_offset(), Json::array(), deadline);
    release(session, object);
    x += offset[0].get<double>();
    y += offset[1].get<double>();
    current = parent;
  }
  return {x, y};
}

void PageState::slow_down() const {
  auto core = this->core.lock();
  if (core && core->options.slow_mo.count() > 0) std::this_thread::sleep_for(core->options.slow_mo);
}

FrameInfo& PageState::frame_entry(const std::string& frame_id) {
  auto it = frames.find(frame_id);
  if (it == frames.end()) {
    frame_order.push_back(frame_id);
    it = frames.emplace(frame_id, FrameInfo{}).first;
    it->second.id = frame_id;
  }
  return it->second;
}

void PageState::add_frame_tree(const std::string& from, const Json& tree, bool root_session) {
  const Json& frame = tree["frame"];
  std::string id = frame.value("id", "");
  FrameInfo& info = frame_entry(id);
  std::string parent = frame.value("parentId", "");
  if (!parent.empty()) info.parent_id = parent;
  info.url = frame.value("url", "") + frame.value("urlFragment", "");
  info.name = frame.value("name", "");
  if (info.session.empty() || parent.empty()) info.session = from;
  if (root_session && parent.empty()) {
    main_frame = id;
    if (main_loader.empty()) main_loader = frame.value("loaderId", "");
  }
  if (tree.contains("childFrames")) {
    for (const auto& child : tree["childFrames"]) add_frame_tree(from, child, false);
  }
}

void PageState::remove_frame(const std::string& frame_id) {
  std::vector<std::string> children;
  for (auto& [id, frame] : frames) {
    if (frame.parent_id == frame_id) children.push_back(id);
  }
  for (auto& child : children) remove_frame(child);
  frames.erase(frame_id);
  std::erase(frame_order, frame_id);
}

void ContextCore::page_event(const std::shared_ptr<PageState>& page, const std::string& session,
                             const std::string& method, const Json& params) {
  std::unique_lock<std::mutex> lock(page->m);
  if (method == "Page.frameAttached") {
    FrameInfo& frame = page->frame_entry(params.value("frameId", ""));
    frame.parent_id = params.value("parentFrameId", "");
    if (frame.session.empty()) frame.session = session;
  } else if (method == "Page.frameNavigated") {
    const Json& f = params["frame"];
    std::string id = f.value("id", "");
    FrameInfo& frame = page->frame_entry(id);
    std::string parent = f.value("parentId", "");
    if (!parent.empty()) frame.parent_id = parent;
    frame.url = f.value("url", "") + f.value("urlFragment", "");
    frame.name = f.value("name", "");
    frame.session = session;
    if (session == page->session && parent.empty()) {
      page->main_frame = id;
      page->main_loader = f.value("loaderId", "");
      ++page->commits;
    }
  } else if (method == "Page.navigatedWithinDocument") {
    auto it = page->frames.find(params.value("frameId", ""));
    if (it != page->frames.end()) it->second.url = params.value("url", "");
  } else if (method == "Page.frameDetached") {
    // A frame moving into a process of its own is "swap": its new session takes it over.
    if (params.value("reason", "remove") != "swap") page->remove_frame(params.value("frameId", ""));
  } else if (method == "Page.lifecycleEvent") {
    if (params.value("frameId", "") == page->main_frame) {
      page->lifecycle[params.value("loaderId", "")].insert(params.value("name", ""));
    }
  } else if (method == "Runtime.executionContextCreated") {
    const Json& context = params["context"];
    const Json aux = context.value("auxData", Json::object());
    if (aux.value("isDefault", false)) {
      FrameInfo& frame = page->frame_entry(aux.value("frameId", ""));
      frame.context_id = context.value("id", 0);
      frame.context_session = session;
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    int id = params.value("executionContextId", 0);
    for (auto& [fid, frame] : page->frames) {
      if (frame.context_session == session && frame.context_id == id) frame.context_id = 0;
    }
  } else if (method == "Runtime.executionContextsCleared") {
    for (auto& [fid, frame] : page->frames) {
      if (frame.context_session == session) frame.context_id = 0;
    }
  } else if (method == "Runtime.consoleAPICalled") {
    ConsoleMessage message{params.value("type", "log"), console_text(params.value("args", Json::array()))};
    page->console.push_back(message);
    if (page->console.size() > kConsoleLines) page->console.pop_front();
    auto callbacks = page->on_console;
    lock.unlock();
    for (auto& callback : callbacks) dispatcher.post([callback, message] { callback(message); });
    return;
  } else if (method == "Page.javascriptDialogOpening") {
    Dialog dialog{params.value("type", ""), params.value("message", ""), params.value("url", "")};
    page->dialogs.push_back(dialog);
    auto callbacks = page->on_dialog;
    lock.unlock();
    // Leaving a page must not hang on its "leave this page?" question; every other dialog is
    // dismissed.
    bool accept = dialog.type == "beforeunload";
    connection->send_async(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
    for (auto& callback : callbacks) dispatcher.post([callback, dialog] { callback(dialog); });
    return;
  } else if (method == "Inspector.targetCrashed") {
    page->crashed = true;
    auto callbacks = page->on_crash;
    std::vector<std::string> page_sessions(page->sessions.begin(), page->sessions.end());
    page->cv.notify_all();
    lock.unlock();
    // Nothing answers on a crashed page: its waiting calls fail now rather than at their deadline.
    for (auto& s : page_sessions) connection->end_session(s, "Target crashed");
    for (auto& callback : callbacks) dispatcher.post(callback);
    return;
  }
  page->cv.notify_all();
}

std::string base64_decode(const std::string& text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  int value = 0, bits = -8;
  for (unsigned char c : text) {
    int d = table[c];
    if (d < 0) continue;
    value = (value << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace korv::browser::detail

namespace korv::browser {

using detail::deadline_after;
using detail::PageState;

namespace {

const char* kDocumentHtml = R"JS(() => {
  let s = '';
  if (document.doctype) s = new XMLSerializer().serializeToString(document.doctype);
  return s + (document.documentElement ? document.documentElement.outerHTML : '');
})JS";
const char* kBodyText = "() => document.body ? document.body.innerText : ''";

}  // namespace

Page::Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}

std::string Page::target_id() const { return state_->target_id; }

std::string Page::url() const {
  std::lock_guard<std::mutex> lock(state_->m);
  auto it = state_->frames.find(state_->main_frame);
  return it == state_->frames.end() ? std::string() : it->second.url;
}

bool Page::is_closed() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->closed;
}

bool Page::is_crashed() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->crashed;
}

namespace {

// Waits until the main frame's document of `loader` has fired DOMContentLoaded.
void wait_content_loaded(PageState& page, const std::string& loader, Clock::time_point deadline,
                         const std::string& what) {
  std::unique_lock<std::mutex> lock(page.m);
  bool ok = interrupt::wait_until(page.cv, lock, deadline, [&] {
    if (page.closed) return true;
    auto it = page.lifecycle.find(loader);
    return it != page.lifecycle.end() && it->second.count("DOMContentLoaded") > 0;
  });
  if (page.closed) throw BrowserClosedError(what);
  if (!ok) throw AutomationTimeoutError("Timeout exceeded while waiting for " + what);
}

}  // namespace

void Page::navigate(const std::string& url, Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  state_->slow_down();
  Json reply = state_->call(state_->session, "Page.navigate", {{"url", url}}, deadline);
  std::string error = reply.value("errorText", "");
  if (!error.empty()) throw BrowserError(error + " at " + url);
  std::string loader = reply.value("loaderId", "");
  if (loader.empty()) return;  // same document: nothing new to load
  wait_content_loaded(*state_, loader, deadline, "navigation to " + url);
}

void Page::reload(Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  state_->slow_down();
  unsigned long long before;
  {
    std::lock_guard<std::mutex> lock(state_->m);
    before = state_->commits;
  }
  state_->call(state_->session, "Page.reload", Json::object(), deadline);
  std::string loader;
  {
    std::unique_lock<std::mutex> lock(state_->m);
    bool ok = interrupt::wait_until(state_->cv, lock, deadline,
                                    [&] { return state_->closed || state_->commits > before; });
    if (state_->closed) throw BrowserClosedError("reload");
    if (!ok) throw AutomationTimeoutError("Timeout exceeded while waiting for reload");
    loader = state_->main_loader;
  }
  wait_content_loaded(*state_, loader, deadline, "reload");
}

void Page::bring_to_front() const {
  state_->call(state_->session, "Page.bringToFront", Json::object(), deadline_after(kDefaultTimeout));
}

void Page::close(Milliseconds timeout) const {
  auto deadline = deadline_after(timeout);
  auto core = state_->core.lock();
  if (!core || is_closed()) return;
  try {
    core->connection->call("", "Target.closeTarget", {{"targetId", state_->target_id}}, deadline);
  } catch (const BrowserClosedError&) {
    return;
  }
  std::unique_lock<std::mutex> lock(state_->m);
  if (!state_->cv.wait_until(lock, deadline, [&] { return state_->closed; })) {
    throw AutomationTimeoutError("Timeout waiting for the page to close");
  }
}

Frame Page::main_frame() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return Frame(state_, state_->main_frame);
}

std::vector<Frame> Page::frames() const {
  std::lock_guard<std::mutex> lock(state_->m);
  std::vector<Frame> out;
  out.push_back(Frame(state_, state_->main_frame));
  for (const auto& id : state_->frame_order) {
    if (id != state_->main_frame) out.push_back(Frame(state_, id));
  }
  return out;
}

Locator Page::locator(const std::string& selector) const { return main_frame().locator(selector); }
Json Page::evaluate(const std::string& function) const { return main_frame().evaluate(function); }
Json Page::evaluate(const std::string& function, const Json& args, Milliseconds timeout) const {
  return main_frame().evaluate(function, args, timeout);
}
std::string Page::content(Milliseconds timeout) const { return main_frame().content(timeout); }
std::string Page::text(Milliseconds timeout) const { return main_frame().text(timeout); }

std::string Page::screenshot_png(Milliseconds timeout) const {
  Json reply = state_->call(state_->session, "Page.captureScreenshot", {{"format", "png"}},
                            deadline_after(timeout));
  return detail::base64_decode(reply.value("data", ""));
}

void Page::screenshot(const std::filesystem::path& file, Milliseconds timeout) const {
  std::string png = screenshot_png(timeout);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out) throw BrowserError("Could not write the screenshot " + file.string());
}

void Page::press(const std::string& key) const {
  state_->slow_down();
  auto deadline = deadline_after(kDefaultTimeout);
  for (const Json& event : key_events(key)) {
    state_->call(state_->session, "Input.dispatchKeyEvent", event, deadline);
  }
}

void Page::insert_text(const std::string& text) const {
  state_->slow_down();
  state_->call(state_->session, "Input.insertText", {{"text", text}}, deadline_after(kDefaultTimeout));
}

void Page::on_close(std::function<void()> callback) const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->on_close.push_back(std::move(callback));
}
void Page::on_crash(std::function<void()> callback) const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->on_crash.push_back(std::move(callback));
}
void Page::on_console(std::function<void(const ConsoleMessage&)> callback) const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->on_console.push_back(std::move(callback));
}
void Page::on_dialog(std::function<void(const Dialog&)> callback) const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->on_dialog.push_back(std::move(callback));
}
void Page::on_download(std::function<void(const Download&)> callback) const {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->on_download.push_back(std::move(callback));
}

std::vector<ConsoleMessage> Page::console_messages() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return {state_->console.begin(), state_->console.end()};
}

std::vector<Dialog> Page::dialogs() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->dialogs;
}

// Frames.

Frame::Frame(std::shared_ptr<PageState> page, std::string frame_id)
    : page_(std::move(page)), frame_id_(std::move(frame_id)) {}

std::string Frame::url() const {
  std::lock_guard<std::mutex> lock(page_->m);
  auto it = page_->frames.find(frame_id_);
  return it == page_->frames.end() ? std::string() : it->second.url;
}

std::string Frame::name() const {
  std::lock_guard<std::mutex> lock(page_->m);
  auto it = page_->frames.find(frame_id_);
  return it == page_->frames.end() ? std::string() : it->second.name;
}

bool Frame::is_main() const {
  std::lock_guard<std::mutex> lock(page_->m);
  return frame_id_ == page_->main_frame;
}

bool Frame::is_detached() const {
  std::lock_guard<std::mutex> lock(page_->m);
  return page_->closed || page_->frames.count(frame_id_) == 0;
}

std::optional<Frame> Frame::parent() const {
  std::lock_guard<std::mutex> lock(page_->m);
  auto it = page_->frames.find(frame_id_);
  if (it == page_->frames.end() || it->second.parent_id.empty()) return std::nullopt;
  return Frame(page_, it->second.parent_id);
}

Locator Frame::locator(const std::string& selector) const {
  detail::LocatorPart part;
  part.css = selector;
  return Locator(page_, frame_id_,
                 std::make_shared<const std::vector<detail::LocatorPart>>(1, std::move(part)));
}

Json Frame::evaluate(const std::string& function) const {
  return evaluate(function, Json::array(), kDefaultTimeout);
}

Json Frame::evaluate(const std::string& function, const Json& args, Milliseconds timeout) const {
  Json list = args.is_array() ? args : Json::array({args});
  return page_->call_function(frame_id_, function, list, deadline_after(timeout));
}

std::string Frame::content(Milliseconds timeout) const {
  Json value = evaluate(kDocumentHtml, Json::array(), timeout);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string Frame::text(Milliseconds timeout) const {
  Json value = evaluate(kBodyText, Json::array(), timeout);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace korv::browser
