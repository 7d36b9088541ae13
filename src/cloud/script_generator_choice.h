#pragma once
// Which script generator writes the next shooting scripts, chosen at each use from the setting
// `script_generation_model` and the provider key file, and the settings page's generator test.
// They live in the cloud library because the store may not build cloud classes.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/script_generator.h"
#include "store/requests/cloud_requests.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::cloud {

// Test hook: a chat-completions base address that replaces both providers' public ones, honoured
// only when it names a loopback host, so no key leaves the machine through it.
inline constexpr const char* TEST_CHAT_COMPLETIONS_BASE_URL_VARIABLE = "KORV_TEST_CHAT_COMPLETIONS_BASE_URL";

inline constexpr std::string_view MESSAGE_CLOUD_GENERATOR_UNAVAILABLE = "云端脚本生成暂不可用，请重启本地应用后重试";

// The test hook's address when it is set and names a loopback host, else nothing.
std::optional<std::string> loopback_chat_completions_base_url();

// `_script_generator_for_current_settings`: the store's fixed generator when it has one, else by
// the setting: "codex_cli", "doubao", "cloud" (the store's cloud generator), any other value
// DeepSeek. An empty stored key raises ValidationError; "cloud" without a cloud generator
// ScriptGeneratorError "云端脚本生成暂不可用，请重启本地应用后重试".
std::shared_ptr<ScriptGenerator> script_generator_for_current_settings(const SchedulerRepository& repo);

// `test_script_generator`: one real provider call on the product's images with fixed inputs.
// Answers "model", "product_name", "script". NotFoundError for the product or an image file,
// ValidationError without images; the generator's own errors travel on. Writes nothing.
nlohmann::ordered_json test_script_generator(const SchedulerRepository& repo,
                                             const schemas::ScriptGeneratorTestCreate& payload);

}  // namespace korv::cloud
