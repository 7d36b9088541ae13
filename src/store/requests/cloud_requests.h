#pragma once
// Request models of the member-account, partner and script-generator routes. Their JSON member
// names face the vendor cloud and keep its camel case ("inviteCode", "contactName", ...); the
// comments name them where the C++ member differs. Each parse function returns the validated body
// or throws RequestValidationError (store/requests/request_models.h).
#include <string>
#include <string_view>

#include "store/requests/request_models.h"

namespace korv::schemas {

struct CloudEmailLogin {
  std::string email;     // 3 to 320
  std::string password;  // 1 to 200
};

// The login's members with the registration's own password limits (6 to 16).
struct CloudEmailRegister : CloudEmailLogin {
  std::string nickname;
  std::string invite_code;               // "inviteCode"
  bool accepted_user_agreement = false;  // "acceptedUserAgreement"
};

struct CloudEmailOnly {
  std::string email;
};

struct CloudEmailVerification : CloudEmailOnly {
  std::string code;  // six decimal digits
};

struct CloudPhoneSendCode {
  std::string phone;
  std::string purpose = "login";  // "login" or "bind"
};

struct CloudPhoneLogin {
  std::string phone;
  std::string code;                      // six digits
  std::string invite_code;               // "inviteCode"
  bool accepted_user_agreement = false;  // "acceptedUserAgreement"
};

struct CloudPartnerApplication {
  std::string contact_name;  // "contactName"
  std::string contact_info;  // "contactInfo"
  std::string
      channel_type;  // "channelType": training_institution, seller_community, creator_kol, service_provider, other
  std::string application_note;  // "applicationNote"
};

struct CloudReferralCodeBind {
  std::string referral_code;  // "referralCode", 6 to 8
};

struct CloudPartnerPayoutApplication {
  std::string currency = "CNY";
  std::string payout_method;  // "payoutMethod": wechat or alipay
  std::string payee_info;     // "payeeInfo"
  std::string request_note;   // "requestNote"
};

struct ScriptGeneratorTestCreate {
  std::string product_id;
};

CloudEmailLogin parse_CloudEmailLogin(std::string_view body);
CloudEmailRegister parse_CloudEmailRegister(std::string_view body);
CloudEmailOnly parse_CloudEmailOnly(std::string_view body);
CloudEmailVerification parse_CloudEmailVerification(std::string_view body);
CloudPhoneSendCode parse_CloudPhoneSendCode(std::string_view body);
CloudPhoneLogin parse_CloudPhoneLogin(std::string_view body);
CloudPartnerApplication parse_CloudPartnerApplication(std::string_view body);
CloudReferralCodeBind parse_CloudReferralCodeBind(std::string_view body);
CloudPartnerPayoutApplication parse_CloudPartnerPayoutApplication(std::string_view body);
ScriptGeneratorTestCreate parse_ScriptGeneratorTestCreate(std::string_view body);

}  // namespace korv::schemas
