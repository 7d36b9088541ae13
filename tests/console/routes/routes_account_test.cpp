// The account, partner, wallet, content, feedback and update routes over HTTP against a fake
// cloud: what each sends to the cloud, the answers passed through, the errors mapped, and the
// installer's referral code file.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_session.h"
#include "support/app_fixture.h"
#include "store/base/files.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

class AccountRoutesTest : public ::testing::Test {
 protected:
  AccountRoutesTest() {
    cloud_.on("*", "/api/korv-video/*", [](const FakeRequest& request) {
      return FakeResponse::json({{"echo", request.target}});
    });
  }
  void sign_in() {
    cloud::CloudSession session;
    session.jwt = "j1";
    session.refresh_token = "r1";
    session.email = "li@example.com";
    cloud::CloudSessionStore(app_.root()).save(session);
  }
  fs::path referral_file() const { return user_home_.path() / "Korvel" / "pending-referral-code.txt"; }
  void write_referral(const std::string& code) {
    fs::create_directories(referral_file().parent_path());
    std::ofstream(referral_file()) << code;
  }
  std::vector<FakeRequest> cloud_requests_to(const std::string& path) { return cloud_.requests_to("/api/korv-video" + path); }

  TempUserDataHome user_home_;
  FakeServer cloud_;
  ScopedEnv cloud_base_{"KORV_VIDEO_CLOUD_API_BASE_URL", cloud_.url("/api/korv-video")};
  RoutesApp app_;
};

TEST_F(AccountRoutesTest, EachRouteSendsItsCloudRequestAndPassesTheAnswerOn) {
  ASSERT_TRUE(app_.ready());
  sign_in();
  auto client = app_.client();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string cloud_target;
    std::string cloud_body;  // empty: none expected
  };
  const std::vector<Case> cases = {
      {"POST", "/api/account/check-email", R"({"email":"a@b.cn"})", "/auth/check-email", R"({"email":"a@b.cn"})"},
      {"GET", "/api/account/me", "", "/user/me", ""},
      {"GET", "/api/account/wallet", "", "/wallet/balance", ""},
      {"GET", "/api/account/wallet/ledger?page=2&pageSize=100&direction=%20INCOME%20", "",
       "/wallet/ledger?page=2&pageSize=100&direction=income", ""},
      {"GET", "/api/account/wallet/ledger?direction=gift", "", "/wallet/ledger?page=1&pageSize=10", ""},
      {"GET", "/api/account/invite-records?page=3", "", "/partner/invite-records?page=3&pageSize=10", ""},
      {"GET", "/api/account/credit-capabilities", "", "/credit/capabilities", ""},
      {"POST", "/api/account/resend-verify", R"({"email":"a@b.cn"})", "/auth/resend-verify", R"({"email":"a@b.cn"})"},
      {"GET", "/api/account/invite", "", "/invite/me", ""},
      {"GET", "/api/account/partner-summary", "", "/partner/summary", ""},
      {"POST", "/api/account/referral-code/bind", R"({"referralCode":" abc234 "})", "/partner/referral-code/bind",
       R"({"referralCode":"ABC234"})"},
      {"GET", "/api/account/partner-content-access", "", "/partner/content-access", ""},
      {"GET", "/api/account/partner-commissions", "", "/partner/commissions", ""},
      {"POST", "/api/account/partner-apply",
       R"({"contactName":" 李四 ","contactInfo":"wx:1","channelType":"other","applicationNote":" 培训 "})", "/partner/apply",
       R"({"contactName":"\u674e\u56db","contactInfo":"wx:1","channelType":"other","applicationNote":"\u57f9\u8bad"})"},
      {"GET", "/api/account/partner-payouts/available", "", "/partner/payouts/available", ""},
      {"GET", "/api/account/partner-payouts", "", "/partner/payouts", ""},
      {"POST", "/api/account/partner-payouts", R"({"currency":"CNY","payoutMethod":"alipay","payeeInfo":" x ","requestNote":" "})",
       "/partner/payouts", R"({"currency":"CNY","payoutMethod":"alipay","payeeInfo":"x"})"},
      {"POST", "/api/account/phone/send-code", R"({"phone":"13800000000"})", "/auth/phone/send-code",
       R"({"phone":"13800000000","purpose":"login"})"},
      {"POST", "/api/account/forgot-password", R"({"email":"a@b.cn"})", "/auth/forgot-password", R"({"email":"a@b.cn"})"},
      {"GET", "/api/news", "", "/news?isactive=1&limit=20", ""},
      {"GET", "/api/help", "", "/help?isactive=1&limit=20", ""},
      {"GET", "/api/update/changelog", "", "/changelog?app=default&lang=zh", ""},
      {"POST", "/api/feedback", R"({"tag":"bug","title":null,"content":12,"attachments":[]})", "/feedback",
       R"({"tag":"bug","title":"","content":"12"})"},
      {"POST", "/api/feedback", R"({"tag":"bug","attachments":[{"id":"f1"}]})", "/feedback",
       R"({"tag":"bug","title":"","content":"","attachments":[{"id":"f1"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    cloud_.clear_requests();
    auto answer = c.method == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/korv-video" + c.cloud_target);
    if (!c.cloud_body.empty()) {
      EXPECT_EQ(sent[0].body, c.cloud_body);
    }
    EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"echo", "/api/korv-video" + c.cloud_target}}));
  }
}

TEST_F(AccountRoutesTest, LocalRefusalsAndCloudErrors) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  run_route_table(client, {
      {"GET", "/api/account/me", "", 401, "尚未登录会员账户"},
      {"POST", "/api/account/register", R"({"email":"a@b.cn","password":"secret1","acceptedUserAgreement":false})", 422,
       "请先阅读并同意用户协议"},
      {"POST", "/api/account/phone/login", R"({"phone":"13800000000","code":"123456"})", 422, "请先阅读并同意用户协议"},
      {"GET", "/api/account/wallet/ledger?pageSize=0", "", 422, std::nullopt},
      {"GET", "/api/account/wallet/ledger?pageSize=101", "", 422, std::nullopt},
      {"POST", "/api/feedback", "[1]", 422, std::nullopt},
  });
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(client.Get("/api/account/session")->body, R"({"logged_in":false})");
  EXPECT_EQ(client.Post("/api/account/logout")->body, R"({"logged_in":false})");
  EXPECT_TRUE(cloud_.requests().empty());

  sign_in();
  cloud_.on("*", "/api/korv-video/*", [](const FakeRequest&) {
    return FakeResponse::json({{"message", "云端维护中"}, {"code", "maintenance"}}, 503);
  });
  run_route_table(client, {{"GET", "/api/account/partner-summary", "", 503, "云端维护中"},
                           {"POST", "/api/account/logout", "", 503, "云端维护中"}});
  // Logout ends the local session even when the cloud fails.
  EXPECT_FALSE(fs::exists(app_.app_root() / "cloud-session.json"));
}

TEST_F(AccountRoutesTest, LoginSavesTheSessionAndAnswersOnlyItsSummary) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  cloud_.on("POST", "/api/korv-video/auth/login", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j"}, {"refreshToken", "r"}, {"userId", "u-9"}});
  });
  const auto answer = client.Post("/api/account/login", R"({"email":" Li@Example.com ","password":"pw"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"logged_in":true,"user_id":"u-9","email":"li@example.com","phone":"","role":"client"})");
  EXPECT_EQ(cloud_requests_to("/auth/login").at(0).body, R"({"email":" Li@Example.com ","password":"pw"})");
  EXPECT_EQ(cloud::CloudSessionStore(app_.root()).load()->jwt, "j");
}

TEST_F(AccountRoutesTest, TheInstallerReferralCodeIsOfferedOnceAndRemovedWhenTheCloudRuled) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  const std::string register_body = R"({"email":"a@b.cn","password":"secret1","acceptedUserAgreement":true)";
  cloud_.on("POST", "/api/korv-video/auth/register", [](const FakeRequest&) {
    return FakeResponse::json({{"registrationPending", true}});
  });

  // A typed invite code goes alone and the file stays.
  write_referral("abc234\n");
  client.Post("/api/account/register", register_body + R"(,"inviteCode":" inv777 "})", "application/json");
  EXPECT_EQ(cloud_requests_to("/auth/register").back().body,
            R"({"email":"a@b.cn","password":"secret1","inviteCode":"INV777"})");
  EXPECT_TRUE(fs::exists(referral_file()));

  // Without one the installer's code goes, and a pending registration consumes it.
  client.Post("/api/account/register", register_body + "}", "application/json");
  EXPECT_EQ(cloud_requests_to("/auth/register").back().body,
            R"({"email":"a@b.cn","password":"secret1","referralCode":"ABC234","referralSource":"installer_source"})");
  EXPECT_FALSE(fs::exists(referral_file()));

  // Codes outside the pattern are ignored and left alone.
  for (const std::string bad : {"ABCO23", "ABC234567"}) {
    write_referral(bad);
    client.Post("/api/account/register", register_body + "}", "application/json");
    EXPECT_EQ(cloud_requests_to("/auth/register").back().body, R"({"email":"a@b.cn","password":"secret1"})");
    EXPECT_TRUE(fs::exists(referral_file()));
  }

  // After a sign-in: cannot bind → removed without a bind; a transient failure keeps it; a bind
  // consumes it.
  cloud_.on("POST", "/api/korv-video/auth/login", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j"}, {"refreshToken", "r"}});
  });
  struct Case {
    std::string summary;
    int bind_status;
    bool file_stays;
    std::size_t binds;
  };
  const std::vector<Case> cases = {
      {R"({"referralCode":{"canBind":false}})", 200, false, 0},
      {R"({"referralCode":{"canBind":true}})", 503, true, 1},
      {R"({"referralCode":{"canBind":true}})", 409, false, 1},
      {R"({"referralCode":{"canBind":true}})", 200, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary + " " + std::to_string(c.bind_status));
    write_referral("ABC234");
    cloud_.clear_requests();
    cloud_.on("GET", "/api/korv-video/partner/summary",
              [summary = c.summary](const FakeRequest&) { return FakeResponse::json(nlohmann::json::parse(summary)); });
    cloud_.on("POST", "/api/korv-video/partner/referral-code/bind",
              [status = c.bind_status](const FakeRequest&) { return FakeResponse::json({{"message", "x"}}, status); });
    const auto answer = client.Post("/api/account/login", R"({"email":"a@b.cn","password":"pw"})", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(fs::exists(referral_file()), c.file_stays);
    const auto binds = cloud_requests_to("/partner/referral-code/bind");
    ASSERT_EQ(binds.size(), c.binds);
    if (!binds.empty()) {
      EXPECT_EQ(binds[0].body, R"({"referralCode":"ABC234","referralSource":"installer_source"})");
    }
  }
}

TEST_F(AccountRoutesTest, FeedbackImagesAreCheckedByTypeThenSize) {
  ASSERT_TRUE(app_.ready());
  sign_in();
  auto client = app_.client();
  struct Case {
    std::string content_type;
    std::size_t size;
    int status;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"image/gif", 10, 415, "仅支持 PNG、JPEG 或 WebP 图片"},
      {"text/plain", 0, 415, "仅支持 PNG、JPEG 或 WebP 图片"},
      {"image/png", 0, 400, "请选择要上传的图片"},
      {"Image/PNG; charset=binary", 1048576, 200, std::nullopt},
      {"image/webp", 1048577, 413, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + std::to_string(c.size));
    cloud_.clear_requests();
    const auto answer = client.Post("/api/feedback/attachment", {{"X-Upload-File-Name", "屏幕.png"}}, std::string(c.size, 'p'),
                                    c.content_type);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.detail) {
      EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"detail", *c.detail}}));
    }
    if (c.status == 200) {
      const auto sent = cloud_requests_to("/upload/file").at(0);
      EXPECT_EQ(sent.header("Content-Type"), "image/png");
      EXPECT_EQ(sent.header("X-Upload-Scene"), "feedback");
      EXPECT_EQ(sent.header("X-Upload-File-Name"), "屏幕.png");
      EXPECT_EQ(sent.header("Authorization"), "Bearer j1");
      EXPECT_EQ(sent.body.size(), 1048576u);
    } else {
      EXPECT_TRUE(cloud_.requests().empty());
    }
  }
}

TEST_F(AccountRoutesTest, UpdateCheckNeedsAMember) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  run_route_table(client, {{"GET", "/api/update/check", "", 401, "尚未登录会员账户"}});
  sign_in();
  cloud_.on("GET", "/api/korv-video/version", [](const FakeRequest&) {
    return FakeResponse::json({{"allowed", "1.21.4"}, {"latest", "1.21.4"}});
  });
  EXPECT_EQ(client.Get("/api/update/check")->body, R"({"available":false,"current":"1.21.4","latest":"1.21.4"})");
}

}  // namespace
}  // namespace korv::test
