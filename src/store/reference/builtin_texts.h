#pragma once
// Built-in texts of the store: the global prompt that new stores receive, the two texts earlier
// versions shipped (recognised only so that the upgrade can replace them), and its revision tag.
#include <string_view>

namespace korv {

inline constexpr std::string_view DEFAULT_GLOBAL_PROMPT_REVISION = "prioritized-brief-2026-08-17";

// The general guidance placed under the prompt's general-principles heading.
extern const std::string_view DEFAULT_GLOBAL_PROMPT;
// The earliest built-in text, which tied the narrative to the creative card.
extern const std::string_view LEGACY_DEFAULT_GLOBAL_PROMPT;
// The second built-in text, which tied it to the video's creative description and instructions.
extern const std::string_view PREVIOUS_DEFAULT_GLOBAL_PROMPT;

}  // namespace korv
