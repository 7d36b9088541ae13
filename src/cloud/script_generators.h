#pragma once
// The four shooting-script generators: the Codex command-line agent, the DeepSeek and Volcano
// Engine Ark chat-completions providers, and the vendor cloud. They hold only their
// configuration, so one instance may serve several threads; nothing is cached between calls.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/script_generator.h"

namespace korv::cloud {

class CloudClient;

inline constexpr std::string_view MESSAGE_NO_REFERENCE_IMAGES = "该任务没有可用的商品参考图，无法生成脚本";

// ---- Codex -------------------------------------------------------------------------------------
inline constexpr std::string_view CODEX_MODEL_LABEL = "Codex CLI";
// The agent on the search path ("codex.cmd" is its Windows form).
inline constexpr std::string_view CODEX_EXECUTABLE = "codex";
inline constexpr std::chrono::milliseconds CODEX_RUN_LIMIT{300000};

struct CodexRunTexts;

class CodexScriptGenerator final : public ScriptGenerator {
 public:
  // `runtime_root`: data/app/script-runtime, which holds one temporary folder per run.
  explicit CodexScriptGenerator(std::filesystem::path runtime_root, std::chrono::milliseconds limit = CODEX_RUN_LIMIT);
  std::string model() const override { return std::string(CODEX_MODEL_LABEL); }

 protected:
  std::string do_generate(const std::vector<std::filesystem::path>& image_paths, const std::string& base_prompt,
                          const std::string& country, const std::string& language, const std::string& creative_brief,
                          const ScriptRequestScope& scope) override;
  std::vector<nlohmann::ordered_json> do_generate_batch(const std::vector<std::filesystem::path>& image_paths,
                                                        const std::string& creative_seed,
                                                        const std::vector<ScriptJob>& jobs,
                                                        const std::string& idempotency_scope) override;

 private:
  std::string run(const std::vector<std::filesystem::path>& image_paths, const std::string& instruction,
                  const CodexRunTexts& texts) const;

  std::filesystem::path runtime_root_;
  std::chrono::milliseconds limit_;
};

// ---- chat completions ------------------------------------------------------------------------
inline constexpr std::string_view DEEPSEEK_PROVIDER_NAME = "DeepSeek";
inline constexpr std::string_view DEEPSEEK_MODEL = "deepseek-v4-flash-vision-exp";
inline constexpr std::string_view DEEPSEEK_API_BASE_URL = "https://api.deepseek.com";
inline constexpr std::string_view DEEPSEEK_CHAT_PATH = "/chat/completions";
inline constexpr std::string_view DOUBAO_PROVIDER_NAME = "豆包";
inline constexpr std::string_view DOUBAO_MODEL = "doubao-1.5-thinking-vision-pro-250428";
inline constexpr std::string_view ARK_API_BASE_URL = "https://ark.cn-beijing.volces.com";
inline constexpr std::string_view ARK_CHAT_PATH = "/api/v3/chat/completions";
inline constexpr std::chrono::milliseconds CHAT_COMPLETIONS_TIMEOUT{540000};

// What tells one chat-completions provider from the other.
struct ChatProvider {
  std::string_view name;
  std::string_view model;
  std::string_view chat_path;
  bool thinking_disabled = false;  // Ark's "thinking" {"type": "disabled"}
};
inline constexpr ChatProvider DEEPSEEK_PROVIDER{DEEPSEEK_PROVIDER_NAME, DEEPSEEK_MODEL, DEEPSEEK_CHAT_PATH, false};
inline constexpr ChatProvider DOUBAO_PROVIDER{DOUBAO_PROVIDER_NAME, DOUBAO_MODEL, ARK_CHAT_PATH, true};

class ChatCompletionsScriptGenerator : public ScriptGenerator {
 public:
  std::string model() const override { return std::string(provider_.model); }
  // The address the requests go to.
  std::string endpoint() const { return base_url_ + std::string(provider_.chat_path); }

 protected:
  // The key is trimmed; an empty one raises ValidationError "请先在设置的“脚本生成”中填写
  // <provider> API Key" before anything else happens.
  ChatCompletionsScriptGenerator(ChatProvider provider, std::string_view api_key, std::string base_url,
                                 std::chrono::milliseconds timeout);

  std::string do_generate(const std::vector<std::filesystem::path>& image_paths, const std::string& base_prompt,
                          const std::string& country, const std::string& language, const std::string& creative_brief,
                          const ScriptRequestScope& scope) override;
  std::vector<nlohmann::ordered_json> do_generate_batch(const std::vector<std::filesystem::path>& image_paths,
                                                        const std::string& creative_seed,
                                                        const std::vector<ScriptJob>& jobs,
                                                        const std::string& idempotency_scope) override;

 private:
  nlohmann::ordered_json request(const std::string& instruction,
                                 const std::vector<std::filesystem::path>& image_paths) const;
  std::string provider_text(std::string_view tail) const { return std::string(provider_.name) + std::string(tail); }

  ChatProvider provider_;
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

class DeepSeekVisionScriptGenerator final : public ChatCompletionsScriptGenerator {
 public:
  explicit DeepSeekVisionScriptGenerator(std::string_view api_key,
                                         std::string base_url = std::string(DEEPSEEK_API_BASE_URL),
                                         std::chrono::milliseconds timeout = CHAT_COMPLETIONS_TIMEOUT)
      : ChatCompletionsScriptGenerator(DEEPSEEK_PROVIDER, api_key, std::move(base_url), timeout) {}
};

class DoubaoVisionScriptGenerator final : public ChatCompletionsScriptGenerator {
 public:
  explicit DoubaoVisionScriptGenerator(std::string_view api_key, std::string base_url = std::string(ARK_API_BASE_URL),
                                       std::chrono::milliseconds timeout = CHAT_COMPLETIONS_TIMEOUT)
      : ChatCompletionsScriptGenerator(DOUBAO_PROVIDER, api_key, std::move(base_url), timeout) {}
};

// "data:<type>;base64,<file bytes>": the stored file unchanged, its type from its extension.
// ValidationError "商品参考图不存在：<name>" for a missing file.
std::string image_file_data_uri(const std::filesystem::path& image_path);
// Model content to JSON: trimmed, a surrounding code fence (with its language line) dropped.
// ScriptGeneratorError "模型未返回脚本结果" / "模型返回的脚本不是有效 JSON".
nlohmann::ordered_json parse_model_content(const nlohmann::ordered_json& content);

// ---- vendor cloud -----------------------------------------------------------------------------
inline constexpr std::string_view CLOUD_MODEL_LABEL = "云端视觉模型（由后台配置）";
inline constexpr int CLOUD_IMAGE_MAX_EDGE = 1280;
inline constexpr int CLOUD_IMAGE_JPEG_QUALITY = 82;
inline constexpr std::size_t CLOUD_IMAGE_BUDGET_BYTES = 6291456;
inline constexpr std::size_t CLOUD_MAX_IMAGES = 4;

struct ImageAttempt {
  int max_edge;
  int quality;
};
inline constexpr ImageAttempt CLOUD_IMAGE_ATTEMPTS[] = {
    {CLOUD_IMAGE_MAX_EDGE, CLOUD_IMAGE_JPEG_QUALITY}, {1024, 72}, {800, 64}};

class CloudVisionScriptGenerator final : public ScriptGenerator {
 public:
  explicit CloudVisionScriptGenerator(std::shared_ptr<CloudClient> client);
  std::string model() const override { return std::string(CLOUD_MODEL_LABEL); }

 protected:
  std::string do_generate(const std::vector<std::filesystem::path>& image_paths, const std::string& base_prompt,
                          const std::string& country, const std::string& language, const std::string& creative_brief,
                          const ScriptRequestScope& scope) override;
  std::vector<nlohmann::ordered_json> do_generate_batch(const std::vector<std::filesystem::path>& image_paths,
                                                        const std::string& creative_seed,
                                                        const std::vector<ScriptJob>& jobs,
                                                        const std::string& idempotency_scope) override;

 private:
  std::shared_ptr<CloudClient> client_;
};

// "korv-script-" + SHA-256 of scope, "|" and the sorted job ids joined by "|".
std::string script_idempotency_key(const std::vector<ScriptJob>& jobs, const std::string& scope);
// One image re-encoded as the reference image at that edge and quality, as a JPEG data URI.
std::string compressed_image_data_uri(const std::filesystem::path& image_path, int max_edge, int quality);
// The given images' data URIs at the first attempt whose total fits the budget.
std::vector<std::string> cloud_image_data_uris(const std::vector<std::filesystem::path>& image_paths);

}  // namespace korv::cloud
