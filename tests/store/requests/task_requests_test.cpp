// Request models of the generation routes: task groups with nested language tasks, job edits.
#include "store/requests/task_requests.h"

#include <gtest/gtest.h>

#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

// Builds the smallest language task the model accepts. prompt_mode and custom_prompt are left out
// on purpose, so a test that uses it as it stands also exercises their defaults.
json task(const char* country = "美国", int count = 1) {
  return {{"country", country}, {"language", "英语"}, {"output_count", count}};
}

// Returns a valid group body with the given members laid over it. update replaces top-level
// members whole, so passing language_tasks drops the default task and does not append to it. It
// can add or replace members but not remove one, so a row that needs a required member absent
// writes its body out by hand.
json group(json changes = json::object()) {
  json body{{"product_id", "p1"}, {"scheduled_date", "2025-03-01"}, {"language_tasks", {task()}}};
  body.update(changes);
  return body;
}

// The body sets just the three members from group(), so the other values checked on the group are
// the model's defaults. The first task leaves prompt_mode out and reads back as global; the second
// sets it together with the prompt that custom mode demands, and uses the highest allowed count,
// 100.
TEST(SchemasTasks, TaskGroupDefaultsAndNestedTasks) {
  const auto g = parse_TaskGroupCreate(group({{"language_tasks",
                                               {task("美国", 3), json{{"country", "日本"},
                                                                      {"language", "日语"},
                                                                      {"output_count", 100},
                                                                      {"prompt_mode", "custom"},
                                                                      {"custom_prompt", "海边"}}}}})
                                           .dump());
  EXPECT_EQ(g.product_id, "p1");
  EXPECT_EQ(g.scheduled_date, "2025-03-01");
  EXPECT_EQ(g.global_prompt, "");
  EXPECT_EQ(g.duration_seconds, 10);
  EXPECT_EQ(g.aspect_ratio, "9:16");
  EXPECT_EQ(g.videos_per_request, 1);
  EXPECT_EQ(g.creative_source_type, "auto");
  // An index left out stays an empty optional and does not become 0, because 0 is itself a valid
  // card index.
  EXPECT_FALSE(g.creative_card_index.has_value());
  EXPECT_EQ(g.creative_card_id, "");
  EXPECT_FALSE(g.generate_scripts);
  EXPECT_FALSE(g.auto_publication_enabled);
  EXPECT_EQ(g.western_publication_workflow, "western_direct");
  // This must be fatal, since the lines below index both tasks.
  ASSERT_EQ(g.language_tasks.size(), 2u);
  EXPECT_EQ(g.language_tasks[0].output_count, 3);
  EXPECT_EQ(g.language_tasks[0].prompt_mode, "global");
  EXPECT_EQ(g.language_tasks[1].prompt_mode, "custom");
  EXPECT_EQ(g.language_tasks[1].custom_prompt, "海边");

  // product_id has no length limit of its own; the store judges it.
  EXPECT_EQ(parse_TaskGroupCreate(group({{"product_id", ""}}).dump()).product_id, "");
  // Index 0 has to satisfy the rule that a system card needs an index. A check that treated 0 as
  // unset would refuse the first card.
  EXPECT_EQ(parse_TaskGroupCreate(group({{"creative_source_type", "system"}, {"creative_card_index", 0}}).dump())
                .creative_card_index,
            std::optional<int>(0));
  EXPECT_EQ(parse_TaskGroupCreate(group({{"scheduled_date", "2024-02-29"}}).dump()).scheduled_date, "2024-02-29");
  // Thirty tasks is the longest list accepted; the refusal table tries 31 to pin the other side of
  // the limit.
  json thirty = json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back(task());
  EXPECT_EQ(parse_TaskGroupCreate(group({{"language_tasks", thirty}}).dump()).language_tasks.size(), 30u);
  // A given empty string is kept as it is: the 9:16 default applies to a member that is left out,
  // not to one that is empty.
  EXPECT_EQ(parse_TaskGroupCreate(group({{"aspect_ratio", ""}}).dump()).aspect_ratio, "");
}

// Each row changes a valid body just enough to be refused, then gives the location, type and
// message it expects. Rows that break a single member point at that member. Rules that span
// several members, such as a system card without an index, are value_error at the bare body
// location.
TEST(SchemasTasks, TaskGroupMemberAndModelRefusals) {
  json thirty_one = json::array();
  for (int i = 0; i < 31; ++i) thirty_one.push_back(task());
  // The start shared by the date_parsing messages. A date in the wrong layout, such as 2025-3-01,
  // gets this text alone; one in the right layout that the calendar lacks, such as 2025-13-01,
  // gets the reason appended. A number or null is not text at all and gets date_type with a
  // shorter message.
  const char* kDate = "Input should be a valid date in the format YYYY-MM-DD";
  const std::vector<Refused> cases = {
      {"31 language tasks", group({{"language_tasks", thirty_one}}), body_loc({"language_tasks"}), "too_long",
       "List should have at most 30 items after validation, not 31"},
      {"no language task", group({{"language_tasks", json::array()}}), body_loc({"language_tasks"}), "too_short",
       "List should have at least 1 item after validation, not 0"},
      {"language tasks left out",
       {{"product_id", "p"}, {"scheduled_date", "2025-03-01"}},
       body_loc({"language_tasks"}),
       "missing",
       "Field required"},
      {"language tasks not a list", group({{"language_tasks", task()}}), body_loc({"language_tasks"}), "list_type",
       "Input should be a valid list"},
      {"entry not an object", group({{"language_tasks", {"美国"}}}), body_loc({"language_tasks", 0}), "model_type",
       "Input should be a valid dictionary or instance of LanguageTaskCreate"},
      {"videos per request 3", group({{"videos_per_request", 3}}), body_loc({"videos_per_request"}), "less_than_equal",
       "Input should be less than or equal to 2"},
      {"duration 20", group({{"duration_seconds", 20}}), body_loc({"duration_seconds"}), "literal_error",
       "Input should be 10 or 15"},
      {"aspect 11", group({{"aspect_ratio", "12345678901"}}), body_loc({"aspect_ratio"}), "string_too_long",
       at_most(10)},
      {"style 201", group({{"style", chinese(201)}}), body_loc({"style"}), "string_too_long", at_most(200)},
      {"card index 100", group({{"creative_card_index", 100}}), body_loc({"creative_card_index"}), "less_than_equal",
       "Input should be less than or equal to 99"},
      {"card id 81", group({{"creative_card_id", chinese(81)}}), body_loc({"creative_card_id"}), "string_too_long",
       at_most(80)},
      {"shop id 101", group({{"publication_shop_id", std::string(101, 's')}}), body_loc({"publication_shop_id"}),
       "string_too_long", at_most(100)},
      {"workflow", group({{"western_publication_workflow", "apac_direct"}}), body_loc({"western_publication_workflow"}),
       "literal_error", "Input should be 'western_direct' or 'western_quality'"},
      {"29 February of a common year", group({{"scheduled_date", "2025-02-29"}}), body_loc({"scheduled_date"}),
       "date_parsing", std::string(kDate) + ", day value is outside expected range"},
      {"month 13", group({{"scheduled_date", "2025-13-01"}}), body_loc({"scheduled_date"}), "date_parsing",
       std::string(kDate) + ", month value is outside expected range"},
      {"one-digit month", group({{"scheduled_date", "2025-3-01"}}), body_loc({"scheduled_date"}), "date_parsing",
       kDate},
      {"date with time", group({{"scheduled_date", "2025-03-01T00:00"}}), body_loc({"scheduled_date"}), "date_parsing",
       kDate},
      {"date as number", group({{"scheduled_date", 20250301}}), body_loc({"scheduled_date"}), "date_type",
       "Input should be a valid date"},
      {"date null", group({{"scheduled_date", nullptr}}), body_loc({"scheduled_date"}), "date_type",
       "Input should be a valid date"},
      {"system card without index", group({{"creative_source_type", "system"}}), body_loc(), "value_error",
       "请选择系统创意卡"},
      {"system card with null index", group({{"creative_source_type", "system"}, {"creative_card_index", nullptr}}),
       body_loc(), "value_error", "请选择系统创意卡"},
      {"saved card blank", group({{"creative_source_type", "saved"}, {"creative_card_id", "\u3000"}}), body_loc(),
       "value_error", "请选择自定义创意卡"},
      {"auto publication without shop", group({{"auto_publication_enabled", true}, {"publication_shop_id", " "}}),
       body_loc(), "value_error", "开启自动发布后请选择目标店铺"},
      // The first failing model check refuses; the later ones are not reported.
      {"two model checks fail", group({{"creative_source_type", "system"}, {"auto_publication_enabled", true}}),
       body_loc(), "value_error", "请选择系统创意卡"},
      // A language task's own check is a failure of that member, so it hides the group's checks.
      {"custom prompt missing hides group checks",
       group({{"creative_source_type", "system"},
              {"language_tasks",
               {task(), json{{"country", "日本"},
                             {"language", "日语"},
                             {"output_count", 1},
                             {"prompt_mode", "custom"},
                             {"custom_prompt", " "}}}}}),
       body_loc({"language_tasks", 1}), "value_error", "独立提示词模式必须填写 custom_prompt"},
  };
  // Running one table through both parsers holds create and update to the same limits, messages
  // and order of checks. A rule changed in one model alone makes the other call fail.
  expect_refusals(parse_TaskGroupCreate, cases);
  expect_refusals(parse_TaskGroupUpdate, cases);
}

// Failures are collected across the whole list: a bad entry does not stop the ones after it from
// being read. The valid task at index 1 adds nothing, and the later entries keep their positions
// in the submitted list, so the locations carry 0, 2 and 3.
TEST(SchemasTasks, EveryFailingLanguageTaskIsReported) {
  // Each bad task starts as a copy of the valid one and gets a single fault, so it yields exactly
  // one failure. The last differs from an accepted mode only by its capital C, which shows that
  // literals are compared by case.
  json bad_member = task();
  bad_member["country"] = chinese(81);
  json bad_count = task();
  bad_count.erase("output_count");
  json bad_mode = task();
  bad_mode["prompt_mode"] = "Custom";
  const auto failures =
      refusal(parse_TaskGroupCreate,
              group({{"language_tasks", {bad_member, task(), bad_count, bad_mode}}, {"style", 5}}).dump());
  ASSERT_EQ(failures.size(), 4u) << describe(failures);
  // The style failure comes first although the request text has language_tasks ahead of it,
  // because the json object writes its keys in alphabetical order. The expected order therefore
  // comes from the model and not from the body.
  EXPECT_EQ(failures[0], (Failure{"string_type", body_loc({"style"}), "Input should be a valid string"}));
  EXPECT_EQ(failures[1], (Failure{"string_too_long", body_loc({"language_tasks", 0, "country"}), at_most(80)}));
  EXPECT_EQ(failures[2], (Failure{"missing", body_loc({"language_tasks", 2, "output_count"}), "Field required"}));
  EXPECT_EQ(failures[3], (Failure{"literal_error", body_loc({"language_tasks", 3, "prompt_mode"}),
                                  "Input should be 'global' or 'custom'"}));
}

// Parsed alone, a task reports its failures directly under the body, without the list name and
// index it gets inside a group. The accepted body sits on the upper limits of its three texts and
// the lower limit of the count. It also shows that a custom_prompt may be sent while the mode
// stays global.
TEST(SchemasTasks, LanguageTaskOnItsOwn) {
  const auto t = parse_LanguageTaskCreate(json{
      {"country", chinese(80)},
      {"language", chinese(40)},
      {"output_count", 1},
      {"custom_prompt", chinese(8000)}}.dump());
  EXPECT_EQ(t.prompt_mode, "global");
  EXPECT_EQ(t.custom_prompt, chinese(8000));
  // Leaving out custom_prompt is no failure by itself; only custom mode turns its absence into
  // one. That is why the first row expects value_error at the body and not missing at the member.
  expect_refusals(parse_LanguageTaskCreate,
                  {
                      {"custom without prompt",
                       {{"country", "a"}, {"language", "b"}, {"output_count", 1}, {"prompt_mode", "custom"}},
                       body_loc(),
                       "value_error",
                       "独立提示词模式必须填写 custom_prompt"},
                      {"language 41",
                       {{"country", "a"}, {"language", chinese(41)}, {"output_count", 1}},
                       body_loc({"language"}),
                       "string_too_long",
                       at_most(40)},
                      {"count 0",
                       {{"country", "a"}, {"language", "b"}, {"output_count", 0}},
                       body_loc({"output_count"}),
                       "greater_than_equal",
                       "Input should be greater than or equal to 1"},
                      {"count 101",
                       {{"country", "a"}, {"language", "b"}, {"output_count", 101}},
                       body_loc({"output_count"}),
                       "less_than_equal",
                       "Input should be less than or equal to 100"},
                      {"prompt 8001",
                       {{"country", "a"}, {"language", "b"}, {"output_count", 1}, {"custom_prompt", chinese(8001)}},
                       body_loc({"custom_prompt"}),
                       "string_too_long",
                       at_most(8000)},
                  });
}

// Covers the small edit models one after another, each with accepted values first and then the
// refusals around its limits.
TEST(SchemasTasks, ScheduleAndJobEdits) {
  EXPECT_EQ(parse_TaskGroupScheduleUpdate(R"({"scheduled_date": "2026-12-31"})").scheduled_date, "2026-12-31");
  // 31 April has the right layout but is no calendar day, so the message carries the day reason
  // just as it does for a group's date.
  expect_refusals(parse_TaskGroupScheduleUpdate,
                  {
                      {"left out", json::object(), body_loc({"scheduled_date"}), "missing", "Field required"},
                      {"31 April",
                       {{"scheduled_date", "2026-04-31"}},
                       body_loc({"scheduled_date"}),
                       "date_parsing",
                       "Input should be a valid date in the format YYYY-MM-DD, day value is outside expected range"},
                  });

  // Both texts are exactly at their limits, 800 and 16000, and must pass; the rows below go one
  // over each.
  const auto edit = parse_GenerationJobCreativeUpdate(
      json{{"creative_brief", chinese(800)}, {"final_prompt", chinese(16000)}}.dump());
  EXPECT_EQ(edit.final_prompt, chinese(16000));
  // An absent brief is reported by the model check at the body, the same as a blank one, and not
  // as a missing member. Since that check runs only once the members have passed, an overlong
  // final_prompt is reported alone even when the brief is empty too.
  expect_refusals(parse_GenerationJobCreativeUpdate,
                  {
                      {"brief left out", json::object(), body_loc(), "value_error", "请填写拍摄需求"},
                      {"brief blank", {{"creative_brief", "\u3000 "}}, body_loc(), "value_error", "请填写拍摄需求"},
                      {"brief 801",
                       {{"creative_brief", chinese(801)}},
                       body_loc({"creative_brief"}),
                       "string_too_long",
                       at_most(800)},
                      {"prompt 16001 hides the blank brief",
                       {{"creative_brief", ""}, {"final_prompt", chinese(16001)}},
                       body_loc({"final_prompt"}),
                       "string_too_long",
                       at_most(16000)},
                  });

  // Both ends of the range 0 to 99 are accepted, and the table steps just outside each with -1 and
  // 100.
  EXPECT_EQ(parse_GenerationJobCreativeCardUpdate(R"({"creative_card_index": 0})").creative_card_index, 0);
  EXPECT_EQ(parse_GenerationJobCreativeCardUpdate(R"({"creative_card_index": 99})").creative_card_index, 99);
  // Here the index is required and may not be null, whereas a task group accepts both a missing
  // and a null index as long as its card source is not system. The two cases also differ in type:
  // left out gives missing, null gives int_type.
  expect_refusals(parse_GenerationJobCreativeCardUpdate,
                  {
                      {"left out", json::object(), body_loc({"creative_card_index"}), "missing", "Field required"},
                      {"null",
                       {{"creative_card_index", nullptr}},
                       body_loc({"creative_card_index"}),
                       "int_type",
                       "Input should be a valid integer"},
                      {"100",
                       {{"creative_card_index", 100}},
                       body_loc({"creative_card_index"}),
                       "less_than_equal",
                       "Input should be less than or equal to 99"},
                      {"-1",
                       {{"creative_card_index", -1}},
                       body_loc({"creative_card_index"}),
                       "greater_than_equal",
                       "Input should be greater than or equal to 0"},
                  });

  EXPECT_EQ(parse_GenerationJobSavedCreativeCardUpdate(json{{"creative_card_id", chinese(80)}}.dump()).creative_card_id,
            chinese(80));
  // An empty id is refused by the member's own minimum length. In a task group the same member
  // defaults to an empty string and is judged only when the source is saved.
  expect_refusals(
      parse_GenerationJobSavedCreativeCardUpdate,
      {
          {"empty",
           {{"creative_card_id", ""}},
           body_loc({"creative_card_id"}),
           "string_too_short",
           "String should have at least 1 character"},
          {"81", {{"creative_card_id", chinese(81)}}, body_loc({"creative_card_id"}), "string_too_long", at_most(80)},
      });

  EXPECT_EQ(parse_DoubaoDownloadTestCreate(R"({"profile_id": "abc"})").profile_id, "abc");
  // The profile id follows the same pattern with its own upper limit: at least one character and
  // at most 100, so 101 is the first length refused.
  expect_refusals(
      parse_DoubaoDownloadTestCreate,
      {
          {"empty",
           {{"profile_id", ""}},
           body_loc({"profile_id"}),
           "string_too_short",
           "String should have at least 1 character"},
          {"101", {{"profile_id", std::string(101, 'a')}}, body_loc({"profile_id"}), "string_too_long", at_most(100)},
      });
}

}  // namespace
}  // namespace korv::schemas
