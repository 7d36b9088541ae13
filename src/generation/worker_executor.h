#pragma once
// DoubaoBrowserExecutor: the one component that drives the Doubao web chat in a profile's
// persistent Chrome. It keeps nothing between calls beyond its construction settings. Its flows
// live in executor/, one file per concern: page guards and evidence, the result wait,
// confirmation turns, the composer's editor and send button, the download extension's panel.
//
// Every bounded wait counts its elapsed time as the sum of its own pauses, and every pause goes
// through the injected sleeper, so tests run minutes of page time in moments; a limit given for
// one page operation stays real time (the browser layer's own time-out).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser.h"
#include "generation/executor/diagnostic_log.h"
#include "generation/executor/downloads.h"
#include "generation/executor/errors.h"
#include "generation/executor/selectors.h"
#include "generation/executor/text_rules.h"

namespace korv::generation {

// (event type, message, evidence: empty, a path, or the conversation address).
using ExecutionTrace =
    std::function<void(const std::string& type, const std::string& message, const std::string& evidence)>;
// (state, message, extra mapping or none).
using DownloadTestStatus = std::function<void(const std::string& state, const std::string& message,
                                              const std::optional<nlohmann::json>& extra)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// A whole number drawn uniformly from [low, high].
using RandomBetween = std::function<long long(long long low, long long high)>;
// The clock of deadlines that are clock time rather than counted pauses (the panel download's).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr const char* DOUBAO_WEB_HOST = "www.doubao.com";
inline constexpr const char* DOUBAO_WEB_DOMAIN = "doubao.com";
inline constexpr const char* CAPTCHA_SELECTOR = "#captcha_container";
inline constexpr const char* DIALOG_SELECTOR = "[role=\"dialog\"], [aria-modal=\"true\"]";
inline constexpr const char* EXTENSION_PANEL_SELECTOR = "#watermark-free-media-panel";
inline constexpr const char* CONVERSATION_SWITCH_SELECTOR = "[data-conversation-mode-switch='true']";
inline constexpr const char* DEFAULT_CONFIRMATION_RESPONSE = "确认";

// The chat page of the Doubao web host: "https://www.doubao.com/chat/".
std::string default_base_url();

struct ExecutorSettings {
  std::string base_url = default_base_url();
  std::string browser_channel = "chrome";
  bool headless = false;
  int slow_mo_ms = 250;
  int generation_timeout_seconds = 1200;
  int poll_interval_seconds = 10;
  int download_timeout_seconds = 180;
  int upload_timeout_seconds = 120;
  int verification_wait_seconds = 180;  // stored at least 30
  int captcha_rest_minutes = 0;         // stored at least 0
  std::int64_t minimum_video_bytes = 10240;
  int min_action_delay_ms = 650;
  int max_action_delay_ms = 1450;  // stored at least min_action_delay_ms
  // Where the approved extension record is read; empty: the program's resource root.
  std::filesystem::path resource_root;
};

// What tests replace: the sleeper behind every counted pause, the random source of the human
// pause and the clock of clock-time deadlines. Empty members take the real ones.
struct ExecutorHooks {
  ExecutorHooks(Sleeper sleep_hook = {}, RandomBetween random_hook = {}, SteadyNow now_hook = {})
      : sleep(std::move(sleep_hook)), random(std::move(random_hook)), now(std::move(now_hook)) {}
  Sleeper sleep;
  RandomBetween random;
  SteadyNow now;
};

// The outcome of one generation: none after a fill-only run, else the staged files in download
// order (exactly one when one video was requested; possibly fewer than requested otherwise).
using GenerationResult = std::optional<std::vector<std::filesystem::path>>;

struct LivePageSignal {
  std::optional<std::string> signal;  // "quota" or none
  std::optional<std::string> marker;
  int frames = 0;               // embedded frames, the main frame not counted
  std::size_t text_length = 0;  // code points of every text read
};

// Where the composer's video-generation entry stands.
enum class EntryState { active, button, unavailable };
const char* entry_state_name(EntryState state);

struct AttachmentState {
  int attachment_count = 0;
  int native_file_count = 0;
  int visual_tile_count = 0;
};

// Download events of one context's pages, oldest first; a download that no page of this
// context started is dropped.
class DownloadQueue {
 public:
  explicit DownloadQueue(browser::Context& context) : context_(context) {}
  std::optional<browser::Download> next(std::chrono::milliseconds timeout);

 private:
  browser::Context& context_;
};

// What the conversation capture after the first submit found.
struct ConversationCapture {
  std::string address;  // empty when none
  bool captcha_completed = false;
  bool paid_confirmation_pending = false;
};

class DoubaoBrowserExecutor {
 public:
  static constexpr int EXTENSION_DOWNLOAD_SCAN_DEPTH = 2;

  DoubaoBrowserExecutor(SelectorData selectors, std::filesystem::path downloads_root,
                        std::filesystem::path evidence_root, ExecutorSettings settings = {},
                        ExecutorHooks hooks = {});

  // The whole session of one generation job in the profile's own Chrome, closed before it
  // returns: page entry, the reference images, the prompt sent once, the conversation address
  // traced ("conversation_recorded") the moment it is known, the result wait and the videos
  // through the download extension into downloads/.staging/<task_id>. `images` are uploaded in
  // order (at least one). Raises the kinds of errors.h; after the first click of the send button
  // nothing in it sends the prompt again.
  GenerationResult generate(const std::filesystem::path& profile_dir, const std::vector<std::filesystem::path>& images,
                            const std::string& prompt, const std::string& task_id, int sequence,
                            int requested_video_count = 1, bool fill_only = false, const ExecutionTrace& trace = {});
  // The operator clicks the extension's own download button in a visible window; the first
  // video caught is kept in downloads/extension-tests/<test_id> and reported as "completed".
  void test_extension_download(const std::filesystem::path& profile_dir, const std::string& test_id,
                               const DownloadTestStatus& status, int wait_seconds = 900);
  // Reopens a recorded conversation and downloads the videos still missing (requested minus
  // existing) through the extension; never uploads, writes or sends anything. Files in order.
  std::vector<std::filesystem::path> recover_extension_download(
      const std::filesystem::path& profile_dir, const std::string& conversation_url, const std::string& task_id,
      int sequence, int requested_video_count = 1, int existing_video_count = 0, const DownloadTestStatus& status = {},
      bool manual_chat_selection = false, int wait_seconds = 900);

  const ExecutorSettings& settings() const { return settings_; }
  const Selectors& selectors() const { return selectors_; }
  const DiagnosticLog& log() const { return log_; }
  const std::filesystem::path& downloads_root() const { return downloads_root_; }
  const std::filesystem::path& evidence_root() const { return evidence_root_; }
  // The task's evidence folder (named by the task or test id), not created.
  std::filesystem::path evidence_folder(const std::string& task_id) const;

  // Pure text checks over the `generation` section.
  static PageSignal classify_page_signal(std::string_view body_text, const SelectorData& generation);
  static bool has_success_signal(std::string_view body_text, const SelectorData& generation);
  // Whether an error means the page, context or browser is gone.
  static bool is_browser_closed(const std::exception& error);
  static bool is_browser_closed_text(const std::string& text);

  // Page entry and video mode. Nothing is uploaded or typed before the active video tag has been
  // seen twice in a row: a successful click or a ready editor is not enough, the editor exists in
  // plain chat too.
  void human_pause(const browser::Page& page, double multiplier = 1.0);
  // Navigates, then waits for `page.ready`, runs the profile guard and, for a generation, waits
  // for the extension panel and traces "extension_ready".
  void open_chat_page(const browser::Page& page, const std::string& url, const std::string& task_id,
                      const ExecutionTrace& trace, bool generation = true);
  void enter_video_mode(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace);
  EntryState wait_for_video_generation_entry(const browser::Page& page);
  bool is_video_generation_mode_active(const browser::Page& page);
  bool wait_for_video_generation_mode_active(const browser::Page& page);
  bool try_open_video_generation_directly(const browser::Page& page, const std::string& task_id,
                                          const ExecutionTrace& trace);
  void ensure_quick_mode(const browser::Page& page);
  void wait_for_page_settle(const browser::Page& page);
  void restore_home_chat_mode(const browser::Page& page);
  bool recover_video_generation_entry(const browser::Page& page, const std::string& task_id,
                                      const ExecutionTrace& trace, const PageModeUnavailableError& quick_mode_error);
  bool dismiss_desktop_app_prompt(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace);

  // Composer clean-up: a restored composer is touched only when its content is positively seen
  // through the calibrated selectors; what cannot be cleared waits for the operator in the same
  // window, without a limit.
  AttachmentState composer_attachment_state(const browser::Page& page);
  void clear_restored_composer_attachments_if_present(const browser::Page& page, const std::string& task_id,
                                                      const ExecutionTrace& trace);
  void clear_restored_composer_prompt_if_present(const browser::Page& page, const std::string& task_id,
                                                 const ExecutionTrace& trace);

  // Waiting for the result and the page guards.
  void wait_for_result(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace,
                       int cards_before_submit = 0, int requested_video_count = 1,
                       bool confirmation_already_sent = false, bool paid_confirmation_already_sent = false);
  void refresh_generation_result_page(const browser::Page& page, const std::string& task_id,
                                      const ExecutionTrace& trace);
  void profile_guard(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace);
  // Before a prompt or a reply leaves the editor. `request_accepted`: Doubao has already taken
  // the prompt (the conversation was recorded, or the session went on without an address); a
  // solved captcha then lets the session go on instead of asking for a restart, which would send
  // the prompt a second time. Answers whether a page dialog was waited for.
  bool pre_submit_gate(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace,
                       bool request_accepted);
  // Answers whether a captcha was shown and closed within the wait.
  bool captcha_wait(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace,
                    bool requeue_after_verified_close = false);
  bool user_intervention_wait(const browser::Page& page, const std::string& task_id,
                              const ExecutionTrace& trace);
  LivePageSignal live_page_signal(const browser::Page& page);
  void check_failure_text(std::string_view page_text) const;

  // Diagnostics and evidence.
  void install_dom_probe(browser::Context& context, const browser::Page& page, const std::string& task_id);
  nlohmann::json read_dom_probe(const browser::Page& page);
  std::filesystem::path capture_failure(const browser::Page& page, const std::string& task_id);
  std::optional<std::filesystem::path> capture_page_entry_diagnostic(const browser::Page& page,
                                                                     const std::string& task_id,
                                                                     const std::string& reason);

  // Confirmation turn, paid consent, material-authorisation dialog.
  bool handle_paid_quota_confirmation(const browser::Page& page, const std::string& task_id,
                                      const ExecutionTrace& trace);
  std::optional<std::string> handle_generation_confirmation(const browser::Page& page, const std::string& task_id,
                                                            const ExecutionTrace& trace);
  void confirm_submission(const browser::Page& page, const std::string& reply);
  bool handle_material_authorization_confirmation(const browser::Page& page, const std::string& task_id,
                                                  const ExecutionTrace& trace,
                                                  std::optional<std::string> page_text = std::nullopt);
  bool resolve_material_authorization_confirmation(const browser::Page& page, const std::string& task_id,
                                                   const ExecutionTrace& trace,
                                                   std::optional<std::string> page_text = std::nullopt);

  // The composer's editor and send button.
  browser::Locator wait_for_prompt_input(const browser::Page& page, int timeout_ms = 30000);
  void write_prompt_without_keystrokes(const browser::Locator& editor, const std::string& text);
  std::string read_prompt_input_text(const browser::Locator& editor);
  bool is_submit_ready(const browser::Page& page);
  void click_submit_safely(const browser::Page& page, const std::string& task_id, const ExecutionTrace& trace,
                           bool request_accepted);
  bool make_extension_panel_non_blocking(const browser::Page& page);

  // The download extension's panel.
  int mark_existing_extension_videos_as_baseline(const browser::Page& page);
  int extension_panel_ready_row_count(const browser::Page& page);
  bool extension_panel_has_ready_video(const browser::Page& page);
  // Clicks the row button of the first new video row after `rows_to_skip` whose media key is
  // not in `clicked_keys` (which it joins); VideoGeneratedDownloadPendingError at the deadline.
  std::string request_extension_panel_download(const browser::Page& page, int wait_seconds, int rows_to_skip,
                                               std::set<std::string>& clicked_keys, const std::string& task_id = "",
                                               const ExecutionTrace& trace = {});
  // The file of one output: a download event, else a video in the staging folder, else a new
  // one in the default folders; staged as "recovery-<seq>-<index>.mp4" after the checks.
  std::filesystem::path wait_for_extension_download_or_event(
      const std::filesystem::path& staging, int sequence, DownloadQueue& queue, int wait_seconds,
      const FileSet& excluded = {}, int output_index = 1, const std::string& task_id = "",
      const ExecutionTrace& trace = {}, const std::vector<std::filesystem::path>& fallback_folders = {},
      const DownloadSnapshot& fallback_snapshot = {});
  void wait_for_stable_download(const std::filesystem::path& file);
  std::filesystem::path timeline_path(const std::string& task_id) const;

  // The submission side of a generation.
  ConversationCapture capture_conversation_address(const browser::Page& page, const std::filesystem::path& profile_dir,
                                                   const std::vector<std::string>& known, const std::string& task_id,
                                                   const ExecutionTrace& trace);
  void wait_for_upload_ready(const browser::Page& page, int expected);
  void capture_fill_verification(const browser::Page& page, const std::string& task_id);
  std::filesystem::path capture_completion(const browser::Page& page, const std::string& task_id);

  // A counted pause through the sleeper.
  void pause(std::chrono::milliseconds duration) const;

 private:
  static void emit(const ExecutionTrace& trace, const std::string& type, const std::string& message,
                   const std::string& evidence = "");
  std::string body_text(const browser::Page& page, std::chrono::milliseconds limit) const;
  std::string page_path_for_log(const browser::Page& page) const;
  int result_card_count(const browser::Page& page) const;
  // Whether the locator's first match is visible and enabled (no waiting; errors other than a
  // closed browser count as not ready).
  bool first_ready(const browser::Locator& locator) const;
  std::optional<browser::Locator> first_ready_match(const browser::Page& page, const std::string& selector) const;
  bool delete_detected_cards(const browser::Page& page, const std::string& task_id, int count);
  bool success_element_visible(const browser::Page& page) const;
  std::filesystem::path capture_page_evidence(const browser::Page& page, const std::string& task_id,
                                              const std::string& screenshot_name, const std::string& text_name);
  std::filesystem::path resource_root() const;
  browser::LaunchOptions launch_options(const std::filesystem::path& profile_dir, const std::filesystem::path& downloads,
                                        bool headless) const;
  // A failed download test or recovery: the failure capture and the "failed" report.
  void report_failure(const browser::Page& page, const std::string& id, const DownloadTestStatus& status,
                      const std::exception& error);
  std::filesystem::path stage_checked_file(const std::filesystem::path& file, const std::filesystem::path& target);

  Selectors selectors_;
  std::filesystem::path downloads_root_;
  std::filesystem::path evidence_root_;
  ExecutorSettings settings_;
  ExecutorHooks hooks_;
  DiagnosticLog log_;
};

}  // namespace korv::generation
