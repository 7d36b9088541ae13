// The publication run: opening the profile's Chrome, the guarded block that prepares the page,
// runs the flow's steps and ends in a quality submission, an automatic final publish or a
// hand-off, and the failure branches that keep the page for the operator.
#include <cmath>

#include "browser/errors.h"
#include "browser/interrupt.h"
#include "publication/executor/errors.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/task_fields.h"
#include "publication/store/repository_publication_write_backs.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

// Takes one publication task from its stored record to an ending in a visible Chrome. `run` checks
// everything that needs no browser, launches Chrome and closes it again whether `run_guarded`
// returns or throws. Inside, `run_flow` opens the page and starts the side tasks, `run_steps`
// carries out the profile's steps, and `finish_run` handles what follows the last step. Control
// comes back through errors: each error type picks its own branch in `run_guarded`, which either
// hands the page to the operator or rethrows. The success monitor can end the run early, so steps
// and waits race against it through the shared `finish_signal_`.
constexpr const char* WINDOW_CLOSED = "发布浏览器页面已关闭，未观察到 TikTok 发布成功提示";

// Rounds to the nearest minute and never gives less than 1, so an operator message cannot say "0
// 分钟": 90000 ms is 1.5 and gives 2, while 20000 ms rounds to 0 and is raised to 1.
int whole_minutes(std::chrono::milliseconds duration) {
  return std::max(1, static_cast<int>(std::lround(static_cast<double>(duration.count()) / 60000.0)));
}

// The task id names the evidence folder: it must be one plain path component.
bool is_plain_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // The cast matters where `char` is signed: bytes of 0x80 and above would compare as negative
    // and be refused, so a UTF-8 id would fail.
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// A step screenshot is evidence only: a page that cannot take one fails at its next real use.
void screenshot_quietly(const browser::Page& page, const std::filesystem::path& file) {
  try {
    page.screenshot(file, std::chrono::milliseconds(10000));
  } catch (const browser::BrowserError&) {
  }
}

std::string two_digits(int number) { return (number < 10 ? "0" : "") + std::to_string(number); }

}  // namespace

// The side tasks of one run; destroyed in reverse order, so the monitor stops first.
struct TikTokPublicationExecutor::RunTasks {
  std::unique_ptr<SideTask> poller;
  std::unique_ptr<SideTask> sampler;
  // Stays null in a quality flow, so code shared by both kinds of flow has to test it before use.
  std::unique_ptr<SideTask> monitor;

  // The monitor's ending: "published", "closed", or "" while it runs (or when it was stopped).
  std::string monitor_result() const {
    // `result()` is asked only once the task has finished, so this check never blocks the caller.
    if (!monitor || !monitor->finished()) return "";
    return monitor->result().value_or("");
  }
};

// The id is checked before the path is joined: ".." or an id with a separator could otherwise move
// the folder out of `evidence_root_`. The suffix comes from the caller and is not checked.
void TikTokPublicationExecutor::open_task_evidence(const TaskRecord& task, const std::string& suffix,
                                                   bool asia_diagnostics) {
  const std::string task_id = task_text(task, "id");
  if (!is_plain_component(task_id)) throw PublicationAutomationError("发布任务编号无效，无法建立证据目录");
  open_evidence(evidence_root_ / (task_id + suffix), asia_diagnostics);
}

// An absent resolver, a refused reference and a path that is not a directory all end in the same
// attention error. The `error_code` overload keeps a file system failure from raising an error of
// another type.
std::filesystem::path TikTokPublicationExecutor::task_profile_folder(const TaskRecord& task) const {
  std::error_code error;
  std::optional<std::filesystem::path> profile;
  if (paths_.profile_folder) profile = paths_.profile_folder(task_text(task, "enterprise_profile_path"));
  if (!profile || !std::filesystem::is_directory(*profile, error)) {
    throw PublicationAttentionError("企业 Profile 浏览器目录不存在");
  }
  return *profile;
}

std::unique_ptr<browser::Context> TikTokPublicationExecutor::launch_task_browser(
    const std::filesystem::path& profile) const {
  browser::LaunchOptions options;
  options.user_data_dir = profile;
  // The window has to be visible, because the failure branches and the manual mode leave it to an
  // operator to finish the work there.
  options.headless = false;
  options.sandbox = true;
  options.accept_downloads = false;
  options.args = {"--start-maximized"};
  options.viewport = std::nullopt;
  return launcher_(options);
}

// Swallows whatever the closer throws. `run` calls this while it handles an error, and a second
// exception from here would replace the one that tells the caller how the run ended.
void TikTokPublicationExecutor::close_task_browser(browser::Context& context) const {
  // A run cut short by its limit still closes in full: the browser interrupt is not honoured here.
  browser::interrupt::Shield whole;
  try {
    closer_(context);
  } catch (...) {
    // The window goes away with the process in any case; the outcome is what matters now.
  }
}

// The flow, evidence folder, profile and video are checked before Chrome starts. An error from
// those checks goes straight to the caller, without the hand-off of `run_guarded`, since there is
// no page yet for an operator to take over.
void TikTokPublicationExecutor::run(const TaskRecord& task) {
  const std::string automation_key = task_text(task, "automation_key");
  const FlowData flow = plan(automation_key);
  mark_quality_flow_run(is_quality_flow(flow));
  const int handoff_minutes = whole_minutes(timings_.manual_handoff);

  open_task_evidence(task, "", automation_key == "asia_direct");
  const std::filesystem::path profile = task_profile_folder(task);
  std::error_code error;
  const std::string stored_video = task_text(task, "stored_path");
  std::filesystem::path video = paths_.video_file ? paths_.video_file(stored_video) : std::filesystem::path(stored_video);
  // The stored text is tested as well as the resolved path, so a task without a video fails even
  // if the resolver turns an empty reference into some existing file.
  if (stored_video.empty() || !std::filesystem::is_regular_file(video, error)) {
    throw PublicationAutomationError("本地视频文件不存在，无法上传");
  }
  // The steps get a copy whose `stored_path` is the file on this machine; the caller's record
  // keeps its stored reference.
  TaskRecord run_task = task;
  run_task["stored_path"] = video.string();

  std::unique_ptr<browser::Context> context = launch_task_browser(profile);
  auto close_context = [&] { close_task_browser(*context); };
  try {
    std::vector<browser::Page> pages = context->pages();
    browser::Page page = pages.empty() ? context->new_page() : pages.front();
    run_guarded(*context, page, run_task, flow, handoff_minutes);
  } catch (...) {
    // By now `run_guarded` has returned or unwound, and its `RunTasks` is gone with it. The close
    // must stay after that point, because the side tasks hold a reference to this context and
    // handles to its page.
    close_context();
    throw;
  }
  close_context();
}

void TikTokPublicationExecutor::run_guarded(browser::Context& context, const browser::Page& page,
                                            const TaskRecord& task, const FlowData& plan, int handoff_minutes) {
  // Declared outside the `try` so that the side tasks outlive the unwinding of `run_flow`: the
  // handlers below can still ask the monitor for its result, and the sampler and poller keep going
  // during a hand-off.
  RunTasks tasks;
  const std::string minutes = std::to_string(handoff_minutes);
  const std::string evidence = evidence_.folder().string();
  try {
    run_flow(context, page, task, plan, handoff_minutes, tasks);
  } catch (const PublicationConfirmationTimeout& e) {
    capture_page(page, "publish-confirmation-timeout");
    if (callbacks_.attention) {
      callbacks_.attention(std::string(e.what()) +
                               "。已保留 Chrome 页面供人工核对：请先到 TikTok 后台确认该视频是否已发布；若确实未发布，"
                               "可在该窗口中手工完成发布，不要直接重置任务重复发布。注意：最多再等 " +
                               minutes + " 分钟，超时会自动关闭该窗口并交回任务列表。",
                           evidence);
    }
    notify_progress("未收到平台成功回执：请在 " + minutes + " 分钟内人工核对或手工发布，超时会自动关闭窗口");
    // No monitor is passed: `await_publish_success_signal` stopped it before this timeout was
    // raised. The attention callback comes before this wait, which can last the whole hand-off
    // limit.
    await_manual_handoff(context, page, nullptr, false, timings_.manual_handoff, nullptr, "");
  } catch (const QualitySubmissionQuotaExhausted& e) {
    capture_publish_selection_state(page, "今日质检额度已用完，结束本轮");
    capture_page(page, "quality-quota-exhausted");
    notify_progress(std::string(e.what()) + "；本轮已停止提交，将自动改期到次日 00:05 重新提交");
    // Rethrown without a hand-off, so `run` closes Chrome at once and the caller sees the quota
    // error itself.
    throw;
  } catch (const PublishAccountPermissionError& e) {
    capture_publish_selection_state(page, "账号权限不足，结束本轮");
    capture_page(page, "account-permission-denied");
    notify_progress("发布账号权限不足：已关闭浏览器并转人工，请先修复账号权限");
    // Raised anew to add the advice for the operator, with the same type, account key and account
    // name, so a caller that reads those fields loses nothing.
    throw PublishAccountPermissionError(std::string(e.what()) +
                                            "。已记录现场并关闭浏览器，不会自动重试；请先在 TikTok 后台为该企业账号开通或"
                                            "恢复对应权限，再重置任务重新提交。",
                                        e.account_key(), e.account_name());
  } catch (const PublicationAutomationError& e) {
    // A success the monitor saw before the failure wins: it is already written back.
    if (tasks.monitor_result() == "published") return;
    // The monitor is stopped before the operator is called in, as the hand-off below runs without
    // it.
    if (tasks.monitor) tasks.monitor->stop_and_join();
    capture_publish_selection_state(page, "自动填表需人工接管前状态");
    capture_page(page, "calibration-needed");
    if (callbacks_.attention) {
      callbacks_.attention(std::string(e.what()) +
                               "。已保留 Chrome 页面供人工检查；当前站点流程尚未校准，请手工进入正确的上传/发布步骤。"
                               "若你在页面上手工提交了质检，本地会自动识别并接管后续跟踪。注意：最多等待 " +
                               minutes + " 分钟，超时会自动关闭该窗口并交回任务列表。",
                           evidence);
    }
    notify_progress("自动填表需要人工接管：请在 " + minutes +
                    " 分钟内完成上传/质检/发布；手工提交质检本地会自动识别，超时会自动关闭窗口");
    await_manual_handoff(context, page, nullptr, false, timings_.manual_handoff, nullptr, "");
  }
}

// The order counts: the shop is settled and the name guard installed before any side task starts
// watching the page, and the first attention check comes before the first step. An Asia run also
// stops here if the entry page redirected elsewhere, before anything is clicked.
void TikTokPublicationExecutor::run_flow(browser::Context& context, const browser::Page& page,
                                         const TaskRecord& task, const FlowData& plan, int handoff_minutes,
                                         RunTasks& tasks) {
  const std::string automation_key = task_text(task, "automation_key");
  page.navigate(task_text(task, "publish_url"), timings_.navigation);
  page.bring_to_front();
  notify_progress("已打开 TikTok 发布页，等待页面加载");
  EvidenceJson opened = EvidenceJson::object();
  opened["url"] = page.url();
  opened["automation_key"] = automation_key;
  opened["configured_automation_key"] = task_text(task, "configured_automation_key", automation_key);
  opened["automation_key_source"] = task_text(task, "automation_key_source", "shop_setting");
  trace(&page, "已打开发布页，开始执行自动化流程", opened);

  bool asia;
  {
    // The flag is copied under the lock and the lock released at once, so the slow page calls that
    // follow do not block side tasks that need the same state.
    std::lock_guard<std::mutex> lock(state_mutex_);
    asia = asia_diagnostics_;
  }
  if (asia) {
    trace(&page, "亚洲线路导航完成，开始检查带货视频页面", asia_page_description(page));
    EvidenceJson redirect = asia_redirect_check(page, task);
    std::string message = redirect.value("message", "");
    if (!message.empty()) {
      EvidenceJson details = asia_page_description(page);
      details["expected_url"] = redirect.value("expected_url", "");
      details["actual_url"] = redirect.value("actual_url", "");
      trace(&page, "亚洲线路入口跳转异常，停止自动点击", details);
      throw PublicationAttentionError(message);
    }
  }

  ensure_shop_selected(page, task);
  install_product_name_guard(page);
  if (!is_quality_flow(plan)) {
    // The lambdas hold `context` by reference and `page` by value. The reference stays valid
    // because `run` owns the context until after `tasks` has been destroyed.
    tasks.monitor = std::make_unique<SideTask>(
        [this, &context, page](std::stop_token) { return watch_for_publish_success(context, page); },
        finish_signal_);
  }
  tasks.sampler = std::make_unique<SideTask>([this, page](std::stop_token stop) {
    sample_publish_dom_periodically(page, stop);
    return std::string();
  });
  tasks.poller = std::make_unique<SideTask>([this, page](std::stop_token stop) {
    poll_selection(page, stop);
    return std::string();
  });
  raise_if_attention(page, plan);

  // False means that the run already has its ending, a publication or a finished hand-off, so
  // `finish_run` must not submit or announce anything more.
  if (!run_steps(context, page, task, plan, handoff_minutes, tasks)) return;
  finish_run(context, page, task, plan, handoff_minutes, tasks);
}

bool TikTokPublicationExecutor::run_steps(browser::Context& context, const browser::Page& page,
                                          const TaskRecord& task, const FlowData& plan, int handoff_minutes,
                                          RunTasks& tasks) {
  const bool quality = is_quality_flow(plan);
  bool asia;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    asia = asia_diagnostics_;
  }
  int number = 0;
  for (const auto& raw : plan.at("steps")) {
    ++number;
    // Read leniently, because it only labels the trace: a malformed step gives an empty type here
    // and fails later, when `carry_out` builds the `FlowStep` inside the `try`.
    const std::string type = raw.is_object() && raw.contains("type") && raw["type"].is_string()
                                 ? text::trim(raw["type"].get<std::string>())
                                 : "";
    if (asia) {
      EvidenceJson details = EvidenceJson::object();
      details["step"] = number;
      details["type"] = type;
      details["selectors"] = raw.is_object() && raw.contains("selectors") ? raw["selectors"] : EvidenceJson(nullptr);
      details["wait_ms"] = raw.is_object() && raw.contains("wait_ms") ? raw["wait_ms"] : EvidenceJson(nullptr);
      details["url"] = page.url();
      trace(&page, "亚洲线路步骤开始", details);
    }
    auto carry_out = [this, &page, &task, &raw, number] {
      FlowStep step(raw);
      run_step(page, step, task, number);
    };
    try {
      // Without a monitor the step runs on this thread. With one it gets its own thread, so that a
      // publication or a closed window can cut a long step short.
      if (!tasks.monitor) {
        carry_out();
      } else {
        SideTask step_task(
            [&carry_out](std::stop_token) {
              carry_out();
              return std::string("done");
            },
            finish_signal_);
        // Both tasks share `finish_signal_`, so whichever ends first wakes this wait. If the
        // monitor had already ended, the wait returns at once.
        finish_signal_->wait([&] { return step_task.finished() || tasks.monitor->finished(); });
        // A window closed at the very moment the step ended leaves the step's outcome standing;
        // a success always wins.
        const bool step_running = !step_task.finished();
        const bool published = tasks.monitor_result() == "published";
        // Three cases: "published" ends the run whether or not the step is done; "closed" with the
        // step still running stops the step and raises the attention error; "closed" after the
        // step has ended falls through to `step_task.result()`.
        if (tasks.monitor->finished() && (step_running || published)) {
          step_task.stop_and_join();
          if (published) return false;
          throw PublicationAttentionError(WINDOW_CLOSED);
        }
        step_task.result();  // rethrows the step's error
      }
    } catch (const QualitySubmissionQuotaExhausted&) {
      throw;
    } catch (const PublishAccountPermissionError&) {
      throw;
    } catch (const ManualQualityProductSelectionRequired&) {
      notify_progress("未配置 TikTok 商品 ID；请在当前页面手动选择商品后提交质检，或关闭页面放弃本次提交");
      EvidenceJson details = EvidenceJson::object();
      details["step"] = number;
      details["task_id"] = task_text(task, "id");
      trace(&page, "质检缺少商品 ID，转入手动选品与提交", details);
      // Here the operator picks the product and submits. `quality` tells the watch which kind of
      // receipt to expect, and this is the one hand-off in the run with a timeout callback and
      // message of its own.
      await_manual_handoff(context, page, tasks.monitor.get(), quality, timings_.manual_handoff,
                           callbacks_.manual_quality_selection_timeout,
                           "人工选品/提交质检等待超时；未检测到 TikTok 质检提交回执，已关闭浏览器窗口并停止自动重试。"
                           "请在确认要提交后重置任务。");
      return false;
    } catch (const PublicationAutomationError& e) {
      // In a quality flow the error is turned into an attention error that says nothing further
      // was uploaded or submitted. The quota, permission and manual selection errors have clauses
      // above this one, so they do not get this wording.
      if (quality) throw PublicationAttentionError(std::string("质检流程已中断，未继续上传或提交：") + e.what());
      if (asia) {
        EvidenceJson details = asia_page_description(page);
        details["step"] = number;
        details["type"] = type;
        // Error text may hold arbitrary bytes, and nlohmann's default `dump` throws on invalid
        // UTF-8, which would hide the real failure.
        details["error"] = text::sanitize_utf8(e.what());
        trace(&page, "亚洲线路步骤失败", details);
      }
      throw;
    }
    if (asia) {
      EvidenceJson details = asia_page_description(page);
      details["step"] = number;
      details["type"] = type;
      trace(&page, "亚洲线路步骤完成", details);
    }
    // A step that returned normally may still have left a warning on the page. Checking here stops
    // the run before the next step; the screenshot is then skipped.
    raise_if_attention(page, plan);
    screenshot_quietly(page, evidence_.folder() / ("step-" + two_digits(number) + ".png"));
  }
  return true;
}

void TikTokPublicationExecutor::finish_run(browser::Context& context, const browser::Page& page,
                                           const TaskRecord& task, const FlowData& plan, int handoff_minutes,
                                           RunTasks& tasks) {
  const std::string evidence = evidence_.folder().string();
  const std::string minutes = std::to_string(handoff_minutes);
  capture_publish_selection_state(page, "步骤完成后发布页状态");
  // The submission belongs to the steps of a quality flow, so only the progress message is left to
  // send.
  if (is_quality_flow(plan)) {
    notify_progress(quality_checking_progress_message(task_text(task, "publish_mode"),
                                                      task_text(task, "scheduled_date"),
                                                      task_text(task, "scheduled_time")));
    return;
  }
  // A missing mode counts as "manual". Only "scheduled_publish" clicks the final button; any other
  // value leads to the hand-off at the end.
  const std::string mode = task_text(task, "publish_mode", "manual");
  if (mode == "scheduled_publish") {
    std::optional<FlowData> final_step = final_publish_step(plan);
    if (!final_step) throw PublicationAttentionError("当前店铺发布流程尚未校准最终发布按钮，不能执行定时全自动发布");
    // Account and product are read back from the page rather than taken from the task, so the
    // checks judge what would really be submitted.
    PublishAccount account = read_selected_account(page);
    std::string product = read_selected_product_id(page);
    if (account.empty()) throw PublicationAttentionError("发布账号尚未选择，不能自动提交发布");
    if (product.empty()) throw PublicationAttentionError("商品尚未选择，不能自动提交发布");
    const std::string preferred_key = text::trim(task_text(task, "tiktok_publish_account_key"));
    const std::string preferred_name = text::trim(task_text(task, "tiktok_publish_account_name"));
    // With neither a preferred key nor a preferred name, whichever account is selected on the page
    // is accepted.
    if ((!preferred_key.empty() || !preferred_name.empty()) &&
        !account_matches(account, preferred_key, preferred_name)) {
      std::string current = !account.account_name.empty()  ? account.account_name
                            : !account.account_key.empty() ? account.account_key
                                                           : "未知";
      throw PublicationAttentionError("发布前检测到已选账号“" + current + "”与任务指定账号“" +
                                      (preferred_name.empty() ? preferred_key : preferred_name) +
                                      "”不一致，已停止自动发布，请人工核对");
    }
    // Stored before the click, because the monitor runs on its own thread and may see the success
    // as soon as the click lands.
    remember_selection(account, product);
    FlowStep step(*final_step);
    // `raise_if_attention` expects a plan, so a small one is built that holds only the final
    // step's own warning texts.
    FlowData final_attention = FlowData::object();
    final_attention["attention_texts"] = step.texts("attention_texts");
    raise_if_attention(page, final_attention);
    screenshot_quietly(page, evidence_.folder() / "before-final-publish.png");
    click_final_publish(page, step);
    screenshot_quietly(page, evidence_.folder() / "after-final-publish-click.png");
    // The monitor exists here: quality flows returned above, and `run_flow` creates one for every
    // other flow.
    std::string result = await_publish_success_signal(*tasks.monitor, timings_.publish_confirmation);
    if (result == "published") return;
    if (result == "closed") throw PublicationAttentionError(WINDOW_CLOSED);
    capture_publish_selection_state(page, "最终发布后未收到成功回执");
    capture_page(page, "publish-confirmation-timeout");
    // Caught in `run_guarded`, which keeps the page open for the operator to check. The click may
    // have worked, so the run does not click a second time.
    throw PublicationConfirmationTimeout("已点击最终发布，但 " +
                                         std::to_string(whole_minutes(timings_.publish_confirmation)) +
                                         " 分钟内未收到平台成功回执");
  }

  screenshot_quietly(page, evidence_.folder() / "ready-for-manual-publish.png");
  write_task_file(task);
  const std::string message = ready_message(plan);
  // Announced before the wait below, which blocks until the operator finishes, closes the window
  // or runs out of time.
  if (callbacks_.ready) callbacks_.ready(evidence, message);
  notify_progress(message);
  notify_progress("请在 " + minutes + " 分钟内点击 TikTok 最终发布，超时会自动关闭窗口");
  std::string result =
      await_manual_handoff(context, page, tasks.monitor.get(), false, timings_.manual_handoff, nullptr, "");
  // "closed" is the one result that still needs a report from here; the others return without a
  // further message.
  if (result == "closed") {
    capture_page(page, "manual-window-closed");
    const std::string closed = std::string(WINDOW_CLOSED) + "。";
    if (callbacks_.attention) callbacks_.attention(closed, evidence);
    notify_progress(closed);
  }
}

// Returns at once if the monitor has already ended. At the deadline the monitor is stopped and
// joined first, so it is no longer watching when the caller starts a hand-off. A monitor that
// ended without a result counts as "closed", never as a publication.
std::string TikTokPublicationExecutor::await_publish_success_signal(SideTask& success_monitor,
                                                                    std::chrono::milliseconds timeout) {
  if (!success_monitor.finished()) {
    bool ended = finish_signal_->wait_for([&] { return success_monitor.finished(); }, timeout);
    if (!ended) {
      success_monitor.stop_and_join();
      return "timeout";
    }
  }
  return success_monitor.result().value_or("closed");
}

}  // namespace korv::publication
