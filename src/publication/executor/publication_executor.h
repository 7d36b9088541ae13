#pragma once
// TikTokPublicationExecutor: drives the TikTok Shop seller centre in a visible Chrome for one
// publication task. What it clicks is data: the flow profile of the task's automation key in the
// flow file. The outcome reaches the store only through the callbacks.
//
// Threads: `run` works on the caller's thread; each side task (success monitor, DOM sampler,
// selection poller, a step raced against the monitor) has a thread and a stop source of its own,
// and every pause of the executor ends at a stop. Run state sits behind one mutex.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "publication/executor/evidence_files.h"
#include "publication/executor/flow_file.h"
#include "publication/executor/side_task.h"
#include "publication/executor/timings.h"

namespace korv::publication {

using TaskRecord = nlohmann::ordered_json;

struct PublishAccount {
  std::string account_key;
  std::string account_name;
  bool empty() const { return account_key.empty() && account_name.empty(); }
};

// Every callback is optional; an absent one is not called.
struct PublicationCallbacks {
  std::function<void(const std::string& evidence, const std::string& message)> ready;
  std::function<void(const std::string& message, const std::string& evidence)> attention;
  std::function<void(const std::string& message)> progress;
  std::function<void(const std::string& evidence, const PublishAccount& account, const std::string& product_id)>
      success;
  std::function<void(const std::string& evidence)> final_submission;
  std::function<void(const std::string& evidence)> quality_passed;
  std::function<void(const std::string& evidence)> quality_submission_pending;
  std::function<void(const std::string& evidence, const PublishAccount& account, const std::string& product_id,
                     const std::string& video_id)>
      quality_submitted;
  std::function<void(const std::string& evidence, const PublishAccount& account, const std::string& product_id,
                     const std::string& video_id)>
      manual_quality_submitted;
  std::function<void(const std::string& message, const std::string& evidence)> manual_timeout;
  std::function<void(const std::string& message, const std::string& evidence)> manual_quality_selection_timeout;
};

// Where a task's stored references lie on this machine.
struct TaskPaths {
  // The seller-centre profile folder of `enterprise_profile_path`; none when it cannot be one.
  std::function<std::optional<std::filesystem::path>(const std::string& stored)> profile_folder;
  // The video file of `stored_path`.
  std::function<std::filesystem::path(const std::string& stored)> video_file;
};

// One row of the quality-check list as read: a placeholder (`empty`) never takes part in matching.
struct QualityRow {
  int index = 0;
  browser::Locator row;
  std::string html{};
  std::string text{};
  bool empty = false;
  std::string video_id{};
  std::string product_id{};
};

using ContextLauncher = std::function<std::unique_ptr<browser::Context>(const browser::LaunchOptions&)>;
using ContextCloser = std::function<void(browser::Context&)>;

// One target of a DOM capture: a name, a selector and a scope selector (empty for the page).
struct CaptureTarget {
  std::string name;
  std::string selector;
  std::string scope{};
};

struct CaptureLimits {
  int per_selector = 6;
  int html_chars = 2000;
  int text_chars = 500;
};

class TikTokPublicationExecutor {
 public:
  // The launcher and closer default to browser_compat's persistent context; tests pass their
  // own to keep a handle on the browser.
  TikTokPublicationExecutor(std::filesystem::path config_path, std::filesystem::path evidence_root,
                            PublicationCallbacks callbacks, TaskPaths paths,
                            PublicationTimings timings = PublicationTimings{}, ContextLauncher launcher = {},
                            ContextCloser closer = {});
  ~TikTokPublicationExecutor();

  // One publication run. Returns normally once the outcome went through the callbacks; only
  // QualitySubmissionQuotaExhausted, PublishAccountPermissionError, errors raised before the
  // page opens and errors outside the publication family leave it.
  void run(const TaskRecord& task);

  // The flow profile of an automation key, read afresh from the flow file.
  FlowData plan(const std::string& automation_key) const;
  static std::optional<FlowData> final_step(const FlowData& plan) { return final_publish_step(plan); }

  // --- evidence and diagnostics ---
  // Sets the run's evidence folder (the Asia console log only for the Asia route).
  void open_evidence(const std::filesystem::path& folder, bool asia_diagnostics);
  std::filesystem::path evidence_folder() const { return evidence_.folder(); }
  // Trace record, Asia line and the page's diagnostics panel (page optional; panel failures
  // ignored; a failing trace write raises).
  void trace(const browser::Page* page, const std::string& message,
             const EvidenceJson& details = EvidenceJson::object());
  void write_inspection_log(const std::string& label, const EvidenceJson& records);
  void capture_dom_snippets(const browser::Page& page, const std::string& label,
                            const std::vector<CaptureTarget>& targets, CaptureLimits limits = {});
  void capture_publish_selection_state(const browser::Page& page, const std::string& label);
  // One capture of the sampler ("周期采样").
  void capture_periodic_sample(const browser::Page& page);
  // The DOM sampler's body: one capture per interval until stopped.
  void sample_publish_dom_periodically(const browser::Page& page, std::stop_token stop);
  std::string capture_page(const browser::Page& page, const std::string& label);
  void write_task_file(const TaskRecord& task);
  void notify_progress(const std::string& message);

  // --- page probes ---
  std::optional<browser::Locator> find_visible(const browser::Page& page, const std::vector<std::string>& selectors,
                                               bool required, long long wait_ms = 0, bool allow_hidden = false,
                                               bool prefer_last = false);
  std::optional<browser::Locator> find_visible_in(const browser::Locator& scope,
                                                  const std::vector<std::string>& selectors, bool required,
                                                  long long wait_ms = 0);
  EvidenceJson describe_locator(const std::optional<browser::Locator>& locator);
  bool is_checked(const browser::Locator& locator);
  bool is_enabled(const browser::Locator& locator);
  EvidenceJson enabled_diagnostics(const browser::Locator& locator);
  void wait_for_enabled(const browser::Locator& locator, long long wait_ms, const browser::Page* page,
                        const std::string& label = "页面控件",
                        std::optional<std::chrono::milliseconds> progress_every = std::nullopt);

  // --- operations of the run that other parts of the executor carry out ---
  void ensure_shop_selected(const browser::Page& page, const TaskRecord& task);
  void install_product_name_guard(const browser::Page& page);
  void poll_selection(const browser::Page& page, std::stop_token stop);
  void raise_if_attention(const browser::Page& page, const FlowData& plan);
  void run_step(const browser::Page& page, const FlowStep& step, const TaskRecord& task, int number);
  void click_final_publish(const browser::Page& page, const FlowStep& step);
  PublishAccount read_selected_account(const browser::Page& page);
  std::string read_selected_product_id(const browser::Page& page);
  bool account_matches(const PublishAccount& selected, const std::string& preferred_key,
                       const std::string& preferred_name);
  // The success watch with no limit: "published" or "closed".
  std::string watch_for_publish_success(browser::Context& context, const browser::Page& page);
  // Gives "published", "quality_submitted", "closed" or "timeout".
  std::string await_manual_handoff(browser::Context& context, const browser::Page& page, SideTask* success_monitor,
                                   bool quality_submission, std::optional<std::chrono::milliseconds> limit,
                                   const std::function<void(const std::string&, const std::string&)>& timeout_callback,
                                   const std::string& timeout_message);
  // The monitor's result, waited for up to `timeout`; "timeout" after stopping it.
  std::string await_publish_success_signal(SideTask& success_monitor, std::chrono::milliseconds timeout);
  EvidenceJson asia_page_description(const browser::Page& page);
  // The Asia entry's redirect check: `message` (empty when the page is the expected one),
  // `expected_url` and `actual_url`.
  EvidenceJson asia_redirect_check(const browser::Page& page, const TaskRecord& task);

  // --- shop and publish-account choice ---
  std::string wait_for_settled_shop_nav_text(const browser::Page& page, const browser::Locator& trigger,
                                             const std::string& expected_shop_name,
                                             std::optional<std::chrono::milliseconds> wait = std::nullopt);
  PublishAccount read_account_block(const browser::Locator& item, const std::string& title);
  PublishAccount current_asia_publish_account(const browser::Page& page);
  EvidenceJson asia_trigger_state(const browser::Locator& trigger);
  void select_publish_account(const browser::Page& page, const TaskRecord& task, const FlowStep& step);
  void select_asia_publish_account(const browser::Page& page, const TaskRecord& task, const FlowStep& step);

  // --- product binding and the product-name guard ---
  void sanitize_product_name_input(const browser::Page& page, long long wait_ms = 5000);
  void prepare_product_name_for_submission(const browser::Page& page, const std::string& stage, long long wait_ms = 0);
  void select_product_by_id(const browser::Page& page, const TaskRecord& task, const FlowStep& step);

  // --- quality submission ---
  void raise_if_quality_submission_quota_exhausted(const browser::Page& page, const std::string& action = "上传视频");
  void submit_quality_check(const browser::Page& page, const FlowStep& step);
  bool has_quality_receipt(const browser::Page& page, const FlowStep* step = nullptr);
  bool wait_for_quality_receipt(const browser::Page& page, const FlowStep* step, std::chrono::milliseconds wait);
  std::string read_uploaded_video_id(const browser::Page& page);

  // --- flow steps and control clicks ---
  // Overlay-aware click: bounded attempts within the larger of `wait_ms` and the minimum budget,
  // hiding a small floating element that intercepts the click between attempts.
  void click_control(const browser::Page& page, const browser::Locator& locator, long long wait_ms,
                     const std::string& label);
  // The records of the covering elements at the control's probe points (a JSON array).
  EvidenceJson suppress_blocking_overlay(const browser::Locator& locator);
  void click_menu_item(const browser::Page& page, const FlowStep& step);
  void refresh_menu(const browser::Page& page, const FlowStep& step, bool close_first, long long opener_wait_ms,
                    long long reopen_delay_ms);

  // --- quality poll and stage two ---
  // The verdict of the task's row in the quality-check list (Chrome closed at every ending).
  nlohmann::ordered_json run_quality_poll(const TaskRecord& task);
  std::vector<QualityRow> snapshot_quality_rows(const browser::Page& page, const FlowData& poll_plan);
  // The data rows once their number held for two probes, or at the deadline.
  std::vector<QualityRow> wait_for_quality_rows(const browser::Page& page, const FlowData& poll_plan,
                                                long long wait_ms);
  nlohmann::ordered_json read_quality_list_state(browser::Context& context, const browser::Page& page,
                                                 const TaskRecord& task, const FlowData& poll_plan,
                                                 const FlowData& publish_plan);
  struct StageTwoResult {
    bool entered = false;
    std::string state = "not_opened";
    bool published = false;
  };
  StageTwoResult enter_stage_two(browser::Context& context, const browser::Page& list_page, const QualityRow& row,
                                 const TaskRecord& task, const FlowData& poll_plan, const FlowData& publish_plan);
  // Empty when the final page shows the task's account and product; else `reason`, `expected`, `current`.
  EvidenceJson verify_publish_target(const browser::Page& page, const TaskRecord& task);
  bool await_quality_publish_signal(browser::Context& context, const browser::Page& page);

  // --- hand-off and success detection ---
  bool has_publish_success(const browser::Page& page);
  // The watch: "published", "quality_submitted", "closed" or "timeout"; never clicks.
  std::string wait_for_manual_publish_success(browser::Context& context, const browser::Page& page,
                                              std::optional<std::chrono::milliseconds> capture_interval,
                                              bool manual_recovery, bool quality_submission,
                                              std::optional<std::chrono::milliseconds> limit);

  // Run state shared with the side tasks.
  // Set by `run` from the flow profile; a quality flow's run never reads the English receipt
  // sentence as a publication.
  void mark_quality_flow_run(bool quality_flow);
  PublishAccount last_publish_account() const;
  std::string last_product_id() const;
  void remember_selection(const std::optional<PublishAccount>& account, const std::optional<std::string>& product);
  const PublicationTimings& timings() const { return timings_; }
  const PublicationCallbacks& callbacks() const { return callbacks_; }

 private:
  struct RunTasks;
  void run_guarded(browser::Context& context, const browser::Page& page, const TaskRecord& task,
                   const FlowData& plan, int handoff_minutes);
  void run_flow(browser::Context& context, const browser::Page& page, const TaskRecord& task, const FlowData& plan,
                int handoff_minutes, RunTasks& tasks);
  // False when the run ended inside the steps (published meanwhile, or a quality hand-off).
  bool run_steps(browser::Context& context, const browser::Page& page, const TaskRecord& task,
                 const FlowData& plan, int handoff_minutes, RunTasks& tasks);
  void finish_run(browser::Context& context, const browser::Page& page, const TaskRecord& task,
                  const FlowData& plan, int handoff_minutes, RunTasks& tasks);
  void pause(std::chrono::milliseconds duration) const;
  // Shared by the run and the quality poll: the evidence folder `<task id><suffix>` opened (the
  // id must be one plain path component), the task's profile folder (attention when it is not
  // one), Chrome launched on it, and its close, which always goes through and never raises.
  void open_task_evidence(const TaskRecord& task, const std::string& suffix, bool asia_diagnostics);
  std::filesystem::path task_profile_folder(const TaskRecord& task) const;
  std::unique_ptr<browser::Context> launch_task_browser(const std::filesystem::path& profile) const;
  void close_task_browser(browser::Context& context) const;
  StageTwoResult partial_stage_two(const browser::Page& page, const std::exception& error, StageTwoResult result);
  // The Asia listbox once open (marked for the locator), or the attention error.
  browser::Locator wait_for_asia_account_popup(const browser::Page& page, const browser::Locator& trigger,
                                               std::chrono::milliseconds budget);
  void wait_for_asia_account_selection(const browser::Page& page, const std::vector<std::string>& trigger_selectors,
                                       const std::string& chosen_name, std::chrono::milliseconds budget);
  bool wait_for_manual_product_binding(const browser::Page& page, const std::string& product_id,
                                       std::chrono::milliseconds budget);
  void select_product_by_id_automatically(const browser::Page& page, const std::string& product_id,
                                          const FlowStep& step);
  browser::Locator wait_for_product_trigger(const browser::Page& page, const FlowStep& step,
                                            std::chrono::milliseconds budget);
  void raise_if_product_picker_account_error(const browser::Page& page, const browser::Locator& picker,
                                             const FlowStep& step);
  void select_product_search_mode(const browser::Page& page, const browser::Locator& picker);
  browser::Locator find_product_search_input(const browser::Locator& picker, std::chrono::milliseconds budget);
  browser::Locator find_exact_product_row(const browser::Locator& picker, const std::string& product_id,
                                          std::chrono::milliseconds budget);

  std::filesystem::path config_path_;
  std::filesystem::path evidence_root_;
  PublicationCallbacks callbacks_;
  TaskPaths paths_;
  PublicationTimings timings_;
  ContextLauncher launcher_;
  ContextCloser closer_;
  RunEvidence evidence_;

  mutable std::mutex state_mutex_;
  bool asia_diagnostics_ = false;
  PublishAccount last_account_;
  std::string last_product_id_;
  bool asia_listbox_captured_ = false;
  std::optional<FlowData> asia_account_step_;
  // A quality flow's run reads "Your video has been posted!" as the quality receipt only.
  bool quality_flow_run_ = false;
  PublishAccount last_asia_account_;
  std::shared_ptr<TaskFinishSignal> finish_signal_ = std::make_shared<TaskFinishSignal>();
};

}  // namespace korv::publication
