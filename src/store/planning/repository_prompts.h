#pragma once
// Prompt composition, creative briefs, shooting-script sections and the reference-image choice of
// generation jobs (repo.prompts()), with the two upgrades that fill briefs and image choices in
// for jobs of earlier versions.
//
// The composition and selection functions are pure (namespace korv::prompts) and run in any
// thread; the family adds what needs the store: saved creative cards, the products folder, the
// random source and the upgrades.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repository.h"

namespace korv {

namespace schemas {
struct TaskGroupCreate;
}
class Row;

inline constexpr std::size_t PRODUCT_FACT_LIMIT = 12;
inline constexpr std::size_t PRODUCT_FACT_MAX_CHARACTERS = 160;
inline constexpr std::size_t CREATIVE_BRIEF_MAX_CHARACTERS = 800;

inline constexpr std::string_view MESSAGE_CREATIVE_CARD_MISSING = "创意卡不存在";
inline constexpr std::string_view MESSAGE_NO_REFERENCE_IMAGES = "该任务没有可用的商品参考图";
inline constexpr std::string_view AUTO_CREATIVE_SOURCE_NAME = "自动多样化";


namespace prompts {

// Everything a generation prompt is composed from. The snapshot is the task group's frozen
// product (only `name` and `features` are read here).
struct PromptInputs {
  nlohmann::ordered_json product_snapshot = nlohmann::ordered_json::object();
  std::string country;
  std::string language;
  std::string general_guidance;  // the task group's global prompt
  std::string prompt_mode;       // "global" or "custom"
  std::string custom_prompt;
  int duration_seconds = 10;
  std::string aspect_ratio = "9:16";
  std::string style;
  std::string creative_brief;
  int requested_video_count = 1;
};

// `_build_final_prompt`: the sections in their fixed order, lines joined by "\n", each heading after
// the first preceded by one empty line.
std::string build_final_prompt(const PromptInputs& inputs);
// `_build_job_base_prompt`: the prompt of a row joining a job with its language task and task
// group (columns product_snapshot, country, language, prompt_mode, custom_prompt, global_prompt,
// duration_seconds, aspect_ratio, style, creative_brief, requested_video_count). A count of 0 or
// null counts as 1; an unreadable snapshot counts as an empty product.
std::string build_job_base_prompt(const Row& row);
PromptInputs job_prompt_inputs(const Row& row);

// `_product_fact_fragments`: at most 12 facts of at least 2 characters, each cut to 160.
std::vector<std::string> product_fact_fragments(std::string_view features);

// `_batch_creative_card`: variant direction (index mod 10), "；", the focus on fact (index mod n).
std::string batch_creative_card(std::int64_t creative_index, const nlohmann::ordered_json& product_snapshot);
// `_task_creative_brief`: the card text, behind the task group's theme when the seed is not blank.
std::string task_creative_brief(std::int64_t creative_index, const nlohmann::ordered_json& product_snapshot,
                                std::string_view creative_seed);

// `select_snapshot_images`: the older fixed choice: the main image, then the first secondaries in
// snapshot order (count clamped to 0..available; default the smaller of 3 and available).
std::vector<nlohmann::ordered_json> select_snapshot_images(const nlohmann::ordered_json& snapshot,
                                                           std::optional<std::int64_t> secondary_count = {});
// `select_random_snapshot_images`: the main image, then 1 to min(2, available) distinct secondaries
// drawn at random in drawn order (none when there are none); empty when no image has a path.
std::vector<nlohmann::ordered_json> select_random_snapshot_images(const nlohmann::ordered_json& snapshot,
                                                                  const RandomInteger& random);
// `select_job_snapshot_images`: the stored choice (ids in stored order, missing ones skipped), or
// the older fixed choice when it names no usable image.
std::vector<nlohmann::ordered_json> select_job_snapshot_images(const nlohmann::ordered_json& snapshot,
                                                               std::string_view reference_image_ids);
// The stored form of a choice: a JSON list of the image ids, non-ASCII unescaped.
std::string reference_image_ids_json(const std::vector<nlohmann::ordered_json>& images);

// `_script_text_for_generation`: plain text as it is; the multi-script form with numbered headings;
// any other object through the single-script form of earlier versions.
std::string script_text_for_generation(std::string_view script_content);
// `_format_legacy_script_for_generation`
std::string format_legacy_script_for_generation(const nlohmann::ordered_json& script);
// `_script_prompt_section`: "【拍摄执行脚本】" with the script and the closing instruction; empty
// when the script is blank.
std::string script_prompt_section(std::string_view script_content);
// `_effective_prompt`: the prompt that is sent and shown.
std::string effective_prompt(std::string_view base_prompt, std::string_view script_content,
                             std::string_view script_status);
// `_remove_stored_script_section`: the prompt without the section this store appended; a section
// edited by hand stays.
std::string remove_stored_script_section(std::string_view prompt, std::string_view script_content);

// A snapshot text as an object; nullopt when it is not a JSON object.
std::optional<nlohmann::ordered_json> parse_snapshot(std::string_view text);

}  // namespace prompts

// A task group's frozen creative source.
struct CreativeSource {
  std::string type;  // "auto", "system" or "saved"
  std::string name;
  std::string seed;
  bool operator==(const CreativeSource&) const = default;
};

class PromptFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // `_resolve_task_creative_source`: ("auto", "自动多样化", ""), the built-in variant at the index
  // (ValidationError "创意卡不存在" when absent or 10 or more), or the saved card (NotFoundError
  // "创意卡不存在").
  CreativeSource resolve_task_creative_source(const schemas::TaskGroupCreate& request) const;

  // The frozen choice drawn with the store's random source.
  std::vector<nlohmann::ordered_json> select_random_snapshot_images(const nlohmann::ordered_json& snapshot) const;

  // `_snapshot_image_paths`: the chosen images' files that lie below the products folder and exist;
  // ValidationError "该任务没有可用的商品参考图" when none does.
  std::vector<std::filesystem::path> snapshot_image_paths(const nlohmann::ordered_json& snapshot,
                                                          std::string_view reference_image_ids) const;

  // Gives every draft or queued job without a choice its frozen choice (guarded by the job still
  // being unstarted and unchosen); answers the number of rows changed. Called by the worker start.
  int freeze_unstarted_job_reference_images() const;

  // Gives every draft job without a brief the batch card of its position in its group and the
  // prompt composed with it; answers the number of jobs read. The console start-up's last step.
  int assign_missing_draft_creative_briefs() const;
};

}  // namespace korv
