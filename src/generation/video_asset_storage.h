#pragma once
// Stable, readable library paths of generated videos: videos/<product name>_<product id>/
// <language>_<date>_<job id>_<number><extension>. The job id and number make a name unique within
// a day and job; the other parts make it readable.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::generation {

inline constexpr std::size_t PRODUCT_NAME_MAX_CHARACTERS = 40;
inline constexpr std::size_t PRODUCT_ID_MAX_CHARACTERS = 64;
inline constexpr std::size_t LANGUAGE_MAX_CHARACTERS = 16;
inline constexpr std::size_t JOB_ID_MAX_CHARACTERS = 64;
inline constexpr std::string_view FALLBACK_PRODUCT_NAME = "未命名产品";
inline constexpr std::string_view FALLBACK_PRODUCT_ID = "unknown-product";
inline constexpr std::string_view FALLBACK_LANGUAGE = "未指定语言";
inline constexpr std::string_view FALLBACK_JOB_ID = "unknown-task";
inline constexpr std::string_view DEFAULT_VIDEO_SUFFIX = ".mp4";

// One file-name part: NFKC, trimmed, characters Windows refuses and control characters as "_",
// white space runs as one blank, no spaces or dots at either end, at most `max_length` code
// points; the fallback when nothing is left.
std::string safe_path_component(std::string_view value, std::string_view fallback, std::size_t max_length);

// The library path of one video of a job (keys `id`, `product_id`, `product_snapshot` (JSON text
// or object with `name`), `language`, `sequence_number`); creates nothing. Without an archiving
// date today's local date is used; without an output index the job's sequence number, else 0.
std::filesystem::path generated_video_archive_path(const std::filesystem::path& videos_root,
                                                   const nlohmann::ordered_json& job,
                                                   const std::optional<std::string>& archived_on = std::nullopt,
                                                   std::string_view suffix = DEFAULT_VIDEO_SUFFIX,
                                                   std::optional<std::int64_t> output_index = std::nullopt);

// The targets of a writer's files (one suffix per file), numbered from `first_index` and passing
// over every number whose file already exists (a link included), so the first move of a file
// never replaces a video already in the library.
std::vector<std::filesystem::path> plan_generated_video_archive_paths(
    const std::filesystem::path& videos_root, const nlohmann::ordered_json& job,
    const std::optional<std::string>& archived_on, const std::vector<std::string>& suffixes,
    std::int64_t first_index);

}  // namespace korv::generation
