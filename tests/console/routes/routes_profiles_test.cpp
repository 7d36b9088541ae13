// The Doubao-profile routes on the real korvel console: records, edits, the enable switch,
// deletion, confirmations, the sync, and the refusals of the window routes that start nothing.
// Windows that do start are in profile_login_browser_test.cpp.
#include <gtest/gtest.h>

#include "support/profile_console.h"
#include "support/app_fixture.h"
#include "store/profiles/profile_sessions.h"

namespace korv::console {
namespace {

using nlohmann::json;

// One record is carried through its life: registered, edited, disabled, put into login_pending,
// leased and deleted. The steps share this state, so a step moved elsewhere can meet a different
// refusal than the one it expects.
TEST(ProfileRoutes, RecordsConfirmationsAndRefusedWindows) {
  test::ConsoleInstall install;
  test::ProfileConsole console(install);
  // A failed start ends the test here and prints what the console wrote, since the requests below
  // need a running server.
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();

  // Registration answers "available" although the profile's folder is not made until afterwards.
  const json available = console.create("/api/profiles", {{"name", "手工"}, {"local_path", "profiles/手工"}});
  const std::string id = available["id"];
  EXPECT_EQ(available["status"], "available");
  // The folder stays empty, so the confirm-login row below still finds no browser login directory
  // and is refused.
  std::filesystem::create_directories(console.profiles_root() / "手工");
  // A folder reference that no longer lies in the profiles root.
  const std::string lost = console.create("/api/profiles", {{"name", "外部"}, {"local_path", "/elsewhere/外部"}})["id"];
  // The same body goes to the missing id and to the real one, so the id alone decides between 404
  // and 200.
  const std::string update = R"({"name":"手工二","daily_capacity":8,"cooldown_seconds":300,"priority":50})";

  // Row order matters. The duplicate registration of "手工" has to come before the edit that renames
  // the record to "手工二"; after it, the name would be free again.
  test::run_route_table(client, {
      {"GET", "/api/profiles", "", 200, std::nullopt},
      // Every error of a registration by hand is 422, the table's own unique refusal included.
      {"POST", "/api/profiles", json({{"name", "手工"}, {"local_path", "profiles/other"}}).dump(), 422, std::nullopt},
      {"POST", "/api/profiles", "{}", 422, std::nullopt},
      {"PUT", "/api/profiles/missing", update, 404, "Profile 不存在"},
      {"PUT", "/api/profiles/" + id, update, 200, std::nullopt},
      {"PUT", "/api/profiles/missing/enabled", R"({"enabled":false})", 404, "Profile 不存在"},
      {"PUT", "/api/profiles/" + id + "/enabled", R"({"enabled":false})", 200, std::nullopt},
      {"POST", "/api/profiles/missing/login", "", 404, "Profile 不存在"},
      {"POST", "/api/profiles/" + id + "/login", "", 422, "该 Profile 当前无需重新登录。"},
      {"POST", "/api/profiles/missing/open-doubao", "", 404, "Profile 不存在"},
      {"POST", "/api/profiles/" + lost + "/open-doubao", "", 422,
       "Profile 浏览器目录缺失；请还原包含 Profile 的备份或删除后重新创建。"},
      {"POST", "/api/profiles/missing/doubao-extension/install", "", 404, "Profile 不存在"},
      {"POST", "/api/profiles/missing/confirm-login", "", 404, "Profile 不存在。"},
      {"POST", "/api/profiles/" + id + "/confirm-login", "", 422,
       "尚未检测到浏览器登录目录。请先在弹出的 Chrome 中完成登录并关闭浏览器窗口。"},
      {"POST", "/api/profiles/" + id + "/confirm-extension", "", 422, "该 Profile 当前不处于扩展待处理状态"},
      {"POST", "/api/profiles/sync", "", 200, std::nullopt},
      {"DELETE", "/api/profiles/missing", "", 404, "Profile 不存在。"},
  });
  // Two records remain, the ones registered at the top: the refused registrations stored nothing,
  // and neither the sync nor the refused deletion changed the count.
  const json edited = json::parse(test::answered(client.Get("/api/profiles")).body);
  ASSERT_EQ(edited.size(), 2u);

  // The wizard's name rule refuses before a folder or a window exists.
  test::run_route_table(client, {{"POST", "/api/profiles/wizard", R"({"name":"a/b"})", 422,
                                  "Profile 名称不能包含路径或 Windows 非法字符。"}});
  // Used as a path, "a/b" would first need a folder "a", so its absence shows that nothing was
  // created.
  EXPECT_FALSE(std::filesystem::exists(console.profiles_root() / "a"));

  // A profile waiting for its login is not ready for the extension; another flow's lease
  // refuses its window and its deletion.
  const LocalDatabase database = console.database();
  // The status is written straight to the database. It also gets the login request further down
  // past the "no new login needed" refusal seen in the table, so that request reaches the lease
  // check.
  database.connect([&](RetryingConnection& conn) { conn.execute("UPDATE profiles SET status = 'login_pending' WHERE id = ?", {id}); });
  test::run_route_table(client, {{"POST", "/api/profiles/" + id + "/doubao-extension/install", "", 422,
                                  "请先完成该豆包 Profile 的登录确认，再安装扩展"}});
  // The last argument is the purpose text, which comes back inside the refusal message checked
  // below.
  profile_sessions::acquire(database, "doubao", id, "worker:test", "豆包生成任务");
  auto held = client.Post(("/api/profiles/" + id + "/login").c_str(), "", "application/json");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->status, 422);
  // The message goes on with an expiry time that changes from run to run. rfind with position 0
  // returns 0 when the body starts with this text and npos otherwise, so the fixed part alone is
  // compared.
  EXPECT_EQ(json::parse(held->body)["detail"].get<std::string>().rfind("该 Profile 正在被其他浏览器流程占用（豆包生成任务，至 ", 0), 0u)
      << held->body;
  test::run_route_table(client, {{"DELETE", "/api/profiles/" + id, "", 422, "该 Profile 正在被浏览器流程占用，关闭窗口后再删除。"}});
  // Neither refused request may take over or drop the lease of the other flow.
  EXPECT_EQ(console.lease(id)->owner_id, "worker:test");

  // The release names the owner that acquired the lease. The DELETE that was refused a moment ago
  // now succeeds, so the lease was what blocked it.
  profile_sessions::release(database, "doubao", id, "worker:test");
  auto deleted = client.Delete(("/api/profiles/" + id).c_str());
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200);
  EXPECT_EQ(json::parse(deleted->body), json({{"deleted_id", id}}));
}

TEST(ProfileRoutes, AControlCharacterInAFolderReferenceIsRefused) {
  test::ConsoleInstall install;
  test::ProfileConsole console(install);
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();
  // The doubled backslashes keep the escapes as text in the C++ string; they become characters
  // when the server parses the JSON. A raw NUL would end the C string early, and a raw control
  // character would make the JSON itself invalid. The three values cover 0x00, a newline and 0x7F,
  // which lie in both parts of the refused range.
  for (const char* local_path : {"profiles/victim\\u0000/other", "profiles/a\\nb", "profiles/\\u007f"}) {
    SCOPED_TRACE(local_path);
    const std::string body = std::string(R"({"name":"x","local_path":")") + local_path + "\"}";
    auto answer = client.Post("/api/profiles", body, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    // Here "detail" is a list of field failures, while the refusals by a profile's state in the
    // test above carry a plain string.
    const json failure = json::parse(answer->body)["detail"][0];
    EXPECT_EQ(failure["loc"], json::parse(R"(["body","local_path"])"));
    EXPECT_EQ(failure["type"], "string_pattern_mismatch");
    EXPECT_EQ(failure["msg"], "String should match pattern '^[^\\x00-\\x1F\\x7F]*$'");
  }
  // None of the three refused bodies left a record behind.
  EXPECT_EQ(json::parse(client.Get("/api/profiles")->body).size(), 0u);
}

}  // namespace
}  // namespace korv::console
