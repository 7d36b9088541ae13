// DOM captures, page captures and the periodic sampler. A capture never changes the page and
// reports its own failures inside its records.
#include <fstream>

#include "browser/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/page_scripts.h"
#include "publication/executor/publication_executor.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

// As a target, this list reports matches of any of its selectors. As a scope, only the first match
// in document order is used, which need not come from the first selector listed.
constexpr const char* DRAWER_SCOPE =
    ".content-arco-drawer, .theme-arco-drawer, [class*='drawer-content'], [data-tid='m4b_drawer']";
constexpr const char* ACCOUNT_CONTROLS =
    "[role='combobox'], [role='listbox'], [data-tid*='account'], [data-tid*='shop'], .core-select, "
    ".core-select-multiple, .theme-arco-select";
// The sampler's narrower list: it leaves out the listbox role that the one-off capture includes.
constexpr const char* SAMPLED_ACCOUNT_CONTROLS =
    "[role='combobox'], [data-tid*='account'], [data-tid*='shop'], .core-select, .core-select-multiple, "
    ".theme-arco-select";
constexpr const char* SELECTED_ACCOUNT_TAGS =
    ".pulse-input-tag-item, [class*='tag-item'], [data-tid*='account'] [class*='tag']";
constexpr const char* ACCOUNT_OPTIONS = "[role='option']";
constexpr const char* PRODUCT_AND_AI_CONTROLS =
    "[data-tid*='product'], [data-tid*='aigc'], #is_aigc_content_input, #disclose_posting_input";
constexpr const char* PRODUCT_ROWS =
    "[role='dialog'] [role='row'], .content-arco-table tbody tr, .theme-arco-table tbody tr";
// The screenshot and the page content each get this full limit, since it is passed to both calls.
constexpr std::chrono::milliseconds CAPTURE_TIMEOUT{10000};

}  // namespace

// Builds one record per target, in the order given, and writes them together under one label. A
// target that fails on a browser or JSON error keeps its place with an error text, and the next
// one is still tried. Any other exception leaves the method before the log is written, so the
// records gathered so far are lost.
void TikTokPublicationExecutor::capture_dom_snippets(const browser::Page& page, const std::string& label,
                                                     const std::vector<CaptureTarget>& targets,
                                                     CaptureLimits limits) {
  EvidenceJson records = EvidenceJson::array();
  for (const auto& target : targets) {
    EvidenceJson entry = EvidenceJson::object();
    entry["name"] = target.name;
    entry["selector"] = target.selector;
    entry["scope"] = target.scope;
    // Zero and empty values go in first, so a failed record has the same keys as a good one.
    entry["count"] = 0;
    entry["visible"] = 0;
    entry["elements"] = EvidenceJson::array();
    if (text::trim(target.selector).empty()) {
      entry["error"] = "empty selector";
      records.push_back(entry);
      continue;
    }
    try {
      std::optional<browser::Locator> scope;
      if (!target.scope.empty()) {
        // This inner try keeps a scope failure from counting as the target's failure. If the first
        // drawer match is not visible, a search for [data-tid] covers the whole page, while the
        // record still names the scope that was asked for.
        try {
          browser::Locator first = page.locator(target.scope).first();
          if (first.count() > 0 && first.is_visible()) scope = first;
        } catch (const browser::BrowserError&) {
          // A scope the page cannot test: the page itself is the root.
        }
      }
      browser::Locator matches = scope ? scope->locator(target.selector) : page.locator(target.selector);
      // One resolution of the selector gives both the count and the snippets.
      nlohmann::json found = matches.evaluate_all(
          scripts::ELEMENT_SNIPPETS, nlohmann::json::array({limits.per_selector, limits.text_chars, limits.html_chars}));
      // An answer that is not an object makes this call throw, and the JSON handler below turns
      // that into the record's error.
      entry["count"] = found.value("count", 0);
      if (found.contains("elements") && found["elements"].is_array()) {
        // The page's answer is plain json and the records are ordered_json, so each element passes
        // through text to change type.
        for (const auto& element : found["elements"]) entry["elements"].push_back(EvidenceJson::parse(element.dump()));
      }
      // Counts the snippets received, not the matches: an answer with count 20 and 8 elements is
      // logged as visible 8.
      entry["visible"] = entry["elements"].size();
    } catch (const browser::BrowserError& e) {
      entry["error"] = cut_error(e, 300);
    } catch (const nlohmann::json::exception& e) {
      entry["error"] = cut_error(e, 300);
    }
    records.push_back(entry);
  }
  write_inspection_log(label, records);
}

// Writes three inspection records for one label: the controls of the page, the data-tid elements
// of the drawer, and whole sections of it. Targets without a third value have no scope and search
// the page.
void TikTokPublicationExecutor::capture_publish_selection_state(const browser::Page& page, const std::string& label) {
  capture_dom_snippets(page, label,
                       {{"发布抽屉", DRAWER_SCOPE},
                        {"账号选择控件", ACCOUNT_CONTROLS},
                        {"已选账号标签", SELECTED_ACCOUNT_TAGS},
                        {"账号候选项", ACCOUNT_OPTIONS},
                        {"商品与 AI 控件", PRODUCT_AND_AI_CONTROLS}},
                       {8, 1500, 500});
  capture_dom_snippets(page, label + "（data-tid 控件清单）", {{"抽屉内 data-tid 控件", "[data-tid]", DRAWER_SCOPE}},
                       {60, 900, 200});
  // Finds a collapse item by text anywhere inside it, so a heading that another section also
  // contains matches both. The heading is placed between single quotes and must not contain one
  // itself.
  auto section = [](const std::string& heading) {
    return "[data-tid='m4b_collapse_item']:has-text('" + heading + "')";
  };
  capture_dom_snippets(page, label + "（账号/商品区块完整 DOM）",
                       {{"发布账号区块", section("发布账号"), DRAWER_SCOPE},
                        {"TikTok 账号详情区块", section("TikTok 账号详情"), DRAWER_SCOPE},
                        {"商品区块", section("添加商品"), DRAWER_SCOPE},
                        {"发布偏好区块", section("发布偏好"), DRAWER_SCOPE}},
                       {3, 8000, 800});
}

void TikTokPublicationExecutor::capture_periodic_sample(const browser::Page& page) {
  capture_dom_snippets(page, "周期采样",
                       {{"账号选择控件", SAMPLED_ACCOUNT_CONTROLS},
                        {"已选账号标签", SELECTED_ACCOUNT_TAGS},
                        {"账号候选项", ACCOUNT_OPTIONS},
                        {"商品与 AI 控件", PRODUCT_AND_AI_CONTROLS},
                        {"商品结果行", PRODUCT_ROWS}},
                       {8, 1200, 500});
}

// Samples first and waits afterwards, so the first record comes at once. A stop request is looked
// at before each sample and after a failed one.
void TikTokPublicationExecutor::sample_publish_dom_periodically(const browser::Page& page, std::stop_token stop) {
  // Covers the phases in which a person picks an account or a product by hand.
  while (!stop.stop_requested()) {
    try {
      capture_periodic_sample(page);
    } catch (const std::exception& e) {
      // A failure after the stop request ends the loop without a message, as the run no longer
      // wants samples.
      if (stop.stop_requested()) break;
      RunEvidence::print_line("[DOM-INSPECT] 周期采样失败: " + cut_error(e, 200));
    }
    // Standing outside the try, the wait also follows a failed sample, so a page that keeps
    // failing is not queried in a tight loop.
    pause(timings_.dom_sampler_interval);
  }
}

// Needs an opened evidence folder: with an empty one the names below would resolve against the
// working directory. The three reads have a try each, so a failed screenshot still leaves the HTML
// and the address. The folder is returned even when nothing could be saved.
std::string TikTokPublicationExecutor::capture_page(const browser::Page& page, const std::string& label) {
  std::filesystem::path folder = evidence_.folder();
  try {
    page.screenshot(folder / (label + ".png"), CAPTURE_TIMEOUT);
  } catch (const browser::BrowserError&) {
  }
  try {
    // The content is read before the file is opened, so a failed read does not truncate an earlier
    // capture of the same label.
    std::string html = page.content(CAPTURE_TIMEOUT);
    std::ofstream(folder / (label + ".html"), std::ios::binary | std::ios::trunc) << html;
  } catch (const browser::BrowserError&) {
  }
  try {
    std::string address = page.url();
    // The name is fixed, so this file holds the address of the latest capture, while the other two
    // are kept per label.
    std::ofstream(folder / "page-url.txt", std::ios::binary | std::ios::trunc) << address;
  } catch (const browser::BrowserError&) {
  }
  return folder.string();
}

}  // namespace korv::publication
