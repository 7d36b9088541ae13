// The publication-batch and paused-account routes in the console application: the feature
// switches in front of preview and creation, the desktop date a body's start date defaults to,
// and the error mapping of each row.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>

#include "support/publication_console.h"

namespace korv::console {
namespace {

using nlohmann::json;

// Adds one paused account, key G in GB of shop s1, to the base fixture's data. The refused resume
// in the route table asks for key K in US, so it matches no paused account.
class PublicationBatchRoutes : public test::PublicationConsoleTest {
 protected:
  // The base class is fully constructed before this body runs, so its database can already take
  // the insert.
  PublicationBatchRoutes() : PublicationConsoleTest({"a1", "a2"}, "2026-12-01T09:00:00") {
    exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
         "consecutive_failures, paused_at, pause_reason, updated_at) VALUES ('s1', 'GB', 'G', '英国号', 3, "
         "'2026-12-01T00:00:00', '登录失效', '2026-12-01T00:00:00')");
  }
};

// The feature switches are turned on one after the other, and the expected refusals follow from
// the switches set so far. The later steps work on the batch created halfway through.
TEST_F(PublicationBatchRoutes, RouteTable) {
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  // This body names neither a publish mode nor a start date. It still meets the refusal for
  // scheduled publishing, so scheduled is the default mode; the default date is checked further
  // down.
  const std::string scheduled = R"({"shop_id":"s1","product_ids":["pr"],"asset_scope":"all"})";
  const std::string manual = R"({"shop_id":"s1","product_ids":["pr"],"asset_scope":"all","publish_mode":"manual"})";
  const std::string off = "TikTok Shop 视频发布功能当前已关闭";

  // With the general switch off even the manual body is refused, so this switch is checked
  // whatever the mode.
  setting("publishing_enabled", "False");
  test::run_route_table(client, {
      {"POST", "/api/publication-batches/preview", manual, 403, off},
      {"POST", "/api/publication-batches", manual, 403, off},
  });
  // The general switch alone opens manual previews. The same route still answers 403 to the
  // scheduled body, because scheduled publishing has its own switch.
  setting("publishing_enabled", "True");
  test::run_route_table(client, {
      {"POST", "/api/publication-batches/preview", scheduled, 403, "定时全自动发布功能当前已关闭，请先在视频发布设置中启用"},
      {"POST", "/api/publication-batches", scheduled, 403, "定时全自动发布功能当前已关闭，请先在视频发布设置中启用"},
      {"POST", "/api/publication-batches/preview", manual, 200, std::nullopt},
      {"POST", "/api/publication-batches/preview", R"({"shop_id":"s1","product_ids":[]})", 422, std::nullopt},
  });
  // Needed before the next rows: their bodies leave out the publish mode, so with this switch off
  // they would get 403 instead of the 422 under test.
  setting("scheduled_publication_enabled", "True");
  test::run_route_table(client, {
      {"POST", "/api/publication-batches/preview", R"({"shop_id":"nope","product_ids":["pr"]})", 422,
       "请选择已登录且可用的企业店铺"},
      {"POST", "/api/publication-batches", R"({"shop_id":"s1","product_ids":["none"]})", 422,
       "没有满足商品、账号和当日额度条件的视频可创建发布计划"},
      {"GET", "/api/publication-batches/product-options?asset_scope=week", "", 422, "目标视频库范围无效"},
      {"POST", "/api/publication-batches/missing/resume", "", 422, "仅已暂停的批量发布计划可以恢复"},
      {"GET", "/api/publication-accounts/paused", "", 422, std::nullopt},
      {"POST", "/api/publication-accounts/resume", R"({"shop_id":"s1","country_code":"US","account_key":"K"})", 422,
       "该发布账号未处于暂停状态，或账号信息已变化"},
      {"POST", "/api/publication-accounts/resume", R"({"country_code":"US"})", 422, std::nullopt},
  });
  // The table checked the status of this request; here the failure must also point at the query
  // parameter, not at a body field.
  const auto missing = client.Get("/api/publication-accounts/paused");
  ASSERT_TRUE(missing);
  EXPECT_EQ(test::first_failure_loc(missing->body), json({"query", "shop_id"}));

  // The preview changes nothing; the creation answers the batch and the plan it followed.
  const auto preview = client.Post("/api/publication-batches/preview", scheduled, "application/json");
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->body;
  // Two is the number of videos the fixture was given, a1 and a2. The creation below gets both as
  // well, so the preview did not use them up.
  EXPECT_EQ(json::parse(preview->body)["planned_count"], 2);
  const auto created = client.Post("/api/publication-batches", scheduled, "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const json batch = json::parse(created->body);
  EXPECT_EQ(batch["created_count"], 2);
  EXPECT_EQ(batch["items"].size(), 2u);

  // Left out, the start date is the desktop clock's today.
  const auto listed = client.Get("/api/publication-batches");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  const json batches = json::parse(listed->body);
  // One batch is listed, so the creations refused above stored nothing.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]["id"], batch["id"]);
  EXPECT_EQ(batches[0]["task_count"], 2);
  // The date is taken in the Shanghai zone, not in UTC. At 17:00 UTC on 1 December it is already
  // 01:00 on 2 December there, and the batch must carry 2 December.
  EXPECT_EQ(batches[0]["start_date"],
            date::format("%F", date::make_zoned("Asia/Shanghai", std::chrono::floor<std::chrono::seconds>(
                                                                      std::chrono::system_clock::now()))));

  const auto options = client.Get("/api/publication-batches/product-options?asset_scope=all");
  ASSERT_TRUE(options);
  EXPECT_EQ(json::parse(options->body), json::array());  // both videos now have open tasks
  // Without asset_scope the route falls back to a default scope instead of refusing the request.
  const auto today = client.Get("/api/publication-batches/product-options");
  ASSERT_TRUE(today);
  EXPECT_EQ(today->status, 200);

  const auto paused = client.Get("/api/publication-accounts/paused?shop_id=s1");
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->status, 200);
  ASSERT_EQ(json::parse(paused->body).size(), 1u);
  EXPECT_EQ(json::parse(paused->body)[0]["pause_reason"], "登录失效");
  // Shop, country and key are those of the row inserted by the fixture. A successful resume
  // answers with the same account fields that were sent.
  const auto resumed = client.Post("/api/publication-accounts/resume",
                                   R"({"shop_id":"s1","country_code":"GB","account_key":"G","account_name":"英国号"})",
                                   "application/json");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200);
  EXPECT_EQ(json::parse(resumed->body),
            json::parse(R"({"shop_id":"s1","country_code":"GB","account_key":"G","account_name":"英国号"})"));

  // The pause is written directly to the table. No WHERE is needed, as the table holds a single
  // batch, and the resume route accepts paused batches alone, as the missing one showed.
  exec("UPDATE publication_batches SET status = 'paused'");
  const auto batch_resumed =
      client.Post(("/api/publication-batches/" + batch["id"].get<std::string>() + "/resume").c_str(), "", "application/json");
  ASSERT_TRUE(batch_resumed);
  EXPECT_EQ(batch_resumed->status, 200) << batch_resumed->body;
  // The answer must already carry the new status, not the paused one it was called on.
  EXPECT_EQ(json::parse(batch_resumed->body)["status"], "active");
}

}  // namespace
}  // namespace korv::console
