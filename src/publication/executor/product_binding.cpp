// Binding the task's TikTok product by its exact id (never a first search result in its place),
// the readers of the selected product, the selection poller and the product-name guard that keeps
// characters the seller centre rejects out of the product-name input.
#include <regex>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/selection_rules.h"
#include "publication/executor/selection_scripts.h"
#include "publication/executor/task_fields.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Limits one read or key press, not a whole wait; the waiting loops below have budgets of their
// own.
constexpr milliseconds READ_TIMEOUT{2000};
constexpr const char* PRODUCT_NAME_INPUT = "#product_name_input";
// Fallback for finding the trigger when the configured selectors give nothing; being this broad,
// it is used only together with a test of the button's label.
constexpr const char* PRODUCT_BUTTONS =
    "button, [role='button'], [data-tid='m4b_button'], .core-button, .pulse-button, .content-arco-btn, .theme-arco-btn";
// A row may fit several parts of this list, but a selector list yields each element once, so one
// row is not mistaken for two matches.
constexpr const char* PICKER_ROWS =
    ".content-arco-table tbody tr, .theme-arco-table tbody tr, .content-arco-table-row, .theme-arco-table-row, [role='row']";

// Words of a control, spaces between them optional, any letter case.
bool names_any(const std::string& value, const std::vector<std::string>& words) {
  std::string compact = normalize_account_identity(value);
  for (const auto& word : words) {
    // A substring is enough, so "Add Product (0)" is found by "Add Product". An empty word would
    // match everything.
    if (compact.find(normalize_account_identity(word)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Scripts evaluated in a page are lost with its document, so this is called again before each
// submission rather than once per run.
void TikTokPublicationExecutor::install_product_name_guard(const browser::Page& page) {
  try {
    page.evaluate(scripts::PRODUCT_NAME_GUARD, nlohmann::json::array(), READ_TIMEOUT);
  } catch (const browser::BrowserError&) {
    // The next boundary or poller pass installs it again.
  }
}

// Best effort: a missing input or a browser error leaves the name as it is and the caller carries
// on. The poller and the submission boundary both come through here, so it must be harmless to
// repeat.
void TikTokPublicationExecutor::sanitize_product_name_input(const browser::Page& page, long long wait_ms) {
  auto input = find_visible(page, {PRODUCT_NAME_INPUT}, false, wait_ms);
  if (!input) return;
  try {
    std::string original = input->input_value(READ_TIMEOUT);
    std::string cleaned = sanitize_tiktok_product_name(original);
    // A name made up only of rejected characters is left alone rather than blanked, and an
    // unchanged name is not rewritten, so repeated passes do not disturb the user's typing.
    if (cleaned.empty() || cleaned == original) return;
    // Not a fill: its selection and its typing are two steps, and the guard (run by any click on
    // the page) or the poller's own pass can rewrite the value in between, leaving the typed text
    // appended to the cleaned one.
    const nlohmann::json replaced =
        input->evaluate(scripts::REPLACE_PRODUCT_NAME, nlohmann::json::array({original, cleaned}), READ_TIMEOUT);
    // Only a literal true counts as replaced; otherwise no key is pressed and nothing is traced.
    if (!replaced.is_boolean() || !replaced.get<bool>()) return;
    // Moves the focus out of the input, so that the page's handling of a finished edit runs on the
    // new value.
    input->press("Tab", READ_TIMEOUT);
    EvidenceJson details = EvidenceJson::object();
    // Only the lengths go into the trace, not the name itself.
    details["original_length"] = text::length(original);
    details["sanitized_length"] = text::length(cleaned);
    trace(&page, "已清洗 TikTok 商品名称中的平台拒绝字符", details);
  } catch (const browser::BrowserError&) {
  }
}

// The guard goes in before the cleaning, so it is already in place when the value is read. The
// trace is written even when there is no name input, and so records that the boundary was reached,
// not that something was changed.
void TikTokPublicationExecutor::prepare_product_name_for_submission(const browser::Page& page,
                                                                    const std::string& stage, long long wait_ms) {
  install_product_name_guard(page);
  sanitize_product_name_input(page, wait_ms);
  trace(&page, "已在提交边界检查 TikTok 商品名称", {{"stage", stage}});
}

// Three sources in falling order: the checked row, an id found in the card text, then the last
// remembered id. A failed or empty read therefore returns the earlier product rather than an empty
// string.
std::string TikTokPublicationExecutor::read_selected_product_id(const browser::Page& page) {
  // Takes 18 to 20 digits standing alone. In a run of 21 the lookahead refuses the first 20, and a
  // start at the second digit fails because a digit precedes it. std::regex has no lookbehind, so
  // the character before is consumed by group 1 and the id is group 2.
  static const std::regex PRODUCT_ID("(^|[^0-9A-Za-z_])([0-9]{18,20})(?![0-9A-Za-z_])");
  try {
    nlohmann::json read = page.evaluate(scripts::SELECTED_PRODUCT, nlohmann::json::array(), READ_TIMEOUT);
    std::string checked = text::trim(read.value("checked", ""));
    // Taken as the page gives it, without the digit test that the card text goes through.
    if (!checked.empty()) return checked;
    std::smatch match;
    std::string card = read.value("card", "");
    if (std::regex_search(card, match, PRODUCT_ID)) return match[2].str();
  } catch (const browser::BrowserError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return last_product_id();
}

// Runs beside the publishing steps until stop is requested, keeping the remembered account and
// product current. A failed pass is logged and the next one tries again.
void TikTokPublicationExecutor::poll_selection(const browser::Page& page, std::stop_token stop) {
  install_product_name_guard(page);
  while (!stop.stop_requested()) {
    try {
      // A wait of 0 means one look, so a page without the name input does not hold up the two
      // readers.
      sanitize_product_name_input(page, 0);
      PublishAccount account = read_selected_account(page);
      std::string product = read_selected_product_id(page);
      // Empty readings become nullopt, which leaves the remembered value standing; a passing gap
      // in the page does not erase it.
      remember_selection(account.empty() ? std::nullopt : std::optional<PublishAccount>(account),
                         product.empty() ? std::nullopt : std::optional<std::string>(product));
    } catch (const std::exception& e) {
      // An error after the stop request is expected while the run winds down, so it ends the loop
      // without a log line.
      if (stop.stop_requested()) break;
      RunEvidence::print_line("[DOM-INSPECT] 选择值轮询失败: " + cut_error(e));
    }
    pause(timings_.selection_poller_interval);
  }
}

// Races two side tasks: one picks the product, the other watches for the user binding the same id
// by hand. Whichever succeeds first lets the step go on, but only the automatic task can make it
// fail.
void TikTokPublicationExecutor::select_product_by_id(const browser::Page& page, const TaskRecord& task,
                                                     const FlowStep& step) {
  const std::string product_id = text::trim(task_text(task, "product_reference"));
  if (product_id.empty()) {
    // A missing id is an error only for a step that demands one; elsewhere the product is optional
    // and the step is skipped.
    if (step.flag("required_product_id", false)) {
      throw ManualQualityProductSelectionRequired("质检任务未配置 TikTok 商品 ID，需要在当前页面手动选择商品");
    }
    trace(&page, "未传入 TikTok 商品 ID，跳过商品选择");
    return;
  }
  const milliseconds budget(step.wait_ms());
  auto signal = std::make_shared<TaskFinishSignal>();
  // Both lambdas capture locals by reference, so neither task may outlive this call.
  SideTask automatic(
      [&](std::stop_token) {
        select_product_by_id_automatically(page, product_id, step);
        return std::string("selected");
      },
      signal);
  // Running out of time gives "" instead of an error, so the watcher giving up does not end the
  // step.
  SideTask manual([&](std::stop_token) { return std::string(wait_for_manual_product_binding(page, product_id, budget) ? "bound" : ""); },
                  signal);
  // Wakes for good when the automatic task ends in any way, or when the watcher reports a binding.
  // A watcher that has timed out does not satisfy it, and the automatic task continues.
  signal->wait([&] { return automatic.finished() || (manual.finished() && manual.result().value_or("") == "bound"); });
  // Asked again because both may have finished by now; then the automatic outcome, its errors
  // included, is the one that counts.
  if (!automatic.finished() && manual.result().value_or("") == "bound") {
    // Stopped before anything is recorded, so that no further automatic click can alter the user's
    // choice.
    automatic.stop_and_join();
    manual.stop_and_join();
    notify_progress("检测到用户已绑定 TikTok 商品 ID：" + product_id + "，继续发布流程");
    trace(&page, "检测到用户手工完成商品绑定，继续后续发布步骤", {{"product_id", product_id}});
    capture_publish_selection_state(page, "用户手工绑定商品后发布抽屉");
    return;
  }
  manual.stop_and_join();
  automatic.result();  // the automatic selection's errors are the step's
}

// Waits at least one second even for a zero budget. Page errors count as not bound yet, since the
// page may be redrawing.
bool TikTokPublicationExecutor::wait_for_manual_product_binding(const browser::Page& page,
                                                                const std::string& product_id, milliseconds budget) {
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  while (true) {
    try {
      // The comparison accepts only the JSON value true, so null or text does not pass for a
      // binding.
      if (page.evaluate(scripts::PRODUCT_BINDING, nlohmann::json::array({product_id}), READ_TIMEOUT) == true) {
        return true;
      }
    } catch (const browser::BrowserError&) {
    }
    if (Clock::now() >= deadline) return false;
    pause(timings_.product_watch_poll);
  }
}

// Each pass tries the configured selectors first and the labelled buttons second, and returns the
// first that is both visible and enabled. The entry stays unusable while the video uploads, so the
// budget has to cover the upload.
browser::Locator TikTokPublicationExecutor::wait_for_product_trigger(const browser::Page& page, const FlowStep& step,
                                                                     milliseconds budget) {
  const std::vector<std::string> abort_selectors = step.selectors("abort_if_drawer_closed_selectors");
  const std::vector<std::string> triggers = step.selectors("trigger_selectors");
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  // Empty at first, so the first pass that finds nothing is traced at once and later ones at the
  // set interval.
  std::optional<Clock::time_point> last_trace;
  while (true) {
    // Without abort selectors this test is off. With them, the drawer must already be open when
    // the wait begins, because a single pass that sees none of them ends the step.
    if (!abort_selectors.empty() && !find_visible(page, abort_selectors, false, 0)) {
      throw PublicationAttentionError("检测到用户已关闭“上传视频进行质检”抽屉，已停止本轮质检并转人工");
    }
    for (const auto& selector : triggers) {
      try {
        browser::Locator all = page.locator(selector);
        int count = all.count();
        for (int i = 0; i < count; ++i) {
          browser::Locator candidate = all.nth(i);
          if (candidate.is_visible() && is_enabled(candidate)) return candidate;
        }
      } catch (const browser::BrowserError&) {
      }
    }
    try {
      browser::Locator all = page.locator(PRODUCT_BUTTONS);
      int count = all.count();
      for (int i = 0; i < count; ++i) {
        browser::Locator candidate = all.nth(i);
        if (!candidate.is_visible()) continue;
        // Label before state: is_enabled makes several browser calls, so it is spent only on
        // buttons whose text fits.
        if (!names_any(candidate.inner_text(READ_TIMEOUT), {"添加商品", "选择商品", "Add Product", "Select Product"})) {
          continue;
        }
        if (is_enabled(candidate)) return candidate;
      }
    } catch (const browser::BrowserError&) {
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    if (!last_trace || now - *last_trace >= timings_.product_trigger_trace_every) {
      last_trace = now;
      EvidenceJson state;
      try {
        state = EvidenceJson::parse(page.evaluate(scripts::POST_EDITOR_STATE, nlohmann::json::array(), READ_TIMEOUT).dump());
      } catch (const browser::BrowserError& e) {
        // A page that cannot be inspected still gets a trace line, with the error in place of the
        // state.
        state = EvidenceJson{{"inspection_error", cut_error(e, 500)}};
      }
      trace(&page, "视频仍在上传或发布详情未完成，继续等待选择商品入口", state);
    }
    pause(timings_.product_trigger_poll);
  }
  throw PublicationAttentionError("等待视频上传完成后仍未出现可用的“选择商品”入口");
}

// Looks for the configured phrases that mean the account may not add products, and turns a hit
// into a typed error carrying the account. The automatic selection calls it after opening the
// picker, after the search, before confirming and while the picker closes, as the notice may
// appear at any of these points.
void TikTokPublicationExecutor::raise_if_product_picker_account_error(const browser::Page& page,
                                                                      const browser::Locator& picker,
                                                                      const FlowStep& step) {
  std::vector<std::string> phrases;
  for (const auto& phrase : step.texts("account_error_texts")) {
    std::string trimmed = text::trim(phrase);
    // An empty phrase would be found in every text and stop every run, so blanks are dropped.
    if (!trimmed.empty()) phrases.push_back(trimmed);
  }
  if (phrases.empty()) return;
  // The picker is read before the page, so the trace names the narrower place when both contain
  // the phrase. A picker that cannot be read is passed over and the page is still checked.
  std::vector<std::pair<std::string, std::function<std::string()>>> scopes = {
      {"选择商品弹窗", [&] { return picker.inner_text(READ_TIMEOUT); }},
      {"页面", [&] { return page.text(READ_TIMEOUT); }},
  };
  for (const auto& [scope, read] : scopes) {
    std::string scope_text;
    try {
      scope_text = read();
    } catch (const browser::BrowserError&) {
      continue;
    }
    for (const auto& phrase : phrases) {
      if (scope_text.find(phrase) == std::string::npos) continue;
      PublishAccount observed;
      try {
        // Needed only for the report; a failed read leaves the account fields as they are and must
        // not hide the permission error.
        observed = read_selected_account(page);
      } catch (const std::exception&) {
      }
      EvidenceJson details = EvidenceJson::object();
      details["scope"] = scope;
      details["matched"] = phrase;
      details["account_key"] = text::cut(observed.account_key, 200);
      details["account_name"] = text::cut(observed.account_name, 200);
      trace(&page, "商品弹窗提示发布账号无权添加商品，已停止自动填写", details);
      throw PublishAccountPermissionError("TikTok 提示该发布账号无权添加商品（“" + phrase +
                                              "”）：请为该企业账号开通或恢复商品添加权限后重试，已停止自动填写",
                                          observed.account_key, observed.account_name);
    }
  }
}

// Switches the picker to searching by id. If no chooser is found, or the scan hits a browser
// error, the current type stays; once the chooser has been clicked, a missing option is an error.
void TikTokPublicationExecutor::select_product_search_mode(const browser::Page& page, const browser::Locator& picker) {
  std::optional<browser::Locator> chooser;
  std::string chooser_text;
  try {
    browser::Locator all = picker.locator("[role='combobox'], [data-tid='m4b_select'], [role='button'], button");
    int count = all.count();
    for (int i = 0; i < count && !chooser; ++i) {
      browser::Locator candidate = all.nth(i);
      if (!candidate.is_visible()) continue;
      std::string candidate_text = candidate.inner_text(READ_TIMEOUT);
      // Either label identifies the chooser, because it shows the current type; the one it shows
      // then decides whether a switch is needed.
      if (names_any(candidate_text, {"商品 ID", "Product ID", "商品名称", "Product Name"})) {
        chooser = candidate;
        chooser_text = candidate_text;
      }
    }
  } catch (const browser::BrowserError&) {
  }
  if (!chooser) {
    trace(&page, "未发现商品搜索类型选择器，继续尝试当前默认类型");
    return;
  }
  if (names_any(chooser_text, {"商品 ID", "Product ID"})) return;
  chooser->click(timings_.click_timeout);
  // Searched in the whole page rather than in the picker, so an option list drawn outside the
  // dialog is found too.
  auto option = find_visible(page,
                             {"[role='option']:has-text('商品 ID')", "[role='option']:has-text('Product ID')",
                              ".theme-arco-select-option:has-text('商品 ID')", ".core-select-option:has-text('Product ID')"},
                             true, timings_.search_mode_wait.count());
  wait_for_enabled(*option, timings_.search_mode_wait.count(), &page);
  option->click(timings_.click_timeout);
  pause(timings_.search_mode_pause);
}

browser::Locator TikTokPublicationExecutor::find_product_search_input(const browser::Locator& picker,
                                                                      milliseconds budget) {
  auto deadline = Clock::now() + budget;
  while (true) {
    try {
      browser::Locator inputs = picker.locator("input");
      // The script answers with a position in this same list, negative for none. A result that is
      // not a number throws a JSON error and counts as a miss, to be tried again until the budget
      // is spent.
      int index = inputs.evaluate_all(scripts::PRODUCT_SEARCH_INPUT).get<int>();
      if (index >= 0) return inputs.nth(index);
    } catch (const browser::BrowserError&) {
    } catch (const nlohmann::json::exception&) {
    }
    if (Clock::now() >= deadline) break;
    pause(timings_.search_input_poll);
  }
  throw PublicationAttentionError("未找到商品 ID 搜索框");
}

// Rows are judged by the full id in the page, and no other row is ever taken instead. Even a zero
// budget gives one look.
browser::Locator TikTokPublicationExecutor::find_exact_product_row(const browser::Locator& picker,
                                                                   const std::string& product_id,
                                                                   milliseconds budget) {
  auto deadline = Clock::now() + budget;
  while (true) {
    try {
      browser::Locator rows = picker.locator(PICKER_ROWS);
      // Results may still be loading, so an empty answer is polled again; a missing matches field
      // reads as null with size 0 and is treated the same way.
      nlohmann::json found = rows.evaluate_all(scripts::EXACT_PRODUCT_ROWS, nlohmann::json::array({product_id}));
      const auto& matches = found["matches"];
      // Two exact matches are ambiguous, and waiting longer would not settle which is meant, so
      // the search ends at once.
      if (matches.size() > 1) {
        throw PublicationAttentionError("商品 ID " + product_id + " 返回多个完全匹配结果，已停止自动选择");
      }
      if (matches.size() == 1) {
        // No page is at hand here, so this goes to the evidence without the panel.
        trace(nullptr, "找到完全匹配的商品 ID 结果",
              {{"product_id", product_id}, {"row", found["texts"][0].get<std::string>()}});
        return rows.nth(matches[0].get<int>());
      }
    } catch (const browser::BrowserError&) {
    } catch (const nlohmann::json::exception&) {
    }
    if (Clock::now() >= deadline) break;
    pause(timings_.exact_row_poll);
  }
  throw PublicationAttentionError("未找到商品 ID " + product_id + " 的完全匹配结果，已停止自动选择");
}

// The order matters: open the picker, switch to id search, search, choose the exact row, confirm,
// then wait for the picker to close. The budget applies to each wait separately, so the whole can
// take several times as long.
void TikTokPublicationExecutor::select_product_by_id_automatically(const browser::Page& page,
                                                                   const std::string& product_id,
                                                                   const FlowStep& step) {
  const milliseconds budget(step.wait_ms());
  notify_progress("正在按商品 ID 精确选择商品：" + product_id);
  trace(&page, "开始按 TikTok 商品 ID 选择商品", {{"product_id", product_id}});
  notify_progress("等待视频上传完成并出现“选择商品”入口");

  browser::Locator trigger = wait_for_product_trigger(page, step, budget);
  trigger.click(budget);
  const std::vector<std::string> modal_selectors = step.selectors("modal_selectors");
  // The dereference relies on required being true: a missing dialog throws instead of returning
  // nullopt.
  browser::Locator picker = *find_visible(page, modal_selectors, true, budget.count());
  raise_if_product_picker_account_error(page, picker, step);
  capture_dom_snippets(page, "商品选择弹窗 DOM",
                       {{"商品弹窗容器", joined(modal_selectors)},
                        {"商品结果行", ".content-arco-table tbody tr, .theme-arco-table tbody tr, [role='row']"},
                        {"弹窗内输入框", "[role='dialog'] input, .content-arco-modal input, .theme-arco-modal input"}});

  select_product_search_mode(page, picker);
  browser::Locator search = find_product_search_input(picker, budget);
  search.fill(product_id, timings_.click_timeout);
  search.press("Enter", timings_.click_timeout);
  // Gives the search time to replace the old rows before any are read; the step may set another
  // length than 3000 ms.
  pause(milliseconds(step.integer("search_settle_ms", 3000)));
  raise_if_product_picker_account_error(page, picker, step);

  browser::Locator row = find_exact_product_row(picker, product_id, budget);
  row.click(budget);

  const std::vector<std::string> confirm_selectors = step.selectors("confirm_selectors");
  // Looked up inside the picker, so a similar button elsewhere on the page is not pressed.
  auto confirm = find_visible_in(picker, confirm_selectors, true, budget.count());
  raise_if_product_picker_account_error(page, picker, step);
  wait_for_enabled(*confirm, budget.count(), &page);
  confirm->click(timings_.click_timeout);

  // Clicking confirm proves nothing yet; the picker closing is taken as the sign that the choice
  // was accepted.
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  while (true) {
    // Comes before the visibility test, so a refusal shown after the click is reported even if the
    // picker has just closed.
    raise_if_product_picker_account_error(page, picker, step);
    bool open = true;
    try {
      open = picker.is_visible();
    } catch (const browser::BrowserError&) {
      // A picker that can no longer be queried is taken as gone.
      open = false;
    }
    if (!open) break;
    if (Clock::now() >= deadline) throw PublicationAttentionError("商品已选中但选择弹窗未关闭，请人工确认商品关联结果");
    pause(timings_.picker_close_poll);
  }
  notify_progress("已精确关联 TikTok 商品 ID：" + product_id);
  trace(&page, "商品 ID 已精确选择并确认", {{"product_id", product_id}});
}

}  // namespace korv::publication
