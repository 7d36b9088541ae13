#pragma once
// `CloudClient`: the synchronous client of the vendor cloud. Every cloud feature reaches the
// cloud only through it. It keeps no session in memory: the session file is read at each step,
// so every thread of the process sees the tokens the last refresh wrote. One client serves
// several threads; its refresh lock makes two threads that meet a 401 for the same token send
// one refresh between them.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_api_error.h"
#include "cloud/cloud_session.h"
#include "cloud/http_exchange.h"

namespace korv::cloud {

// The vendor cloud's own address; its host is configuration, set here once.
inline constexpr std::string_view CLOUD_API_HOST = "cloud.korvel.app";
inline constexpr std::string_view DEFAULT_CLOUD_API_BASE_URL = "https://cloud.korvel.app/api/korv-video";
inline constexpr const char* CLOUD_API_BASE_URL_VARIABLE = "KORV_VIDEO_CLOUD_API_BASE_URL";
inline constexpr std::chrono::milliseconds CLOUD_DEFAULT_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds CLOUD_SCRIPT_TIMEOUT{300000};

inline constexpr std::string_view MESSAGE_CLOUD_NOT_SIGNED_IN = "尚未登录会员账户";
inline constexpr std::string_view MESSAGE_CLOUD_INVALID_ANSWER = "云端返回了无效响应";
inline constexpr std::string_view MESSAGE_CLOUD_UNREACHABLE = "无法连接云端服务";
inline constexpr std::string_view MESSAGE_CLOUD_TIMEOUT = "云端服务响应超时";

struct CloudClientOptions {
  // The data root; absent: runtime_paths' data root.
  std::optional<std::filesystem::path> root{};
  // Absent: KORV_VIDEO_CLOUD_API_BASE_URL when set and not empty, else the built-in address.
  std::optional<std::string> base_url{};
  std::chrono::milliseconds timeout = CLOUD_DEFAULT_TIMEOUT;
};

class CloudClient {
 public:
  explicit CloudClient(CloudClientOptions options = {});
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // Without a trailing "/"; endpoint paths (beginning with "/", query included) follow it.
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const CloudSessionStore& sessions() const { return sessions_; }

  // The stored session's summary, or {"logged_in": false}; no cloud call.
  nlohmann::ordered_json session_snapshot() const;
  // Checks the stored session against the cloud: a 401 signs out, any other failure keeps the
  // member signed in while offline.
  nlohmann::ordered_json restore_session();
  // The single refresh. With an observed refresh token that the file no longer holds, another
  // call has rotated the tokens already and the cloud is not asked.
  nlohmann::ordered_json refresh(const std::optional<std::string>& observed_refresh_token = std::nullopt);

  // One JSON request. The body goes out with non-ASCII as \u escapes; extra headers replace
  // headers of the same name. Answers the 2xx body object; CloudApiError otherwise.
  nlohmann::ordered_json request_json(const std::string& method, const std::string& path,
                                      const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                                      const std::optional<std::string>& bearer_token = std::nullopt,
                                      const HttpHeaders& extra_headers = {},
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // A raw body with the bearer token; the caller supplies the content type among the headers.
  nlohmann::ordered_json request_bytes(const std::string& method, const std::string& path, const std::string& body,
                                       const std::string& bearer_token, const HttpHeaders& extra_headers = {}) const;
  // With the stored access token; no session: 401 "尚未登录会员账户" without any request.
  nlohmann::ordered_json authorized_request(const std::string& method, const std::string& path,
                                            const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                                            const HttpHeaders& extra_headers = {},
                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // Signed in, with at most one refresh and one retry after a 401; the retry's outcome is final.
  nlohmann::ordered_json authorized_with_refresh(const std::string& method, const std::string& path,
                                                 const std::optional<nlohmann::ordered_json>& body = std::nullopt,
                                                 const HttpHeaders& extra_headers = {},
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  nlohmann::ordered_json authorized_bytes_with_refresh(const std::string& method, const std::string& path,
                                                       const std::string& body, const HttpHeaders& extra_headers = {});
  // A sign-in answer to a saved session; answers its summary.
  nlohmann::ordered_json save_auth_response(const nlohmann::ordered_json& answer, std::string_view email,
                                            std::string_view phone = {});

  // GET "/user/me", signed in with refresh.
  nlohmann::ordered_json current_user();
  // POST "/korv/script-ai/generate" with the images, the creative seed and the cloud-form jobs,
  // the "Idempotency-Key" header, 300 seconds, signed in with refresh.
  nlohmann::ordered_json korv_script_generate(const std::vector<std::string>& images, const std::string& creative_seed,
                                              const nlohmann::ordered_json& jobs, const std::string& idempotency_key);

 private:
  nlohmann::ordered_json exchange(const std::string& method, const std::string& path, std::string body,
                                  bool has_body, HttpHeaders headers, std::chrono::milliseconds timeout) const;
  void refresh_after_unauthorized(const std::optional<CloudSession>& observed);

  std::string base_url_;
  std::chrono::milliseconds timeout_;
  CloudSessionStore sessions_;
  std::mutex refresh_lock_;
};

// The operator text for a failed cloud script request: the hint of its reason code, else its
// message, else "云端脚本生成失败"; a reason code is appended as "（原因码：code）".
std::string describe_ai_failure(const CloudApiError& error);

}  // namespace korv::cloud
