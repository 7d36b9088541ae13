// The rules of reading a quality-check list back, as tables.
#include <gtest/gtest.h>

#include "publication/executor/quality_poll_rules.h"

namespace korv::publication {
namespace {

using Json = nlohmann::ordered_json;

// Checks that ids are taken whole or not at all. In short_video_v1aaaabbbb_1729 the id ends before
// the last underscore, and the number behind it is not part of it.
TEST(QualityPollRules, RowVideoAndProductIds) {
  struct Case {
    std::string html, video_id;
  } cases[] = {
      // The list's video container wins over the cover address.
      {"<div id=\"short_video_v1aaaabbbb_1729\"></div><img src=\"https://p16/obj?VideoID=v1ccccdddd&x=1\">",
       "v1aaaabbbb"},
      {"<img src=\"https://p16/obj?VideoID=v1ccccdddd&x=1\">", "v1ccccdddd"},
      // Seven characters are not an id.
      {"<img src=\"https://p16/obj?VideoID=v1abcde&x=1\">", ""},
      {"<div id=\"short_video_v1abcde_12\"></div>", ""},
      {"<td>没有视频</td>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_row_video_id(c.html), c.video_id) << c.html;
  // Underscores and dashes belong to an id; the ampersand that starts the next parameter ends it.
  EXPECT_EQ(extract_video_id("cover?VideoID=abc_DEF-123&x"), "abc_DEF-123");
  EXPECT_EQ(extract_row_product_id("<span>ID: 1729384756102938475</span>"), "1729384756102938475");
  // The accepted product id above has 19 digits. This one has 17 and the next has 21, and both
  // give an empty string: a longer number is not cut down to a fitting part, which could name
  // another product.
  EXPECT_EQ(extract_row_product_id("<span>ID:17293847561029384</span>"), "");
  EXPECT_EQ(extract_row_product_id("<span>ID:172938475610293847512</span>"), "");
  // A run of blanks, line breaks and tabs becomes one space, and the ends are trimmed. The wide
  // ideographic space counts as a blank too.
  EXPECT_EQ(normalize_cell_text("  没有\n\t问题　 "), "没有 问题");
}

// The texts are looked for inside the cell, and 没有问题 contains 有问题. The passed texts therefore have
// to be tried before the failed ones, or every passed row would read as failed.
TEST(QualityPollRules, Classification) {
  const Json defaults = Json::object();
  struct Case {
    std::string cell, quality;
  } cases[] = {{"没有问题", "passed"}, {"有问题", "failed"}, {"  ", "unknown"}, {"", "unknown"},
               {"未通过", "failed"},   {"质检中", "pending"}, {"其他", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(classify_quality_status(c.cell, defaults), c.quality) << c.cell;
  EXPECT_EQ(classify_publish_status("已发布", defaults), "published");
  EXPECT_EQ(classify_publish_status("未发布", defaults), "unpublished");
  // The profile's own texts replace the defaults; blank entries never match.
  const Json own = Json::parse(R"({"passed_texts": ["No issues", " "], "published_texts": ["Posted"]})");
  EXPECT_EQ(classify_quality_status("No issues found", own), "passed");
  // Replacing passed_texts removes 没有问题 from them, while the failed texts keep their defaults, so
  // the 有问题 inside the cell now decides. This also covers the blank entry: trimmed to nothing it
  // would be found in any text and make this passed.
  EXPECT_EQ(classify_quality_status("没有问题", own), "failed");
  EXPECT_EQ(classify_publish_status("Posted", own), "published");
}

// Each refused row breaks one condition and keeps the others, so the reason can only come from
// that condition. A task without a publish_mode counts as manual, the string "true" does not make
// a step final, and a null final_submission_at counts as not yet submitted.
TEST(QualityPollRules, AutoPublishGateOneRowPerReason) {
  const Json ready = Json::parse(R"({"auto_final_publish": true, "steps": [{"type": "handoff", "final": true}]})");
  struct Case {
    Json task, plan;
    bool allowed;
    std::string reason;
  } cases[] = {
      {Json::parse(R"({"publish_mode": "manual"})"), ready, false, "manual_task"},
      {Json::parse(R"({})"), ready, false, "manual_task"},
      {Json::parse(R"({"publish_mode": "scheduled_fill"})"), ready, false, "manual_task"},
      {Json::parse(R"({"publish_mode": "scheduled_publish"})"),
       Json::parse(R"({"auto_final_publish": false, "steps": [{"type": "handoff", "final": true}]})"), false,
       "disabled"},
      {Json::parse(R"({"publish_mode": "scheduled_publish"})"),
       Json::parse(R"({"auto_final_publish": true, "steps": [{"type": "handoff", "final": "true"}]})"), false,
       "final_step_missing"},
      {Json::parse(R"({"publish_mode": "scheduled_publish", "final_submission_at": "2026-12-26T10:00:00"})"), ready,
       false, "already_triggered"},
      {Json::parse(R"({"publish_mode": "scheduled_publish", "final_submission_at": null})"), ready, true, "allowed"},
  };
  for (const auto& c : cases) {
    auto [allowed, reason] = quality_auto_publish_decision(c.task, c.plan);
    EXPECT_EQ(allowed, c.allowed) << c.task.dump() << c.plan.dump();
    EXPECT_EQ(reason, c.reason) << c.task.dump() << c.plan.dump();
  }
}

// The last argument is the waiting time in minutes and shows up only in the manual_timeout text,
// here as 8; the browser test meets the same text with 1. States may share a message: the three
// account and product refusals have one, and so do partial and detail_only.
TEST(QualityPollRules, StageTwoMessages) {
  struct Case {
    std::string state;
    bool opened;
    std::string message;
  } cases[] = {
      {"final_page_ready", true, "TikTok 质检已通过，已进入最终发布页并勾选 AI 生成内容，等待人工发布"},
      {"manual_closed", true, "TikTok 质检已通过，但最终发布页在等待期间被关闭；请用「立即发布」重试或到 TikTok 后台核对"},
      {"manual_timeout", true,
       "TikTok 质检已通过，最终发布页已就绪但等待人工发布超时（8 分钟）；请用「立即发布」重试或到 TikTok 后台核对"},
      {"publish_unconfirmed", true, "已提交 TikTok 最终发布，但未收到平台回执；请到 TikTok 后台核实后再操作"},
      {"skipped:already_triggered", true, "该任务已触发过 TikTok 最终发布，未重复提交；请到后台核实结果"},
      {"skipped:account_mismatch", true, "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对"},
      {"skipped:product_mismatch", true, "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对"},
      {"skipped:product_missing", true, "最终发布页上的账号或商品与任务不一致，已停止自动发布，请人工核对"},
      {"skipped:final_step_missing", true, "TikTok 质检已通过；本流程未启用自动发布，请人工到后台发布"},
      {"partial", true, "TikTok 质检已通过，已打开详情抽屉，但最终发布页未就绪，请人工核对"},
      {"detail_only", true, "TikTok 质检已通过，已打开详情抽屉，但最终发布页未就绪，请人工核对"},
      {"detail_not_opened", false, "TikTok 质检已通过，但第二阶段入口未打开，请人工核对"},
      {"not_opened", false, "TikTok 质检已通过，但第二阶段入口未打开，请人工核对"},
  };
  for (const auto& c : cases) EXPECT_EQ(stage_two_message(c.state, c.opened, 8), c.message) << c.state;
}

}  // namespace
}  // namespace korv::publication
