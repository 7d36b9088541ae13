// Making sure the seller centre shows the task's shop before any step runs. The menu is opened
// only when the switcher does not name the shop itself: a switcher that merely contains the name
// ("Shop" inside "Shop UK") is another shop, and a video posted there cannot be taken back.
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

// The switcher is both read for the current shop name and clicked to open the menu.
constexpr const char* LEGACY_SHOP_SWITCH_SELECTOR = "[data-uid='unified-nav-bar:profile'][role='button']";
constexpr const char* LEGACY_SHOP_MENU_SELECTOR = "[data-uid='unified-nav-bar:profile-popover']";
// Looked up inside the popover only, so a like element elsewhere on the page is not taken for a
// shop.
constexpr const char* LEGACY_SHOP_ITEM_SELECTOR = "[data-uid='shoppanel:div:95688']";
constexpr const char* NAVIGATION_LABEL = "TikTok 全局店铺菜单";
constexpr std::chrono::milliseconds READ_TIMEOUT{2000};

// Cleans the bytes before collapsing white space, so comparisons see one normal form. A failed
// read throws BrowserError, and each caller decides what that means: an empty reading, a skipped
// entry or "not confirmed yet".
std::string collapsed_text(const browser::Locator& locator) {
  return text::collapse_whitespace(text::sanitize_utf8(locator.inner_text(READ_TIMEOUT)));
}

// "interactive" is enough: the document is parsed, and late images or frames need not hold up the
// shop check.
bool document_ready(const browser::Page& page) {
  try {
    std::string state = page.evaluate(scripts::READY_STATE).get<std::string>();
    return state == "complete" || state == "interactive";
  } catch (const browser::BrowserError&) {
    // A page that cannot answer counts as ready, so this probe cannot block the flow by itself;
    // the shop text still has to match.
    return true;
  } catch (const nlohmann::json::exception&) {
    return true;
  }
}

}  // namespace

// Returns early only for a non-empty text that matches, has stayed the same for shop_text_stable
// and stands on a ready document. Otherwise it returns the reading made at the deadline, which may
// be empty or name another shop, so the caller must compare the result itself. Were
// shop_text_stable 500 ms, a name first read at 1200 ms could be returned from 1700 ms on.
std::string TikTokPublicationExecutor::wait_for_settled_shop_nav_text(const browser::Page& page,
                                                                      const browser::Locator& trigger,
                                                                      const std::string& expected_shop_name,
                                                                      std::optional<std::chrono::milliseconds> wait) {
  // The first paint may show an account or service label; a text that does not name the shop
  // gets the whole grace period, so that a late shop name can replace it.
  auto deadline = Clock::now() + wait.value_or(timings_.shop_settle_wait);
  std::string last;
  auto changed = Clock::now();
  // Makes the first reading start the stability clock even when it is empty and so equals the
  // initial `last`.
  bool first = true;
  while (true) {
    // Starts empty on each pass: a failed read then counts as a changed text and restarts the
    // stability clock, instead of letting the old text age.
    std::string current;
    try {
      current = collapsed_text(trigger);
    } catch (const browser::BrowserError&) {
    }
    auto now = Clock::now();
    if (first || current != last) {
      last = current;
      changed = now;
      first = false;
    }
    if (!current.empty() && now - changed >= timings_.shop_text_stable && document_ready(page) &&
        shop_text_matches(current, expected_shop_name)) {
      return current;
    }
    // Tested after the reading, so even a wait of zero yields one real look at the switcher.
    if (now >= deadline) return current;
    pause(timings_.shop_settle_poll);
  }
}

// Returns only when the switcher already equals the task's shop or a switch has been confirmed
// twice; a missing control, an absent shop or an unconfirmed switch ends in
// PublicationAttentionError. The steps build on each other: find the switcher, let its text
// settle, open the menu, choose an entry, click it, confirm.
void TikTokPublicationExecutor::ensure_shop_selected(const browser::Page& page, const TaskRecord& task) {
  const std::string expected = text::trim(task_text(task, "shop_name"));
  if (expected.empty()) throw PublicationAttentionError("发布任务缺少店铺名称，无法校验 TikTok 当前商户");

  // Not finding the switcher is allowed here, because one reload and a second search follow before
  // the task is handed over.
  auto trigger = find_visible(page, {LEGACY_SHOP_SWITCH_SELECTOR}, false, timings_.shop_nav_first_wait.count());
  if (!trigger) {
    trace(&page, std::string("未找到 ") + NAVIGATION_LABEL + "，重载页面后重试", {{"url", page.url()}});
    try {
      // A failed reload is only traced: the navigation bar may still turn up during the retry
      // wait, and that search decides.
      page.reload(timings_.navigation);
    } catch (const browser::BrowserError& e) {
      trace(&page, "重新加载发布页失败，将继续等待导航栏", {{"error", cut_error(e)}});
    }
    trigger = find_visible(page, {LEGACY_SHOP_SWITCH_SELECTOR}, false, timings_.shop_nav_retry_wait.count());
  }
  if (!trigger) {
    // Captured before the throw, while the page still shows the state that lacked the switcher.
    capture_page(page, "shop-nav-missing");
    trace(&page, std::string("重载后仍未找到 ") + NAVIGATION_LABEL + "，转人工", {{"url", page.url()}});
    throw PublicationAttentionError(std::string("找不到流程所需页面控件：") + LEGACY_SHOP_SWITCH_SELECTOR +
                                    "（已重载页面重试一次）");
  }

  const std::string current = wait_for_settled_shop_nav_text(page, *trigger, expected);
  // The settled text may be a mere deadline reading, so equality is tested here before the menu is
  // skipped.
  const bool already = shop_text_equals(current, expected);
  EvidenceJson checked = EvidenceJson::object();
  checked["expected_shop_name"] = expected;
  checked["current_nav_text"] = current;
  checked["already_matches"] = already;
  trace(&page, "检查 TikTok 当前店铺", checked);
  if (already) {
    trace(&page, "TikTok 当前店铺已匹配，跳过店铺选择");
    return;
  }

  try {
    trigger->click(timings_.click_timeout);
  } catch (const browser::BrowserError& e) {
    throw PublicationAttentionError("无法打开 TikTok 店铺选择菜单：" + cut_error(e));
  }
  auto popover = find_visible(page, {LEGACY_SHOP_MENU_SELECTOR}, true, timings_.shop_menu_wait.count());

  // The three lists run in parallel, so one index fits them all: `texts` holds whole names for
  // matching, `candidates` shortened ones for the error message, `entries` the locators to click.
  std::vector<std::string> candidates;
  std::vector<std::string> texts;
  std::vector<browser::Locator> entries;
  std::optional<std::size_t> chosen;
  auto menu_deadline = Clock::now() + timings_.shop_menu_wait;
  while (true) {
    // Emptied on each pass, so that `chosen` refers to entries read in the same pass.
    candidates.clear();
    texts.clear();
    entries.clear();
    browser::Locator items = popover->locator(LEGACY_SHOP_ITEM_SELECTOR);
    int count = 0;
    try {
      count = items.count();
    } catch (const browser::BrowserError& e) {
      throw PublicationAttentionError("无法读取 TikTok 店铺候选项：" + cut_error(e));
    }
    for (int i = 0; i < count; ++i) {
      browser::Locator entry = items.nth(i);
      try {
        // Hidden entries are left out, so positions in the lists can differ from `i`. With three
        // items and the first hidden, texts[0] belongs to items.nth(1); the click therefore goes
        // through `entries`, not back through `items`.
        if (!entry.is_visible()) continue;
        // Read before the first push: an entry that vanishes here is skipped whole and the lists
        // stay aligned.
        std::string entry_text = collapsed_text(entry);
        texts.push_back(entry_text);
        candidates.push_back(text::cut(entry_text, 160));
        entries.push_back(entry);
      } catch (const browser::BrowserError&) {
      }
    }
    chosen = choose_shop_entry(texts, expected);
    // Polling goes on only while no visible entry could be read. Once there are texts, a missing
    // match ends the loop and is reported with the names found.
    if (chosen || !texts.empty() || Clock::now() >= menu_deadline) break;
    pause(timings_.shop_menu_poll);
  }

  if (!chosen) {
    EvidenceJson details = EvidenceJson::object();
    details["expected_shop_name"] = expected;
    details["candidates"] = candidates;
    trace(&page, "TikTok 店铺菜单中未找到任务店铺", details);
    throw PublicationAttentionError("TikTok 店铺菜单中未找到任务店铺“" + expected + "”，当前可选：" +
                                    (candidates.empty() ? std::string("无") : joined(candidates, "、")));
  }
  const std::string chosen_text = texts[*chosen];
  try {
    entries[*chosen].scroll_into_view(timings_.click_timeout);
    entries[*chosen].click(timings_.click_timeout);
  } catch (const browser::BrowserError& e) {
    throw PublicationAttentionError("无法选择 TikTok 店铺“" + expected + "”：" + cut_error(e));
  }

  // The switch counts when the switcher's text fits the chosen entry, the menu is gone and the
  // document is ready. A browser error means "not yet", since the page may be changing under the
  // read.
  auto confirmed = [&] {
    try {
      std::string now_text = collapsed_text(page.locator(LEGACY_SHOP_SWITCH_SELECTOR).first());
      if (!shop_switch_confirmed(now_text, chosen_text, texts, expected)) return false;
      if (page.locator(LEGACY_SHOP_MENU_SELECTOR).first().is_visible()) return false;
      return document_ready(page);
    } catch (const browser::BrowserError&) {
      return false;
    }
  };
  auto confirm_deadline = Clock::now() + timings_.shop_confirm_wait;
  while (Clock::now() < confirm_deadline) {
    if (confirmed()) {
      // One good look may catch a passing state, so the same conditions must hold again after a
      // pause. If they do not, polling resumes until the deadline.
      pause(timings_.shop_confirm_recheck);
      if (confirmed()) {
        trace(&page, "TikTok 店铺已确认并等待页面稳定", {{"shop", expected}});
        return;
      }
    }
    pause(timings_.shop_menu_poll);
  }
  // The message gives whole seconds, rounded down: a wait of 15500 ms reads as 15.
  throw PublicationAttentionError("已请求切换到 TikTok 店铺“" + expected + "”，但页面未在 " +
                                  std::to_string(timings_.shop_confirm_wait.count() / 1000) + " 秒内完成稳定校验");
}

// Evidence for a trace or report, so a browser failure does not escape: the answer is then an
// object with the URL, or an empty one if that fails too, and the shortened error.
EvidenceJson TikTokPublicationExecutor::asia_page_description(const browser::Page& page) {
  try {
    nlohmann::json described = page.evaluate(scripts::ASIA_PAGE_DESCRIPTION, nlohmann::json::array(), READ_TIMEOUT);
    // Goes through text to turn the evaluation's JSON type into EvidenceJson.
    return EvidenceJson::parse(described.dump());
  } catch (const browser::BrowserError& e) {
    EvidenceJson out = EvidenceJson::object();
    try {
      out["url"] = page.url();
    } catch (const browser::BrowserError&) {
      out["url"] = "";
    }
    out["inspection_error"] = cut_error(e, 500);
    return out;
  }
}

// A task without publish_url gives an empty expected_url, and the message is built from the same
// two values that are recorded beside it.
EvidenceJson TikTokPublicationExecutor::asia_redirect_check(const browser::Page& page, const TaskRecord& task) {
  EvidenceJson out = EvidenceJson::object();
  out["expected_url"] = task_text(task, "publish_url");
  out["actual_url"] = page.url();
  out["message"] = asia_redirect_message(out["expected_url"], out["actual_url"]);
  return out;
}

}  // namespace korv::publication
