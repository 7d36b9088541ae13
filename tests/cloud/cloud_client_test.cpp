// The cloud client against a fake cloud on 127.0.0.1: request shape, the answer and transport
// error table, the single refresh shared by concurrent callers, and the session restore.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/cloud_client.h"
#include "store/base/files.h"
#include "support/child_run.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::FakeRequest;
using test::FakeResponse;

struct Outcome {
  int status = 0;  // 0: no CloudApiError
  std::string message;
  std::string code;
};

// Turns a call into a comparable value: a CloudApiError fills the fields, and a normal return
// gives the defaults with status 0. Other exceptions pass through and fail the test.
template <class F>
Outcome outcome_of(F&& call) {
  try {
    call();
  } catch (const CloudApiError& error) {
    return {error.status_code(), error.what(), error.reason_code()};
  }
  return {};
}

// The phone stays empty here, which is why the expected JSON in later tests shows an empty
// "phone".
CloudSession session_with(const std::string& jwt, const std::string& refresh_token) {
  CloudSession session;
  session.jwt = jwt;
  session.refresh_token = refresh_token;
  session.user_id = "u-1";
  session.email = "li@example.com";
  session.role = "partner";
  return session;
}

class CloudClientTest : public ::testing::Test {
 protected:
  CloudClient& client(std::chrono::milliseconds timeout = CLOUD_DEFAULT_TIMEOUT) {
    // Built on first use and then kept, so the timeout counts just for the first call in a test.
    // The base is given with a trailing slash, which the client has to trim before appending
    // paths.
    if (!client_) client_ = std::make_unique<CloudClient>(CloudClientOptions{root_.path(), cloud_.url("/api/korv-video/"), timeout});
    return *client_;
  }
  void sign_in(const std::string& jwt = "j1", const std::string& refresh_token = "r1") {
    // Writes through a store of its own, not through the client. A client that already exists
    // picks this session up, as the tests that sign in halfway through rely on.
    CloudSessionStore(root_.path()).save(session_with(jwt, refresh_token));
  }
  // Reads the file afresh on each call and gives nullopt once the session has been removed.
  std::optional<CloudSession> stored() const { return CloudSessionStore(root_.path()).load(); }
  std::vector<FakeRequest> requests_to(const std::string& path) const { return cloud_.requests_to("/api/korv-video" + path); }
  void on(const std::string& method, const std::string& path, test::FakeHandler handler) {
    cloud_.on(method, "/api/korv-video" + path, std::move(handler));
  }

  test::TempDataRoot root_;
  test::FakeServer cloud_;
  // Declared last and so destroyed first, while the server and the data folder it uses still
  // exist.
  std::unique_ptr<CloudClient> client_;
};

TEST(CloudClientBase, ArgumentThenEnvironmentThenBuiltInWithoutTrailingSlash) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> environment;
    std::string base;
  };
  // The argument wins over the environment, and the environment over the built-in address. An
  // empty variable counts as unset, and repeated trailing slashes all go: "/base//" becomes
  // "/base".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://cloud.korvel.app/api/korv-video"},
      {std::nullopt, "", "https://cloud.korvel.app/api/korv-video"},
      {std::nullopt, "http://127.0.0.1:1/api/korv-video/", "http://127.0.0.1:1/api/korv-video"},
      {"http://127.0.0.1:2/base//", "http://127.0.0.1:1/api", "http://127.0.0.1:2/base"},
  };
  test::TempDataRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.value_or("(unset)"));
    test::ScopedEnv env("KORV_VIDEO_CLOUD_API_BASE_URL", c.environment);
    EXPECT_EQ(CloudClient(CloudClientOptions{root.path(), c.argument}).base_url(), c.base);
  }
}

TEST_F(CloudClientTest, RequestsCarryTheirHeadersAndAnEscapedJsonBody) {
  on("*", "/echo", [](const FakeRequest&) { return FakeResponse::json({{"ok", true}}); });
  const auto answer = client().request_json("POST", "/echo?x=1", ordered_json{{"name", "王五"}, {"a", 1}}, "tok",
                                            {{"accept-language", "en"}, {"X-Extra", "1"}});
  EXPECT_EQ(answer, ordered_json({{"ok", true}}));
  const auto sent = cloud_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/korv-video/echo?x=1");
  EXPECT_EQ(sent.body, R"({"name":"\u738b\u4e94","a":1})");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  // Header names ignore case, so the value passed under the lower-case name must be found under
  // this one.
  EXPECT_EQ(sent.header("Accept-Language"), "en");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("X-Extra"), "1");

  // Cleared so that index 0 below is the GET. Having neither token nor body, it must not carry the
  // two headers that describe them.
  cloud_.clear_requests();
  client().request_json("GET", "/echo");
  EXPECT_FALSE(cloud_.requests().at(0).header("Authorization"));
  EXPECT_FALSE(cloud_.requests().at(0).header("Content-Type"));
}

TEST_F(CloudClientTest, AnswersAndTransportFailuresMapToCloudErrors) {
  struct Case {
    std::string name;
    FakeResponse answer;
    Outcome expected;
  };
  // The text is taken from message, error or detail, and an empty one is passed over: with message
  // "" the error text is used. The code is trimmed, and a number becomes text, 42 giving "42". A
  // 2xx answer that isn't a JSON object is turned into a 502 by the client itself.
  const std::vector<Case> cases = {
      {"2xx object", FakeResponse::json({{"ok", 1}}, 201), {}},
      {"non-JSON 500", FakeResponse::text("<html>oops</html>", 500), {500, "云端请求失败（HTTP 500）", ""}},
      {"non-JSON 413", FakeResponse::text("too big", 413),
       {413, "参考图体积超出云端上限（HTTP 413）。请减少参考图张数或改用更小的图片后重试。", ""}},
      {"empty message, error text", FakeResponse::json({{"message", ""}, {"error", "邮箱已注册"}}, 409),
       {409, "邮箱已注册", ""}},
      {"detail and padded code", FakeResponse::json({{"detail", "参数错误"}, {"code", " bad_input "}}, 422),
       {422, "参数错误", "bad_input"}},
      {"numeric code only", FakeResponse::json({{"code", 42}}, 400), {400, "云端请求失败", "42"}},
      {"JSON that is no object", FakeResponse::json({1, 2}, 400), {400, "云端请求失败", ""}},
      {"2xx list", FakeResponse::json({1, 2}, 200), {502, "云端返回了无效响应", ""}},
      {"2xx not JSON", FakeResponse::text("fine", 200), {502, "云端返回了无效响应", ""}},
      {"redirect not followed",
       FakeResponse::text("", 302).with_header("Location", "/api/korv-video/elsewhere"),
       {302, "云端请求失败（HTTP 302）", ""}},
  };
  // A client that followed the redirect would get a good answer here, so the row's status and the
  // request count below would both give it away.
  on("GET", "/elsewhere", [](const FakeRequest&) { return FakeResponse::json({{"followed", true}}); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on("GET", "/case", [answer = c.answer](const FakeRequest&) { return answer; });
    const auto got = outcome_of([&] { client().request_json("GET", "/case"); });
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.code, c.expected.code);
  }
  EXPECT_TRUE(requests_to("/elsewhere").empty());
}

TEST_F(CloudClientTest, UnreachableOrSlowCloudsAre503) {
  on("GET", "/slow", [](const FakeRequest&) {
    auto answer = FakeResponse::json({{"late", true}});
    // Longer than the one second limit set below, so the client's own timeout ends the call.
    answer.delay = std::chrono::seconds(5);
    return answer;
  });
  on("GET", "/dropped", [](const FakeRequest&) {
    FakeResponse answer;
    answer.drop_connection = true;
    return answer;
  });
  // Has to be the first use of client() in this test, because the timeout is fixed when the client
  // is built.
  auto& fast = client(std::chrono::seconds(1));
  const auto slow = outcome_of([&] { fast.request_json("GET", "/slow"); });
  EXPECT_EQ(slow.status, 503);
  EXPECT_EQ(slow.message, "云端服务响应超时");
  const auto dropped = outcome_of([&] { fast.request_json("GET", "/dropped"); });
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(dropped.message, "无法连接云端服务");

  // A port nothing listens on: take one from a server that has gone.
  std::string closed_base;
  {
    // The server's destructor frees the port at the end of the block, and the address then refuses
    // connections.
    test::FakeServer gone;
    closed_base = gone.base_url();
  }
  // A separate client, since the fixture's cached one is bound to the fake cloud's address.
  CloudClient unreachable(CloudClientOptions{root_.path(), closed_base});
  const auto refused = outcome_of([&] { unreachable.request_json("GET", "/x"); });
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.message, "无法连接云端服务");
}

TEST_F(CloudClientTest, TwoCallersMeetingA401ShareOneRefreshAndBothRetryWithTheNewToken) {
  sign_in("j1", "r1");
  std::atomic<int> stale{0};
  on("GET", "/user/me", [&](const FakeRequest& request) {
    if (request.header("Authorization") == "Bearer j2") return FakeResponse::json({{"id", "u-1"}});
    // Both callers hold the old token before either is told it is stale.
    ++stale;
    // Holds the first request until the second has arrived as well, so neither caller can refresh
    // early. The time limit lets the handler return if the second never comes.
    test::wait_until([&] { return stale.load() >= 2; }, std::chrono::seconds(5));
    return FakeResponse::json({{"message", "令牌已过期"}}, 401);
  });
  on("POST", "/auth/refresh", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j2"}, {"refreshToken", "r2"}});
  });
  // Taken once before the threads start, because the fixture builds the client lazily and without
  // a lock.
  auto& shared = client();
  std::vector<Outcome> outcomes(2);
  std::thread first([&] { outcomes[0] = outcome_of([&] { shared.current_user(); }); });
  std::thread second([&] { outcomes[1] = outcome_of([&] { shared.current_user(); }); });
  first.join();
  second.join();
  EXPECT_EQ(outcomes[0].status, 0) << outcomes[0].message;
  EXPECT_EQ(outcomes[1].status, 0) << outcomes[1].message;

  const auto refreshes = requests_to("/auth/refresh");
  // The caller that comes second must see that the stored token has already changed and use it. A
  // second refresh would have sent r1 again or spent r2.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"r1"})");
  EXPECT_FALSE(refreshes[0].header("Authorization"));
  int renewed = 0;
  // The comparison adds 0 or 1, so this counts the requests that carried the new token, one retry
  // per caller.
  for (const auto& r : requests_to("/user/me")) renewed += r.header("Authorization") == "Bearer j2";
  EXPECT_EQ(renewed, 2);
  const auto now = stored();
  ASSERT_TRUE(now);
  // The refresh answer holds just the two tokens, so the member's id, email and role must be
  // carried over from the old session.
  EXPECT_EQ(now->to_dict().dump(),
            R"({"jwt":"j2","refreshToken":"r2","userId":"u-1","email":"li@example.com","phone":"","role":"partner"})");
}

TEST_F(CloudClientTest, ASecond401IsFinalAndNoSessionMeansNoRequest) {
  // With no stored session the client raises the 401 by itself, as the empty request list below
  // confirms.
  EXPECT_EQ(outcome_of([&] { client().current_user(); }).message, "尚未登录会员账户");
  EXPECT_EQ(outcome_of([&] { client().authorized_bytes_with_refresh("POST", "/upload", "x"); }).status, 401);
  EXPECT_TRUE(cloud_.requests().empty());

  sign_in();
  on("GET", "/user/me", [](const FakeRequest&) { return FakeResponse::json({{"message", "无权访问"}}, 401); });
  // The refresh succeeds, yet the new token is refused too. One refresh and two requests must be
  // the end of it, with the cloud's own message passed on; repeating the cycle would never finish.
  on("POST", "/auth/refresh", [](const FakeRequest&) { return FakeResponse::json({{"jwt", "j2"}, {"refreshToken", "r2"}}); });
  const auto got = outcome_of([&] { client().current_user(); });
  EXPECT_EQ(got.status, 401);
  EXPECT_EQ(got.message, "无权访问");
  EXPECT_EQ(requests_to("/auth/refresh").size(), 1u);
  EXPECT_EQ(requests_to("/user/me").size(), 2u);
}

TEST_F(CloudClientTest, ARawBodyIsRetriedOnceWithTheRotatedToken) {
  sign_in();
  on("POST", "/feedback/upload", [](const FakeRequest& request) {
    if (request.header("Authorization") != "Bearer j2") return FakeResponse::json(nlohmann::json::object(), 401);
    return FakeResponse::json({{"stored", request.body.size()}});
  });
  on("POST", "/auth/refresh", [](const FakeRequest&) { return FakeResponse::json({{"jwt", "j2"}, {"refreshToken", "r2"}}); });
  // The explicit length of 6 keeps the NUL byte inside the body; without it the string would end
  // after "PNG".
  const auto answer = client().authorized_bytes_with_refresh("POST", "/feedback/upload", std::string("\x89PNG\0\1", 6),
                                                             {{"Content-Type", "image/png"}});
  EXPECT_EQ(answer["stored"], 6);
  const auto sent = requests_to("/feedback/upload");
  ASSERT_EQ(sent.size(), 2u);
  // The retry must repeat the caller's headers and the full body, not just swap the token.
  EXPECT_EQ(sent[1].header("Content-Type"), "image/png");
  EXPECT_EQ(sent[1].body, std::string("\x89PNG\0\1", 6));
}

TEST_F(CloudClientTest, ARefusedRefreshSignsOutUnlessANewSignInReplacedTheSession) {
  struct Case {
    std::string name;
    int refresh_status;
    bool new_sign_in_meanwhile;
    std::optional<std::string> jwt_after;  // nullopt: the file is gone
  };
  // A 401 on refresh removes the session only if it is still the one that was refused; a sign-in
  // made meanwhile survives. A 500 says nothing about the token, so the member stays signed in
  // with j1.
  const std::vector<Case> cases = {
      {"refused", 401, false, std::nullopt},
      {"refused after a new sign-in", 401, true, "fresh"},
      {"cloud failure", 500, false, "j1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    on("POST", "/auth/refresh", [&](const FakeRequest&) {
      // Saving from inside the handler places the new sign-in exactly between the refresh request
      // and its answer.
      if (c.new_sign_in_meanwhile) CloudSessionStore(root_.path()).save(session_with("fresh", "r-fresh"));
      return FakeResponse::json({{"message", "登录已过期"}}, c.refresh_status);
    });
    const auto got = outcome_of([&] { client().refresh("r1"); });
    EXPECT_EQ(got.status, c.refresh_status);
    EXPECT_EQ(got.message, "登录已过期");
    const auto now = stored();
    EXPECT_EQ(now ? std::optional<std::string>(now->jwt) : std::nullopt, c.jwt_after);
  }
  // A refresh whose observed token was already rotated asks nobody.
  sign_in("j9", "r9");
  cloud_.clear_requests();
  // The caller saw r1 fail but r9 is stored, so somebody has refreshed since, and the stored
  // session is returned as it is.
  EXPECT_EQ(client().refresh("r1")["logged_in"], true);
  EXPECT_TRUE(cloud_.requests().empty());
  // A refresh answer without both tokens leaves the session as it was.
  on("POST", "/auth/refresh", [](const FakeRequest&) { return FakeResponse::json({{"jwt", "only"}}); });
  // Without an observed token there is nothing to compare, so the cloud is asked. An answer
  // holding just a jwt is refused before anything is saved.
  EXPECT_EQ(outcome_of([&] { client().refresh(); }).message, "云端认证响应不完整");
  EXPECT_EQ(stored()->jwt, "j9");
}

TEST_F(CloudClientTest, RestoreKeepsTheMemberOfflineAndSignsOutOnA401) {
  EXPECT_EQ(client().restore_session(), ordered_json({{"logged_in", false}}));
  EXPECT_TRUE(cloud_.requests().empty());

  sign_in();
  on("GET", "/user/me", [](const FakeRequest&) { return FakeResponse::text("down", 502); });
  // The cloud is failing, so the answer comes from the stored session. The tokens are left out of
  // it.
  EXPECT_EQ(client().restore_session().dump(),
            R"({"logged_in":true,"user_id":"u-1","email":"li@example.com","phone":"","role":"partner"})");
  EXPECT_TRUE(stored());

  // The stored j1 is refused, which forces a refresh. The accepted answer is an empty object, so
  // the role "admin" can only have come from the refresh.
  on("GET", "/user/me", [](const FakeRequest& request) {
    return request.header("Authorization") == "Bearer j2" ? FakeResponse::json(nlohmann::json::object()) : FakeResponse::json(nlohmann::json::object(), 401);
  });
  on("POST", "/auth/refresh", [](const FakeRequest&) {
    return FakeResponse::json({{"jwt", "j2"}, {"refreshToken", "r2"}, {"role", "admin"}});
  });
  EXPECT_EQ(client().restore_session()["role"], "admin");

  // The refresh handler from above still succeeds, so it is the second 401, met with a fresh
  // token, that signs the member out and deletes the file.
  on("GET", "/user/me", [](const FakeRequest&) { return FakeResponse::json(nlohmann::json::object(), 401); });
  EXPECT_EQ(client().restore_session(), ordered_json({{"logged_in", false}}));
  EXPECT_FALSE(fs::exists(root_.app() / "cloud-session.json"));
}

TEST_F(CloudClientTest, SignInAnswersAreSavedAndOnlyTheirSummaryReturned) {
  // The answer lacks a phone and a role: the phone is filled in from the argument and the role
  // falls back to "client".
  const auto summary = client().save_auth_response(ordered_json::parse(R"({"jwt":"j","refreshToken":"r","userId":"u"})"),
                                                   "", "13800000000");
  EXPECT_EQ(summary.dump(), R"({"logged_in":true,"user_id":"u","email":"","phone":"13800000000","role":"client"})");
  EXPECT_EQ(client().session_snapshot(), summary);
  // The summary holds no tokens, so the file is read to show that they were saved.
  EXPECT_EQ(stored()->refresh_token, "r");
}

}  // namespace
}  // namespace korv::cloud
