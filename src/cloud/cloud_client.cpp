#include "cloud/cloud_client.h"

#include <cstdlib>
#include <map>

#include "store/base/text.h"
#include "store/runtime/runtime_paths.h"

namespace korv::cloud {

namespace {

inline constexpr std::string_view MESSAGE_CLOUD_REQUEST_FAILED = "云端请求失败";
inline constexpr std::string_view MESSAGE_CLOUD_IMAGES_TOO_LARGE =
    "参考图体积超出云端上限（HTTP 413）。请减少参考图张数或改用更小的图片后重试。";
inline constexpr std::string_view MESSAGE_CLOUD_SCRIPT_FAILED = "云端脚本生成失败";

const std::map<std::string, std::string, std::less<>>& ai_failure_hints() {
  static const std::map<std::string, std::string, std::less<>> hints{
      {"ai_output_truncated",
       "模型输出被 token 上限截断。请在云端后台把 AI 输出上限（AI_KORV_SCRIPT_MAX_TOKENS）调大，或减少单次任务数量后重试。"},
      {"invalid_json_response",
       "模型返回的内容不是合法 JSON（常见于输出被截断、夹带解释文字或返回数组）。可改用非推理模型别名，或减少单次任务数量后重试。"},
      {"ai_timeout", "云端调用 AI 超时。可在云端后台调大 AI_HTTP_TIMEOUT_MS，或减少单次任务数量后重试。"},
      {"ai_gateway_unavailable", "云端 AI 网关未配置完整（LiteLLM 地址或 Virtual Key 缺失）。"},
      {"korv_script_ai_model_unavailable", "云端未配置脚本模型别名（AI_LITELLM_MODEL）。"},
      {"upstream_error", "云端 AI 上游返回错误（可能是限流、模型不可用或输出不是合法 JSON）。"},
      {"ai_billing_unavailable", "云端计费通道未就绪（网关模式/配置不完整）。"},
      {"insufficient_credits", "Quorin不足，无法完成本次脚本生成。"},
  };
  return hints;
}

std::string chosen_base_url(const std::optional<std::string>& given) {
  std::string url;
  if (given) {
    url = *given;
  } else if (const char* from_env = std::getenv(CLOUD_API_BASE_URL_VARIABLE); from_env && *from_env) {
    url = from_env;
  } else {
    url = std::string(DEFAULT_CLOUD_API_BASE_URL);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<nlohmann::ordered_json> parse_json(const std::string& body) {
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The error of a non-2xx answer, with the cloud's own message and reason code when it sent them.
CloudApiError answer_error(long status, const std::string& body) {
  const int code = static_cast<int>(status);
  const auto parsed = parse_json(body);
  if (!parsed) {
    if (status == 413) return CloudApiError(code, std::string(MESSAGE_CLOUD_IMAGES_TOO_LARGE));
    return CloudApiError(code, "云端请求失败（HTTP " + std::to_string(status) + "）");
  }
  if (!parsed->is_object()) return CloudApiError(code, std::string(MESSAGE_CLOUD_REQUEST_FAILED));
  std::string message(MESSAGE_CLOUD_REQUEST_FAILED);
  for (const char* field : {"message", "error", "detail"}) {
    const auto found = parsed->find(field);
    if (found != parsed->end() && found->is_string() && !text::is_blank(found->get<std::string>())) {
      message = found->get<std::string>();
      break;
    }
  }
  std::string reason;
  if (const auto found = parsed->find("code"); found != parsed->end() && !found->is_null()) {
    reason = text::trim(found->is_string() ? found->get<std::string>() : found->dump());
  }
  return CloudApiError(code, message, reason);
}

}  // namespace

CloudClient::CloudClient(CloudClientOptions options)
    : base_url_(chosen_base_url(options.base_url)),
      timeout_(options.timeout),
      sessions_(options.root ? *options.root : runtime_paths::data_root()) {}

nlohmann::ordered_json CloudClient::exchange(const std::string& method, const std::string& path, std::string body,
                                             bool has_body, HttpHeaders headers,
                                             std::chrono::milliseconds timeout) const {
  HttpExchangeRequest request;
  request.method = method;
  request.url = base_url_ + path;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.has_body = has_body;
  request.timeout = timeout;
  HttpExchangeAnswer answer;
  try {
    answer = perform_http_exchange(request);
  } catch (const HttpExchangeFailure& failure) {
    switch (failure.stage()) {
      case HttpFailureStage::connect:
        throw CloudApiError(503, std::string(MESSAGE_CLOUD_UNREACHABLE));
      case HttpFailureStage::timeout:
        throw CloudApiError(503, std::string(MESSAGE_CLOUD_TIMEOUT));
      case HttpFailureStage::read:
        // A connection that broke while the answer was read is no cloud error: it reaches the
        // caller as an unexpected failure.
        throw std::runtime_error("the cloud's answer could not be read: " + std::string(failure.what()));
    }
  }
  if (answer.status < 200 || answer.status > 299) throw answer_error(answer.status, answer.body);
  auto parsed = parse_json(answer.body);
  if (!parsed || !parsed->is_object()) throw CloudApiError(502, std::string(MESSAGE_CLOUD_INVALID_ANSWER));
  return std::move(*parsed);
}

nlohmann::ordered_json CloudClient::request_json(const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::ordered_json>& body,
                                                 const std::optional<std::string>& bearer_token,
                                                 const HttpHeaders& extra_headers,
                                                 std::optional<std::chrono::milliseconds> timeout) const {
  HttpHeaders headers{{"Accept", "application/json"}, {"Accept-Language", "zh-CN"}};
  std::string text;
  if (body) {
    text = body->dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    set_http_header(headers, "Content-Type", "application/json");
  }
  if (bearer_token) set_http_header(headers, "Authorization", "Bearer " + *bearer_token);
  for (const auto& [name, value] : extra_headers) set_http_header(headers, name, value);
  return exchange(method, path, std::move(text), body.has_value(), std::move(headers), timeout.value_or(timeout_));
}

nlohmann::ordered_json CloudClient::request_bytes(const std::string& method, const std::string& path,
                                                  const std::string& body, const std::string& bearer_token,
                                                  const HttpHeaders& extra_headers) const {
  HttpHeaders headers{{"Accept", "application/json"}, {"Accept-Language", "zh-CN"}};
  set_http_header(headers, "Authorization", "Bearer " + bearer_token);
  for (const auto& [name, value] : extra_headers) set_http_header(headers, name, value);
  return exchange(method, path, body, true, std::move(headers), timeout_);
}

nlohmann::ordered_json CloudClient::authorized_request(const std::string& method, const std::string& path,
                                                       const std::optional<nlohmann::ordered_json>& body,
                                                       const HttpHeaders& extra_headers,
                                                       std::optional<std::chrono::milliseconds> timeout) const {
  const auto session = sessions_.load();
  if (!session) throw CloudApiError(401, std::string(MESSAGE_CLOUD_NOT_SIGNED_IN));
  return request_json(method, path, body, session->jwt, extra_headers, timeout);
}

nlohmann::ordered_json CloudClient::authorized_with_refresh(const std::string& method, const std::string& path,
                                                            const std::optional<nlohmann::ordered_json>& body,
                                                            const HttpHeaders& extra_headers,
                                                            std::optional<std::chrono::milliseconds> timeout) {
  const auto observed = sessions_.load();
  try {
    return authorized_request(method, path, body, extra_headers, timeout);
  } catch (const CloudApiError& error) {
    if (error.status_code() != 401) throw;
  }
  refresh_after_unauthorized(observed);
  // Loads the session anew: the token this refresh, or another thread's, wrote.
  return authorized_request(method, path, body, extra_headers, timeout);
}

nlohmann::ordered_json CloudClient::authorized_bytes_with_refresh(const std::string& method, const std::string& path,
                                                                  const std::string& body,
                                                                  const HttpHeaders& extra_headers) {
  const auto observed = sessions_.load();
  if (!observed) throw CloudApiError(401, std::string(MESSAGE_CLOUD_NOT_SIGNED_IN));
  try {
    return request_bytes(method, path, body, observed->jwt, extra_headers);
  } catch (const CloudApiError& error) {
    if (error.status_code() != 401) throw;
  }
  refresh_after_unauthorized(observed);
  const auto current = sessions_.load();
  if (!current) throw CloudApiError(401, std::string(MESSAGE_CLOUD_NOT_SIGNED_IN));
  return request_bytes(method, path, body, current->jwt, extra_headers);
}

void CloudClient::refresh_after_unauthorized(const std::optional<CloudSession>& observed) {
  refresh(observed ? std::optional<std::string>(observed->refresh_token) : std::nullopt);
}

nlohmann::ordered_json CloudClient::refresh(const std::optional<std::string>& observed_refresh_token) {
  std::lock_guard lock(refresh_lock_);
  const auto stored = sessions_.load();
  if (!stored) throw CloudApiError(401, std::string(MESSAGE_CLOUD_NOT_SIGNED_IN));
  if (observed_refresh_token && stored->refresh_token != *observed_refresh_token) return stored->public_dict();
  nlohmann::ordered_json answer;
  try {
    answer = request_json("POST", "/auth/refresh", nlohmann::ordered_json{{"refreshToken", stored->refresh_token}});
  } catch (const CloudApiError& error) {
    if (error.status_code() == 401) {
      // A sign-in that replaced the file meanwhile keeps its new session.
      const auto now = sessions_.load();
      if (now && now->refresh_token == stored->refresh_token) sessions_.clear();
    }
    throw;
  }
  const auto renewed = CloudSession::from_payload(answer, stored->email, stored);
  sessions_.save(renewed);
  return renewed.public_dict();
}

nlohmann::ordered_json CloudClient::session_snapshot() const {
  const auto session = sessions_.load();
  return session ? session->public_dict() : signed_out_summary();
}

nlohmann::ordered_json CloudClient::restore_session() {
  const auto stored = sessions_.load();
  if (!stored) return signed_out_summary();
  try {
    current_user();
  } catch (const CloudApiError& error) {
    if (error.status_code() == 401) {
      sessions_.clear();
      return signed_out_summary();
    }
    return stored->public_dict();
  }
  return session_snapshot();
}

nlohmann::ordered_json CloudClient::save_auth_response(const nlohmann::ordered_json& answer, std::string_view email,
                                                       std::string_view phone) {
  const auto session = CloudSession::from_payload(answer, email, std::nullopt, phone);
  sessions_.save(session);
  return session.public_dict();
}

nlohmann::ordered_json CloudClient::korv_script_generate(const std::vector<std::string>& images,
                                                         const std::string& creative_seed,
                                                         const nlohmann::ordered_json& jobs,
                                                         const std::string& idempotency_key) {
  nlohmann::ordered_json body;
  body["images"] = images;
  body["creative_seed"] = creative_seed;
  body["jobs"] = jobs;
  return authorized_with_refresh("POST", "/korv/script-ai/generate", body, {{"Idempotency-Key", idempotency_key}},
                                 CLOUD_SCRIPT_TIMEOUT);
}

std::string describe_ai_failure(const CloudApiError& error) {
  const auto& hints = ai_failure_hints();
  std::string description;
  if (const auto hint = hints.find(error.reason_code()); hint != hints.end()) {
    description = hint->second;
  } else {
    description = text::trim(error.what());
    if (description.empty()) description = std::string(MESSAGE_CLOUD_SCRIPT_FAILED);
  }
  if (!error.reason_code().empty()) description += "（原因码：" + error.reason_code() + "）";
  return description;
}

}  // namespace korv::cloud
