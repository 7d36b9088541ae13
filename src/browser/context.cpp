// The context's side of the protocol: which targets become our pages, the per-session set-up
// that runs before a new document's first script, page lifetime, downloads and closing.
#include <system_error>
#include <thread>

#include "browser/context_core.h"
#include "platform/move.h"

namespace korv::browser::detail {

// Turns browser protocol events into the page, session and download records that Context and
// Download handles read. Events enter through handle_event; an attached page target gets a
// PageState and a run of set-up commands, and enters page_order once the last of them is answered.
// User callbacks are copied under a lock and posted to the dispatcher after it is released.
// Waiting callers sleep on condition variables that the event side notifies. Where two locks are
// held together, the core's m is taken before a page's m. Closing ends the connection first and
// the dispatcher after it.
Clock::time_point deadline_after(Milliseconds timeout) { return Clock::now() + timeout; }

// True for errors saying that the context, object or node went away with its document. The phrases
// are matched anywhere in the text, case-sensitively, so words around them do not matter.
bool is_context_lost(const std::string& error) {
  return error.find("Cannot find context with specified id") != std::string::npos ||
         error.find("Execution context was destroyed") != std::string::npos ||
         error.find("Could not find object with given id") != std::string::npos ||
         error.find("Inspected target navigated or closed") != std::string::npos ||
         error.find("No node with given id") != std::string::npos ||
         error.find("Node is detached") != std::string::npos;
}

ContextCore::~ContextCore() {
  // The connection is null when the core is destroyed before one was set. It closes ahead of the
  // dispatcher because its events are what post callbacks there.
  if (connection) connection->close();
  dispatcher.stop();
}

void ContextCore::start(Clock::time_point deadline) {
  // The core owns the connection and the connection keeps these handlers. A shared_ptr captured
  // here would form a cycle, and the core would never be destroyed.
  std::weak_ptr<ContextCore> weak = weak_from_this();
  connection->set_event_handler(
      [weak](const std::string& session, const std::string& method, const Json& params) {
        if (auto self = weak.lock()) self->handle_event(session, method, params);
      });
  connection->set_close_handler([weak] {
    if (auto self = weak.lock()) self->handle_connection_closed();
  });
  // Started after both handlers are set, so that the first events and an early disconnect already
  // have a receiver.
  connection->start();

  // With allowAndName Chrome names each file by the download's guid; download_begin builds the
  // record's path on that.
  Json behaviour = {{"behavior", options.accept_downloads ? "allowAndName" : "deny"},
                    {"eventsEnabled", true}};
  if (options.accept_downloads) behaviour["downloadPath"] = downloads_dir.string();
  connection->call("", "Browser.setDownloadBehavior", behaviour, deadline);
  // New targets are held at their start until Runtime.runIfWaitingForDebugger, which gives
  // set_up_session time to install scripts. Flattened sessions share this one connection and are
  // told apart by session id.
  connection->call("", "Target.setAutoAttach",
                   {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                   deadline);

  std::unique_lock<std::mutex> lock(m);
  // Pages reach page_order through page_ready, so this waits for a page whose set-up was answered,
  // not merely for an attached one. A closed connection also ends the wait with true, which is why
  // closed is tested first below.
  bool any = cv.wait_until(lock, deadline, [&] {
    if (closed) return true;
    for (auto& page : page_order) {
      if (!page->closed) return true;
    }
    return false;
  });
  if (closed) throw BrowserClosedError("Chrome exited during start-up");
  if (!any) {
    // The reader thread needs m to register the new page. Holding it across the call would stall
    // the events that the wait below depends on.
    lock.unlock();
    // Without a window to start from, open one: a restored session may have opened none.
    Json created = connection->call("", "Target.createTarget", {{"url", "about:blank"}},
                                    deadline_after(Milliseconds(10000)));
    (void)created;
    lock.lock();
    // The caller's deadline has already run out here, so the fallback has its own: up to 10
    // seconds for the call and 10 more for the page, on top of the timeout given to start.
    if (!cv.wait_until(lock, deadline_after(Milliseconds(10000)),
                       [&] { return closed || !page_order.empty(); })) {
      throw AutomationTimeoutError("Timeout waiting for Chrome's first page");
    }
    if (closed) throw BrowserClosedError("Chrome exited during start-up");
  }
}

// Routes one event. Attach and detach come first because they can arrive on the browser's session
// or on a page's. Of the rest, an empty session means a browser-level event, and any other session
// must belong to a known page.
void ContextCore::handle_event(const std::string& session, const std::string& method,
                               const Json& params) {
  if (method == "Target.attachedToTarget") {
    attach_target(session, params);
    return;
  }
  if (method == "Target.detachedFromTarget") {
    // The session that ended is named in the parameters; `session` is the one that reported it.
    detach_session(params.value("sessionId", ""));
    return;
  }
  if (session.empty()) {
    if (method == "Browser.downloadWillBegin") download_begin(params);
    if (method == "Browser.downloadProgress") download_progress(params);
    return;
  }
  std::shared_ptr<PageState> page;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = sessions.find(session);
    // Events of sessions that were never registered, or were already removed, are dropped here.
    if (it == sessions.end()) return;
    page = it->second;
  }
  page_event(page, session, method, params);
}

// Sorts a new target three ways: a top-level page gets a new PageState, an iframe joins the page
// that owns its parent session, and the rest is released and detached.
void ContextCore::attach_target(const std::string& parent_session, const Json& params) {
  std::string session = params.value("sessionId", "");
  const Json& info = params["targetInfo"];
  std::string type = info.value("type", "");
  std::string target = info.value("targetId", "");
  bool waiting = params.value("waitingForDebugger", false);

  std::shared_ptr<PageState> owner;
  {
    std::lock_guard<std::mutex> lock(m);
    if (!parent_session.empty()) {
      // An iframe's session maps to the same PageState as its page, so nesting resolves at any
      // depth. If page session A reports iframe B and B reports iframe C, looking up B yields A's
      // page as the owner of C.
      auto it = sessions.find(parent_session);
      if (it != sessions.end()) owner = it->second;
    }
  }
  if (type == "page" && parent_session.empty()) {
    auto page = std::make_shared<PageState>();
    page->core = weak_from_this();
    page->target_id = target;
    page->session = session;
    page->sessions.insert(session);
    std::vector<std::string> scripts;
    {
      // Registered and given the scripts in one step, so a script added meanwhile reaches the
      // session exactly once.
      std::lock_guard<std::mutex> lock(m);
      pages_by_target[target] = page;
      sessions[session] = page;
      scripts = init_scripts;
    }
    set_up_session(page, session, true, scripts);
    return;
  }
  if (type == "iframe" && owner) {
    {
      std::lock_guard<std::mutex> lock(owner->m);
      owner->sessions.insert(session);
      // The target id of an out-of-process iframe serves as its frame id, so this updates the
      // entry the parent may already have listed, and the frame's document is now reported by the
      // new session.
      owner->frame_entry(target).session = session;
    }
    std::vector<std::string> scripts;
    {
      std::lock_guard<std::mutex> lock(m);
      sessions[session] = owner;
      scripts = init_scripts;
    }
    set_up_session(owner, session, false, scripts);
    return;
  }
  // Workers, extension pages and the browser's own views are not ours: let them run.
  if (waiting) connection->send_async(session, "Runtime.runIfWaitingForDebugger", Json::object());
  // Sent on the session that reported the target. An iframe whose parent session is unknown also
  // ends up here. Nothing was added to sessions, so later events of this target find no page.
  connection->send_async(parent_session, "Target.detachFromTarget", {{"sessionId", session}});
}

// Sent back to back without waiting: one session handles its commands in order, so the page's
// first document starts (runIfWaitingForDebugger) only after the init scripts are in place.
void ContextCore::set_up_session(const std::shared_ptr<PageState>& page,
                                 const std::string& session, bool root,
                                 const std::vector<std::string>& scripts) {
  // The connection holds the reply callbacks until answers arrive. Weak pointers keep an
  // unanswered command from prolonging the page's life.
  std::weak_ptr<PageState> weak = page;
  auto& c = *connection;
  auto failed = std::make_shared<bool>(false);
  auto note = [failed](const Json*, const std::string* error) {
    if (error) *failed = true;
  };
  try {
    c.send_async(session, "Page.enable", Json::object(), note);
    // Enabling the page domain reports changes from now on; the tree supplies the frames that
    // existed before. The callback runs later, so it takes the page's lock itself and wakes those
    // waiting for a frame. An error reply leaves the frames as they are.
    c.send_async(session, "Page.getFrameTree", Json::object(),
                 [weak, session, root](const Json* result, const std::string*) {
                   auto p = weak.lock();
                   if (!p || !result) return;
                   std::lock_guard<std::mutex> lock(p->m);
                   p->add_frame_tree(session, (*result)["frameTree"], root);
                   p->cv.notify_all();
                 });
    c.send_async(session, "Page.setLifecycleEventsEnabled", {{"enabled", true}}, note);
    c.send_async(session, "Runtime.enable", Json::object(), note);
    if (root) c.send_async(session, "Inspector.enable", Json::object());
    for (const auto& source : scripts) {
      c.send_async(session, "Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, note);
    }
    // The size override applies to the page as a whole, so iframe sessions skip it.
    if (root && options.viewport) {
      c.send_async(session, "Emulation.setDeviceMetricsOverride",
                   {{"width", options.viewport->width},
                    {"height", options.viewport->height},
                    {"deviceScaleFactor", 0},
                    {"mobile", false}});
    }
    // Auto-attach works per session, so it is repeated here for child frames. It must precede the
    // release below, or a frame created by the first document could start without the init
    // scripts.
    c.send_async(session, "Target.setAutoAttach",
                 {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    std::weak_ptr<ContextCore> self = weak_from_this();
    // Last on purpose: as the session answers in order, this reply means the commands before it
    // were handled. Only the root session announces a page; an iframe joins one that is announced
    // separately.
    c.send_async(session, "Runtime.runIfWaitingForDebugger", Json::object(),
                 [self, weak, root](const Json*, const std::string*) {
                   auto core = self.lock();
                   auto p = weak.lock();
                   if (core && p && root) core->page_ready(p);
                 });
  } catch (const BrowserError&) {
    // The browser went away during set-up; the close handling settles the page.
  }
}

// Publishes a page whose set-up was answered: marks it ready, lists it, wakes start and new_page,
// and posts the on_page callbacks.
void ContextCore::page_ready(const std::shared_ptr<PageState>& page) {
  {
    std::lock_guard<std::mutex> lock(page->m);
    // A page that closed during set-up is never listed, and the ready flag keeps one from being
    // listed or announced twice.
    if (page->closed || page->ready) return;
    page->ready = true;
    page->cv.notify_all();
  }
  std::vector<std::function<void(const Page&)>> callbacks;
  {
    std::lock_guard<std::mutex> lock(m);
    page_order.push_back(page);
    // Copied in the same locked step that lists the page, so a callback added later does not get
    // this page, though pages() will show it.
    callbacks = on_page;
    cv.notify_all();
  }
  for (auto& callback : callbacks) {
    dispatcher.post([callback, page] { callback(make_page(page)); });
  }
}

void ContextCore::detach_session(const std::string& session) {
  std::shared_ptr<PageState> page;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = sessions.find(session);
    // Normal for targets that attach_target let go, and for sessions that mark_page_closed has
    // already removed.
    if (it == sessions.end()) return;
    page = it->second;
    sessions.erase(it);
  }
  connection->end_session(session);
  // Losing its own session ends the whole page, including its iframe sessions.
  if (session == page->session) {
    mark_page_closed(page);
    return;
  }
  // An out-of-process frame's session ended: its frames are gone unless the parent took them
  // back (a frame that navigated back to its parent's site).
  std::lock_guard<std::mutex> lock(page->m);
  page->sessions.erase(session);
  // The ids are collected first because remove_frame changes the map, which would break the loop
  // running over it.
  std::vector<std::string> gone;
  for (auto& [id, frame] : page->frames) {
    if (frame.session == session) gone.push_back(id);
  }
  for (auto& id : gone) page->remove_frame(id);
  for (auto& [id, frame] : page->frames) {
    // A frame that moved back to its parent's session survives, but its context died with the old
    // one. With session A and context_session B, the end of B keeps the frame and sets context_id
    // to 0, meaning it has none yet.
    if (frame.context_session == session) {
      frame.context_session.clear();
      frame.context_id = 0;
    }
  }
  page->cv.notify_all();
}

// Reached from a page's detach and from the loss of the connection; the closed flag lets the first
// call do the work and makes later ones return, so on_close callbacks are posted once.
void ContextCore::mark_page_closed(const std::shared_ptr<PageState>& page) {
  std::vector<std::string> page_sessions;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(page->m);
    if (page->closed) return;
    page->closed = true;
    page_sessions.assign(page->sessions.begin(), page->sessions.end());
    callbacks = page->on_close;
    page->cv.notify_all();
  }
  {
    // Taken after the page's lock is released. download_begin holds m while it locks a page, so
    // nesting the two the other way round here could deadlock.
    std::lock_guard<std::mutex> lock(m);
    for (auto& s : page_sessions) sessions.erase(s);
    // The page stays in page_order; pages() filters it out by its closed flag.
    pages_by_target.erase(page->target_id);
    cv.notify_all();
  }
  for (auto& s : page_sessions) connection->end_session(s);
  for (auto& callback : callbacks) dispatcher.post(callback);
}

void ContextCore::handle_connection_closed() {
  std::vector<std::shared_ptr<PageState>> all;
  std::vector<std::function<void()>> callbacks;
  std::map<std::string, std::shared_ptr<DownloadRecord>> records;
  {
    // Only copies are made under m, because mark_page_closed locks m again and the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m);
    closed = true;
    for (auto& [id, page] : pages_by_target) all.push_back(page);
    callbacks = on_close;
    records = downloads;
    cv.notify_all();
  }
  for (auto& page : all) mark_page_closed(page);
  for (auto& [guid, record] : records) {
    std::lock_guard<std::mutex> lock(record->m);
    // Set on finished downloads too, which does no harm because wait_for_finish looks at the state
    // first.
    record->browser_gone = true;
    record->cv.notify_all();
  }
  // Posted after the pages' own on_close callbacks, so those are queued ahead of the context's.
  for (auto& callback : callbacks) dispatcher.post(callback);
}

void ContextCore::download_begin(const Json& params) {
  auto record = std::make_shared<DownloadRecord>();
  record->core = weak_from_this();
  record->guid = params.value("guid", "");
  record->url = params.value("url", "");
  record->suggested_filename = params.value("suggestedFilename", "");
  // The file is named by guid, not by the suggested name: guid ab12 in folder /tmp/d gives
  // /tmp/d/ab12. The suggested name is only kept for the caller.
  record->path = downloads_dir / record->guid;
  std::string frame = params.value("frameId", "");
  std::shared_ptr<PageState> owner;
  std::vector<std::function<void(const Download&)>> callbacks;
  {
    std::lock_guard<std::mutex> lock(m);
    // The download belongs to the page that lists the reporting frame. If none does, owner stays
    // null, the record has no page and only the context's callbacks run.
    for (auto& [target, page] : pages_by_target) {
      std::lock_guard<std::mutex> page_lock(page->m);
      if (page->frames.count(frame)) {
        owner = page;
        break;
      }
    }
    record->page = owner;
    downloads[record->guid] = record;
    // Queued whether or not callbacks exist, so the same download can reach both a callback and
    // wait_for_download.
    download_queue.push_back(record);
    callbacks = on_download;
    cv.notify_all();
  }
  if (owner) {
    std::lock_guard<std::mutex> lock(owner->m);
    callbacks.insert(callbacks.end(), owner->on_download.begin(), owner->on_download.end());
  }
  for (auto& callback : callbacks) {
    dispatcher.post([callback, record] { callback(make_download(record)); });
  }
}

void ContextCore::download_progress(const Json& params) {
  std::shared_ptr<DownloadRecord> record;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = downloads.find(params.value("guid", ""));
    if (it == downloads.end()) return;
    record = it->second;
  }
  std::lock_guard<std::mutex> lock(record->m);
  // The event carries running totals, so they replace the old values and are not added to them.
  record->received = params.value("receivedBytes", static_cast<std::int64_t>(0));
  record->total = params.value("totalBytes", static_cast<std::int64_t>(0));
  // Any state other than completed or canceled leaves the record's state unchanged.
  std::string state = params.value("state", "inProgress");
  if (state == "completed") record->state = DownloadState::completed;
  if (state == "canceled") record->state = DownloadState::canceled;
  record->cv.notify_all();
}

// Asks Chrome to quit, ends the process if it was started here and does not exit in time, then
// winds down the connection, the threads and the temporary folder. A repeated call skips the
// browser and process steps and goes through the rest again.
void ContextCore::close(Milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(m);
    already = closed && !process;
  }
  if (!already && !connection->closed()) {
    try {
      connection->call("", "Browser.close", Json::object(), deadline);
    } catch (const BrowserError&) {
      // The connection ends while Chrome shuts down; its reply may never come.
    }
  }
  if (process) {
    // The process gets what Browser.close left of the timeout: of 5000 ms, a call that took 1200
    // ms leaves 3800 ms. An overrun would be negative and is raised to 0, which leads straight to
    // ending the process tree if Chrome still runs.
    auto remaining = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    if (remaining < Milliseconds(0)) remaining = Milliseconds(0);
    if (!process->wait_for(remaining)) {
      platform::end_process_tree(process->pid(), std::chrono::seconds(5));
      process->wait_for(std::chrono::seconds(5));
    }
    process.reset();
  }
  connection->close();
  {
    std::unique_lock<std::mutex> lock(m);
    // Gives handle_connection_closed up to two seconds to set closed; the shutdown continues
    // either way.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return closed; });
  }
  // Nothing runs on the context's threads after its close: callbacks queued so far run, then the
  // dispatcher ends; the reader ends with the connection. From those threads themselves they end
  // on their own once the current callback returns.
  connection->join_reader();
  if (!dispatcher.on_own_thread()) dispatcher.stop();
  // Removed last, once Chrome no longer writes there. Files not moved out with save_as are lost,
  // and a failed removal is ignored.
  if (temporary_downloads) {
    std::error_code ignored;
    std::filesystem::remove_all(downloads_dir, ignored);
  }
}

}  // namespace korv::browser::detail

namespace korv::browser {

using detail::ContextCore;
using detail::deadline_after;

Context::Context(std::shared_ptr<ContextCore> core) : core_(std::move(core)) {}

Context::~Context() {
  if (core_) {
    try {
      // An exception leaving a destructor would terminate the program, so failures to close are
      // swallowed.
      close();
    } catch (...) {
    }
  }
}

std::vector<Page> Context::pages() const {
  std::vector<Page> out;
  std::lock_guard<std::mutex> lock(core_->m);
  for (auto& page : core_->page_order) {
    std::lock_guard<std::mutex> page_lock(page->m);
    if (!page->closed) out.push_back(ContextCore::make_page(page));
  }
  return out;
}

Page Context::new_page(Milliseconds timeout) {
  auto deadline = deadline_after(timeout);
  Json created = core_->connection->call("", "Target.createTarget", {{"url", "about:blank"}},
                                         deadline);
  std::string target = created.value("targetId", "");
  std::unique_lock<std::mutex> lock(core_->m);
  std::shared_ptr<detail::PageState> page;
  // The page may be listed before or after the reply arrives, so the list is searched for the
  // target id on each wake-up. On a closed browser the wait ends with page still null, which
  // becomes BrowserClosedError below.
  bool ok = core_->cv.wait_until(lock, deadline, [&] {
    if (core_->closed) return true;
    for (auto& p : core_->page_order) {
      if (p->target_id == target) {
        page = p;
        return true;
      }
    }
    return false;
  });
  if (!ok) throw AutomationTimeoutError("Timeout waiting for the new page to open");
  if (!page) throw BrowserClosedError("new_page");
  return ContextCore::make_page(page);
}

void Context::add_init_script(const std::string& source) {
  std::vector<std::pair<std::string, std::shared_ptr<detail::PageState>>> targets;
  {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->init_scripts.push_back(source);
    // Storing the script and copying the sessions under one lock matches attach_target: a session
    // registered earlier is in this copy, a later one takes the script from init_scripts. The
    // calls then run without m, each with its own timeout.
    for (auto& [session, page] : core_->sessions) targets.emplace_back(session, page);
  }
  for (auto& [session, page] : targets) {
    try {
      core_->connection->call(session, "Page.addScriptToEvaluateOnNewDocument",
                              {{"source", source}}, deadline_after(kDefaultTimeout));
    } catch (const BrowserClosedError&) {
      // That page closed meanwhile.
    }
  }
}

void Context::on_page(std::function<void(const Page&)> callback) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->on_page.push_back(std::move(callback));
}

void Context::on_download(std::function<void(const Download&)> callback) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->on_download.push_back(std::move(callback));
}

void Context::on_close(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->on_close.push_back(std::move(callback));
}

std::optional<Download> Context::wait_for_download(Milliseconds timeout) {
  std::unique_lock<std::mutex> lock(core_->m);
  core_->cv.wait_for(lock, timeout, [&] { return !core_->download_queue.empty() || core_->closed; });
  // Downloads already queued are still handed out after the browser closes, one per call. An empty
  // result means a timeout or a closed browser with nothing left.
  if (core_->download_queue.empty()) return std::nullopt;
  auto record = core_->download_queue.front();
  core_->download_queue.pop_front();
  return ContextCore::make_download(record);
}

void Context::close(Milliseconds timeout) { core_->close(timeout); }

bool Context::is_closed() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->closed;
}

// Gives -1 when Chrome was not started here, and also after close, which resets process.
pid_t Context::pid() const { return core_->process ? core_->process->pid() : -1; }
std::filesystem::path Context::downloads_folder() const { return core_->downloads_dir; }
const LaunchOptions& Context::options() const { return core_->options; }

// Downloads.

Download::Download(std::shared_ptr<detail::DownloadRecord> record) : record_(std::move(record)) {}
std::string Download::guid() const { return record_->guid; }
std::string Download::url() const { return record_->url; }
std::string Download::suggested_filename() const { return record_->suggested_filename; }

std::optional<Page> Download::page() const {
  // Empty when no page listed the download's frame, or when the page's state has since been freed.
  auto page = record_->page.lock();
  if (!page) return std::nullopt;
  return ContextCore::make_page(page);
}

DownloadState Download::state() const {
  std::lock_guard<std::mutex> lock(record_->m);
  return record_->state;
}

std::int64_t Download::received_bytes() const {
  std::lock_guard<std::mutex> lock(record_->m);
  return record_->received;
}

DownloadState Download::wait_for_finish(Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(record_->m);
  bool done = record_->cv.wait_for(lock, timeout, [&] {
    return record_->state != DownloadState::in_progress || record_->browser_gone;
  });
  // The state is checked before browser_gone, so a download that finished before Chrome went away
  // still counts as finished.
  if (record_->state != DownloadState::in_progress) return record_->state;
  if (record_->browser_gone) throw BrowserClosedError("download");
  (void)done;
  throw AutomationTimeoutError("Timeout waiting for the download of " + record_->url);
}

// Blocks like wait_for_finish and passes on its exceptions; an empty result means the download
// completed.
std::optional<std::string> Download::failure(Milliseconds timeout) const {
  if (wait_for_finish(timeout) == DownloadState::completed) return std::nullopt;
  return std::string("canceled");
}

std::filesystem::path Download::path(Milliseconds timeout) const {
  if (wait_for_finish(timeout) != DownloadState::completed) {
    throw BrowserError("Download was canceled: " + record_->url);
  }
  std::lock_guard<std::mutex> lock(record_->m);
  return record_->path;
}

void Download::save_as(const std::filesystem::path& target, Milliseconds timeout) const {
  // path() waits for completion and releases the record's lock on return, so the move runs without
  // blocking readers of the record.
  std::filesystem::path source = path(timeout);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  try {
    platform::move_path(source, target);
  } catch (const std::filesystem::filesystem_error& error) {
    throw BrowserError("Could not save the download to " + target.string() + ": " + error.code().message());
  }
  std::lock_guard<std::mutex> lock(record_->m);
  // Later calls start from the new place: after saving to a.pdf, path() returns a.pdf, and a
  // second save_as to b.pdf moves that file and leaves no a.pdf behind.
  record_->path = target;
}

}  // namespace korv::browser
