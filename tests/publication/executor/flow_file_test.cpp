// The flow file without a browser: choosing a flow profile, the final publish step, step
// defaults and refusals, and the shipped file.
#include <gtest/gtest.h>

#include "publication/executor/errors.h"
#include "publication/executor/flow_file.h"
#include "store/base/yaml_data.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace korv::publication {
namespace {

// Scalars are read with their YAML types, so an unquoted true or 1 arrives as a boolean or number
// while 'true' stays a string. The cases below that differ only in quotes depend on this.
FlowData yaml(const std::string& text) { return yaml_data::parse(text, yaml_data::Scalars::typed); }

// Gives the message of a PublicationAutomationError, or an empty string when the action finishes,
// so an expected "" means "accepted". An exception outside that type is not caught here and fails
// the test.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PublicationAutomationError& e) {
    return e.what();
  }
  return "";
}

// A missing file is refused by its path. Once the file exists, a wrong shape at any level (no
// profiles map, no such key, a profile or steps of the wrong kind) gives the same message, which
// names the key.
TEST(FlowPlan, RefusalsNameTheFileOrTheKey) {
  test::TempDir dir("korv-flow-plan");
  const auto file = dir.path() / "tiktok_publish.yaml";
  struct Case {
    // nullopt leaves the file absent, while "" writes an empty one. The two are refused with
    // different texts.
    std::optional<std::string> content;
    std::string expected;
  } cases[] = {
      {std::nullopt, "未找到 TikTok 发布流程配置：" + file.string()},
      {"", "未配置发布流程 automation_key=default"},
      {"profiles: [a, b]\n", "未配置发布流程 automation_key=default"},
      {"- just\n- a list\n", "未配置发布流程 automation_key=default"},
      {"profiles:\n  asia_direct:\n    steps: []\n", "未配置发布流程 automation_key=default"},
      {"profiles:\n  default: text\n", "未配置发布流程 automation_key=default"},
      {"profiles:\n  default:\n    steps: {type: upload}\n", "未配置发布流程 automation_key=default"},
      {"profiles:\n  default:\n    quality_flow: true\n", "未配置发布流程 automation_key=default"},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works on the first pass and
    // keeps one case's content from reaching the next.
    std::filesystem::remove(file);
    if (c.content) test::write_file(file, *c.content);
    EXPECT_EQ(failure_of([&] { load_flow_plan(file, "default"); }), c.expected) << c.content.value_or("<none>");
  }
  // The smallest plan that loads: one step and no quality_flow key, which then reads as false.
  test::write_file(file, "profiles:\n  default:\n    steps:\n      - type: upload\n");
  FlowData plan = load_flow_plan(file, "default");
  EXPECT_EQ(plan["steps"].size(), 1u);
  EXPECT_FALSE(is_quality_flow(plan));
  EXPECT_EQ(ready_message(plan), "已完成自动填表，请在 TikTok 点击最终发布");
}

// A step counts only if its type, trimmed of blanks, is handoff and final is a real boolean true.
// Two such steps are as good as none: with selectors a and b the result is empty, not the first
// match.
TEST(FlowPlan, FinalPublishStepIsTheOneBooleanTrueHandoff) {
  struct Case {
    std::string steps;
    std::optional<std::string> found;  // the selector of the step found
  } cases[] = {
      {"- {type: handoff, final: true, selectors: a}", "a"},
      {"- {type: handoff, final: 'true', selectors: a}", std::nullopt},
      {"- {type: handoff, final: yes, selectors: a}", "a"},
      {"- {type: handoff, final: 1, selectors: a}", std::nullopt},
      {"- {type: ' handoff ', final: True, selectors: a}", "a"},
      {"- {type: click, final: true, selectors: a}", std::nullopt},
      {"- {type: handoff, final: true, selectors: a}\n- {type: handoff, final: true, selectors: b}", std::nullopt},
      {"- {type: handoff, selectors: a}\n- text\n- {type: handoff, final: true, selectors: b}", "b"},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    FlowData plan = yaml("steps:\n" + c.steps + "\n");
    auto step = final_publish_step(plan);
    // Stops the test on a mismatch, so found is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(step.has_value(), c.found.has_value()) << c.steps;
    if (step) {
      EXPECT_EQ((*step)["selectors"], *c.found) << c.steps;
    }
  }
}

// A step's own values win over the defaults of its type, and the default wait also depends on
// required: an upload waits 15000 ms, but 0 once required is false. An explicit wait can still be
// raised, as ensure_checked turns 200 into 1000. Numbers in quotes are accepted, so '2500' reads
// as 2500.
TEST(FlowStep, DefaultsPerType) {
  struct Case {
    std::string step;
    bool required;
    long long wait_ms, settle_ms;
  } cases[] = {
      {"{type: upload}", true, 15000, 2000},
      {"{type: upload, required: false}", false, 0, 2000},
      {"{type: fill, field: title}", true, 15000, 0},
      {"{type: click}", true, 15000, 1000},
      {"{type: wait_for}", true, 15000, 0},
      {"{type: ensure_checked, wait_ms: 200}", true, 1000, 500},
      {"{type: handoff}", false, 0, 0},
      {"{type: handoff, required: true}", true, 15000, 0},
      {"{type: click_menu_item, required: false}", false, 6000, 1000},
      {"{type: select_product_by_id}", true, 180000, 0},
      {"{type: select_publish_account}", true, 120000, 0},
      {"{type: select_asia_publish_account}", true, 120000, 0},
      {"{type: submit_quality_check}", true, 120000, 0},
      {"{type: click, wait_ms: '2500', settle_ms: 0}", true, 2500, 0},
  };
  for (const auto& c : cases) {
    FlowStep step(yaml(c.step));
    EXPECT_EQ(step.required(), c.required) << c.step;
    EXPECT_EQ(step.wait_ms(), c.wait_ms) << c.step;
    EXPECT_EQ(step.settle_ms(), c.settle_ms) << c.step;
  }
  // A single selector may be written as plain text and becomes a list of one; a missing key gives
  // an empty list, not an error.
  FlowStep one(yaml("{type: click, selectors: 'button.a'}"));
  EXPECT_EQ(one.selectors(), std::vector<std::string>{"button.a"});
  FlowStep none(yaml("{type: click}"));
  EXPECT_TRUE(none.selectors().empty());
}

// Final is checked more widely here than when the publish step is looked up: 'true' and 1 do not
// mark a handoff as final, yet on a click both are refused. Only false and null let the click
// through.
TEST(FlowStep, RefusesWhatItCannotRead) {
  struct Case {
    std::string step, expected;
  } cases[] = {
      {"plain text", "发布流程步骤格式无效"},
      {"[a, b]", "发布流程步骤格式无效"},
      {"{type: click, wait_ms: abc}", "发布流程步骤格式无效"},
      {"{type: click, wait_ms: 1.5}", "发布流程步骤格式无效"},
      {"{type: click, selectors: {a: b}}", "发布流程步骤格式无效"},
      {"{type: click, selectors: [a, 3]}", "发布流程步骤格式无效"},
      {"{type: click, required: 'no'}", "发布流程步骤格式无效"},
      {"{type: [click]}", "发布流程步骤格式无效"},
      {"{type: hover}", "不支持的发布流程步骤：hover"},
      {"{selectors: a}", "不支持的发布流程步骤："},
      {"{type: click, final: true}", "流程配置不能自动点击最终发布按钮"},
      {"{type: click, final: 'true'}", "流程配置不能自动点击最终发布按钮"},
      {"{type: click, final: 1}", "流程配置不能自动点击最终发布按钮"},
      {"{type: click, final: false}", ""},
      {"{type: click, final: ~}", ""},
  };
  for (const auto& c : cases) {
    // Building the step is enough to trigger each refusal; no accessor has to be called first.
    EXPECT_EQ(failure_of([&] { FlowStep step(yaml(c.step)); }), c.expected) << c.step;
  }
}

TEST(FlowPlan, ShippedFileHasEveryProfileAndNoFinalStep) {
  const auto file = test::test_resource_root() / "config" / "tiktok_publish.yaml";
  for (const char* key : {"default", "asia_direct", "western_quality_check_v1"}) {
    FlowData plan = load_flow_plan(file, key);
    EXPECT_FALSE(plan["steps"].empty()) << key;
    EXPECT_FALSE(final_publish_step(plan).has_value()) << key;
    // Every step is built on its own, so a failure prints the profile key and the step's content.
    for (const auto& step : plan["steps"]) {
      EXPECT_EQ(failure_of([&] { FlowStep read(step); }), "") << key << " " << step.dump();
    }
  }
  FlowData quality = load_flow_plan(file, "western_quality_check_v1");
  EXPECT_TRUE(is_quality_flow(quality));
  // Compared with the boolean itself, so the text 'false' in the file would not pass.
  EXPECT_EQ(quality["quality_publish"]["auto_final_publish"], false);
  EXPECT_FALSE(final_publish_step(quality["quality_publish"]).has_value());
}

}  // namespace
}  // namespace korv::publication
