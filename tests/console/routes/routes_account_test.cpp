// The account, partner, wallet, content, feedback and update routes over HTTP against a fake
// cloud: what each sends to the cloud, the answers passed through, the errors mapped, and the
// installer's referral code file.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_session.h"
#include "support/app_fixture.h"
#include "store/base/files.h"
#include "store/profiles/profile_sessions.h"
#include "support/temp_store.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// Runs the real application against a fake cloud and checks both ends of each call: the HTTP
// answer a client gets and the requests the cloud received. By default the fake cloud echoes the
// target it was asked for; a test that needs another answer registers its own handler and counts
// on it winning over the default. Tests start signed out, with an empty user data home, and call
// sign_in() where a member is needed. Recorded requests pile up during a test, so table loops
// clear them before each case.
class AccountRoutesTest : public ::testing::Test {
 protected:
  // The echoed target holds the cloud path and the query, so one generic handler lets a test prove
  // from the answer body alone that the cloud's reply was passed on.
  AccountRoutesTest() {
    cloud_.on("*", "/api/korv-video/*", [](const FakeRequest& request) {
      return FakeResponse::json({{"echo", request.target}});
    });
  }
  // Writes the session straight to the store instead of using the login route, so no cloud request
  // is recorded. The token j1 comes back later as "Bearer j1" in the attachment test.
  void sign_in() {
    cloud::CloudSession session;
    session.jwt = "j1";
    session.refresh_token = "r1";
    session.email = "li@example.com";
    cloud::CloudSessionStore(app_.root()).save(session);
  }
  fs::path referral_file() const { return user_home_.path() / "Korvel" / "pending-referral-code.txt"; }
  // Creates the folder first because an ofstream does not. Opening the stream truncates, so a
  // second call replaces the former code; the temporary stream closes at the end of the statement,
  // before any request is made.
  void write_referral(const std::string& code) {
    fs::create_directories(referral_file().parent_path());
    std::ofstream(referral_file()) << code;
  }
  std::vector<FakeRequest> cloud_requests_to(const std::string& path) { return cloud_.requests_to("/api/korv-video" + path); }

  // The declaration order matters: the environment value needs the fake cloud's URL, and the
  // application comes last so that it starts with the home folder and the cloud address in place.
  // Destruction runs the other way, so the application ends before the server it calls.
  TempUserDataHome user_home_;
  FakeServer cloud_;
  ScopedEnv cloud_base_{"KORV_VIDEO_CLOUD_API_BASE_URL", cloud_.url("/api/korv-video")};
  RoutesApp app_;
};

// Each row gives a local request and the one cloud request it must turn into, including the
// clean-up of its input.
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
    // Without this the count below would include the requests of earlier rows.
    cloud_.clear_requests();
    auto answer = c.method == "GET" ? client.Get(c.path) : client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto sent = cloud_.requests();
    // Exactly one request: a route that retried or made an extra call would fail here. The check
    // is fatal because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/korv-video" + c.cloud_target);
    // The body is compared as raw text, so key order and escaping count as well as the values.
    // Rows with an empty cloud_body skip the comparison.
    if (!c.cloud_body.empty()) {
      EXPECT_EQ(sent[0].body, c.cloud_body);
    }
    // Compared as parsed JSON, so only the content of the passed-on answer matters, not its
    // spacing.
    EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"echo", "/api/korv-video" + c.cloud_target}}));
  }
}

// The first half runs signed out and must never reach the cloud; the second half signs in and
// makes the cloud fail. The order matters, since the session would change the answers of the first
// half.
TEST_F(AccountRoutesTest, LocalRefusalsAndCloudErrors) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  // The page size bounds are probed from outside: 0 and 101 are refused, while 100 is accepted in
  // the test above. The rows with nullopt name no expected detail text. The feedback row sends
  // valid JSON that is an array instead of an object.
  run_route_table(client, {
      {"GET", "/api/account/me", "", 401, "尚未登录会员账户"},
      {"POST", "/api/account/register", R"({"email":"a@b.cn","password":"secret1","acceptedUserAgreement":false})", 422,
       "请先阅读并同意用户协议"},
      {"POST", "/api/account/phone/login", R"({"phone":"13800000000","code":"123456"})", 422, "请先阅读并同意用户协议"},
      {"GET", "/api/account/wallet/ledger?pageSize=0", "", 422, std::nullopt},
      {"GET", "/api/account/wallet/ledger?pageSize=101", "", 422, std::nullopt},
      {"POST", "/api/feedback", "[1]", 422, std::nullopt},
  });
  // All the refusals above were decided locally, before any request went out.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(client.Get("/api/account/session")->body, R"({"logged_in":false})");
  // Logging out without a session is not an error: it gives the same answer as the session query
  // and, as the next check shows, has nothing to tell the cloud.
  EXPECT_EQ(client.Post("/api/account/logout")->body, R"({"logged_in":false})");
  EXPECT_TRUE(cloud_.requests().empty());

  sign_in();
  // Uses the same pattern as the fixture's echo handler, so from here on every cloud path answers
  // 503 unless a later handler is added.
  cloud_.on("*", "/api/korv-video/*", [](const FakeRequest&) {
    return FakeResponse::json({{"message", "云端维护中"}, {"code", "maintenance"}}, 503);
  });
  // The cloud's status is kept, and its message becomes the detail of the local answer.
  run_route_table(client, {{"GET", "/api/account/partner-summary", "", 503, "云端维护中"},
                           {"POST", "/api/account/logout", "", 503, "云端维护中"}});
  // Logout ends the local session even when the cloud fails.
  EXPECT_FALSE(fs::exists(app_.app_root() / "cloud-session.json"));
}

// Login splits the cloud's answer in two: the tokens go into the session store, and the client
// sees only who is signed in.
TEST_F(AccountRoutesTest, LoginSavesTheSessionAndAnswersOnlyItsSummary) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  // The reply has no email, phone or role, so the summary below shows what the route supplies
  // itself.
  cloud_.on("POST", "/api/korv-video/auth/login", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j"}, {"refreshToken", "r"}, {"userId", "u-9"}});
  });
  const auto answer = client.Post("/api/account/login", R"({"email":" Li@Example.com ","password":"pw"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"logged_in":true,"user_id":"u-9","email":"li@example.com","phone":"","role":"client"})");
  // The cloud gets the email exactly as typed, spaces and capitals included; only the local copy
  // is normalised.
  EXPECT_EQ(cloud_requests_to("/auth/login").at(0).body, R"({"email":" Li@Example.com ","password":"pw"})");
  // A new store object reads the session back, which shows that it was saved under the application
  // root and not just held in memory.
  EXPECT_EQ(cloud::CloudSessionStore(app_.root()).load()->jwt, "j");
}

// Follows one referral file through registration and then through sign-in. The rule behind the
// cases is that the file goes once the cloud has given a final answer about the code, and stays as
// long as a later attempt could still use it.
TEST_F(AccountRoutesTest, TheInstallerReferralCodeIsOfferedOnceAndRemovedWhenTheCloudRuled) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  // The closing brace is left off on purpose, so that each call can append further fields before
  // ending the object.
  const std::string register_body = R"({"email":"a@b.cn","password":"secret1","acceptedUserAgreement":true)";
  cloud_.on("POST", "/api/korv-video/auth/register", [](const FakeRequest&) {
    return FakeResponse::json({{"registrationPending", true}});
  });

  // A typed invite code goes alone and the file stays.
  write_referral("abc234\n");
  // The typed code " inv777 " is trimmed and raised to INV777. No referralCode field goes with it,
  // and the agreement flag is checked locally but not sent on.
  client.Post("/api/account/register", register_body + R"(,"inviteCode":" inv777 "})", "application/json");
  // back() takes the newest request, because the recorded ones are not cleared between these
  // registrations.
  EXPECT_EQ(cloud_requests_to("/auth/register").back().body,
            R"({"email":"a@b.cn","password":"secret1","inviteCode":"INV777"})");
  // The next registration relies on this same file; it is not written again in between.
  EXPECT_TRUE(fs::exists(referral_file()));

  // Without one the installer's code goes, and a pending registration consumes it.
  client.Post("/api/account/register", register_body + "}", "application/json");
  // The file held "abc234" with a line break. The code is trimmed and raised to ABC234, and the
  // source field marks it as coming from the installer rather than from the user.
  EXPECT_EQ(cloud_requests_to("/auth/register").back().body,
            R"({"email":"a@b.cn","password":"secret1","referralCode":"ABC234","referralSource":"installer_source"})");
  EXPECT_FALSE(fs::exists(referral_file()));

  // Codes outside the pattern are ignored and left alone.
  for (const std::string bad : {"ABCO23", "ABC234567"}) {
    // ABCO23 has the same length as the accepted ABC234 but contains the letter O. ABC234567
    // begins with the accepted code but has nine characters, so matching just the start of the
    // text would not be enough.
    write_referral(bad);
    client.Post("/api/account/register", register_body + "}", "application/json");
    // The registration itself still goes out, only without the referral fields.
    EXPECT_EQ(cloud_requests_to("/auth/register").back().body, R"({"email":"a@b.cn","password":"secret1"})");
    EXPECT_TRUE(fs::exists(referral_file()));
  }

  // After a sign-in: cannot bind → removed without a bind; a transient failure keeps it; a bind
  // consumes it.
  cloud_.on("POST", "/api/korv-video/auth/login", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j"}, {"refreshToken", "r"}});
  });
  // file_stays and binds are the expected outcome; summary and bind_status are what the fake cloud
  // answers.
  struct Case {
    std::string summary;
    int bind_status;
    bool file_stays;
    std::size_t binds;
  };
  // In the first row bind_status is never used, because canBind false ends the matter before a
  // bind is sent. The other three send one bind and differ only in its result: 503 may pass, so
  // the file is kept for later; 409 is a final refusal and 200 a success, so both remove it.
  const std::vector<Case> cases = {
      {R"({"referralCode":{"canBind":false}})", 200, false, 0},
      {R"({"referralCode":{"canBind":true}})", 503, true, 1},
      {R"({"referralCode":{"canBind":true}})", 409, false, 1},
      {R"({"referralCode":{"canBind":true}})", 200, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary + " " + std::to_string(c.bind_status));
    // Written anew for each row, since the row before may have removed it.
    write_referral("ABC234");
    cloud_.clear_requests();
    // The handlers are registered again for each row and replace those of the row before. The
    // summary is captured by value, so the handler does not depend on the loop variable staying
    // alive.
    cloud_.on("GET", "/api/korv-video/partner/summary",
              [summary = c.summary](const FakeRequest&) { return FakeResponse::json(nlohmann::json::parse(summary)); });
    cloud_.on("POST", "/api/korv-video/partner/referral-code/bind",
              [status = c.bind_status](const FakeRequest&) { return FakeResponse::json({{"message", "x"}}, status); });
    const auto answer = client.Post("/api/account/login", R"({"email":"a@b.cn","password":"pw"})", "application/json");
    ASSERT_TRUE(answer);
    // The sign-in succeeds whatever becomes of the referral code; a failed bind must not turn into
    // a failed login.
    EXPECT_EQ(answer->status, 200);
    // Checked right after the answer with no waiting, so the summary query and the bind have to be
    // finished within the login request.
    EXPECT_EQ(fs::exists(referral_file()), c.file_stays);
    const auto binds = cloud_requests_to("/partner/referral-code/bind");
    ASSERT_EQ(binds.size(), c.binds);
    if (!binds.empty()) {
      EXPECT_EQ(binds[0].body, R"({"referralCode":"ABC234","referralSource":"installer_source"})");
    }
  }
}

// Fixes the order of the checks as well as their results, by using uploads that break two rules at
// once.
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
  // An empty text/plain upload gets 415 and not 400, and an oversized GIF gets 415 and not 413, so
  // the type is judged first. The size limit is inclusive: 1048576 bytes (1024 * 1024) pass and
  // one byte more is refused. "Image/PNG; charset=binary" shows that letter case and parameters of
  // the type do not matter.
  const std::vector<Case> cases = {
      {"image/gif", 10, 415, "仅支持 PNG、JPEG 或 WebP 图片"},
      {"text/plain", 0, 415, "仅支持 PNG、JPEG 或 WebP 图片"},
      {"image/png", 0, 400, "请选择要上传的图片"},
      {"Image/PNG; charset=binary", 1048576, 200, std::nullopt},
      {"image/webp", 1048577, 413, "反馈图片不能超过 1 MB"},
      {"image/gif", 1048577, 415, "仅支持 PNG、JPEG 或 WebP 图片"},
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
    // Only the accepted upload reaches the cloud. Its type is forwarded in the plain form
    // image/png, the file name header arrives unchanged, and the token is the one from sign_in().
    if (c.status == 200) {
      const auto sent = cloud_requests_to("/upload/file").at(0);
      EXPECT_EQ(sent.header("Content-Type"), "image/png");
      EXPECT_EQ(sent.header("X-Upload-Scene"), "feedback");
      EXPECT_EQ(sent.header("X-Upload-File-Name"), "屏幕.png");
      EXPECT_EQ(sent.header("Authorization"), "Bearer j1");
      EXPECT_EQ(sent.body.size(), 1048576u);
    } else {
      // A refused image costs no cloud traffic, whichever check refused it.
      EXPECT_TRUE(cloud_.requests().empty());
    }
  }
}

// Talks to the socket directly, because an ordinary client would send a complete body and could
// not show when the refusal happens.
TEST_F(AccountRoutesTest, AFeedbackImageOverItsLimitIsRefusedBeforeItsBodyArrives) {
  ASSERT_TRUE(app_.ready());
  sign_in();
  // Far more than any limit of the transport announced, and none of it sent: the route's own
  // limit answers from the length alone; a chunked body is cut off once it passes the limit.
  const std::string announced =
      "POST /api/feedback/attachment HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
      "Content-Length: 536870912\r\n\r\n";
  const std::string chunked_head =
      "POST /api/feedback/attachment HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk carries 0x80000 = 524288 bytes. Two of them make exactly the allowed 1048576, so it
  // is the third that crosses the limit. No closing zero-length chunk follows, so the answer
  // cannot depend on the end of the body.
  const std::string chunk = "80000\r\n" + std::string(0x80000, 'j') + "\r\n";
  for (const auto& pieces : std::vector<std::vector<std::string>>{{announced}, {chunked_head, chunk, chunk, chunk}}) {
    const auto exchange = test::raw_exchange(app_.port(), pieces, std::chrono::seconds(20));
    ASSERT_TRUE(exchange.connected);
    EXPECT_EQ(exchange.status(), 413) << exchange.received;
    EXPECT_EQ(nlohmann::json::parse(exchange.body()), nlohmann::json({{"detail", "反馈图片不能超过 1 MB"}}));
    // The rest of the body was never read, so the connection cannot serve another request:
    // leftover bytes would be taken for the next request line.
    EXPECT_NE(exchange.received.find("Connection: close\r\n"), std::string::npos) << exchange.received;
  }
  EXPECT_TRUE(cloud_.requests().empty());
  // A fresh connection is still answered after the two broken-off uploads.
  EXPECT_EQ(test::answered(app_.client().Get("/api/health")).status, 200);
}

// Puts one kind of local work in place at a time and expects the install to be refused with a text
// naming it. Once all is idle, the same request gets through to the cloud.
TEST_F(AccountRoutesTest, UpdateInstallIsRefusedWhileLocalWorkMayStillWrite) {
  ASSERT_TRUE(app_.ready());
  sign_in();
  auto client = app_.client();
  const auto& database = app_.context().database();
  const StoreRows rows(database);
  // The rows below are added parents first, since each one refers to ids inserted before it.
  rows.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
  rows.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
            "publication_reference, created_at, updated_at) VALUES ('g1', 'p1', '2026-12-21', 1, 10, '{}', '{}', 'x', 'x')");
  rows.exec("INSERT INTO language_tasks (id, task_group_id, country, language, output_count, prompt_mode, created_at) "
            "VALUES ('l1', 'g1', '美国', '英语', 1, 'global', 'x')");
  // A queued job does not block: the row is back in this state when the last install request
  // passes the guard. The same holds for the draft publication task below.
  rows.exec("INSERT INTO generation_jobs (id, task_group_id, language_task_id, sequence_number, status, created_at, updated_at) "
            "VALUES ('j1', 'g1', 'l1', 1, 'queued', 'x', 'x')");
  rows.exec("INSERT INTO enterprise_profiles (id, name, local_path, status, created_at, updated_at) "
            "VALUES ('e1', '企业', 'tiktok-shop-profiles/e1', 'available', 'x', 'x')");
  rows.exec("INSERT INTO stores (id, name, enterprise_profile_id, market_type, automation_key, publish_url, enabled, "
            "created_at, updated_at) VALUES ('s1', '店铺', 'e1', 'western', 'default', '', 1, 'x', 'x')");
  rows.exec("INSERT INTO video_assets (id, product_id, stored_path, country, language, status, created_at) "
            "VALUES ('v1', 'p1', 'videos/v1.mp4', '美国', '英语', 'generated', 'x')");
  rows.exec("INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, status, "
            "scheduled_date, created_at, updated_at) VALUES ('t1', 'v1', 's1', 's1', 'e1', 'draft', '2026-12-21', 'x', 'x')");
  // A lease that expired long ago never blocks, and the guard removes it.
  profile_sessions::acquire(database, "doubao", "old", "ui:0", "早已关闭的窗口", 30,
                            ManualClock(local_time_point(2020, 1, 1, 8, 0, 0)));
  struct Case {
    std::string state;  // SQL that puts one kind of local work in place; undone by `undo`
    std::string undo;
    std::string detail;
  };
  // Each UPDATE has no WHERE and touches every row of its table; the single job and the single
  // publication task are why the texts count 1. The runtime tables get no row from this test, so
  // their cases need the application to have created one. The inserted lease ends in 2999 and is
  // therefore live.
  const std::vector<Case> cases = {
      {"UPDATE generation_jobs SET status = 'recovery_downloading'", "UPDATE generation_jobs SET status = 'queued'",
       "请先等待以下本地操作结束：1 个视频生成任务"},
      {"UPDATE publication_tasks SET status = 'filling'", "UPDATE publication_tasks SET status = 'draft'",
       "请先等待以下本地操作结束：1 个视频发布任务"},
      {"INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, expires_at) "
       "VALUES ('enterprise', 'e1', 'ui:1', '手工打开卖家中心', '2026-01-01T00:00:00', '2026-01-01T00:00:00', '2999-01-01T00:00:00')",
       "DELETE FROM profile_session_locks WHERE owner_id = 'ui:1'", "请先关闭正在使用 Profile 的窗口：手工打开卖家中心"},
      {"UPDATE worker_runtime SET status = 'waiting_verification'", "UPDATE worker_runtime SET status = 'stopped'",
       "本地 Worker 正在处理视频任务，请等待当前任务结束后再更新"},
      {"UPDATE worker_runtime SET status = 'running'", "UPDATE worker_runtime SET status = 'stopped'",
       "本地 Worker 正在处理视频任务，请等待当前任务结束后再更新"},
      {"UPDATE script_runner_runtime SET status = 'running'", "UPDATE script_runner_runtime SET status = 'stopped'",
       "拍摄脚本正在生成，请等待当前批次完成后再更新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    rows.exec(c.state);
    const auto answer = client.Post("/api/update/install", "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 409);
    EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"detail", c.detail}}));
    // Puts the idle state back, so that the next case is refused for its own reason and not for
    // this one.
    rows.exec(c.undo);
  }
  // All refusals came before the cloud was asked for a version.
  EXPECT_TRUE(cloud_requests_to("/version").empty());
  // The live lease went with its undo statement, so a zero here means that the guard itself
  // cleared the expired one.
  EXPECT_EQ(rows.count("SELECT COUNT(*) FROM profile_session_locks"), 0);

  // With nothing running the install asks the cloud, which offers nothing newer.
  const auto answer = client.Post("/api/update/install", "", "application/json");
  ASSERT_TRUE(answer);
  // The cloud still gives the echo answer, which names no version. With nothing to install the
  // route answers 422, unlike the 409 for running work.
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"detail", "当前没有可安装的授权更新"}}));
  EXPECT_EQ(cloud_requests_to("/version").size(), 1u);
}

// The same route is asked twice, signed out and then signed in, so the 401 can only come from the
// missing session.
TEST_F(AccountRoutesTest, UpdateCheckNeedsAMember) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  run_route_table(client, {{"GET", "/api/update/check", "", 401, "尚未登录会员账户"}});
  sign_in();
  cloud_.on("GET", "/api/korv-video/version", [](const FakeRequest&) {
    return FakeResponse::json({{"allowed", "1.21.4"}, {"latest", "1.21.4"}});
  });
  // The cloud allows 1.21.4 and the application reports the same as current, so nothing is
  // available. A change of the reported version has to be followed here.
  EXPECT_EQ(client.Get("/api/update/check")->body, R"({"available":false,"current":"1.21.4","latest":"1.21.4"})");
}

}  // namespace
}  // namespace korv::test
