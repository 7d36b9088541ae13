// DeepSeek and Volcano Engine Ark as script generators: one chat-completions request per call,
// the instruction and the stored reference images in one user message, a JSON object back.
#include <map>

#include "cloud/data_uri.h"
#include "cloud/http_exchange.h"
#include "cloud/script_generators.h"
#include "cloud/script_instructions.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t ERROR_DETAIL_CODE_POINTS = 500;
constexpr const char* SYSTEM_SENTENCE =
    "你是一名严谨的电商短视频创意导演，只依据用户提供的参考图和文字工作，绝不编造任何商品事实。";
constexpr const char* SINGLE_ANSWER_LINE =
    "6. 只输出一个 JSON 对象，它只有一个键 \"script\"，值是完整的拍摄脚本正文。";
constexpr const char* BATCH_ANSWER_LINE =
    "请把上面要求的 JSON 数组原样放进 {\"items\": [...]} 中输出，这个对象之外不要有任何内容。";

std::string media_type_for(const fs::path& path) {
  static const std::map<std::string, std::string> types{
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},  {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".tif", "image/tiff"},
      {".tiff", "image/tiff"}, {".avif", "image/avif"}, {".heic", "image/heic"}, {".svg", "image/svg+xml"},
  };
  const auto found = types.find(korv::text::to_lower_ascii(path.extension().string()));
  return found == types.end() ? "image/png" : found->second;
}

std::string file_name(const fs::path& path) { return korv::text::sanitize_utf8(path.filename().string()); }

}  // namespace

std::string image_file_data_uri(const fs::path& image_path) {
  std::error_code ec;
  if (!fs::is_regular_file(image_path, ec)) throw ValidationError("商品参考图不存在：" + file_name(image_path));
  std::string bytes;
  try {
    bytes = read_file_bytes(image_path);
  } catch (const std::runtime_error&) {
    throw ValidationError("商品参考图无法读取：" + file_name(image_path));
  }
  return data_uri(media_type_for(image_path), bytes);
}

nlohmann::ordered_json parse_model_content(const nlohmann::ordered_json& content) {
  if (!content.is_string() || content.get<std::string>().empty()) throw ScriptGeneratorError("模型未返回脚本结果");
  std::string text = korv::text::trim(content.get<std::string>());
  if (text.starts_with("```")) {
    const auto line_end = text.find('\n');
    text = korv::text::trim(line_end == std::string::npos ? std::string() : text.substr(line_end + 1));
    if (text.ends_with("```")) text.resize(text.size() - 3);
  }
  try {
    return nlohmann::ordered_json::parse(korv::text::trim(text));
  } catch (const nlohmann::json::exception&) {
    throw ScriptGeneratorError("模型返回的脚本不是有效 JSON");
  }
}

ChatCompletionsScriptGenerator::ChatCompletionsScriptGenerator(ChatProvider provider, std::string_view api_key,
                                                               std::string base_url, std::chrono::milliseconds timeout)
    : provider_(provider), api_key_(korv::text::trim(api_key)), base_url_(std::move(base_url)), timeout_(timeout) {
  if (api_key_.empty()) throw ValidationError("请先在设置的“脚本生成”中填写 " + std::string(provider_.name) + " API Key");
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

nlohmann::ordered_json ChatCompletionsScriptGenerator::request(const std::string& instruction,
                                                               const std::vector<fs::path>& image_paths) const {
  if (image_paths.empty()) throw ValidationError(std::string(MESSAGE_NO_REFERENCE_IMAGES));
  auto content = nlohmann::ordered_json::array();
  content.push_back(nlohmann::ordered_json{{"type", "text"}, {"text", instruction}});
  for (const auto& image : image_paths) {
    content.push_back(nlohmann::ordered_json{{"type", "image_url"}, {"image_url", {{"url", image_file_data_uri(image)}}}});
  }
  nlohmann::ordered_json body;
  body["model"] = provider_.model;
  body["messages"] = nlohmann::ordered_json::array(
      {nlohmann::ordered_json{{"role", "system"}, {"content", SYSTEM_SENTENCE}},
       nlohmann::ordered_json{{"role", "user"}, {"content", std::move(content)}}});
  body["temperature"] = 0.7;
  body["stream"] = false;
  body["response_format"] = {{"type", "json_object"}};
  if (provider_.thinking_disabled) body["thinking"] = {{"type", "disabled"}};

  HttpExchangeRequest exchange;
  exchange.method = "POST";
  exchange.url = endpoint();
  exchange.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  exchange.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  exchange.has_body = true;
  exchange.timeout = timeout_;
  HttpExchangeAnswer answer;
  try {
    answer = perform_http_exchange(exchange);
  } catch (const HttpExchangeFailure& failure) {
    if (failure.stage() == HttpFailureStage::timeout) throw ScriptGeneratorError(provider_text(" 脚本生成超时，请稍后重试"));
    throw ScriptGeneratorError("无法连接 " + std::string(provider_.name) + " API，请检查网络后重试");
  }
  if (answer.status < 200 || answer.status > 299) {
    const auto detail = korv::text::trim(
        single_line(korv::text::cut(korv::text::sanitize_utf8(answer.body), ERROR_DETAIL_CODE_POINTS)));
    throw ScriptGeneratorError(provider_text(" 脚本生成请求失败（HTTP ") + std::to_string(answer.status) + "）：" +
                               (detail.empty() ? "请检查 API Key、模型配置与账户额度" : detail));
  }
  nlohmann::ordered_json message_content;
  try {
    const auto parsed = nlohmann::ordered_json::parse(korv::text::sanitize_utf8(answer.body));
    message_content = parsed.at("choices").at(0).at("message").at("content");
  } catch (const nlohmann::json::exception&) {
    throw ScriptGeneratorError(provider_text(" 返回格式无效"));
  }
  return parse_model_content(message_content);
}

std::string ChatCompletionsScriptGenerator::do_generate(const std::vector<fs::path>& image_paths,
                                                        const std::string& base_prompt, const std::string& country,
                                                        const std::string& language, const std::string& creative_brief,
                                                        const ScriptRequestScope&) {
  const auto instruction =
      build_script_instruction(base_prompt, country, language, creative_brief) + "\n" + SINGLE_ANSWER_LINE;
  const auto parsed = request(instruction, image_paths);
  const auto script = parsed.is_object() ? parsed.find("script") : parsed.end();
  if (!parsed.is_object() || script == parsed.end() || !script->is_string() ||
      korv::text::is_blank(script->get<std::string>())) {
    throw ScriptGeneratorError(provider_text(" 返回的脚本格式无效"));
  }
  return korv::text::trim(script->get<std::string>());
}

std::vector<nlohmann::ordered_json> ChatCompletionsScriptGenerator::do_generate_batch(
    const std::vector<fs::path>& image_paths, const std::string& creative_seed, const std::vector<ScriptJob>& jobs,
    const std::string&) {
  if (jobs.empty()) return {};
  const auto instruction = build_batch_instruction(creative_seed, jobs) + "\n" + BATCH_ANSWER_LINE;
  const auto parsed = request(instruction, image_paths);
  const auto items = parsed.is_object() ? parsed.find("items") : parsed.end();
  if (!parsed.is_object() || items == parsed.end() || !items->is_array())
    throw ScriptGeneratorError(provider_text(" 返回的批量脚本格式无效"));
  return object_items(*items);
}

}  // namespace korv::cloud
