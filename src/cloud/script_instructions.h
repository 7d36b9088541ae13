#pragma once
#ifndef KORV_INTERNAL_CLOUD
#error only the cloud library (and its tests) may include cloud/script_instructions.h
#endif
// The two Chinese instructions every local script generator sends (the Codex agent on its
// standard input, the chat-completions providers as the user message's text), and the job list
// as the instructions and the providers see it.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cloud/script_generator.h"

namespace korv::cloud {

// One shooting script for one job.
std::string build_script_instruction(const std::string& base_prompt, const std::string& country,
                                     const std::string& language, const std::string& creative_brief);
// One answer array with the scripts of every job of a task group.
std::string build_batch_instruction(const std::string& creative_seed, const std::vector<ScriptJob>& jobs);

// The job records in their key order, every value a text.
nlohmann::ordered_json script_jobs_json(const std::vector<ScriptJob>& jobs);

// Line breaks replaced by blanks, so a provider's or the agent's diagnostic fits one message.
std::string single_line(std::string_view text);

// The JSON objects of a provider's answer list, in its order; everything else is dropped.
std::vector<nlohmann::ordered_json> object_items(const nlohmann::ordered_json& list);

}  // namespace korv::cloud
