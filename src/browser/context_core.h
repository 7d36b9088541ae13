#pragma once
// Shared state behind Context, Page, Frame, Locator and Download handles. The connection's reader
// thread keeps this bookkeeping current from protocol events; callers' threads read it under the
// locks below and wait on its condition variables.
#ifndef KORV_INTERNAL_BROWSER
#error "the context core is internal to korv_browser: include browser/browser.h"
#endif
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/connection.h"
#include "browser/dispatcher.h"
#include "platform/process.h"

namespace korv::browser::detail {

struct LocatorPart {
  std::optional<std::string> css;  // a selector step, or
  int nth = 0;                     // a pick among the current matches
};

struct FrameInfo {
  std::string id;
  std::string parent_id;
  std::string url;
  std::string name;
  std::string session;          // the session that reports this frame's document
  std::string context_session;  // where its main-world execution context lives
  int context_id = 0;           // 0 while the document has none
};

struct ContextCore;

struct PageState : std::enable_shared_from_this<PageState> {
  std::weak_ptr<ContextCore> core;
  std::string target_id;
  std::string session;  // the page's own session; input and screenshots go here

  mutable std::mutex m;
  mutable std::condition_variable cv;
  mutable std::map<std::string, FrameInfo> frames;
  std::vector<std::string> frame_order;
  std::string main_frame;
  std::string main_loader;
  unsigned long long commits = 0;
  std::map<std::string, std::set<std::string>> lifecycle;  // main frame: loader id -> events
  std::set<std::string> sessions;                           // own and out-of-process frames
  bool ready = false;
  bool closed = false;
  bool crashed = false;
  std::deque<ConsoleMessage> console;
  std::vector<Dialog> dialogs;
  std::vector<std::function<void()>> on_close, on_crash;
  std::vector<std::function<void(const ConsoleMessage&)>> on_console;
  std::vector<std::function<void(const Dialog&)>> on_dialog;
  std::vector<std::function<void(const Download&)>> on_download;

  // The core, or BrowserClosedError when the page or its browser is gone.
  std::shared_ptr<ContextCore> live_core() const;
  Json call(const std::string& session, const std::string& method, const Json& params,
            Clock::time_point deadline) const;
  // Calls sent back to back (no reply awaited in between), then every reply awaited.
  std::vector<Json> call_all(const std::string& session, const std::vector<std::pair<std::string, Json>>& calls,
                             Clock::time_point deadline) const;
  // The frame's session and main-world context, waiting for a document to have one.
  std::pair<std::string, int> frame_context(const std::string& frame_id,
                                            Clock::time_point deadline) const;
  // Runs `function` in the frame's main world with JSON arguments; answers its value.
  Json call_function(const std::string& frame_id, const std::string& function, const Json& args,
                     Clock::time_point deadline) const;
  // The same on a remote object (this = the object); arguments are call argument records.
  Json call_on(const std::string& session, const std::string& object_id,
               const std::string& function, const Json& arguments, Clock::time_point deadline,
               bool by_value = true) const;
  void release(const std::string& session, const std::string& object_id) const;
  // Offset of a frame's viewport inside the page's viewport.
  std::pair<double, double> frame_offset(const std::string& frame_id,
                                         Clock::time_point deadline) const;
  void slow_down() const;

  // Reader-thread bookkeeping.
  FrameInfo& frame_entry(const std::string& frame_id);
  void add_frame_tree(const std::string& session, const Json& tree, bool root_session);
  void remove_frame(const std::string& frame_id);
};

struct DownloadRecord {
  std::weak_ptr<ContextCore> core;
  std::weak_ptr<PageState> page;
  std::string guid;
  std::string url;
  std::string suggested_filename;
  mutable std::mutex m;
  std::condition_variable cv;
  DownloadState state = DownloadState::in_progress;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::filesystem::path path;  // Chrome's file, then where save_as moved it
  bool browser_gone = false;
};

struct ContextCore : std::enable_shared_from_this<ContextCore> {
  LaunchOptions options;
  std::filesystem::path downloads_dir;
  bool temporary_downloads = false;
  std::unique_ptr<Connection> connection;
  std::optional<platform::ChildProcess> process;  // only when we started Chrome
  Dispatcher dispatcher;

  mutable std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<PageState>> pages_by_target;
  std::vector<std::shared_ptr<PageState>> page_order;
  std::map<std::string, std::shared_ptr<PageState>> sessions;
  std::vector<std::string> init_scripts;
  std::map<std::string, std::shared_ptr<DownloadRecord>> downloads;
  std::deque<std::shared_ptr<DownloadRecord>> download_queue;
  std::vector<std::function<void(const Page&)>> on_page;
  std::vector<std::function<void(const Download&)>> on_download;
  std::vector<std::function<void()>> on_close;
  bool closed = false;

  ~ContextCore();
  // Wires the connection and sends the browser-level set-up; then waits for a first page.
  void start(Clock::time_point deadline);
  void handle_event(const std::string& session, const std::string& method, const Json& params);
  void handle_connection_closed();
  void close(Milliseconds timeout);

  static Page make_page(std::shared_ptr<PageState> state) { return Page(std::move(state)); }
  static Download make_download(std::shared_ptr<DownloadRecord> record) {
    return Download(std::move(record));
  }

 private:
  void attach_target(const std::string& parent_session, const Json& params);
  void set_up_session(const std::shared_ptr<PageState>& page, const std::string& session,
                      bool root, const std::vector<std::string>& scripts);
  void page_ready(const std::shared_ptr<PageState>& page);
  void detach_session(const std::string& session);
  void mark_page_closed(const std::shared_ptr<PageState>& page);
  void download_begin(const Json& params);
  void download_progress(const Json& params);
  void page_event(const std::shared_ptr<PageState>& page, const std::string& session,
                  const std::string& method, const Json& params);
};

Clock::time_point deadline_after(Milliseconds timeout);
std::string base64_decode(const std::string& text);
bool is_context_lost(const std::string& error);

}  // namespace korv::browser::detail
