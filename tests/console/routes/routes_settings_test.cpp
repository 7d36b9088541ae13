// The settings routes over the real application: the record, its update, the request model's
// 422 list and the store's own refusals.
#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace korv::console {
namespace {

using nlohmann::json;

TEST(SettingsRoutes, ReadUpdateAndRefusals) {
  test::RoutesApp app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();

  const auto initial = json::parse(test::answered(client.Get("/api/settings")).body);
  EXPECT_EQ(initial["worker_poll_seconds"], 30);
  EXPECT_FALSE(initial.contains("lan_access_password"));

  test::run_route_table(client, {
      {"GET", "/api/settings", "", 200, std::nullopt},
      {"PUT", "/api/settings", R"({"worker_poll_seconds":45,"default_publish_slot":"noon"})", 200, std::nullopt},
      {"PUT", "/api/settings", R"({"lan_access_password":"abc"})", 422, "局域网访问密码至少需要 6 个字符"},
      {"PUT", "/api/settings", R"({"lan_access_enabled":true})", 422,
       "开启局域网访问前，请先设置至少 6 个字符的共享访问密码"},
  });

  // The stored record is what the next read answers.
  const auto stored = json::parse(test::answered(client.Get("/api/settings")).body);
  EXPECT_EQ(stored["worker_poll_seconds"], 45);
  EXPECT_EQ(stored["default_publish_slot"], "noon");

  // A body that fails its model answers the failure list, and nothing is written.
  auto refused = client.Put("/api/settings", R"({"worker_poll_seconds":2})", "application/json");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 422);
  EXPECT_EQ(test::first_failure_loc(refused->body), json::parse(R"(["body","worker_poll_seconds"])"));
  EXPECT_EQ(json::parse(test::answered(client.Get("/api/settings")).body)["worker_poll_seconds"], 45);
}

}  // namespace
}  // namespace korv::console
