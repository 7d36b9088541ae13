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
inline constexpr const char* RELEASE_APP_VARIABLE = "KORV_UPDATE_APP";
inline constexpr std::string_view INSTALLER_REFERRAL_SOURCE = "installer_source";
inline constexpr std::size_t FEEDBACK_IMAGE_MAX_BYTES = 1048576;

// The release application id: KORV_UPDATE_APP, "default" when unset or empty.
std::string release_app_id();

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

  // ---- account, partner, wallet and content: "open" requests carry no token, the others are
  // signed in with refresh. Answers are the cloud's, unchanged, except the sign-ins, which save
  // the session and answer its summary.
  // No session is saved: the account waits for its e-mail verification. A typed invite code goes
  // as "inviteCode"; without one, the installer's code as "referralCode" from "installer_source".
  nlohmann::ordered_json register_account(const std::string& email, const std::string& password,
                                          const std::string& nickname, const std::string& invite_code,
                                          const std::optional<std::string>& installer_referral_code = std::nullopt);
  nlohmann::ordered_json check_email(const std::string& email);
  nlohmann::ordered_json login(const std::string& email, const std::string& password);
  // Without a session no request; otherwise the file is deleted whatever the cloud answers, and
  // a cloud failure reaches the caller afterwards. Answers {"logged_in": false}.
  nlohmann::ordered_json logout();
  nlohmann::ordered_json resend_verify(const std::string& email);
  nlohmann::ordered_json verify_email_code(const std::string& email, const std::string& code);
  nlohmann::ordered_json phone_send_code(const std::string& phone, const std::string& purpose = "login");
  nlohmann::ordered_json phone_login(const std::string& phone, const std::string& code, const std::string& invite_code);
  nlohmann::ordered_json forgot_password(const std::string& email);
  // GET "/user/me".
  nlohmann::ordered_json current_user();
  nlohmann::ordered_json invite_me();
  nlohmann::ordered_json partner_summary();
  // "referralSource" "installer_source" only when that exact source is given.
  nlohmann::ordered_json bind_referral_code(const std::string& referral_code, const std::string& referral_source = {});
  nlohmann::ordered_json partner_content_access();
  nlohmann::ordered_json partner_commissions();
  nlohmann::ordered_json apply_partner(const std::string& contact_name, const std::string& contact_info,
                                       const std::string& channel_type, const std::string& application_note);
  nlohmann::ordered_json partner_payouts_available();
  nlohmann::ordered_json partner_payouts();
  nlohmann::ordered_json apply_partner_payout(const std::string& currency, const std::string& payout_method,
                                              const std::string& payee_info, const std::string& request_note = {});
  // GET "/version" for the release application id and "win" or "mac".
  nlohmann::ordered_json version(const std::string& platform);
  nlohmann::ordered_json changelog();
  nlohmann::ordered_json news();
  nlohmann::ordered_json help();
  // Raw image bytes; empty or above 1048576 bytes: 400 before any request.
  nlohmann::ordered_json upload_feedback_image(const std::string& file_name, const std::string& mime_type,
                                               const std::string& content);
  // "attachments" only when it is a non-empty list.
  nlohmann::ordered_json feedback(const std::string& tag, const std::string& title, const std::string& content,
                                  const std::optional<nlohmann::ordered_json>& attachments = std::nullopt);
  nlohmann::ordered_json wallet_balance();
  // "page" at least 1, "pageSize" held to 1..100, "direction" only for income or expense.
  nlohmann::ordered_json wallet_ledger(int page = 1, int page_size = 10, const std::string& direction = {});
  nlohmann::ordered_json invite_records(int page = 1, int page_size = 10);
  nlohmann::ordered_json credit_capabilities();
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
