#include "store/requests/cloud_requests.h"

#include "store/requests/model_layer.h"

namespace korv::schemas {

using namespace detail;

namespace {

template <class T>
void email(Schema<T>& s) {
  s.text("email", &T::email, {.required = true, .min = 3, .max = 320});
}

}  // namespace

CloudEmailLogin parse_CloudEmailLogin(std::string_view body) {
  return declare_once<CloudEmailLogin>("CloudEmailLogin",
                                       [](auto& s) {
                                         email(s);
                                         s.text("password", &CloudEmailLogin::password,
                                                {.required = true, .min = 1, .max = 200});
                                       })
      .parse(body);
}

CloudEmailRegister parse_CloudEmailRegister(std::string_view body) {
  using T = CloudEmailRegister;
  return declare_once<T>("CloudEmailRegister",
                         [](auto& s) {
                           email(s);
                           s.text("password", &T::password, {.required = true, .min = 6, .max = 16})
                               .text("nickname", &T::nickname, {.max = 80})
                               .text("inviteCode", &T::invite_code, {.max = 64})
                               .flag("acceptedUserAgreement", &T::accepted_user_agreement);
                         })
      .parse(body);
}

CloudEmailOnly parse_CloudEmailOnly(std::string_view body) {
  return declare_once<CloudEmailOnly>("CloudEmailOnly", [](auto& s) { email(s); }).parse(body);
}

CloudEmailVerification parse_CloudEmailVerification(std::string_view body) {
  using T = CloudEmailVerification;
  return declare_once<T>("CloudEmailVerification",
                         [](auto& s) {
                           email(s);
                           s.text("code", &T::code, {.required = true, .min = 6, .max = 6, .pattern = &kSixDigits});
                         })
      .parse(body);
}

CloudPhoneSendCode parse_CloudPhoneSendCode(std::string_view body) {
  using T = CloudPhoneSendCode;
  return declare_once<T>("CloudPhoneSendCode",
                         [](auto& s) {
                           s.text("phone", &T::phone, {.required = true, .min = 7, .max = 20})
                               .one_of("purpose", &T::purpose, ChoiceRule{.values = {"login", "bind"}});
                         })
      .parse(body);
}

CloudPhoneLogin parse_CloudPhoneLogin(std::string_view body) {
  using T = CloudPhoneLogin;
  return declare_once<T>("CloudPhoneLogin",
                         [](auto& s) {
                           s.text("phone", &T::phone, {.required = true, .min = 7, .max = 20})
                               .text("code", &T::code, {.required = true, .min = 6, .max = 6, .pattern = &kSixDigits})
                               .text("inviteCode", &T::invite_code, {.max = 64})
                               .flag("acceptedUserAgreement", &T::accepted_user_agreement);
                         })
      .parse(body);
}

CloudPartnerApplication parse_CloudPartnerApplication(std::string_view body) {
  using T = CloudPartnerApplication;
  return declare_once<T>("CloudPartnerApplication",
                         [](auto& s) {
                           s.text("contactName", &T::contact_name, {.required = true, .min = 1, .max = 80})
                               .text("contactInfo", &T::contact_info, {.required = true, .min = 1, .max = 120})
                               .one_of("channelType", &T::channel_type,
                                       ChoiceRule{.required = true,
                                                  .values = {"training_institution", "seller_community", "creator_kol",
                                                             "service_provider", "other"}})
                               .text("applicationNote", &T::application_note,
                                     {.required = true, .min = 1, .max = 1000});
                         })
      .parse(body);
}

CloudReferralCodeBind parse_CloudReferralCodeBind(std::string_view body) {
  return declare_once<CloudReferralCodeBind>("CloudReferralCodeBind",
                                             [](auto& s) {
                                               s.text("referralCode", &CloudReferralCodeBind::referral_code,
                                                      {.required = true, .min = 6, .max = 8});
                                             })
      .parse(body);
}

CloudPartnerPayoutApplication parse_CloudPartnerPayoutApplication(std::string_view body) {
  using T = CloudPartnerPayoutApplication;
  return declare_once<T>("CloudPartnerPayoutApplication",
                         [](auto& s) {
                           s.one_of("currency", &T::currency, ChoiceRule{.values = {"CNY"}})
                               .one_of("payoutMethod", &T::payout_method,
                                       ChoiceRule{.required = true, .values = {"wechat", "alipay"}})
                               .text("payeeInfo", &T::payee_info, {.required = true, .min = 1, .max = 500})
                               .text("requestNote", &T::request_note, {.max = 500});
                         })
      .parse(body);
}

ScriptGeneratorTestCreate parse_ScriptGeneratorTestCreate(std::string_view body) {
  return declare_once<ScriptGeneratorTestCreate>("ScriptGeneratorTestCreate",
                                                 [](auto& s) {
                                                   s.text("product_id", &ScriptGeneratorTestCreate::product_id,
                                                          {.required = true, .min = 1, .max = 100});
                                                 })
      .parse(body);
}

}  // namespace korv::schemas
