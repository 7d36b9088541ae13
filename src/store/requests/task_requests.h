#pragma once
// Request models of the generation routes: download tests, task groups with their language
// tasks, and the generation-job edits. Each parse function returns the validated body or throws
// RequestValidationError (store/requests/request_models.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/requests/request_models.h"

namespace korv::schemas {

struct DoubaoDownloadTestCreate {
  std::string profile_id;
};

struct LanguageTaskCreate {
  std::string country;
  std::string language;
  int output_count = 0;
  std::string prompt_mode = "global";  // "global" or "custom"
  std::string custom_prompt;
};

struct TaskGroupCreate {
  std::string product_id;
  std::string scheduled_date;  // YYYY-MM-DD, a real calendar date
  std::string global_prompt;
  int duration_seconds = 10;  // 10 or 15
  std::string aspect_ratio = "9:16";
  int videos_per_request = 1;
  std::string style;
  std::string creative_source_type = "auto";  // "auto", "system" or "saved"
  std::optional<int> creative_card_index;
  std::string creative_card_id;
  bool generate_scripts = false;
  bool auto_publication_enabled = false;
  std::string publication_shop_id;
  std::string western_publication_workflow = "western_direct";  // or "western_quality"
  std::vector<LanguageTaskCreate> language_tasks;               // 1 to 30
};
struct TaskGroupUpdate : TaskGroupCreate {};

struct TaskGroupScheduleUpdate {
  std::string scheduled_date;
};

struct GenerationJobCreativeUpdate {
  std::string creative_brief;
  std::string final_prompt;
};

struct GenerationJobCreativeCardUpdate {
  int creative_card_index = 0;
};

struct GenerationJobSavedCreativeCardUpdate {
  std::string creative_card_id;
};

DoubaoDownloadTestCreate parse_DoubaoDownloadTestCreate(std::string_view body);
// A single entry, as it is checked inside a task group's `language_tasks`.
LanguageTaskCreate parse_LanguageTaskCreate(std::string_view body);
TaskGroupCreate parse_TaskGroupCreate(std::string_view body);
TaskGroupUpdate parse_TaskGroupUpdate(std::string_view body);
TaskGroupScheduleUpdate parse_TaskGroupScheduleUpdate(std::string_view body);
GenerationJobCreativeUpdate parse_GenerationJobCreativeUpdate(std::string_view body);
GenerationJobCreativeCardUpdate parse_GenerationJobCreativeCardUpdate(std::string_view body);
GenerationJobSavedCreativeCardUpdate parse_GenerationJobSavedCreativeCardUpdate(std::string_view body);

}  // namespace korv::schemas
