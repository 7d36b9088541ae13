/*
 * Turns the JSON bodies of the generation routes into checked structs. Each parse function obtains
 * a schema from declare_once under its model's name and hands the body to it. The schema ties
 * member names to struct fields with their limits, and its check functions cover rules that span
 * several fields, answering nullopt for a pass or the message of the refusal. Creating and
 * updating a task group share one set of rules, which in turn takes the language-task schema for
 * its list entries.
 */
#include "store/requests/task_requests.h"

#include "store/requests/model_layer.h"
#include "store/base/text.h"

namespace korv::schemas {

using namespace detail;

namespace {

// Both the stand-alone parse and the language_tasks list of a task group take their rules from
// here, so a limit changed here changes both. The result is a reference, so what declare_once
// hands back has to outlive this call.
const Schema<LanguageTaskCreate>& language_task_create() {
  using T = LanguageTaskCreate;
  return declare_once<T>("LanguageTaskCreate", [](auto& s) {
    s.text("country", &T::country, {.required = true, .min = 1, .max = 80})
        .text("language", &T::language, {.required = true, .min = 1, .max = 40})
        .integer("output_count", &T::output_count, {.required = true, .min = 1, .max = 100})
        .one_of("prompt_mode", &T::prompt_mode, ChoiceRule{.values = {"global", "custom"}})
        .text("custom_prompt", &T::custom_prompt, {.max = 8000})
        .check([](T& task) -> std::optional<std::string> {
          // An empty custom_prompt is refused only in "custom" mode. In "global" mode the prompt
          // is not looked at here, so one left over from an earlier choice passes.
          if (task.prompt_mode == "custom" && text::is_blank(task.custom_prompt)) {
            return "独立提示词模式必须填写 custom_prompt";
          }
          return std::nullopt;
        });
  });
}

// A template so that the create and the update model get identical rules. An update is therefore a
// full body and not a partial patch: product_id, scheduled_date and language_tasks are required
// there too.
template <class T>
void task_group(Schema<T>& s) {
  // duration_seconds is a choice and not a range, so 12 is refused although it lies between 10 and
  // 15. With 30 entries of at most 100 each, the output_count values of one group can add up to
  // 3000.
  s.text("product_id", &T::product_id, {.required = true})
      .date("scheduled_date", &T::scheduled_date, {.required = true})
      .text("global_prompt", &T::global_prompt, {.max = 8000})
      .one_of("duration_seconds", &T::duration_seconds, IntChoiceRule{.values = {10, 15}})
      .text("aspect_ratio", &T::aspect_ratio, {.max = 10})
      .integer("videos_per_request", &T::videos_per_request, {.min = 1, .max = 2})
      .text("style", &T::style, {.max = 200})
      .one_of("creative_source_type", &T::creative_source_type, ChoiceRule{.values = {"auto", "system", "saved"}})
      .integer("creative_card_index", &T::creative_card_index, {.min = 0, .max = 99})
      .text("creative_card_id", &T::creative_card_id, {.max = 80})
      .flag("generate_scripts", &T::generate_scripts)
      .flag("auto_publication_enabled", &T::auto_publication_enabled)
      .text("publication_shop_id", &T::publication_shop_id, {.max = 100})
      .one_of("western_publication_workflow", &T::western_publication_workflow,
              ChoiceRule{.values = {"western_direct", "western_quality"}})
      .model_list("language_tasks", &T::language_tasks, language_task_create(), {.required = true, .min = 1, .max = 30})
      .check([](T& group) -> std::optional<std::string> {
        // Tests whether the optional holds an index, not its value, so card 0 is accepted.
        if (group.creative_source_type == "system" && !group.creative_card_index) return "请选择系统创意卡";
        return std::nullopt;
      })
      .check([](T& group) -> std::optional<std::string> {
        // The saved card is named by its id; an index sent along with it does not satisfy this
        // check.
        if (group.creative_source_type == "saved" && text::is_blank(group.creative_card_id))
          return "请选择自定义创意卡";
        return std::nullopt;
      })
      .check([](T& group) -> std::optional<std::string> {
        // The shop matters only while the flag is on; with the flag off the id may be empty or
        // filled.
        if (group.auto_publication_enabled && text::is_blank(group.publication_shop_id)) {
          return "开启自动发布后请选择目标店铺";
        }
        return std::nullopt;
      });
}

}  // namespace

DoubaoDownloadTestCreate parse_DoubaoDownloadTestCreate(std::string_view body) {
  return declare_once<DoubaoDownloadTestCreate>("DoubaoDownloadTestCreate",
                                                [](auto& s) {
                                                  s.text("profile_id", &DoubaoDownloadTestCreate::profile_id,
                                                         {.required = true, .min = 1, .max = 100});
                                                })
      .parse(body);
}

LanguageTaskCreate parse_LanguageTaskCreate(std::string_view body) { return language_task_create().parse(body); }

TaskGroupCreate parse_TaskGroupCreate(std::string_view body) {
  return declare_once<TaskGroupCreate>("TaskGroupCreate", task_group<TaskGroupCreate>).parse(body);
}

// TaskGroupUpdate adds no fields, but being a type of its own it gets its own declare_once
// instantiation and schema name.
TaskGroupUpdate parse_TaskGroupUpdate(std::string_view body) {
  return declare_once<TaskGroupUpdate>("TaskGroupUpdate", task_group<TaskGroupUpdate>).parse(body);
}

TaskGroupScheduleUpdate parse_TaskGroupScheduleUpdate(std::string_view body) {
  return declare_once<TaskGroupScheduleUpdate>(
             "TaskGroupScheduleUpdate",
             [](auto& s) { s.date("scheduled_date", &TaskGroupScheduleUpdate::scheduled_date, {.required = true}); })
      .parse(body);
}

GenerationJobCreativeUpdate parse_GenerationJobCreativeUpdate(std::string_view body) {
  using T = GenerationJobCreativeUpdate;
  return declare_once<T>("GenerationJobCreativeUpdate",
                         [](auto& s) {
                           s.text("creative_brief", &T::creative_brief, {.max = 800})
                               .text("final_prompt", &T::final_prompt, {.max = 16000})
                               .check([](T& job) -> std::optional<std::string> {
                                 // creative_brief is not marked required, so this check is what
                                 // insists on it. final_prompt may stay empty.
                                 if (text::is_blank(job.creative_brief)) return "请填写拍摄需求";
                                 return std::nullopt;
                               });
                         })
      .parse(body);
}

GenerationJobCreativeCardUpdate parse_GenerationJobCreativeCardUpdate(std::string_view body) {
  return declare_once<GenerationJobCreativeCardUpdate>(
             "GenerationJobCreativeCardUpdate",
             [](auto& s) {
               // The struct's initial index is 0, itself a valid card, so required is what keeps a
               // body without the member from silently choosing card 0.
               s.integer("creative_card_index", &GenerationJobCreativeCardUpdate::creative_card_index,
                         {.required = true, .min = 0, .max = 99});
             })
      .parse(body);
}

GenerationJobSavedCreativeCardUpdate parse_GenerationJobSavedCreativeCardUpdate(std::string_view body) {
  return declare_once<GenerationJobSavedCreativeCardUpdate>(
             "GenerationJobSavedCreativeCardUpdate",
             [](auto& s) {
               s.text("creative_card_id", &GenerationJobSavedCreativeCardUpdate::creative_card_id,
                      {.required = true, .min = 1, .max = 80});
             })
      .parse(body);
}

}  // namespace korv::schemas
