#pragma once
// Our own browser automation over the Chrome DevTools protocol: a persistent context on a Chrome
// user-data folder, its pages and frames, locators with actionability checks, downloads, console
// lines and dialogs. Every call blocks its caller until done or its time-out; several threads may
// use one context at once. Failures: BrowserClosedError (text holds kClosedText) when the page or
// browser went away, AutomationTimeoutError when a wait ran out, BrowserError otherwise.
//
// Event callbacks (on_*) run on the context's own event thread, one at a time, never on the
// reader of the connection; they may call back into the browser.
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/errors.h"

namespace korv::browser {

using Json = nlohmann::json;
using Milliseconds = std::chrono::milliseconds;

// Chrome encrypts saved logins with a key from the chosen password store; a profile opened once
// with one store and once with another cannot read its logins. Every launch of a profile (the
// automation here and the plain login window) passes this one choice.
inline constexpr const char* kPasswordStoreArgument = "--password-store=basic";
// Test hook only: extra Chrome arguments appended to every launch (a JSON list of texts, or
// texts separated by white space). The product never sets it.
inline constexpr const char* kTestBrowserArgsVariable = "KORV_TEST_BROWSER_ARGS";
inline constexpr Milliseconds kDefaultTimeout{30000};
inline constexpr Milliseconds kNavigationTimeout{60000};

struct Viewport {
  int width = 1280;
  int height = 720;
};

struct LaunchOptions {
  std::filesystem::path user_data_dir;  // required; created when missing
  bool headless = false;
  std::vector<std::string> args;
  bool accept_downloads = true;
  // Where downloads land; without it a temporary folder removed at close.
  std::optional<std::filesystem::path> downloads_path;
  Milliseconds slow_mo{0};  // pause before every input action and navigation
  bool sandbox = true;
  std::optional<Viewport> viewport;  // none: the window's own size
  std::optional<std::filesystem::path> executable_path;  // none: find_chrome_executable
  Milliseconds launch_timeout{60000};
  std::optional<std::filesystem::path> log_file;  // Chrome's own output; none: nowhere
};

struct ConsoleMessage {
  std::string type;  // "log", "info", "warning", "error", "debug", ...
  std::string text;
};

struct Dialog {
  std::string type;  // "alert", "confirm", "prompt", "beforeunload"
  std::string message;
  std::string url;
};

enum class DownloadState { in_progress, completed, canceled };
enum class WaitState { attached, detached, visible, hidden };

namespace detail {
struct ContextCore;
struct PageState;
struct DownloadRecord;
struct LocatorPart;
}  // namespace detail

class Page;
class Frame;

// A lazy description of elements: resolved again at every call, so it survives re-rendering.
// Selectors are CSS with the filter :has-text("text") (case-insensitive substring of the element's
// whitespace-collapsed text). Element actions use the first match.
class Locator {
 public:
  Locator locator(const std::string& selector) const;  // matches inside this one's matches
  Locator first() const;
  Locator last() const;
  Locator nth(int index) const;  // negative counts from the end
  int count() const;
  std::vector<Locator> all() const;  // one nth() locator per current match

  bool is_visible() const;  // no waiting: false without a match
  bool is_hidden() const;
  bool is_enabled(Milliseconds timeout = kDefaultTimeout) const;
  bool is_disabled(Milliseconds timeout = kDefaultTimeout) const;
  bool is_checked(Milliseconds timeout = kDefaultTimeout) const;
  std::optional<std::string> get_attribute(const std::string& name,
                                           Milliseconds timeout = kDefaultTimeout) const;
  std::string inner_text(Milliseconds timeout = kDefaultTimeout) const;
  std::string inner_html(Milliseconds timeout = kDefaultTimeout) const;
  std::string text_content(Milliseconds timeout = kDefaultTimeout) const;
  // Fails on elements other than input, textarea and select.
  std::string input_value(Milliseconds timeout = kDefaultTimeout) const;

  // Scrolls into view, waits until visible, stable, enabled and the hit target, then clicks with
  // the mouse; a covered element is retried until the time-out, whose error then names the
  // covering element followed by "intercepts pointer events".
  void click(Milliseconds timeout = kDefaultTimeout) const;
  void hover(Milliseconds timeout = kDefaultTimeout) const;
  // element.click() inside the page: no pointer, no checks beyond existence.
  void dom_click(Milliseconds timeout = kDefaultTimeout) const;
  // Replaces the value by inserting the text as one edit, never key by key.
  void fill(const std::string& text, Milliseconds timeout = kDefaultTimeout) const;
  // Focuses the element and presses one key ("Enter", "Tab", "Escape", "Backspace", ...).
  void press(const std::string& key, Milliseconds timeout = kDefaultTimeout) const;
  // For an input of type file, visible or not.
  void set_input_files(const std::vector<std::filesystem::path>& files,
                       Milliseconds timeout = kDefaultTimeout) const;
  void scroll_into_view(Milliseconds timeout = kDefaultTimeout) const;
  void wait_for(WaitState state = WaitState::visible, Milliseconds timeout = kDefaultTimeout) const;

  // `function` is JavaScript function source; it gets the element (evaluate) or the array of all
  // matches (evaluate_all) first, then each entry of `args` (a JSON array) as a value.
  Json evaluate(const std::string& function) const;
  Json evaluate(const std::string& function, const Json& args,
                Milliseconds timeout = kDefaultTimeout) const;
  Json evaluate_all(const std::string& function) const;
  Json evaluate_all(const std::string& function, const Json& args) const;

  std::string description() const;
  Frame frame() const;

 private:
  friend class Frame;
  friend class Page;
  friend struct detail::PageState;
  Locator(std::shared_ptr<detail::PageState> page, std::string frame_id,
          std::shared_ptr<const std::vector<detail::LocatorPart>> parts);
  Locator with_part(detail::LocatorPart part) const;

  std::shared_ptr<detail::PageState> page_;
  std::string frame_id_;
  std::shared_ptr<const std::vector<detail::LocatorPart>> parts_;
};

class Frame {
 public:
  std::string id() const { return frame_id_; }
  std::string url() const;
  std::string name() const;
  bool is_main() const;
  bool is_detached() const;
  std::optional<Frame> parent() const;
  Locator locator(const std::string& selector) const;
  // Values travel as call arguments, never spliced into script text.
  Json evaluate(const std::string& function) const;
  Json evaluate(const std::string& function, const Json& args,
                Milliseconds timeout = kDefaultTimeout) const;
  std::string content(Milliseconds timeout = kDefaultTimeout) const;  // the document's HTML
  std::string text(Milliseconds timeout = kDefaultTimeout) const;     // the body's inner text

 private:
  friend class Page;
  friend class Locator;
  friend struct detail::PageState;
  Frame(std::shared_ptr<detail::PageState> page, std::string frame_id);
  std::shared_ptr<detail::PageState> page_;
  std::string frame_id_;
};

class Download {
 public:
  std::string guid() const;
  std::string url() const;
  std::string suggested_filename() const;
  std::optional<Page> page() const;  // none for a download no page of ours started
  DownloadState state() const;
  std::int64_t received_bytes() const;
  DownloadState wait_for_finish(Milliseconds timeout = kNavigationTimeout) const;
  // None when completed; the reason when canceled.
  std::optional<std::string> failure(Milliseconds timeout = kNavigationTimeout) const;
  // Where Chrome wrote the finished file.
  std::filesystem::path path(Milliseconds timeout = kNavigationTimeout) const;
  // Waits for the end and moves the file to `target` (parents created, an existing file replaced).
  void save_as(const std::filesystem::path& target, Milliseconds timeout = kNavigationTimeout) const;

 private:
  friend struct detail::ContextCore;
  explicit Download(std::shared_ptr<detail::DownloadRecord> record);
  std::shared_ptr<detail::DownloadRecord> record_;
};

class Page {
 public:
  std::string target_id() const;
  std::string url() const;
  bool is_closed() const;
  bool is_crashed() const;

  // Both wait until the new document's content is loaded.
  void navigate(const std::string& url, Milliseconds timeout = kNavigationTimeout) const;
  void reload(Milliseconds timeout = kNavigationTimeout) const;
  void bring_to_front() const;
  void close(Milliseconds timeout = kDefaultTimeout) const;

  Frame main_frame() const;
  std::vector<Frame> frames() const;  // main frame first, cross-site frames included
  Locator locator(const std::string& selector) const;
  Json evaluate(const std::string& function) const;
  Json evaluate(const std::string& function, const Json& args,
                Milliseconds timeout = kDefaultTimeout) const;
  std::string content(Milliseconds timeout = kDefaultTimeout) const;
  std::string text(Milliseconds timeout = kDefaultTimeout) const;

  // PNG bytes of the visible part of the page.
  std::string screenshot_png(Milliseconds timeout = kDefaultTimeout) const;
  void screenshot(const std::filesystem::path& file, Milliseconds timeout = kDefaultTimeout) const;
  // Keyboard input to whatever has the focus.
  void press(const std::string& key) const;
  void insert_text(const std::string& text) const;

  void on_close(std::function<void()> callback) const;
  void on_crash(std::function<void()> callback) const;
  void on_console(std::function<void(const ConsoleMessage&)> callback) const;
  // Dialogs are always dismissed; the callback only hears of them.
  void on_dialog(std::function<void(const Dialog&)> callback) const;
  void on_download(std::function<void(const Download&)> callback) const;
  std::vector<ConsoleMessage> console_messages() const;  // the most recent lines
  std::vector<Dialog> dialogs() const;                   // dismissed so far

  bool operator==(const Page& other) const { return state_ == other.state_; }

 private:
  friend struct detail::ContextCore;
  friend class Download;
  explicit Page(std::shared_ptr<detail::PageState> state);
  std::shared_ptr<detail::PageState> state_;
};

class Context {
 public:
  // Starts Chrome on the profile folder over the pipe transport (no port is opened) and waits
  // for its first page.
  static std::unique_ptr<Context> launch(const LaunchOptions& options);
  // Attaches to a Chrome already listening on a DevTools WebSocket address; closing it does not
  // end that Chrome's process (its starter does).
  static std::unique_ptr<Context> connect(const std::string& websocket_url,
                                          const LaunchOptions& options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::vector<Page> pages() const;  // open pages, oldest first
  Page new_page(Milliseconds timeout = kDefaultTimeout);
  // Runs in every new document of every page (present and future) before the page's scripts.
  void add_init_script(const std::string& source);
  void on_page(std::function<void(const Page&)> callback);
  void on_download(std::function<void(const Download&)> callback);
  void on_close(std::function<void()> callback);
  // The oldest download not yet taken by this call, waiting up to `timeout`; none at the end.
  std::optional<Download> wait_for_download(Milliseconds timeout);

  // Browser.close, then the process is waited for, terminated and killed if it must be.
  void close(Milliseconds timeout = Milliseconds(10000));
  bool is_closed() const;
  pid_t pid() const;  // -1 when attached rather than launched
  std::filesystem::path downloads_folder() const;
  const LaunchOptions& options() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextCore> core);
  std::shared_ptr<detail::ContextCore> core_;
};

// The installed Chrome: the first of google-chrome-stable, google-chrome, chromium,
// chromium-browser found on PATH.
std::optional<std::filesystem::path> find_chrome_executable();
// The extra arguments of the test hook (empty when unset).
std::vector<std::string> test_browser_arguments();
// Chrome's arguments for a launch, without the program.
std::vector<std::string> launch_arguments(const LaunchOptions& options,
                                          const std::filesystem::path& user_data_dir);

}  // namespace korv::browser
