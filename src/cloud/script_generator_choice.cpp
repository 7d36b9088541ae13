/*
 * Turns the stored generator setting into a generator object at the moment of use, and runs a
 * trial script for one product with it. Both entry points prefer the generator fixed in the
 * store's context; without one they read the setting and go through generator_for, which builds a
 * new object or hands out the store's cloud generator. Nothing is cached here, so the setting is
 * looked up again at the next call. The chat-completions providers get their base address on the
 * way, either the public one or a loopback address from the environment.
 */
#include "cloud/script_generator_choice.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cloud/script_generators.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"
#include "store/settings/script_provider_keys.h"

namespace korv::cloud {

namespace {

constexpr std::string_view TEST_COUNTRY = "美国";
constexpr std::string_view TEST_LANGUAGE = "英文";
constexpr std::string_view TEST_BRIEF = "用一个自然的使用场景验证脚本生成配置；不作未经参考图证实的商品承诺。";
constexpr std::string_view TEST_NO_FEATURES = "仅展示参考图可确认的外观细节。";

// The host of an absolute http(s) address, without brackets or port; empty when there is none.
std::string url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto scheme = korv::text::to_lower_ascii(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return {};
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};  // no credentials in a test address
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

// Takes numeric addresses only: inet_pton resolves no names, so "localhost" is not accepted.
bool is_loopback_literal(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string chat_base_url(std::string_view public_base) {
  if (auto test_base = loopback_chat_completions_base_url()) return *test_base;
  return std::string(public_base);
}

// The cases have to match those of generator_for, including the fall through to DeepSeek for an
// empty or unknown choice.
std::string model_label(const std::string& choice) {
  if (choice == "codex_cli") return std::string(CODEX_MODEL_LABEL);
  if (choice == "doubao") return std::string(DOUBAO_MODEL);
  if (choice == "cloud") return std::string(CLOUD_MODEL_LABEL);
  return std::string(DEEPSEEK_MODEL);
}

std::string chosen_value(const SchedulerRepository& repo) {
  const auto settings = repo.settings().get_settings();
  const auto found = settings.find("script_generation_model");
  return found != settings.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::shared_ptr<ScriptGenerator> generator_for(const SchedulerRepository& repo, const std::string& choice) {
  const auto& context = repo.context();
  if (choice == "codex_cli") return std::make_shared<CodexScriptGenerator>(context.script_runtime_root());
  if (choice == "doubao") {
    return std::make_shared<DoubaoVisionScriptGenerator>(context.script_provider_keys().read_doubao_api_key(),
                                                         chat_base_url(ARK_API_BASE_URL));
  }
  if (choice == "cloud") {
    if (!context.cloud_script_generator()) throw ScriptGeneratorError(std::string(MESSAGE_CLOUD_GENERATOR_UNAVAILABLE));
    return context.cloud_script_generator();
  }
  return std::make_shared<DeepSeekVisionScriptGenerator>(context.script_provider_keys().read_deepseek_api_key(),
                                                         chat_base_url(DEEPSEEK_API_BASE_URL));
}

}  // namespace

std::optional<std::string> loopback_chat_completions_base_url() {
  const char* value = std::getenv(TEST_CHAT_COMPLETIONS_BASE_URL_VARIABLE);
  if (!value || !*value) return std::nullopt;
  std::string url(value);
  // An address that fails this test is ignored without an error, and chat_base_url then uses the
  // public one.
  if (!is_loopback_literal(url_host(url))) return std::nullopt;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::shared_ptr<ScriptGenerator> script_generator_for_current_settings(const SchedulerRepository& repo) {
  if (repo.context().script_generator()) return repo.context().script_generator();
  return generator_for(repo, chosen_value(repo));
}

nlohmann::ordered_json test_script_generator(const SchedulerRepository& repo,
                                             const schemas::ScriptGeneratorTestCreate& payload) {
  const auto catalogue = repo.catalogue();
  const auto product = catalogue.get_product(payload.product_id);
  std::vector<std::filesystem::path> image_paths;
  for (const auto& image : product.at("images")) image_paths.push_back(catalogue.get_product_image_path(image.at("id").get<std::string>()));
  // Checked before a generator is built, so a product without images fails before a provider key
  // is read.
  if (image_paths.empty()) throw ValidationError("请先为测试商品上传至少一张参考图");

  // Read once, so that a generator built here and the label reported below follow the same setting
  // value.
  const auto choice = chosen_value(repo);
  const auto generator =
      repo.context().script_generator() ? repo.context().script_generator() : generator_for(repo, choice);
  const auto name = product.at("name").get<std::string>();
  const auto features = korv::text::trim(product.value("features", std::string()));
  const std::string base_prompt =
      "为 " + name + " 制作 10 秒 9:16 电商短视频。" + (features.empty() ? std::string(TEST_NO_FEATURES) : features);
  auto script = generator->generate(image_paths, base_prompt, std::string(TEST_COUNTRY), std::string(TEST_LANGUAGE),
                                    std::string(TEST_BRIEF));

  nlohmann::ordered_json answer;
  answer["model"] = model_label(choice);
  answer["product_name"] = name;
  answer["script"] = std::move(script);
  return answer;
}

}  // namespace korv::cloud
