// Request models of the member-account, partner and script-generator routes (camel-case members).
#include "store/requests/cloud_requests.h"

#include <gtest/gtest.h>

#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

// Expected message for a code that has the right length but holds something other than ASCII
// digits. Rows in the refusal tables below give a label, the body to send, the location of the
// failing member, the error type and the full message, so rewording a message in the parser means
// changing it here too.
const char* kSixDigits = R"(String should match pattern '^\d{6}$')";

// Login, registration and the email-only body are separate models with their own limits. Accepted
// bodies are checked member by member first, then the tables push one member at a time just past a
// limit.
TEST(SchemasCloud, EmailLoginAndRegistration) {
  const auto login = parse_CloudEmailLogin(R"({"email": "a@b", "password": "x"})");
  EXPECT_EQ(login.email, "a@b");
  EXPECT_EQ(login.password, "x");

  // The JSON members are camel case while the struct fields are snake case, so this checks the
  // name mapping as well as the values. The six-character password sits exactly on the lower limit
  // for registration.
  const auto reg = parse_CloudEmailRegister(
      R"({"email": "a@b.cn", "password": "123456", "nickname": "小王", "inviteCode": "ABC", "acceptedUserAgreement": true})");
  EXPECT_EQ(reg.password, "123456");
  EXPECT_EQ(reg.nickname, "小王");
  EXPECT_EQ(reg.invite_code, "ABC");
  EXPECT_TRUE(reg.accepted_user_agreement);
  // The snake-case spelling is not a member of these models.
  const auto snake = parse_CloudEmailRegister(
      R"({"email": "a@b.cn", "password": "1234567890123456", "invite_code": "ABC", "accepted_user_agreement": true})");
  // The misspelt members cause no refusal; they are ignored and the fields keep their defaults, an
  // empty code and false. A client using the wrong spelling therefore gets no error. The
  // 16-character password in this body also shows that the upper limit is inclusive.
  EXPECT_EQ(snake.invite_code, "");
  EXPECT_FALSE(snake.accepted_user_agreement);

  // 316 letters plus the four characters of "@b.c" give exactly 320, the longest address accepted.
  // The table at the end of this test appends one more letter to reach 321.
  const std::string email320 = std::string(316, 'a') + "@b.c";
  EXPECT_NO_THROW(parse_CloudEmailOnly(json{{"email", email320}}.dump()));

  // Login accepts passwords of 1 to 200 characters, far looser than the 6 to 16 that registration
  // asks for, so the two models can't share one password rule.
  expect_refusals(parse_CloudEmailLogin, {
                                             {"empty password",
                                              {{"email", "a@b"}, {"password", ""}},
                                              body_loc({"password"}),
                                              "string_too_short",
                                              "String should have at least 1 character"},
                                             {"password 201",
                                              {{"email", "a@b"}, {"password", std::string(201, 'p')}},
                                              body_loc({"password"}),
                                              "string_too_long",
                                              at_most(200)},
                                         });
  // Each body carries a valid email and, where the password is not the point, a valid password,
  // which leaves one member to fail. The last row shows that text such as "yes" is not converted
  // to a boolean.
  expect_refusals(parse_CloudEmailRegister,
                  {
                      {"password 5",
                       {{"email", "a@b"}, {"password", "12345"}},
                       body_loc({"password"}),
                       "string_too_short",
                       at_least(6)},
                      {"password 17",
                       {{"email", "a@b"}, {"password", std::string(17, 'p')}},
                       body_loc({"password"}),
                       "string_too_long",
                       at_most(16)},
                      {"nickname 81",
                       {{"email", "a@b"}, {"password", "123456"}, {"nickname", chinese(81)}},
                       body_loc({"nickname"}),
                       "string_too_long",
                       at_most(80)},
                      {"invite 65",
                       {{"email", "a@b"}, {"password", "123456"}, {"inviteCode", std::string(65, 'i')}},
                       body_loc({"inviteCode"}),
                       "string_too_long",
                       at_most(64)},
                      {"agreement as text",
                       {{"email", "a@b"}, {"password", "123456"}, {"acceptedUserAgreement", "yes"}},
                       body_loc({"acceptedUserAgreement"}),
                       "bool_type",
                       "Input should be a valid boolean"},
                  });
  // "a@" has two characters and falls one short of the minimum, while email320 plus a letter is
  // one over the maximum.
  expect_refusals(parse_CloudEmailOnly,
                  {
                      {"email 2", {{"email", "a@"}}, body_loc({"email"}), "string_too_short", at_least(3)},
                      {"email 321", {{"email", email320 + "m"}}, body_loc({"email"}), "string_too_long", at_most(320)},
                  });
}

TEST(SchemasCloud, VerificationCodesAreSixAsciiDigits) {
  // The leading zero has to survive, which is why the code is text and not a number: 012345 read
  // as an integer would lose a digit.
  EXPECT_EQ(parse_CloudEmailVerification(R"({"email": "a@b", "code": "012345"})").code, "012345");
  EXPECT_EQ(parse_CloudPhoneLogin(R"({"phone": "1380000", "code": "999999"})").code, "999999");
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas have different types and the braced list has no common element type to deduce. The
  // lambdas also drop the returned models, whose types differ.
  for (auto parse : {+[](std::string_view b) { parse_CloudEmailVerification(b); },
                     +[](std::string_view b) { parse_CloudPhoneLogin(b); }}) {
    // One body serves both parsers because it holds an email and a phone number. The member that a
    // model doesn't use must not produce an error, or the rows would fail for a reason other than
    // the code.
    const json base{{"email", "a@b"}, {"phone", "13800000000"}};
    // Works on a copy of base, so no row sees the code set by another.
    auto with = [&](json code) {
      json body = base;
      body["code"] = std::move(code);
      return body;
    };
    // The rows fix the order of the checks. "12345" breaks the pattern too, yet must be reported
    // as too short, so length comes before pattern. The six Arabic-Indic digits take twelve bytes
    // in UTF-8 but must fail on the pattern, not as too long: length counts characters, and a
    // digit means 0 to 9. A JSON number is refused by type before either check.
    expect_refusals(
        parse,
        {
            {"five digits and a letter", with("12345a"), body_loc({"code"}), "string_pattern_mismatch", kSixDigits},
            {"Arabic-Indic digits", with("\u0661\u0662\u0663\u0664\u0665\u0666"), body_loc({"code"}),
             "string_pattern_mismatch", kSixDigits},
            {"five digits", with("12345"), body_loc({"code"}), "string_too_short", at_least(6)},
            {"seven digits", with("1234567"), body_loc({"code"}), "string_too_long", at_most(6)},
            {"a number", with(123456), body_loc({"code"}), "string_type", "Input should be a valid string"},
        });
  }
}

TEST(SchemasCloud, PhoneModels) {
  // A purpose left out becomes "login". Seven characters here and twenty in the next call are the
  // two inclusive ends of the phone length.
  EXPECT_EQ(parse_CloudPhoneSendCode(R"({"phone": "1234567"})").purpose, "login");
  EXPECT_EQ(parse_CloudPhoneSendCode(R"({"phone": "12345678901234567890", "purpose": "bind"})").purpose, "bind");
  const auto login = parse_CloudPhoneLogin(
      R"({"phone": "1234567", "code": "123456", "inviteCode": "X", "acceptedUserAgreement": true})");
  EXPECT_EQ(login.invite_code, "X");
  EXPECT_TRUE(login.accepted_user_agreement);
  // Six and 21 characters lie one step outside the limits. "register" is refused because the
  // purpose is a closed list of two words.
  expect_refusals(
      parse_CloudPhoneSendCode,
      {
          {"phone 6", {{"phone", "123456"}}, body_loc({"phone"}), "string_too_short", at_least(7)},
          {"phone 21", {{"phone", std::string(21, '1')}}, body_loc({"phone"}), "string_too_long", at_most(20)},
          {"purpose",
           {{"phone", "1234567"}, {"purpose", "register"}},
           body_loc({"purpose"}),
           "literal_error",
           "Input should be 'login' or 'bind'"},
      });
}

TEST(SchemasCloud, PartnerReferralPayoutAndGeneratorTest) {
  // The contact and note texts are long on purpose; the note is as long as the limit allows, and
  // the table below adds one character to it.
  const auto app = parse_CloudPartnerApplication(json{
      {"contactName", chinese(80)},
      {"contactInfo", chinese(120)},
      {"channelType", "creator_kol"},
      {"applicationNote", chinese(1000)}}.dump());
  EXPECT_EQ(app.channel_type, "creator_kol");
  EXPECT_EQ(app.contact_name, chinese(80));
  // Leaves out channelType so that the same object can be used unchanged as the row for a missing
  // required member.
  const json partner{{"contactName", "王"}, {"contactInfo", "微信"}, {"applicationNote", "说明"}};
  auto partner_with = [&](const char* key, json value) {
    json body = partner;
    body[key] = std::move(value);
    return body;
  };
  // A row that is not about the channel has to add a valid channelType itself, since the base body
  // lacks one and would be refused for that as well.
  expect_refusals(
      parse_CloudPartnerApplication,
      {
          {"channel left out", partner, body_loc({"channelType"}), "missing", "Field required"},
          {"channel unknown", partner_with("channelType", "school"), body_loc({"channelType"}), "literal_error",
           "Input should be 'training_institution', 'seller_community', 'creator_kol', 'service_provider' or 'other'"},
          {"note 1001",
           [&] {
             // partner_with sets a single member, so this row, which needs two, is built in a
             // lambda that is called on the spot.
             auto b = partner_with("applicationNote", chinese(1001));
             b["channelType"] = "other";
             return b;
           }(),
           body_loc({"applicationNote"}), "string_too_long", at_most(1000)},
      });

  // Lengths 6 and 8 are accepted here, and the table tries 5 and 9, which covers both sides of
  // each limit.
  EXPECT_EQ(parse_CloudReferralCodeBind(R"({"referralCode": "ABCDEF"})").referral_code, "ABCDEF");
  EXPECT_NO_THROW(parse_CloudReferralCodeBind(R"({"referralCode": "ABCDEFGH"})"));
  expect_refusals(parse_CloudReferralCodeBind,
                  {
                      {"5", {{"referralCode", "ABCDE"}}, body_loc({"referralCode"}), "string_too_short", at_least(6)},
                      {"9", {{"referralCode", "ABCDEFGHI"}}, body_loc({"referralCode"}), "string_too_long", at_most(8)},
                  });

  // Leaves out the currency and the note to show their defaults, CNY and empty text.
  const auto payout = parse_CloudPartnerPayoutApplication(R"({"payoutMethod": "alipay", "payeeInfo": "账号"})");
  EXPECT_EQ(payout.currency, "CNY");
  EXPECT_EQ(payout.payout_method, "alipay");
  EXPECT_EQ(payout.request_note, "");
  // The currency has a default but is still checked when sent, and CNY is the single value
  // allowed. The payout method has no default, so leaving it out is an error.
  expect_refusals(
      parse_CloudPartnerPayoutApplication,
      {
          {"currency",
           {{"currency", "USD"}, {"payoutMethod", "wechat"}, {"payeeInfo", "x"}},
           body_loc({"currency"}),
           "literal_error",
           "Input should be 'CNY'"},
          {"method left out", {{"payeeInfo", "x"}}, body_loc({"payoutMethod"}), "missing", "Field required"},
          {"note 501",
           {{"payoutMethod", "wechat"}, {"payeeInfo", "x"}, {"requestNote", chinese(501)}},
           body_loc({"requestNote"}),
           "string_too_long",
           at_most(500)},
      });

  // Unlike the other models in these tests, this one takes its member in snake case.
  EXPECT_EQ(parse_ScriptGeneratorTestCreate(json{{"product_id", std::string(100, 'a')}}.dump()).product_id,
            std::string(100, 'a'));
  expect_refusals(
      parse_ScriptGeneratorTestCreate,
      {
          {"101", {{"product_id", std::string(101, 'a')}}, body_loc({"product_id"}), "string_too_long", at_most(100)},
          {"empty",
           {{"product_id", ""}},
           body_loc({"product_id"}),
           "string_too_short",
           "String should have at least 1 character"},
      });
}

}  // namespace
}  // namespace korv::schemas
