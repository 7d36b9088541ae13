// Submitting the video to TikTok's quality check. A submission uses one of the day's checks and
// cannot be taken back: nothing is clicked without a positive reading of the allowance, the
// linkage record and the intent write-back come before the click, and a submission counts only
// when the platform's receipt is shown, watched in parallel with the click so that the
// operator's own click, or one of ours held up by an overlay, is still recognised.
#include <regex>

#include "browser/errors.h"
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "publication/executor/selection_scripts.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds one read of one frame or element, not a whole wait, so a loop over several frames can run
// past its own deadline while a slow read ends.
constexpr milliseconds PROBE_TIMEOUT{3000};
// Goes into the trace as evidence and selects nothing itself. The search uses the same list
// written inside scripts::QUALITY_RECEIPT, so change the two together.
constexpr const char* RECEIPT_CONTAINER_SELECTOR = "[role='dialog'], .content-arco-modal, .theme-arco-modal";
// Used when the flow step supplies no non-blank success text. Matching is by containment, so the
// third entry also covers the two longer Chinese ones before it.
const std::vector<std::string> RECEIPT_TEXTS = {"我们正在检查你的视频质量", "正在检查你的视频质量", "检查你的视频质量",
                                                "Your video has been posted!"};

// "今日", white space, "剩余", white space, a number, white space, "次质检"; white space being
// Unicode white space, the text is searched with it collapsed to single ASCII spaces.
const std::regex& quota_pattern() {
  // Group 1 is the number: "今日剩余 3 次质检" gives "3". The pattern runs over UTF-8 bytes, and its only
  // optional character is the ASCII space, so no quantifier splits a multi-byte character.
  static const std::regex pattern("今日 ?剩余 ?([0-9]+) ?次质检");
  return pattern;
}

// An id that is too short does not end the search: "VideoID=abc VideoID=v0123456789" skips the
// first and gives "v0123456789".
std::string video_id_in(const std::string& value) {
  static const std::regex VIDEO_ID("VideoID=([A-Za-z0-9_-]{8,})");
  std::smatch match;
  if (std::regex_search(value, match, VIDEO_ID)) return match[1].str();
  return "";
}

}  // namespace

// Polls the text of the frames until one shows the allowance. A positive number returns, zero
// throws QualitySubmissionQuotaExhausted, and no reading before the deadline throws
// PublicationAttentionError. `action` only completes the operator's messages.
void TikTokPublicationExecutor::raise_if_quality_submission_quota_exhausted(const browser::Page& page,
                                                                            const std::string& action) {
  const milliseconds wait = timings_.quality_quota_wait;
  auto deadline = Clock::now() + wait;
  std::string body_sample;
  bool sampled = false;
  while (true) {
    std::vector<browser::Frame> frames = page.frames();
    if (frames.empty()) frames.push_back(page.main_frame());
    for (const browser::Frame& frame : frames) {
      std::string body;
      try {
        body = text::collapse_whitespace(text::sanitize_utf8(frame.text(PROBE_TIMEOUT)));
      } catch (const browser::BrowserError&) {
        // A frame that cannot be read now is skipped, since another frame may hold the text and
        // the next pass tries this one again.
        continue;
      }
      // Keeps the start of the first readable frame, even if that is empty, to show in the trace
      // what the page held when no allowance was found.
      if (!sampled) {
        body_sample = text::cut(body, 300);
        sampled = true;
      }
      std::smatch match;
      if (!std::regex_search(body, match, quota_pattern())) continue;
      // Twelve digits always fit a long long, so an absurdly long number on the page cannot make
      // stoll throw out of range.
      long long remaining = std::stoll(match[1].str().substr(0, 12));
      EvidenceJson details = EvidenceJson::object();
      details["frame_url"] = frame.url();
      details["remaining"] = remaining;
      if (remaining == 0) {
        trace(&page, "检测到今日质检额度为零，已阻止" + action, details);
        throw QualitySubmissionQuotaExhausted("TikTok 显示今日剩余 0 次质检，未" + action);
      }
      trace(&page, "已确认今日质检额度，允许" + action, details);
      return;
    }
    // Tested after a full pass, so the frames are read once even with a wait of zero.
    if (Clock::now() >= deadline) break;
    pause(timings_.quality_quota_poll);
  }
  EvidenceJson details = EvidenceJson::object();
  details["waited_ms"] = wait.count();
  details["body_sample"] = body_sample;
  trace(&page, "未读取到今日质检额度，已停止本轮提交", details);
  // An unknown allowance stops the submission just as zero does, but with the error that asks for
  // a person.
  throw PublicationAttentionError("未读取到 TikTok 今日剩余质检次数，已停止提交以避免误耗配额");
}

// Tries the cover input's value, then that input's inner HTML, then the whole drawer, and returns
// the first id found. An empty result is a normal ending, and submit_quality_check records it as
// it is.
std::string TikTokPublicationExecutor::read_uploaded_video_id(const browser::Page& page) {
  std::vector<std::function<std::string()>> sources = {
      [&] { return page.locator("#custom_cover_url_input").first().get_attribute("value", PROBE_TIMEOUT).value_or(""); },
      [&] { return page.locator("#custom_cover_url_input").first().inner_html(PROBE_TIMEOUT); },
      [&] { return page.locator("[data-tid='m4b_drawer']").first().inner_html(PROBE_TIMEOUT); },
  };
  for (const auto& source : sources) {
    try {
      std::string id = video_id_in(source());
      if (!id.empty()) return id;
    } catch (const browser::BrowserError&) {
    }
  }
  return "";
}

// Looks once, without waiting: first for the step's own selectors, then for the receipt text in
// each frame. `step` may be null, which leaves only the built-in texts.
bool TikTokPublicationExecutor::has_quality_receipt(const browser::Page& page, const FlowStep* step) {
  std::vector<std::string> selectors = step ? step->selectors("success_selectors") : std::vector<std::string>{};
  if (!selectors.empty() && find_visible(page, selectors, false, 0)) {
    trace(&page, "质检回执弹窗命中（精确选择器）", {{"selectors", selectors}});
    return true;
  }
  std::vector<std::string> texts;
  for (const auto& wanted : step ? step->texts("success_texts") : std::vector<std::string>{}) {
    // Blank texts are dropped here so that a list of nothing but blanks still falls back to
    // RECEIPT_TEXTS.
    if (!text::is_blank(wanted)) texts.push_back(wanted);
  }
  if (texts.empty()) texts = RECEIPT_TEXTS;
  for (const browser::Frame& frame : page.frames()) {
    try {
      // The outer array is the argument list, so the script receives all the texts as its one
      // parameter. Anything but a JSON true counts as no receipt.
      if (frame.evaluate(scripts::QUALITY_RECEIPT, nlohmann::json::array({texts}), PROBE_TIMEOUT) != true) continue;
      EvidenceJson details = EvidenceJson::object();
      details["frame_url"] = frame.url();
      details["container_selector"] = RECEIPT_CONTAINER_SELECTOR;
      details["texts"] = texts;
      trace(&page, "质检回执弹窗命中（跨 frame 文案兜底）", details);
      return true;
    } catch (const browser::BrowserError&) {
    }
  }
  return false;
}

bool TikTokPublicationExecutor::wait_for_quality_receipt(const browser::Page& page, const FlowStep* step,
                                                         milliseconds wait) {
  // Watches for at least one second: a budget of 200 ms becomes 1000 ms.
  auto deadline = Clock::now() + std::max(wait, milliseconds(1000));
  while (true) {
    try {
      if (has_quality_receipt(page, step)) return true;
    } catch (const browser::BrowserError&) {
    }
    if (Clock::now() >= deadline) break;
    pause(timings_.quality_receipt_poll);
  }
  EvidenceJson details = EvidenceJson::object();
  details["selectors"] = step ? step->selectors("success_selectors") : std::vector<std::string>{};
  details["texts"] = step ? step->texts("success_texts") : std::vector<std::string>{};
  EvidenceJson frames = EvidenceJson::array();
  try {
    for (const browser::Frame& frame : page.frames()) frames.push_back(frame.url());
  } catch (const browser::BrowserError&) {
  }
  details["frames"] = frames;
  trace(&page, "限时内未观察到质检回执弹窗", details);
  return false;
}

// The order matters: wait for the button, clean the product name, read the identifiers, store the
// intent, then click. Returning normally means the receipt was seen; a missing receipt ends in
// PublicationAttentionError.
void TikTokPublicationExecutor::submit_quality_check(const browser::Page& page, const FlowStep& step) {
  const milliseconds budget(step.wait_ms());
  browser::Locator button = *find_visible(page, step.selectors(), true, budget.count());
  wait_for_enabled(button, budget.count(), &page, "「检查质量」按钮（视频上传完成前平台会禁用它）");
  prepare_product_name_for_submission(page, "质检提交");

  // Account, product and video are read before the click and handed unchanged to
  // quality_submitted, so the record does not depend on what the page shows afterwards.
  PublishAccount account = read_selected_account(page);
  std::string product = read_selected_product_id(page);
  std::string video = read_uploaded_video_id(page);
  EvidenceJson linkage = EvidenceJson::object();
  linkage["account_key"] = account.account_key;
  linkage["account_name"] = account.account_name;
  linkage["product_id"] = product;
  linkage["video_id"] = video;
  trace(&page, "提交质检前记录账号、商品与视频标识", linkage);

  const std::string evidence = evidence_.folder().string();
  // The intent is stored before the click; a refusal (the task moved on) stops here.
  if (callbacks_.quality_submission_pending) callbacks_.quality_submission_pending(evidence);

  // The race: the receipt wait and the click as two side tasks; both are discarded (stopped and
  // joined) before this returns, so our click never lands after the receipt was seen.
  auto signal = std::make_shared<TaskFinishSignal>();
  // Both tasks capture locals by reference, so they must be joined before this scope ends. "yes"
  // means the receipt was seen, and an empty string means the time ran out.
  SideTask receipt([&](std::stop_token) { return std::string(wait_for_quality_receipt(page, &step, budget) ? "yes" : ""); },
                   signal);
  SideTask click(
      [&](std::stop_token) {
        // The drawer's footer carries floating widgets that would take a plain click.
        click_control(page, button, budget.count(), "“检查质量”按钮");
        return std::string("clicked");
      },
      signal);
  signal->wait([&] { return receipt.finished() || click.finished(); });
  bool accepted = false;
  std::string click_error;
  // Holds only when the receipt came while our click was still under way, which points to a click
  // made by someone else.
  if (receipt.finished() && receipt.result().value_or("") == "yes" && !click.finished()) {
    click.stop_and_join();
    trace(&page, "质检回执先于自动点击出现，视为平台已受理", {{"manual_click", true}});
    accepted = true;
  } else {
    if (click.finished()) {
      try {
        // Reading the result rethrows what the click task threw. That is only noted, because the
        // receipt can still appear after a click by the operator.
        click.result();
      } catch (const std::exception& e) {
        click_error = cut_error(e, 300);
        trace(&page, "自动点击“检查质量”未成功，继续等待平台回执", {{"error", click_error}});
      }
    }
    // Whatever became of the click, the receipt watch runs to its own end, and its answer alone
    // decides acceptance.
    signal->wait([&] { return receipt.finished(); });
    try {
      accepted = receipt.result().value_or("") == "yes";
    } catch (const std::exception& e) {
      trace(&page, "等待质检回执时出现异常", {{"error", cut_error(e, 300)}});
    }
    if (accepted && !click_error.empty()) {
      trace(&page, "自动点击虽未成功，但平台回执已出现，按已受理处理");
    } else if (accepted) {
      trace(&page, "质检回执弹窗已确认，提交完成");
    } else if (click_error.empty()) {
      trace(&page, "自动点击已完成，但限时内未观察到质检回执弹窗");
    }
  }
  click.stop_and_join();
  receipt.stop_and_join();

  // The intent is already stored and the platform may still have accepted, so this asks for a
  // person instead of clicking again.
  if (!accepted) {
    capture_page(page, "quality-receipt-timeout");
    EvidenceJson details = EvidenceJson::object();
    details["control"] = describe_locator(button);
    details["enabled"] = is_enabled(button);
    if (!click_error.empty()) details["click_error"] = click_error;
    trace(&page, "质检提交未获回执，按钮当时状态", details);
    throw PublicationAttentionError(
        "限时内未观察到质检回执弹窗（自动点击也未能完成）；请人工确认平台是否已受理，再决定是否重试，避免重复提交消耗质检配额");
  }
  // Reached only with a receipt. The evidence folder is the one that was given to
  // quality_submission_pending.
  capture_page(page, "quality-submitted");
  if (callbacks_.quality_submitted) callbacks_.quality_submitted(evidence, account, product, video);
}

}  // namespace korv::publication
