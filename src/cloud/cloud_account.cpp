// The cloud client's account, partner, wallet and content operations: pass-throughs whose
// request bodies carry exactly their keys in order. Only the sign-ins act locally: they save the
// session and answer its summary, so no token leaves the process.
#include <algorithm>
#include <cstdlib>

#include "cloud/cloud_client.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace {

using nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

std::string percent_encoded(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

// The path with its query, URL-encoded in the order given.
std::string with_query(const std::string& path, const Query& query) {
  std::string out = path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += percent_encoded(query[i].first) + "=" + percent_encoded(query[i].second);
  }
  return out;
}

std::string upper_trimmed(std::string_view text) { return korv::text::to_upper_ascii(korv::text::trim(text)); }

// A header value taken from a request of the console: control characters cannot travel on.
std::string header_safe(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

}  // namespace

std::string release_app_id() {
  const char* value = std::getenv(RELEASE_APP_VARIABLE);
  return value && *value ? std::string(value) : std::string("default");
}

ordered_json CloudClient::register_account(const std::string& email, const std::string& password,
                                           const std::string& nickname, const std::string& invite_code,
                                           const std::optional<std::string>& installer_referral_code) {
  ordered_json body;
  body["email"] = email;
  body["password"] = password;
  if (!korv::text::is_blank(nickname)) body["nickname"] = korv::text::trim(nickname);
  if (!korv::text::is_blank(invite_code)) {
    body["inviteCode"] = upper_trimmed(invite_code);
  } else if (installer_referral_code) {
    body["referralCode"] = upper_trimmed(*installer_referral_code);
    body["referralSource"] = INSTALLER_REFERRAL_SOURCE;
  }
  return request_json("POST", "/auth/register", body);
}

ordered_json CloudClient::check_email(const std::string& email) {
  return request_json("POST", "/auth/check-email", ordered_json{{"email", email}});
}

ordered_json CloudClient::login(const std::string& email, const std::string& password) {
  ordered_json body;
  body["email"] = email;
  body["password"] = password;
  return save_auth_response(request_json("POST", "/auth/login", body), email);
}

ordered_json CloudClient::logout() {
  const auto session = sessions_.load();
  if (!session) return signed_out_summary();
  try {
    request_json("POST", "/auth/logout", ordered_json{{"refreshToken", session->refresh_token}});
  } catch (...) {
    sessions_.clear();
    throw;
  }
  sessions_.clear();
  return signed_out_summary();
}

ordered_json CloudClient::resend_verify(const std::string& email) {
  return request_json("POST", "/auth/resend-verify", ordered_json{{"email", email}});
}

ordered_json CloudClient::verify_email_code(const std::string& email, const std::string& code) {
  ordered_json body;
  body["email"] = email;
  body["code"] = code;
  return save_auth_response(request_json("POST", "/auth/verify-code", body), email);
}

ordered_json CloudClient::phone_send_code(const std::string& phone, const std::string& purpose) {
  ordered_json body;
  body["phone"] = phone;
  body["purpose"] = purpose;
  return request_json("POST", "/auth/phone/send-code", body);
}

ordered_json CloudClient::phone_login(const std::string& phone, const std::string& code,
                                      const std::string& invite_code) {
  ordered_json body;
  body["phone"] = phone;
  body["code"] = code;
  if (!korv::text::is_blank(invite_code)) body["inviteCode"] = upper_trimmed(invite_code);
  return save_auth_response(request_json("POST", "/auth/phone/login", body), "", phone);
}

ordered_json CloudClient::forgot_password(const std::string& email) {
  return request_json("POST", "/auth/forgot-password", ordered_json{{"email", email}});
}

ordered_json CloudClient::current_user() { return authorized_with_refresh("GET", "/user/me"); }
ordered_json CloudClient::invite_me() { return authorized_with_refresh("GET", "/invite/me"); }
ordered_json CloudClient::partner_summary() { return authorized_with_refresh("GET", "/partner/summary"); }

ordered_json CloudClient::bind_referral_code(const std::string& referral_code, const std::string& referral_source) {
  ordered_json body;
  body["referralCode"] = upper_trimmed(referral_code);
  if (referral_source == INSTALLER_REFERRAL_SOURCE) body["referralSource"] = INSTALLER_REFERRAL_SOURCE;
  return authorized_with_refresh("POST", "/partner/referral-code/bind", body);
}

ordered_json CloudClient::partner_content_access() { return authorized_with_refresh("GET", "/partner/content-access"); }
ordered_json CloudClient::partner_commissions() { return authorized_with_refresh("GET", "/partner/commissions"); }

ordered_json CloudClient::apply_partner(const std::string& contact_name, const std::string& contact_info,
                                        const std::string& channel_type, const std::string& application_note) {
  ordered_json body;
  body["contactName"] = korv::text::trim(contact_name);
  body["contactInfo"] = korv::text::trim(contact_info);
  body["channelType"] = korv::text::trim(channel_type);
  body["applicationNote"] = korv::text::trim(application_note);
  return authorized_with_refresh("POST", "/partner/apply", body);
}

ordered_json CloudClient::partner_payouts_available() {
  return authorized_with_refresh("GET", "/partner/payouts/available");
}
ordered_json CloudClient::partner_payouts() { return authorized_with_refresh("GET", "/partner/payouts"); }

ordered_json CloudClient::apply_partner_payout(const std::string& currency, const std::string& payout_method,
                                               const std::string& payee_info, const std::string& request_note) {
  ordered_json body;
  body["currency"] = upper_trimmed(currency);
  body["payoutMethod"] = korv::text::trim(payout_method);
  body["payeeInfo"] = korv::text::trim(payee_info);
  if (!korv::text::is_blank(request_note)) body["requestNote"] = korv::text::trim(request_note);
  return authorized_with_refresh("POST", "/partner/payouts", body);
}

ordered_json CloudClient::version(const std::string& platform) {
  return authorized_with_refresh("GET", with_query("/version", {{"app", release_app_id()}, {"platform", platform}, {"lang", "zh"}}));
}

ordered_json CloudClient::changelog() {
  return request_json("GET", with_query("/changelog", {{"app", release_app_id()}, {"lang", "zh"}}));
}

ordered_json CloudClient::news() { return request_json("GET", "/news?isactive=1&limit=20"); }
ordered_json CloudClient::help() { return request_json("GET", "/help?isactive=1&limit=20"); }

ordered_json CloudClient::upload_feedback_image(const std::string& file_name, const std::string& mime_type,
                                                const std::string& content) {
  if (content.empty()) throw CloudApiError(400, "请选择要上传的图片");
  if (content.size() > FEEDBACK_IMAGE_MAX_BYTES) throw CloudApiError(400, "反馈图片不能超过 1 MB");
  return authorized_bytes_with_refresh(
      "POST", "/upload/file", content,
      {{"Content-Type", header_safe(mime_type)}, {"X-Upload-Scene", "feedback"}, {"X-Upload-File-Name", header_safe(file_name)}});
}

ordered_json CloudClient::feedback(const std::string& tag, const std::string& title, const std::string& content,
                                   const std::optional<ordered_json>& attachments) {
  ordered_json body;
  body["tag"] = tag;
  body["title"] = title;
  body["content"] = content;
  if (attachments && attachments->is_array() && !attachments->empty()) body["attachments"] = *attachments;
  return authorized_with_refresh("POST", "/feedback", body);
}

ordered_json CloudClient::wallet_balance() { return authorized_with_refresh("GET", "/wallet/balance"); }

ordered_json CloudClient::wallet_ledger(int page, int page_size, const std::string& direction) {
  Query query{{"page", std::to_string(std::max(page, 1))}, {"pageSize", std::to_string(std::clamp(page_size, 1, 100))}};
  const auto wanted = korv::text::to_lower_ascii(korv::text::trim(direction));
  if (wanted == "income" || wanted == "expense") query.emplace_back("direction", wanted);
  return authorized_with_refresh("GET", with_query("/wallet/ledger", query));
}

ordered_json CloudClient::invite_records(int page, int page_size) {
  return authorized_with_refresh(
      "GET", with_query("/partner/invite-records",
                        {{"page", std::to_string(std::max(page, 1))}, {"pageSize", std::to_string(std::clamp(page_size, 1, 100))}}));
}

ordered_json CloudClient::credit_capabilities() { return authorized_with_refresh("GET", "/credit/capabilities"); }

}  // namespace korv::cloud
