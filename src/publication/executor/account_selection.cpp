// Reading the selected publish account and the two account choosers: the western account block
// (best effort, never fails the run) and the Asia multi-select, whose listbox is found through
// the trigger's aria-controls by a page script that takes the id as an argument.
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

constexpr milliseconds READ_TIMEOUT{2000};
constexpr const char* ASIA_LISTBOX_LOCATOR = "[data-korv-asia-listbox='1']";

EvidenceJson account_json(const PublishAccount& account) {
  EvidenceJson out = EvidenceJson::object();
  out["account_key"] = account.account_key;
  out["account_name"] = account.account_name;
  return out;
}

PublishAccount identity_of(const std::string& key, const std::string& name) {
  AccountValues values = account_identity(key, name);
  return {values.account_key, values.account_name};
}

bool matches(const PublishAccount& selected, const std::string& key, const std::string& name) {
  return account_matches_preferred({selected.account_key, selected.account_name}, key, name);
}

}  // namespace

bool TikTokPublicationExecutor::account_matches(const PublishAccount& selected, const std::string& preferred_key,
                                                const std::string& preferred_name) {
  return matches(selected, preferred_key, preferred_name);
}

PublishAccount TikTokPublicationExecutor::read_account_block(const browser::Locator& item, const std::string& title) {
  nlohmann::json read = item.evaluate(scripts::ACCOUNT_BLOCK, nlohmann::json::array({title}), READ_TIMEOUT);
  return identity_of(read.value("account_key", ""), read.value("account_name", ""));
}

PublishAccount TikTokPublicationExecutor::read_selected_account(const browser::Page& page) {
  for (const char* title : {"发布账号", "TikTok 账号详情"}) {
    try {
      browser::Locator item =
          page.locator(std::string("[data-tid='m4b_collapse_item']:has-text('") + title + "')").first();
      if (item.count() == 0) continue;
      PublishAccount account = read_account_block(item, title);
      if (!account.empty()) return account;
    } catch (const browser::BrowserError&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  PublishAccount asia = current_asia_publish_account(page);
  if (!asia.empty()) return asia;
  return last_publish_account();
}

EvidenceJson TikTokPublicationExecutor::asia_trigger_state(const browser::Locator& trigger) {
  try {
    nlohmann::json state = trigger.evaluate(scripts::ASIA_TRIGGER_STATE, nlohmann::json::array(), READ_TIMEOUT);
    return EvidenceJson::parse(state.dump());
  } catch (const browser::BrowserError& e) {
    return EvidenceJson{{"state_error", cut_error(e, 240)}};
  }
}

PublishAccount TikTokPublicationExecutor::current_asia_publish_account(const browser::Page& page) {
  std::optional<FlowData> step;
  PublishAccount last;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    step = asia_account_step_;
    last = last_asia_account_;
  }
  if (!step) return last;
  try {
    auto trigger = find_visible(page, FlowStep(*step).selectors("trigger_selectors"), false, 0);
    if (trigger) {
      EvidenceJson state = asia_trigger_state(*trigger);
      PublishAccount read = identity_of(state.value("account_key", ""), state.value("account_name", ""));
      if (!state.contains("state_error") && !read.empty()) return read;
    }
  } catch (const PublicationAutomationError&) {
  }
  return last;
}

void TikTokPublicationExecutor::select_publish_account(const browser::Page& page, const TaskRecord& task,
                                                       const FlowStep& step) {
  const std::string key = text::trim(task_text(task, "tiktok_publish_account_key"));
  const std::string name = text::trim(task_text(task, "tiktok_publish_account_name"));
  if (key.empty() && name.empty()) {
    trace(&page, "任务未指定发布账号，跳过账号选择");
    return;
  }
  const milliseconds budget(step.wait_ms());
  PublishAccount current = read_selected_account(page);
  if (matches(current, key, name)) {
    remember_selection(current, std::nullopt);
    trace(&page, "发布账号已选中任务指定账号", account_json(current));
    return;
  }
  EvidenceJson mismatch = EvidenceJson::object();
  mismatch["account_key"] = key;
  mismatch["account_name"] = name;
  mismatch["current"] = account_json(current);
  trace(&page, "发布账号与任务指定账号不一致，尝试切换", mismatch);

  auto trigger = find_visible(page, step.selectors("trigger_selectors"), false,
                              std::min(budget, timings_.account_trigger_wait).count());
  if (!trigger) {
    trace(&page, "未找到发布账号选择器，跳过账号切换");
    return;
  }
  try {
    trigger->scroll_into_view(timings_.click_timeout);
    trigger->click(timings_.click_timeout);
  } catch (const browser::BrowserError& e) {
    trace(&page, "发布账号选择器点击失败，跳过账号切换", {{"error", cut_error(e)}});
    return;
  }

  std::vector<std::string> option_selectors = step.selectors("option_selectors");
  if (option_selectors.empty()) option_selectors = {"[role='option']"};
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  while (Clock::now() < deadline) {
    std::vector<std::pair<browser::Locator, std::string>> options;
    for (const auto& selector : option_selectors) {
      try {
        browser::Locator all = page.locator(selector);
        int count = all.count();
        for (int i = 0; i < count; ++i) {
          browser::Locator option = all.nth(i);
          if (!option.is_visible()) continue;
          options.emplace_back(option, text::cut(text::collapse_whitespace(option.inner_text(READ_TIMEOUT)), 240));
        }
      } catch (const browser::BrowserError&) {
      }
    }
    if (!options.empty()) {
      capture_dom_snippets(page, "发布账号候选弹层 DOM", {{"账号候选项", joined(option_selectors)}});
      for (const auto& [option, option_text] : options) {
        if (!account_text_matches(option_text, key, name)) continue;
        try {
          option.click(timings_.click_timeout);
        } catch (const browser::BrowserError& e) {
          trace(&page, "发布账号候选项点击失败", {{"error", cut_error(e)}});
          break;
        }
        notify_progress("已点击选择任务指定的发布账号");
        for (int read = 0; read < 30; ++read) {
          pause(timings_.account_poll);
          PublishAccount now = read_selected_account(page);
          if (matches(now, key, name)) {
            remember_selection(now, std::nullopt);
            trace(&page, "发布账号已切换为任务指定账号", account_json(now));
            return;
          }
        }
        trace(&page, "点击后未确认发布账号已切换", {{"option", option_text}});
      }
    }
    pause(timings_.account_poll);
  }
  trace(&page, "未能自动选择任务指定的发布账号，保持当前账号");
}

browser::Locator TikTokPublicationExecutor::wait_for_asia_account_popup(const browser::Page& page,
                                                                        const browser::Locator& trigger,
                                                                        milliseconds budget) {
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  std::optional<Clock::time_point> last_click;
  EvidenceJson last_traced;
  while (true) {
    EvidenceJson state = asia_trigger_state(trigger);
    if (state.value("expanded", false) && !state.value("popup_id", "").empty()) {
      try {
        // The id travels as an argument: a quote or backslash in it cannot change the lookup.
        nlohmann::json box = page.evaluate(scripts::ASIA_LISTBOX_MARK, nlohmann::json::array({state["popup_id"]}),
                                           READ_TIMEOUT);
        if (box.value("found", false) && box.value("visible", false)) {
          trace(&page, "亚洲发布账号下拉框已展开", state);
          return page.locator(ASIA_LISTBOX_LOCATOR).first();
        }
      } catch (const browser::BrowserError& e) {
        state["popup_lookup_error"] = cut_error(e, 240);
      }
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    if (!last_click || now - *last_click >= timings_.asia_popup_click_every) {
      last_click = now;
      try {
        trigger.click(timings_.click_timeout);
        state["click_sent"] = true;
      } catch (const browser::BrowserError& e) {
        state["click_error"] = cut_error(e, 240);
      }
    }
    if (state != last_traced) {
      trace(&page, "等待亚洲发布账号下拉框展开", state);
      last_traced = state;
    }
    pause(timings_.asia_popup_poll);
  }
  throw PublicationAttentionError("发布账号下拉框未展开，无法读取可选账号");
}

void TikTokPublicationExecutor::wait_for_asia_account_selection(const browser::Page& page,
                                                                const std::vector<std::string>& trigger_selectors,
                                                                const std::string& chosen_name, milliseconds budget) {
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  while (Clock::now() < deadline) {
    auto trigger = find_visible(page, trigger_selectors, false, 0);
    if (trigger) {
      EvidenceJson state = asia_trigger_state(*trigger);
      if (state.value("has_selection", false) &&
          (chosen_name.empty() || normalize_account_identity(state.value("account_name", "")) ==
                                      normalize_account_identity(chosen_name))) {
        return;
      }
    }
    pause(timings_.asia_confirm_poll);
  }
  throw PublicationAttentionError("发布账号点击后未确认选中结果");
}

void TikTokPublicationExecutor::select_asia_publish_account(const browser::Page& page, const TaskRecord& task,
                                                            const FlowStep& step) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    asia_account_step_ = step.data();
  }
  const std::string key = text::trim(task_text(task, "tiktok_publish_account_key"));
  const std::string name = text::trim(task_text(task, "tiktok_publish_account_name"));
  const milliseconds budget(step.wait_ms());
  const std::vector<std::string> trigger_selectors = step.selectors("trigger_selectors");
  auto trigger = *find_visible(page, trigger_selectors, true, std::min(budget, timings_.account_trigger_wait).count());
  EvidenceJson opening = EvidenceJson::object();
  opening["account_key"] = key;
  opening["account_name"] = name;
  opening["trigger"] = asia_trigger_state(trigger);
  trace(&page, "开始打开亚洲发布账号下拉框", opening);

  browser::Locator listbox = wait_for_asia_account_popup(page, trigger, budget);
  const std::string option_selector = step.text("option_selector", "li[role='option']");
  auto deadline = Clock::now() + std::max(budget, milliseconds(1000));
  EvidenceJson last_options = EvidenceJson::array();
  while (Clock::now() < deadline) {
    std::vector<AsiaAccountOption> options;
    std::vector<int> indices;
    EvidenceJson errors = EvidenceJson::array();
    int raw_count = 0;
    try {
      browser::Locator all = listbox.locator(option_selector);
      raw_count = all.count();
      nlohmann::json read = all.evaluate_all(scripts::ASIA_OPTIONS);
      for (const auto& entry : read) {
        if (entry.contains("error")) {
          errors.push_back("option[" + std::to_string(entry.value("index", 0)) + "]: " +
                           entry.value("error", std::string()));
          continue;
        }
        if (!entry.value("visible", false)) continue;
        AsiaAccountOption option;
        option.selectable = entry.value("selectable", false);
        option.selected = entry.value("selected", false);
        option.country_code = entry.value("country_code", "");
        option.group_text = entry.value("group_text", "");
        option.account_key = entry.value("account_key", "");
        option.account_name = entry.value("account_name", "");
        options.push_back(option);
        indices.push_back(entry.value("index", 0));
      }
    } catch (const browser::BrowserError& e) {
      errors.push_back("option_count: " + cut_error(e, 240));
    }
    if (options.empty()) {
      pause(timings_.account_poll);
      continue;
    }
    bool first_capture = false;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      first_capture = !asia_listbox_captured_;
      asia_listbox_captured_ = true;
    }
    if (first_capture) {
      capture_dom_snippets(page, "亚洲发布账号下拉框 DOM",
                           {{"账号触发框", joined(trigger_selectors)},
                            {"账号列表弹窗", "[role='listbox']"},
                            {"账号候选项", "[role='listbox'] li[role='option']"}});
    }
    last_options = EvidenceJson::array();
    for (const auto& option : options) {
      last_options.push_back({{"account_key", option.account_key},
                              {"account_name", option.account_name},
                              {"selectable", option.selectable},
                              {"selected", option.selected}});
    }
    EvidenceJson read_details = EvidenceJson::object();
    read_details["raw_count"] = raw_count;
    read_details["readable_count"] = options.size();
    read_details["errors"] = errors;
    read_details["options"] = last_options;
    trace(&page, "已读取亚洲发布账号候选项", read_details);

    for (const auto& option : options) {
      bool saved = (!key.empty() && normalize_account_identity(option.account_key) == normalize_account_identity(key)) ||
                   (!name.empty() && normalize_account_identity(option.account_name) == normalize_account_identity(name));
      if (option.selected && saved) {
        PublishAccount identity = identity_of(option.account_key, option.account_name);
        {
          std::lock_guard<std::mutex> lock(state_mutex_);
          last_asia_account_ = identity;
        }
        trace(&page, "亚洲发布账号已选中保存账号", account_json(identity));
        return;
      }
    }
    auto chosen = choose_asia_account_option(options, key, name);
    if (chosen) {
      const AsiaAccountOption& option = options[*chosen];
      try {
        browser::Locator target = listbox.locator(option_selector).nth(indices[*chosen]);
        target.scroll_into_view(timings_.click_timeout);
        target.click(timings_.click_timeout);
        wait_for_asia_account_selection(page, trigger_selectors, option.account_name, timings_.asia_confirm_wait);
        PublishAccount identity = identity_of(option.account_key, option.account_name);
        {
          std::lock_guard<std::mutex> lock(state_mutex_);
          last_asia_account_ = identity;
        }
        EvidenceJson done = account_json(identity);
        auto confirmed = find_visible(page, trigger_selectors, false, 0);
        done["trigger"] = confirmed ? asia_trigger_state(*confirmed) : EvidenceJson::object();
        trace(&page, "已自动选择亚洲发布账号", done);
        notify_progress("已选择可用的 TikTok 发布账号");
        return;
      } catch (const browser::BrowserError& e) {
        trace(&page, "亚洲发布账号点击或校验失败，继续等待", {{"error", cut_error(e)}});
      } catch (const PublicationAttentionError& e) {
        trace(&page, "亚洲发布账号点击或校验失败，继续等待", {{"error", cut_error(e)}});
      }
    }
    pause(timings_.account_poll);
  }
  trace(&page, "亚洲发布账号未出现可选项", {{"options", last_options}});
  throw PublicationAttentionError("未找到可选择的发布账号，请在 TikTok 页面手工选择账号后继续");
}

}  // namespace korv::publication
