// The quality poll: the task's row of the seller centre's quality-check list, found by its
// TikTok video id only and never guessed, read into a verdict; a passed row of a task that is
// not poll-only goes on into stage two (the detail drawer, the flow's stage-two steps up to the
// final publish page and, behind the gate and the target check, the final publish click).
// No success monitor, sampler or poller runs here.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/quality_poll_rules.h"
#include "publication/executor/task_fields.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Texts that mark a table row as a placeholder, either by class name or by the empty-table hint;
// snapshot_quality_rows looks for them in the row's HTML.
constexpr const char* EMPTY_ROW_MARKERS[] = {"content-arco-table-empty-row", "content-arco-table-no-data",
                                              "提交进行质检的视频将显示在此处"};
// Passes in a row that must see the same number of data rows before the list counts as loaded.
constexpr int STABLE_PROBES = 2;
// Limit for a single HTML or text read, kept short so that one stuck row or cell holds up a pass
// only briefly.
constexpr milliseconds CELL_TIMEOUT{2000};
constexpr milliseconds DETAIL_CLICK_TIMEOUT{30000};

// A function-local static, so sub_plan can hand out a reference to an empty object that outlives
// the call.
const FlowData& empty_object() {
  static const FlowData EMPTY = FlowData::object();
  return EMPTY;
}

// Returns a reference into `plan`, so the plan must outlive the result; run_quality_poll copies it
// at once. A key that is missing or not an object gives the shared empty object, and later lookups
// in it fall back to their defaults.
const FlowData& sub_plan(const FlowData& plan, const char* key) {
  auto it = plan.find(key);
  return it != plan.end() && it->is_object() ? *it : empty_object();
}

// Accepts one string or an array and skips entries that are not strings. The defaults also apply
// when nothing usable is left: `[]`, `5` and `[1, 2]` all give the defaults. That differs from
// poll_texts in the rules file, where an empty array stays empty.
std::vector<std::string> plan_texts(const FlowData& plan, const char* key, std::vector<std::string> defaults) {
  auto it = plan.find(key);
  if (it == plan.end() || it->is_null()) return defaults;
  std::vector<std::string> out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
  }
  return out.empty() ? defaults : out;
}

// The one-element default list guarantees that front() has an element. Further configured entries
// are ignored.
std::string first_of(const FlowData& plan, const char* key, const std::string& fallback) {
  return plan_texts(plan, key, {fallback}).front();
}

// Only a JSON integer replaces the fallback; the string "60000" or the float 60000.0 is ignored.
// No range is checked here, wait_for_quality_rows sets its own lower limit.
long long plan_ms(const FlowData& plan, const char* key, long long fallback) {
  auto it = plan.find(key);
  return it != plan.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// Rounded to one decimal for the trace: 1.26 s is reported as 1.3.
double seconds_since(Clock::time_point start) {
  return std::round(std::chrono::duration<double>(Clock::now() - start).count() * 10.0) / 10.0;
}

// A missing cell and a failed read both give "". For the quality cell that becomes class "unknown"
// and, unless the row is already published, a pending verdict, so an unreadable cell counts
// neither as a pass nor as a failure.
std::string cell_text(const browser::Locator& row, const std::string& selector) {
  try {
    browser::Locator cell = row.locator(selector).first();
    if (cell.count() == 0) return "";
    return normalize_cell_text(cell.inner_text(CELL_TIMEOUT));
  } catch (const browser::BrowserError&) {
    return "";
  }
}

}  // namespace

// Takes the result by value, so the caller's `entered` flag is kept and only the state changes. A
// failed step becomes a state here instead of an exception, which lets the caller still report the
// quality pass it has read.
TikTokPublicationExecutor::StageTwoResult TikTokPublicationExecutor::partial_stage_two(const browser::Page& page,
                                                                                       const std::exception& error,
                                                                                       StageTwoResult result) {
  trace(&page, "第二阶段步骤未全部完成，已保留当前证据", {{"error", cut_error(error, 400)}});
  capture_page(page, "stage2-final-page");
  result.state = "partial";
  return result;
}

// Makes one pass over the table and takes the ids from each row's HTML, not from its visible text.
// A failed count gives an empty list, which the waiting loop treats like a table without rows yet.
std::vector<QualityRow> TikTokPublicationExecutor::snapshot_quality_rows(const browser::Page& page,
                                                                         const FlowData& poll_plan) {
  std::vector<QualityRow> rows;
  const std::string selector =
      first_of(poll_plan, "row_selectors", "[data-tid='m4b_tabs_pane'] [data-tid='m4b_table'] tbody tr");
  browser::Locator matches = page.locator(selector);
  int count = 0;
  try {
    count = matches.count();
  } catch (const browser::BrowserError&) {
    return rows;
  }
  for (int i = 0; i < count; ++i) {
    browser::Locator row = matches.nth(i);
    QualityRow snapshot{i, row};
    try {
      // Without the HTML neither the placeholder markers nor the ids can be checked, so the row is
      // left out of this pass; a later pass can still pick it up.
      snapshot.html = row.inner_html(CELL_TIMEOUT);
    } catch (const browser::BrowserError&) {
      continue;
    }
    try {
      // If this read fails the text stays empty, so the row counts as empty and no ids are taken
      // from it.
      snapshot.text = normalize_cell_text(row.inner_text(CELL_TIMEOUT));
    } catch (const browser::BrowserError&) {
    }
    snapshot.empty = snapshot.text.empty();
    // A placeholder can have visible text of its own, such as the hint, so testing for empty text
    // alone would take it for data.
    for (const char* marker : EMPTY_ROW_MARKERS) {
      if (snapshot.html.find(marker) != std::string::npos) snapshot.empty = true;
    }
    if (!snapshot.empty) {
      snapshot.video_id = extract_row_video_id(snapshot.html);
      snapshot.product_id = extract_row_product_id(snapshot.html);
    }
    rows.push_back(std::move(snapshot));
  }
  return rows;
}

// Repeats the snapshot until two passes in a row see the same non-zero number of data rows. With
// counts 0, 3, 5, 5 `stable` goes 0, 1, 1, 2 and the fourth pass returns. An empty table doesn't
// end the wait early, since it may still be loading. The deadline is tested after a pass, so the
// table is read at least once.
std::vector<QualityRow> TikTokPublicationExecutor::wait_for_quality_rows(const browser::Page& page,
                                                                         const FlowData& poll_plan, long long wait_ms) {
  const auto start = Clock::now();
  // A configured wait below one second, zero and negative values included, is raised to 1000 ms.
  const auto deadline = start + milliseconds(std::max(wait_ms, 1000LL));
  std::string last_state;
  int stable = 0;
  std::size_t last_count = 0;
  std::vector<QualityRow> data;
  while (true) {
    std::vector<QualityRow> rows = snapshot_quality_rows(page, poll_plan);
    data.clear();
    std::size_t placeholders = 0;
    for (auto& row : rows) {
      if (row.empty) {
        ++placeholders;
      } else {
        data.push_back(row);
      }
    }
    // Only data rows are part of the state, so a change in placeholders alone causes no new trace
    // or capture.
    const std::string state = data.empty() ? "empty" : "data:" + std::to_string(data.size());
    if (state != last_state) {
      trace(&page, "质检列表 DOM 状态变化",
            {{"state", state},
             {"data_rows", data.size()},
             {"placeholder_rows", placeholders},
             {"elapsed_seconds", seconds_since(start)}});
      std::string label = "quality-load-" + state;
      // State "data:3" gives the label "quality-load-data-3".
      std::replace(label.begin(), label.end(), ':', '-');
      capture_page(page, label);
      last_state = state;
      stable = 0;
    }
    if (!data.empty()) {
      // After a reset the count restarts at 1 whatever last_count holds: with 3 rows, then none,
      // then 3 again, the third pass doesn't continue the first.
      stable = stable > 0 && data.size() == last_count ? stable + 1 : 1;
      last_count = data.size();
      if (stable >= STABLE_PROBES) {
        trace(&page, "质检列表加载完成",
              {{"state", state}, {"count", data.size()}, {"elapsed_seconds", seconds_since(start)}});
        return data;
      }
    }
    // When time runs out the last pass is returned even if it never became stable, so the caller
    // may be matching against a list that was still growing.
    if (Clock::now() >= deadline) {
      trace(&page, "质检列表加载窗口结束",
            {{"state", state}, {"count", data.size()}, {"elapsed_seconds", seconds_since(start)}});
      return data;
    }
    pause(timings_.quality_rows_probe);
  }
}

// Opens the evidence first, then runs a browser on the task's profile folder and leaves the
// verdict to read_quality_list_state. Errors from navigation, shop selection or list reading reach
// the caller after the browser has been closed.
nlohmann::ordered_json TikTokPublicationExecutor::run_quality_poll(const TaskRecord& task) {
  const FlowData flow = plan(task_text(task, "automation_key"));
  const FlowData poll_plan = sub_plan(flow, "quality_poll");
  const FlowData publish_plan = sub_plan(flow, "quality_publish");
  mark_quality_flow_run(is_quality_flow(flow));

  open_task_evidence(task, "-quality-poll", false);
  std::unique_ptr<browser::Context> context = launch_task_browser(task_profile_folder(task));
  auto close_context = [&] { close_task_browser(*context); };
  try {
    std::vector<browser::Page> pages = context->pages();
    // Reuses a tab the launched context already has and opens one only if there is none.
    browser::Page page = pages.empty() ? context->new_page() : pages.front();
    page.navigate(task_text(task, "publish_url"), timings_.navigation);
    page.bring_to_front();
    // Must come before the list is read, because the row is looked up in whatever list the page
    // then shows.
    ensure_shop_selected(page, task);
    nlohmann::ordered_json verdict = read_quality_list_state(*context, page, task, poll_plan, publish_plan);
    close_context();
    return verdict;
  } catch (...) {
    // Closes the browser before rethrowing, so a failed poll doesn't leave it running; the bare
    // throw keeps the original exception type.
    close_context();
    throw;
  }
}

// A missing table raises an attention error, whereas a missing row is an ordinary "not_found"
// verdict. Each verdict carries the evidence path and the row count; ids and cell texts are added
// only when exactly one row matched.
nlohmann::ordered_json TikTokPublicationExecutor::read_quality_list_state(browser::Context& context,
                                                                          const browser::Page& page,
                                                                          const TaskRecord& task,
                                                                          const FlowData& poll_plan,
                                                                          const FlowData& publish_plan) {
  const auto ready = plan_texts(poll_plan, "ready_selectors", {"[data-tid='m4b_tabs_pane'] [data-tid='m4b_table']"});
  if (!find_visible(page, ready, false, timings_.quality_list_ready_wait.count())) {
    throw PublicationAttentionError("未找到 TikTok 质检列表，无法读取质检结果");
  }
  capture_dom_snippets(page, "质检列表",
                       {{"质检面板", "[data-tid='m4b_tabs_pane']"},
                        {"质检列表表格", "[data-tid='m4b_tabs_pane'] [data-tid='m4b_table']"}},
                       {6, 4000, 500});
  const std::string expected_video = text::trim(task_text(task, "external_video_id"));
  const std::string expected_product = text::trim(task_text(task, "product_reference"));
  std::vector<QualityRow> rows = wait_for_quality_rows(page, poll_plan, plan_ms(poll_plan, "list_wait_ms", 60000));

  std::vector<QualityRow> matches;
  int weak = 0;
  for (const auto& row : rows) {
    // Only the video id makes a match. A row with the same product but another or no video id may
    // belong to a different video, so it is counted in `weak` for the message and doesn't affect
    // the verdict.
    if (!expected_video.empty() && row.video_id == expected_video) {
      matches.push_back(row);
    } else if (!expected_product.empty() && row.product_id == expected_product) {
      ++weak;
    }
  }
  nlohmann::ordered_json out;
  // `reason` repeats the message unless a caller passes its own, as the failed branch does with
  // the platform's text. row_count covers data rows only, since placeholders were dropped earlier.
  auto verdict = [&](const std::string& kind, const std::string& message, const std::string& reason = "") {
    out["verdict"] = kind;
    out["reason"] = reason.empty() ? message : reason;
    out["message"] = message;
    out["evidence_path"] = evidence_.folder().string();
    out["row_count"] = rows.size();
  };
  if (matches.empty()) {
    std::string message;
    // Tested before the empty list: without a video id no row could match, however many there are.
    if (expected_video.empty()) {
      message = "任务缺少 TikTok 视频 ID，无法精确关联质检结果";
    } else if (rows.empty()) {
      message = "质检列表当前没有任何数据行（平台可能仍在处理或尚未收录这条视频），本次不写结论，稍后自动重查";
    } else {
      message = "质检列表共 " + std::to_string(rows.size()) + " 行数据，均未出现视频 ID " + expected_video;
      if (weak > 0) message += "（另有 " + std::to_string(weak) + " 行商品 ID 相同但无法确认归属）";
    }
    verdict("not_found", message);
    out["weak_product_matches"] = weak;
    out["stage2_entered"] = false;
    return out;
  }
  // With duplicates there is no way to tell which row is the task's, so the poll stops before a
  // click could act on the wrong one.
  if (matches.size() > 1) {
    verdict("ambiguous", "质检列表出现 " + std::to_string(matches.size()) + " 行同一视频 ID，已停止自动推进，请人工核对");
    out["stage2_entered"] = false;
    return out;
  }
  const QualityRow& row = matches.front();
  {
    std::ofstream file(evidence_.folder() / "quality-row.html", std::ios::binary);
    file << row.html;  // evidence only: a failed write changes nothing
  }
  const std::string quality_text = cell_text(row.row, first_of(poll_plan, "quality_cell_selectors", "td:nth-child(3)"));
  const std::string publish_text = cell_text(row.row, first_of(poll_plan, "publish_cell_selectors", "td:nth-child(4)"));
  const std::string quality_class = classify_quality_status(quality_text, poll_plan);
  const std::string publish_class = classify_publish_status(publish_text, poll_plan);
  trace(&page, "已定位质检列表行",
        {{"video_id", row.video_id},
         {"product_id", row.product_id},
         {"quality_text", quality_text},
         {"quality_class", quality_class},
         {"publish_text", publish_text},
         {"publish_class", publish_class},
         {"row_text", text::cut(row.text, 600)}});
  // Runs after the branches, so the stage-two flag set by the passed branch is kept and the other
  // branches get false.
  auto matched = [&] {
    out["video_id"] = row.video_id;
    out["product_id"] = row.product_id;
    out["quality_text"] = quality_text;
    out["publish_text"] = publish_text;
    if (!out.contains("stage2_entered")) out["stage2_entered"] = false;
  };
  // Tested before the quality class, so a row already shown as published doesn't enter stage two
  // again, whatever its quality cell says.
  if (publish_class == "published") {
    verdict("published", "TikTok 质检列表显示该视频已发布");
  } else if (quality_class == "failed") {
    const std::string reason = quality_text.empty() ? "平台标记为有问题" : quality_text;
    verdict("failed", "TikTok 质检未通过（" + reason + "）", reason);
  } else if (quality_class == "passed" && task.value("_quality_poll_only", false)) {
    // A poll-only task ends here with its pass recorded; the detail drawer isn't opened.
    verdict("passed", "TikTok 质检已通过，等待计划发布时间后自动发布");
  } else if (quality_class == "passed") {
    // If stage two doesn't publish, the verdict is still "passed", because the quality result
    // stands; stage2_state tells how far it got.
    StageTwoResult stage = enter_stage_two(context, page, row, task, poll_plan, publish_plan);
    if (stage.published) {
      verdict("published", "已通过质检并在 TikTok 发布成功");
    } else {
      // Whole minutes, at least 1: 90,000 ms gives 2, and 20,000 ms rounds to 0 and is raised to
      // 1.
      long long minutes = std::max(1LL, static_cast<long long>(std::lround(timings_.manual_handoff.count() / 60000.0)));
      verdict("passed", stage_two_message(stage.state, stage.entered, minutes));
    }
    out["stage2_entered"] = stage.entered;
    out["stage2_state"] = stage.state;
  } else {
    // Class "unknown" lands here too, so an empty or unfamiliar status is reported as pending
    // rather than decided.
    verdict("pending", "质检仍在进行（质检状态：" + (quality_text.empty() ? std::string("未知") : quality_text) + "）");
  }
  matched();
  return out;
}

// Goes from the matched row to the final page: open the details, run the prepared steps, ask the
// gate, check the target, report the pass, click. Each early return hands back `result` as filled
// so far, so the state names the point reached. The final click lies behind both the gate and the
// target check, and that order must hold.
TikTokPublicationExecutor::StageTwoResult TikTokPublicationExecutor::enter_stage_two(
    browser::Context& context, const browser::Page& list_page, const QualityRow& row, const TaskRecord& task,
    const FlowData& poll_plan, const FlowData& publish_plan) {
  StageTwoResult result;
  // A separate handle, because the click may open a new tab that the later steps must work on.
  browser::Page page = list_page;
  const std::string action =
      first_of(poll_plan, "action_selectors", "td:nth-child(5) button:has-text('查看详情')");
  browser::Locator button = row.row.locator(action).first();
  try {
    if (button.count() == 0) {
      trace(&page, "质检列表行未找到“查看详情”按钮，跳过第二阶段");
      return result;
    }
    try {
      // Best effort: the click is tried even if scrolling fails, and its error is the one
      // reported.
      button.scroll_into_view(milliseconds(5000));
    } catch (const browser::BrowserError&) {
    }
    // Counted before the click to tell a new tab from a drawer in the same page: with 1 page
    // before and 2 after, the last one is used.
    const std::size_t before = context.pages().size();
    button.click(DETAIL_CLICK_TIMEOUT);
    pause(timings_.stage_two_detail_settle);
    std::vector<browser::Page> pages = context.pages();
    if (pages.size() > before) page = pages.back();
  } catch (const browser::BrowserError& e) {
    trace(&page, "点击“查看详情”失败，第二阶段未打开", {{"error", cut_error(e, 300)}});
    return result;
  }

  const auto detail = plan_texts(publish_plan, "detail_selectors",
                                 {"[data-tid='m4b_drawer']",
                                  ".content-arco-drawer-footer button:has-text('在 TikTok 上发布')"});
  // A drawer that doesn't appear is recorded as a state, not thrown; the capture below is taken
  // either way.
  bool opened = find_visible(page, detail, false, timings_.stage_two_detail_wait.count()).has_value();
  capture_page(page, "stage2-detail");
  capture_dom_snippets(page, "第二阶段详情抽屉",
                       {{"详情抽屉", "[data-tid='m4b_drawer'], .content-arco-drawer"},
                        {"折叠区块", "[data-tid='m4b_collapse_item']"},
                        {"页脚按钮", ".content-arco-drawer-footer button"}},
                       {20, 6000, 200});
  result.entered = opened;
  trace(&page, "已打开质检详情抽屉", {{"opened", opened}, {"url", page.url()}});
  if (!opened) {
    result.state = "detail_not_opened";
    return result;
  }
  auto steps = publish_plan.find("steps");
  // Without steps there is no final page to prepare, so stage two ends at the drawer and the
  // publish gate isn't asked.
  if (steps == publish_plan.end() || !steps->is_array() || steps->empty()) {
    result.state = "detail_only";
    return result;
  }
  // The stage-two steps never see the task's own data.
  const TaskRecord dummy = {{"id", ""}, {"publish_mode", "manual"}};
  int number = 0;
  try {
    for (const auto& raw : *steps) {
      ++number;
      run_step(page, FlowStep(raw), dummy, number);  // a final handoff is only brought into view here
    }
  } catch (const PublicationAutomationError& e) {
    return partial_stage_two(page, e, result);
  } catch (const browser::BrowserError& e) {
    return partial_stage_two(page, e, result);
  }
  capture_page(page, "stage2-final-page");
  capture_dom_snippets(page, "第二阶段最终发布页",
                       {{"AI 内容开关", "#is_aigc_content_input"},
                        {"发布账号区块", "[data-tid='m4b_collapse_item']:has-text('发布账号')"},
                        {"商品区块", "[data-tid='m4b_collapse_item']:has-text('添加商品')"},
                        {"发布按钮候选", "button:has-text('在 TikTok 上发布')"}},
                       {10, 6000, 200});
  result.state = "final_page_ready";
  trace(&page, "已进入最终发布页并完成表单准备", {{"url", page.url()}});

  // Asked only after the form is prepared, so a task that may not publish by itself still leaves a
  // ready page.
  auto [allowed, reason] = quality_auto_publish_decision(task, publish_plan);
  if (!allowed) {
    // "disabled" is an ordinary setting: it isn't traced and the state stays "final_page_ready".
    if (reason != "disabled") trace(&page, "已跳过自动最终发布", {{"reason", reason}});
    if (reason == "manual_task") {
      trace(&page, "手动任务已进入最终发布页，等待操作员处理",
            {{"publish_mode", task_text(task, "publish_mode", "manual")},
             {"timeout_seconds", timings_.manual_handoff.count() / 1000}});
      // Holds the browser open for the operator until publishing is seen, the page is closed or
      // the handoff time ends; a result other than "published" or "closed" counts as a timeout.
      std::string watched = wait_for_manual_publish_success(context, page, timings_.handoff_capture_interval, true,
                                                            false, timings_.manual_handoff);
      result.published = watched == "published";
      result.state = watched == "published" ? "published" : watched == "closed" ? "manual_closed" : "manual_timeout";
      return result;
    }
    if (reason != "disabled") result.state = "skipped:" + reason;
    return result;
  }
  std::optional<FlowData> final_step = final_publish_step(publish_plan);
  if (!final_step) {
    trace(&page, "已启用自动最终发布但缺少 final 步骤，保持人工发布",
          {{"hint", "在 quality_publish.steps 末尾补 type: handoff / final: true"}});
    result.state = "final_step_missing";
    return result;
  }
  // An empty object means that the page agrees with the task. Otherwise its reason goes into the
  // state, for example "skipped:account_mismatch", whose prefix stage_two_message recognises.
  EvidenceJson mismatch = verify_publish_target(page, task);
  if (!mismatch.empty()) {
    trace(&page, "自动最终发布前的账号/商品核对未通过，已停止提交", mismatch);
    result.state = "skipped:" + mismatch.value("reason", std::string());
    return result;
  }
  // Called before the click, so the pass is reported even if publishing stays unconfirmed. A
  // standard exception from the callback is traced and doesn't hold back the click.
  if (callbacks_.quality_passed) {
    try {
      callbacks_.quality_passed(evidence_.folder().string());
    } catch (const std::exception& e) {
      trace(&page, "写入质检通过状态失败，继续尝试提交", {{"error", cut_error(e, 300)}});
    }
  }
  click_final_publish(page, FlowStep(*final_step));
  result.published = await_quality_publish_signal(context, page);
  // Without a success signal the click may still have gone through, so the state is
  // "publish_unconfirmed" and no second click is made here.
  result.state = result.published ? "published" : "publish_unconfirmed";
  return result;
}

// Compares only what the task names: with neither an account nor a product given, the result is
// empty and publishing goes on. An account mismatch returns at once, so the product isn't read in
// that case.
EvidenceJson TikTokPublicationExecutor::verify_publish_target(const browser::Page& page, const TaskRecord& task) {
  EvidenceJson out = EvidenceJson::object();
  const std::string key = text::trim(task_text(task, "tiktok_publish_account_key"));
  const std::string name = text::trim(task_text(task, "tiktok_publish_account_name"));
  if (!key.empty() || !name.empty()) {
    PublishAccount selected = read_selected_account(page);
    if (!account_matches(selected, key, name)) {
      out["reason"] = "account_mismatch";
      out["expected"] = name.empty() ? key : name;
      out["current"] = !selected.account_name.empty() ? selected.account_name
                       : !selected.account_key.empty() ? selected.account_key
                                                       : "未知";
      return out;
    }
  }
  const std::string product = text::trim(task_text(task, "product_reference"));
  if (!product.empty()) {
    const std::string current = read_selected_product_id(page);
    // A product that can't be found on the page stops publishing just like a different one; only
    // an exact match passes.
    if (current.empty() || current != product) {
      out["reason"] = current.empty() ? "product_missing" : "product_mismatch";
      out["expected"] = product;
      out["current"] = current;
    }
  }
  return out;
}

// False means that no success was seen, not that publishing failed. A closed page or context ends
// the wait at once and without a capture, while an error in the success check is ignored and tried
// again after the next tick.
bool TikTokPublicationExecutor::await_quality_publish_signal(browser::Context& context, const browser::Page& page) {
  const auto deadline = Clock::now() + timings_.quality_publish_signal_wait;
  while (Clock::now() < deadline) {
    try {
      if (context.pages().empty() || page.is_closed()) return false;
    } catch (const browser::BrowserError&) {
      return false;
    }
    try {
      if (has_publish_success(page)) {
        capture_page(page, "stage2-publish-success");
        return true;
      }
    } catch (const browser::BrowserError&) {
    }
    pause(timings_.quality_publish_signal_tick);
  }
  capture_page(page, "stage2-publish-timeout");
  return false;
}

}  // namespace korv::publication
