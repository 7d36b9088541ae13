// The seller-centre routes on the real korvel console: profiles with their login windows (a stub
// browser first on PATH stands in for Chrome), shops, publish accounts, listing mappings and the
// market table.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/profile_console.h"
#include "support/app_fixture.h"

namespace korv::console {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a log that holds one argument per line and returns the line after the option:
// "--session-kind\nenterprise\n" gives "enterprise". Searching with the line break attached keeps
// an option from matching a longer one that begins the same way. An option that is absent gives an
// empty string, and a value on an unterminated last line is returned whole.
std::string value_after(const std::string& lines, const std::string& option) {
  const auto at = lines.find(option + "\n");
  if (at == std::string::npos) return {};
  const auto start = at + option.size() + 1;
  return lines.substr(start, lines.find('\n', start) - start);
}

// The answer must be present, and parse throws on text that is not JSON, so the empty body of a
// 204 cannot go through here.
json body_of(const std::optional<test::HttpResult>& answer) { return json::parse(answer->body); }

TEST(SellerCentreRoutes, LoginWindowHoldsTheProfileUntilItsChildEnds) {
  test::ConsoleInstall install;
  test::install_stub_browser(install);
  test::ProfileConsole console(install);
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();

  const json created = console.create("/api/enterprise-profiles", {{"name", "主店"}});
  // Creating a profile opens its login window without a second request, so the lease examined
  // below comes from the creation itself.
  EXPECT_EQ(created["login_window_started"], true);
  EXPECT_EQ(created["profile"]["status"], "login_pending");
  const std::string id = created["profile"]["id"];
  // This file shows that the stub browser was started. parent-args.log is read next without a wait
  // of its own, so it has to be complete by the time this one exists.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(install.records / "browser-args.log"); }, 30s)) << console.output();
  const std::string child = test::read_file(install.records / "parent-args.log");
  EXPECT_EQ(value_after(child, "--base-url"), "https://seller-us.tiktok.com/content-hub?shop_region=US");
  EXPECT_EQ(value_after(child, "--session-kind"), "enterprise");
  // The folder carries the profile's name, not its id. canonical resolves links, so both sides
  // compare as the same path, and it throws if the folder was not created.
  EXPECT_EQ(value_after(child, "--profile-dir"), fs::canonical(install.data_root / "tiktok-shop-profiles" / "主店").string());
  const auto lease = console.lease(id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->resource_kind, "enterprise");
  EXPECT_EQ(lease->purpose, "手工打开企业后台");
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows
  // "ui:" differs from run to run.
  EXPECT_EQ(lease->owner_id.rfind("ui:", 0), 0u);
  // The child is given the owner id under which the lease was taken, which ties the lease to this
  // window.
  EXPECT_EQ(value_after(child, "--session-owner-id"), lease->owner_id);

  // A second login is refused while the first window holds the lease. Only the beginning of the
  // message is compared, because it goes on with the time at which the lease ends.
  auto second = client.Post(("/api/enterprise-profiles/" + id + "/login").c_str(), "", "application/json");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 422);
  EXPECT_EQ(body_of(second)["detail"].get<std::string>().rfind("该 Profile 正在被其他浏览器流程占用（手工打开企业后台，至 ", 0), 0u)
      << second->body;
  test::run_route_table(client, {{"DELETE", "/api/enterprise-profiles/" + id, "", 422,
                                  "该企业 Profile 正在被浏览器流程占用，关闭窗口后再删除。"}});

  // The browser ends, the window child gives the lease back; a new window may open in any status.
  test::write_file(install.records / "close-browser", "");
  EXPECT_TRUE(test::wait_until([&] { return !console.lease(id); }, 90s));
  const LocalDatabase database = console.database();
  database.connect([&](RetryingConnection& conn) { conn.execute("UPDATE enterprise_profiles SET status = 'available'"); });
  auto again = client.Post(("/api/enterprise-profiles/" + id + "/login").c_str(), "", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(body_of(again)["login_window_started"], true);
  EXPECT_EQ(body_of(again)["profile"]["id"], id);
  // The close-browser file is still there, so the second window ends without help. Waiting for its
  // lease to go means the child has finished with the installation's folders before they are
  // cleaned up.
  EXPECT_TRUE(test::wait_until([&] { return !console.lease(id); }, 90s));
}

TEST(SellerCentreRoutes, RecordsMappingsAndMarkets) {
  test::ConsoleInstall install;
  test::install_stub_browser(install);
  // Every window opened here closes at once.
  test::write_file(install.records / "close-browser", "");
  test::ProfileConsole console(install);
  ASSERT_TRUE(console.ready()) << console.output();
  auto client = console.client();
  // Two profiles are needed: 甲 goes through the whole test, while 乙 provides the name a rename
  // collides with and is the one left after the deletions.
  const std::string id = console.create("/api/enterprise-profiles", {{"name", "甲"}})["profile"]["id"];
  console.create("/api/enterprise-profiles", {{"name", "乙"}});
  const LocalDatabase database = console.database();
  database.connect([&](RetryingConnection& conn) {
    // Inserted by SQL so that the product has the fixed id 'pr', which the paths below can spell
    // out.
    conn.execute("INSERT INTO products (id, name, created_at, updated_at) VALUES ('pr', '商品', '2026-12-01T00:00:00', "
                 "'2026-12-01T00:00:00')");
  });
  const std::string profile = "/api/enterprise-profiles/" + id;
  // Asks for a western automation key on an apac shop. The answer carries asia_direct, so the key
  // sent is not kept when it does not go with the market.
  const json shop_body = {{"enterprise_profile_id", id}, {"name", "店一"}, {"market_type", "apac"},
                          {"automation_key", "western_quality_check_v1"}};
  auto made = client.Post((profile + "/shops").c_str(), shop_body.dump(), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  EXPECT_EQ(body_of(made)["automation_key"], "asia_direct");
  const std::string shop = profile + "/shops/" + body_of(made)["id"].get<std::string>();
  const std::string accounts = shop + "/publish-accounts";

  // The rows run in order against one store and later checks build on them: the profile becomes
  // 甲二, the shop turns western, and the account K1 is stored for US. A refused row must leave the
  // store as it was, or the rows and counts after it would no longer hold. Moving a row can
  // therefore break one further down.
  test::run_route_table(client, {
      {"GET", "/api/enterprise-profiles", "", 200, std::nullopt},
      {"POST", "/api/enterprise-profiles", R"({"name":"a/b"})", 422, "Profile 名称不能包含路径或 Windows 非法字符"},
      {"POST", "/api/enterprise-profiles", R"({"name":"甲"})", 422, "已存在同名企业 Profile"},
      {"POST", "/api/enterprise-profiles", "{}", 422, std::nullopt},
      {"PUT", "/api/enterprise-profiles/missing", R"({"name":"丙"})", 404, "企业 Profile 不存在"},
      {"PUT", profile, R"({"name":"乙"})", 422, "已存在同名企业 Profile"},
      {"PUT", profile, R"({"name":"甲二"})", 200, std::nullopt},
      {"POST", "/api/enterprise-profiles/missing/login", "", 404, "企业 Profile 不存在"},
      {"POST", "/api/enterprise-profiles/missing/confirm-login", "", 404, "企业 Profile 不存在"},
      {"POST", profile + "/confirm-login", "", 422, "请先在打开的 Chrome 中完成企业后台登录并关闭浏览器窗口"},
      {"DELETE", "/api/enterprise-profiles/missing", "", 404, "企业 Profile 不存在"},
      // Shops: the path names the profile, a body naming another is refused before anything is stored.
      {"POST", profile + "/shops", json({{"enterprise_profile_id", "other"}, {"name", "店二"}}).dump(), 422, "企业 Profile 参数不一致"},
      {"POST", "/api/enterprise-profiles/missing/shops", json({{"enterprise_profile_id", "missing"}, {"name", "店二"}}).dump(), 422,
       "企业 Profile 不存在"},
      {"POST", profile + "/shops", shop_body.dump(), 422, "已存在同名企业店铺"},
      {"PUT", profile + "/shops/missing", R"({"name":"店二"})", 404, "企业店铺不存在"},
      {"PUT", shop, R"({"name":"店一","market_type":"western"})", 200, std::nullopt},
      {"DELETE", profile + "/shops/missing", "", 404, "企业店铺不存在"},
      // Publish accounts.
      {"GET", profile + "/shops/missing/publish-accounts", "", 404, "企业店铺不存在"},
      {"GET", accounts + "/resolve?country_code=US", "", 200, std::nullopt},
      {"GET", accounts + "/resolve?country_code=ZZ", "", 422, "请选择支持的发布国家"},
      {"POST", accounts, R"({"country_code":"US","account_name":"账号","account_key":"K1"})", 201, std::nullopt},
      {"POST", accounts, R"({"country_code":"ZZ","account_name":"账号"})", 422, "请选择支持的发布国家"},
      {"POST", profile + "/shops/missing/publish-accounts", R"({"country_code":"US","account_name":"账号"})", 404,
       "企业店铺不存在"},
      {"DELETE", accounts + "/missing", "", 404, "发布账号映射不存在"},
      // Listing mappings.
      {"GET", "/api/products/missing/listing-mappings", "", 404, "商品不存在"},
      {"POST", "/api/products/pr/listing-mappings", json({{"shop_id", "nowhere"}, {"country_code", "US"}, {"tiktok_product_id", "9"}}).dump(),
       422, "请选择有效的企业店铺"},
      {"POST", "/api/products/missing/listing-mappings", json({{"shop_id", "x"}, {"country_code", "US"}, {"tiktok_product_id", "9"}}).dump(),
       404, "商品不存在"},
      {"GET", "/api/products/pr/listing-mappings/resolve?shop_id=x&country_code=ZZ", "", 422, "请选择支持的发布国家"},
      {"GET", "/api/products/missing/listing-mappings/resolve?shop_id=x&country_code=US", "", 404, "商品不存在"},
      {"DELETE", "/api/products/pr/listing-mappings/missing", "", 404, "商品 ID 映射不存在"},
      // Markets.
      {"GET", "/api/markets/ZZ/recommended-publication-time", "", 422, "请选择支持的发布国家"},
      {"GET", "/api/markets/US/recommended-publication-time?slot=midnight", "", 422, "请选择支持的发布时段"},
  });

  // Missing query parameters answer the 422 list at their place.
  for (const auto& [path, name] : {std::pair<std::string, std::string>{accounts + "/resolve", "country_code"},
                                   {"/api/products/pr/listing-mappings/resolve?country_code=US", "shop_id"},
                                   {"/api/products/pr/listing-mappings/resolve?shop_id=x", "country_code"}}) {
    auto answer = client.Get(path.c_str());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 422) << path;
    // Two plain strings in braces make a JSON array, so the expected place reads, for example,
    // ["query","shop_id"].
    EXPECT_EQ(test::first_failure_loc(answer->body), json({"query", name})) << path;
  }

  const std::string shop_id = body_of(made)["id"];
  auto none = client.Get(("/api/products/pr/listing-mappings/resolve?shop_id=" + shop_id + "&country_code=US").c_str());
  ASSERT_TRUE(none);
  // A shop and country without a mapping answer JSON null, not an error; a missing product, in the
  // table above, is a 404.
  EXPECT_EQ(none->body, "null");
  // Sent with a lower-case country and spaces around the number on purpose: the lookup with US has
  // to find it, and the number comes back as "42".
  auto listed = client.Post("/api/products/pr/listing-mappings",
                            json({{"shop_id", shop_id}, {"country_code", "us"}, {"tiktok_product_id", " 42 "}}).dump(), "application/json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 201) << listed->body;
  // The names shown are the current ones: the profile was created as 甲 and renamed to 甲二 by the
  // table, before this mapping was made.
  EXPECT_EQ(body_of(listed)["shop_name"], "店一");
  EXPECT_EQ(body_of(listed)["enterprise_profile_name"], "甲二");
  auto found = client.Get(("/api/products/pr/listing-mappings/resolve?shop_id=" + shop_id + "&country_code=US").c_str());
  EXPECT_EQ(body_of(found)["tiktok_product_id"], "42");
  EXPECT_EQ(body_of(client.Get("/api/products/pr/listing-mappings")).size(), 1u);
  // The country in a query is matched without regard to case as well: the account was stored with
  // US and is asked for with us.
  EXPECT_EQ(body_of(client.Get((accounts + "/resolve?country_code=us").c_str()))["account_key"], "K1");
  const std::string account_id = body_of(client.Get(accounts.c_str()))[0]["id"];

  const json markets = body_of(client.Get("/api/markets"));
  ASSERT_EQ(markets.size(), 22u);
  EXPECT_EQ(markets[0].size(), 5u);
  // Without a slot in the query the answer falls back to evening, and the lower-case country in
  // the path comes back as US.
  const json slot = body_of(client.Get("/api/markets/us/recommended-publication-time"));
  EXPECT_EQ(slot["country_code"], "US");
  EXPECT_EQ(slot["market_slot"], "evening");
  EXPECT_EQ(slot["desktop_timezone"], "Asia/Shanghai");

  // Deletions answer 204 without a body (once the window child of the creation has given its lease back).
  ASSERT_TRUE(test::wait_until([&] { return !console.lease(id); }, 90s));
  // Goes from the inside out: the account's path runs through the shop and the shop's through the
  // profile, so each is removed while the record that its path names still exists.
  test::run_route_table(client, {
      {"DELETE", accounts + "/" + account_id, "", 204, std::nullopt},
      {"DELETE", "/api/products/pr/listing-mappings/" + body_of(listed)["id"].get<std::string>(), "", 204, std::nullopt},
      {"DELETE", shop, "", 204, std::nullopt},
      {"DELETE", profile, "", 204, std::nullopt},
  });
  EXPECT_EQ(body_of(client.Get("/api/enterprise-profiles")).size(), 1u);
  // Looked for under the name the profile was created with, although it has been renamed since; no
  // folder may stay behind there.
  EXPECT_FALSE(fs::exists(install.data_root / "tiktok-shop-profiles" / "甲"));
}

}  // namespace
}  // namespace korv::console
