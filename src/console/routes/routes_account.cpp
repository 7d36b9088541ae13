// Member account, partner, wallet, content, feedback and update routes: pass-throughs to the
// vendor cloud through the console's one client. Cloud failures keep their status.
#include <nlohmann/json.hpp>

#include "cloud/cloud_client.h"
#include "cloud/installer_referral.h"
#include "cloud/updater.h"
#include "console/context.h"
#include "console/http.h"
#include "console/routes/query_params.h"
#include "console/routes/route_errors.h"
#include "console/routes/route_families.h"
#include "console/update_install_guard.h"
#include "store/base/program_version.h"
#include "store/base/text.h"
#include "store/requests/cloud_requests.h"

namespace korv::console {

namespace {

using nlohmann::ordered_json;

constexpr const char* MESSAGE_AGREEMENT_REQUIRED = "请先阅读并同意用户协议";
constexpr const char* MESSAGE_FEEDBACK_IMAGE_TYPE = "仅支持 PNG、JPEG 或 WebP 图片";
constexpr const char* MESSAGE_FEEDBACK_IMAGE_TOO_LARGE = "反馈图片不能超过 1 MB";

// A route whose whole work is one cloud call without input.
void cloud_get(Routes& routes, const std::string& path, cloud::CloudClient& client,
               ordered_json (cloud::CloudClient::*operation)()) {
  routes.get(path, [&client, operation](const Request&, Response& response) {
    response.json(map_cloud_errors([&] { return (client.*operation)(); }));
  });
}

// A value of the feedback body as text: missing or null empty, other values in their JSON form.
std::string text_field(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

nlohmann::json json_object_body(const Request& request) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception&) {
    throw schemas::RequestValidationError({{"json_invalid", {std::string("body")}, "JSON decode error"}});
  }
  if (!body.is_object())
    throw schemas::RequestValidationError({{"dict_type", {std::string("body")}, "Input should be a valid dictionary"}});
  return body;
}

}  // namespace

void register_account_routes(Routes& routes, ConsoleContext& context) {
  auto& client = context.cloud_client();
  routes.get("/api/account/session", [&client](const Request&, Response& response) {
    response.json(client.restore_session());
  });
  routes.post("/api/account/check-email", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailOnly(request.body);
    response.json(map_cloud_errors([&] { return client.check_email(body.email); }));
  });
  routes.post("/api/account/register", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailRegister(request.body);
    if (!body.accepted_user_agreement) raise_http(422, MESSAGE_AGREEMENT_REQUIRED);
    const auto installer_code =
        text::is_blank(body.invite_code) ? cloud::read_installer_referral_code() : std::nullopt;
    const auto answer = map_cloud_errors(
        [&] { return client.register_account(body.email, body.password, body.nickname, body.invite_code, installer_code); });
    const auto pending = answer.find("registrationPending");
    if (installer_code && pending != answer.end() && pending->is_boolean() && pending->get<bool>())
      cloud::clear_installer_referral_code();
    response.json(answer);
  });
  routes.post("/api/account/login", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailLogin(request.body);
    const auto summary = map_cloud_errors([&] { return client.login(body.email, body.password); });
    cloud::apply_installer_referral_after_login(client);
    response.json(summary);
  });
  routes.post("/api/account/logout", [&client](const Request&, Response& response) {
    response.json(map_cloud_errors([&] { return client.logout(); }));
  });
  cloud_get(routes, "/api/account/me", client, &cloud::CloudClient::current_user);
  cloud_get(routes, "/api/account/wallet", client, &cloud::CloudClient::wallet_balance);
  routes.get("/api/account/wallet/ledger", [&client](const Request& request, Response& response) {
    const int page = bounded_int_query(request, "page", 1, 1, std::numeric_limits<int>::max());
    const int page_size = bounded_int_query(request, "pageSize", 10, 1, 100);
    const auto direction = text_query(request, "direction");
    response.json(map_cloud_errors([&] { return client.wallet_ledger(page, page_size, direction); }));
  });
  routes.get("/api/account/invite-records", [&client](const Request& request, Response& response) {
    const int page = bounded_int_query(request, "page", 1, 1, std::numeric_limits<int>::max());
    const int page_size = bounded_int_query(request, "pageSize", 10, 1, 100);
    response.json(map_cloud_errors([&] { return client.invite_records(page, page_size); }));
  });
  cloud_get(routes, "/api/account/credit-capabilities", client, &cloud::CloudClient::credit_capabilities);
  routes.post("/api/account/resend-verify", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailOnly(request.body);
    response.json(map_cloud_errors([&] { return client.resend_verify(body.email); }));
  });
  cloud_get(routes, "/api/account/invite", client, &cloud::CloudClient::invite_me);
  cloud_get(routes, "/api/account/partner-summary", client, &cloud::CloudClient::partner_summary);
  routes.post("/api/account/referral-code/bind", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudReferralCodeBind(request.body);
    response.json(map_cloud_errors([&] { return client.bind_referral_code(body.referral_code); }));
  });
  cloud_get(routes, "/api/account/partner-content-access", client, &cloud::CloudClient::partner_content_access);
  cloud_get(routes, "/api/account/partner-commissions", client, &cloud::CloudClient::partner_commissions);
  routes.post("/api/account/partner-apply", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudPartnerApplication(request.body);
    response.json(map_cloud_errors([&] {
      return client.apply_partner(body.contact_name, body.contact_info, body.channel_type, body.application_note);
    }));
  });
  cloud_get(routes, "/api/account/partner-payouts/available", client, &cloud::CloudClient::partner_payouts_available);
  cloud_get(routes, "/api/account/partner-payouts", client, &cloud::CloudClient::partner_payouts);
  routes.post("/api/account/partner-payouts", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudPartnerPayoutApplication(request.body);
    response.json(map_cloud_errors([&] {
      return client.apply_partner_payout(body.currency, body.payout_method, body.payee_info, body.request_note);
    }));
  });
  routes.post("/api/account/verify-code", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailVerification(request.body);
    response.json(map_cloud_errors([&] { return client.verify_email_code(body.email, body.code); }));
  });
  routes.post("/api/account/phone/send-code", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudPhoneSendCode(request.body);
    response.json(map_cloud_errors([&] { return client.phone_send_code(body.phone, body.purpose); }));
  });
  routes.post("/api/account/phone/login", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudPhoneLogin(request.body);
    if (!body.accepted_user_agreement) raise_http(422, MESSAGE_AGREEMENT_REQUIRED);
    const auto summary = map_cloud_errors([&] { return client.phone_login(body.phone, body.code, body.invite_code); });
    cloud::apply_installer_referral_after_login(client);
    response.json(summary);
  });
  routes.post("/api/account/forgot-password", [&client](const Request& request, Response& response) {
    const auto body = schemas::parse_CloudEmailOnly(request.body);
    response.json(map_cloud_errors([&] { return client.forgot_password(body.email); }));
  });
}

void register_update_routes(Routes& routes, ConsoleContext& context) {
  auto& client = context.cloud_client();
  routes.get("/api/update/check", [&client, &context](const Request&, Response& response) {
    cloud::UpdateService service(client, context.data_root(), std::string(PROGRAM_VERSION));
    response.json(map_cloud_errors([&] { return service.check(); }));
  });
  cloud_get(routes, "/api/update/changelog", client, &cloud::CloudClient::changelog);
  routes.post("/api/update/install", [&client, &context](const Request&, Response& response) {
    ensure_update_install_is_safe(context);
    cloud::UpdateService service(client, context.data_root(), std::string(PROGRAM_VERSION));
    response.json(map_cloud_errors([&] {
      try {
        return service.install();
      } catch (const cloud::UpdateError& error) {
        throw HttpError(422, error.what());
      }
    }));
  });
}

void register_content_routes(Routes& routes, ConsoleContext& context) {
  auto& client = context.cloud_client();
  cloud_get(routes, "/api/news", client, &cloud::CloudClient::news);
  cloud_get(routes, "/api/help", client, &cloud::CloudClient::help);
  // Streamed, so that the route's own limit and its texts apply and the type is refused before
  // any of the body is read.
  routes.post_upload("/api/feedback/attachment", [&client](const Request& request, UploadBody& upload, Response& response) {
    const auto raw_type = request.header("content-type").value_or("");
    const auto type = text::to_lower_ascii(text::trim(raw_type.substr(0, raw_type.find(';'))));
    if (type != "image/png" && type != "image/webp" && type != "image/jpeg") raise_http(415, MESSAGE_FEEDBACK_IMAGE_TYPE);
    const auto content = upload.read_whole(cloud::FEEDBACK_IMAGE_MAX_BYTES);
    if (!content) raise_http(413, MESSAGE_FEEDBACK_IMAGE_TOO_LARGE);
    const auto file_name = request.header("x-upload-file-name").value_or("feedback-image");
    response.json(map_cloud_errors([&] { return client.upload_feedback_image(file_name, type, *content); }));
  });
  routes.post("/api/feedback", [&client](const Request& request, Response& response) {
    const auto body = json_object_body(request);
    std::optional<ordered_json> attachments;
    if (const auto found = body.find("attachments"); found != body.end() && found->is_array())
      attachments = ordered_json::parse(found->dump());
    response.json(map_cloud_errors([&] {
      return client.feedback(text_field(body, "tag"), text_field(body, "title"), text_field(body, "content"), attachments);
    }));
  });
}

}  // namespace korv::console
