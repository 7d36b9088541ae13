/*
 * Holds the text rules of the quality poll: it pulls ids out of a row's HTML, sorts status cells
 * into classes, decides whether the final click may happen and words the stage-two outcome. The
 * functions work on their arguments and constant patterns, with no browser and no shared mutable
 * state. Cell texts and configured words pass through the same normalisation, so line breaks and
 * doubled spaces don't spoil a match. The poll classifies the row first, asks the publish gate
 * once the final page is ready and builds the message last.
 */
#include "publication/executor/quality_poll_rules.h"

#include <regex>
#include <vector>

#include "publication/executor/flow_file.h"
#include "store/base/text.h"

namespace korv::publication {

namespace {

const std::regex VIDEO_ID_PATTERN("VideoID=([A-Za-z0-9_-]{8,})");
// The group can itself match "_" and digits, so it backs off just far enough to leave the last
// number: "short_video_7400000001_0" gives "7400000001".
const std::regex LIST_VIDEO_CONTAINER_PATTERN("short_video_([A-Za-z0-9_-]{8,})_[0-9]+");
// The lookahead rejects a run of 21 or more digits, which would otherwise be cut to its first 20
// and yield a wrong id.
const std::regex LIST_PRODUCT_ID_PATTERN("ID:\\s*([0-9]{18,20})(?![0-9])");

std::string first_group(const std::string& value, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(value, match, pattern) ? match[1].str() : "";
}

// The profile's texts of `key`, or the defaults when the key is absent; blank entries skipped.
std::vector<std::string> poll_texts(const nlohmann::ordered_json& plan, const char* key,
                                    std::vector<std::string> defaults) {
  // Stays empty for an empty array or a value of another type, so that class can't match at all;
  // only an absent or null key brings the defaults.
  std::vector<std::string> out;
  auto it = plan.is_object() ? plan.find(key) : plan.end();
  if (!plan.is_object() || it == plan.end() || it->is_null()) {
    out = std::move(defaults);
  } else if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
  }
  std::vector<std::string> kept;
  for (auto& entry : out) {
    std::string cleaned = normalize_cell_text(entry);
    if (!cleaned.empty()) kept.push_back(cleaned);
  }
  return kept;
}

bool contains_any(const std::string& cell, const std::vector<std::string>& texts) {
  for (const auto& wanted : texts) {
    if (cell.find(wanted) != std::string::npos) return true;
  }
  return false;
}

std::string trimmed_field(const nlohmann::ordered_json& task, const char* key) {
  auto it = task.find(key);
  if (it == task.end() || !it->is_string()) return "";
  return text::trim(it->get<std::string>());
}

}  // namespace

std::string extract_video_id(const std::string& value) { return first_group(value, VIDEO_ID_PATTERN); }

std::string extract_row_video_id(const std::string& row_html) {
  // The id in the container name wins; the "VideoID=" form is used only when there is no such
  // container.
  std::string container = first_group(row_html, LIST_VIDEO_CONTAINER_PATTERN);
  return container.empty() ? extract_video_id(row_html) : container;
}

std::string extract_row_product_id(const std::string& row_html) {
  return first_group(row_html, LIST_PRODUCT_ID_PATTERN);
}

std::string normalize_cell_text(const std::string& value) {
  std::string valid = text::sanitize_utf8(value);
  std::string out;
  bool space = false;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t c = text::decode_at(valid, pos);
    if (text::is_unicode_space(c)) {
      // Remembers a gap instead of writing it. Leading space is dropped because `out` is still
      // empty, and trailing space because no character follows to write it: "  A \n B " becomes "A
      // B".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(valid, start, pos - start);
  }
  return out;
}

std::string classify_quality_status(const std::string& cell_text, const nlohmann::ordered_json& poll_plan) {
  const std::string cell = normalize_cell_text(cell_text);
  if (cell.empty()) return "unknown";
  // Must come before the failed test: the default pass text "没有问题" contains the failed text "有问题",
  // so the reverse order would report a pass as a failure.
  if (contains_any(cell, poll_texts(poll_plan, "passed_texts", {"没有问题"}))) return "passed";
  if (contains_any(cell, poll_texts(poll_plan, "failed_texts", {"有问题", "未通过", "不通过"}))) return "failed";
  if (contains_any(cell, poll_texts(poll_plan, "pending_texts", {"质检中", "检查中", "待质检"}))) return "pending";
  return "unknown";
}

std::string classify_publish_status(const std::string& cell_text, const nlohmann::ordered_json& poll_plan) {
  const std::string cell = normalize_cell_text(cell_text);
  return contains_any(cell, poll_texts(poll_plan, "published_texts", {"已发布", "发布成功"})) ? "published"
                                                                                                : "unpublished";
}

// Checks run from the task's mode to the plan's switch, its final step and an earlier submission,
// and the first that fails names the reason. enter_stage_two acts on these strings, so they must
// stay in step with it. A missing, blank or non-string mode counts as manual.
std::pair<bool, std::string> quality_auto_publish_decision(const nlohmann::ordered_json& task,
                                                            const nlohmann::ordered_json& publish_plan) {
  std::string mode = trimmed_field(task, "publish_mode");
  if ((mode.empty() ? "manual" : mode) != "scheduled_publish") return {false, "manual_task"};
  auto automatic = publish_plan.is_object() ? publish_plan.find("auto_final_publish") : publish_plan.end();
  // Only a JSON `true` turns publishing on; a missing key or the string "true" leaves it disabled.
  if (!publish_plan.is_object() || automatic == publish_plan.end() || !automatic->is_boolean() ||
      !automatic->get<bool>()) {
    return {false, "disabled"};
  }
  bool final_step = false;
  auto steps = publish_plan.find("steps");
  if (steps != publish_plan.end() && steps->is_array()) {
    for (const auto& step : *steps) {
      if (!step.is_object()) continue;
      auto type = step.find("type");
      auto final_value = step.find("final");
      if (type != step.end() && type->is_string() && text::trim(type->get<std::string>()) == "handoff" &&
          final_value != step.end() && final_value->is_boolean() && final_value->get<bool>()) {
        final_step = true;
      }
    }
  }
  if (!final_step) return {false, "final_step_missing"};
  auto submitted = task.find("final_submission_at");
  // Null and blank text mean not yet submitted. Other values, whatever their type, block a repeat
  // submission.
  if (submitted != task.end() && !submitted->is_null() &&
      !(submitted->is_string() && text::trim(submitted->get<std::string>()).empty())) {
    return {false, "already_triggered"};
  }
  return {true, "allowed"};
}

// The order matters: exact states and the account and product prefixes come before the general
// "skipped:" test, which would otherwise swallow them. States without a text of their own, such as
// "partial" or "detail_only", are worded by whether the drawer opened.
std::string stage_two_message(const std::string& state, bool drawer_opened, long long handoff_minutes) {
  if (state == "final_page_ready") return "TikTok 质检已通过，已进入最终发布页并勾选 AI 生成内容，等待人工发布";
  if (state == "manual_closed") {
    return "TikTok 质检已通过，但最终发布页在等待期间被关闭；请用「立即发布」重试或到 TikTok 后台核对";
  }
  if (state == "manual_timeout") {
    return "TikTok 质检已通过，最终发布页已就绪但等待人工发布超时（" + std::to_string(std::max(handoff_minutes, 1LL)) +
           " 分钟）；请用「立即发布」重试或到 TikTok 后台核对";
  }
  if (state == "publish_unconfirmed") return "已提交 TikTok 最终发布，但未收到平台回执；请到 TikTok 后台核实后再操作";
  if (state == "skipped:already_triggered") return "该任务已触发过 TikTok 最终发布，未重复提交；请到后台核实结果";
  if (state.starts_with("skipped:account_mismatch") || state.starts_with("skipped:product")) {
    return "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对";
  }
  if (state.starts_with("skipped:")) return "TikTok 质检已通过；本流程未启用自动发布，请人工到后台发布";
  if (drawer_opened) return "TikTok 质检已通过，已打开详情抽屉，但最终发布页未就绪，请人工核对";
  return "TikTok 质检已通过，但第二阶段入口未打开，请人工核对";
}

}  // namespace korv::publication
