// The catalogue routes over the real application: creative cards, products and product images,
// each family as one table of requests and answers, plus the image upload and file answers.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/app_fixture.h"
#include "support/catalogue_store.h"

namespace korv::console {
namespace {

using nlohmann::json;

// Each test starts its own application, creates the records it needs with created_id, then runs a
// table of requests against them through one client. created_id posts a JSON body, expects 201 and
// hands back the new record's id, which the tables splice into later paths. Rows depend on their
// order: one that renames or deletes a record changes what the rows after it must answer. Uploads
// are multipart forms, so the image test loops over its own cases and collects the ids of the
// stored images for the ordering, serving and deletion steps.
std::string created_id(test::HttpClient& client, const std::string& path, const std::string& body) {
  const auto reply = client.Post(path.c_str(), body, "application/json");
  const test::HttpResult& answer = test::answered(reply);
  EXPECT_EQ(answer.status, 201) << answer.body;
  // An object without an id gives an empty string instead of throwing, so the failure then shows
  // in the requests built from it.
  return json::parse(answer.body).value("id", "");
}

TEST(CatalogueRoutes, CreativeCards) {
  test::RoutesApp app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  // These ten cards come with the application: they are there before any card is created through
  // the API.
  EXPECT_EQ(json::parse(test::answered(client.Get("/api/system-creative-cards")).body).size(), 10u);
  const std::string card = created_id(client, "/api/creative-cards", R"({"name":"晨光","creative_brief":"窗边的早餐"})");

  // The first POST reuses the name of the card created above with a different brief, so the name
  // alone causes the refusal. The last two rows delete the same id twice: 204, then 404, which
  // shows that the first deletion took effect.
  test::run_route_table(client, {
      {"GET", "/api/creative-cards", "", 200, std::nullopt},
      {"POST", "/api/creative-cards", R"({"name":"晨光","creative_brief":"另一张"})", 422, "已存在同名创意卡"},
      {"POST", "/api/creative-cards", R"({})", 422, std::nullopt},
      {"PUT", "/api/creative-cards/missing", R"({"name":"夜色","creative_brief":"x"})", 404, "创意卡不存在"},
      {"PUT", "/api/creative-cards/" + card, R"({"name":"夜色","creative_brief":"灯下"})", 200, std::nullopt},
      {"DELETE", "/api/creative-cards/missing", "", 404, "创意卡不存在"},
      {"DELETE", "/api/creative-cards/" + card, "", 204, std::nullopt},
      {"DELETE", "/api/creative-cards/" + card, "", 404, "创意卡不存在"},
  });
}

TEST(CatalogueRoutes, Products) {
  test::RoutesApp app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  const std::string product = created_id(client, "/api/products", R"({"name":"保温杯","features":"316 不锈钢"})");
  // Exists only for the deletion rows, so that the other product is still there for the read after
  // the table.
  const std::string doomed = created_id(client, "/api/products", R"({"name":"旧款"})");

  test::run_route_table(client, {
      {"GET", "/api/products", "", 200, std::nullopt},
      {"POST", "/api/products", R"({"name":""})", 422, std::nullopt},
      {"PUT", "/api/products/missing", R"({"name":"x"})", 404, "商品不存在"},
      {"PUT", "/api/products/" + product, R"({"name":"保温杯","default_publication_shop_id":"no-such-shop"})", 422,
       "默认发布店铺不存在，请重新选择"},
      {"PUT", "/api/products/" + product, R"({"name":"保温杯 Pro"})", 200, std::nullopt},
      {"GET", "/api/products/missing/auto-quality", "", 404, "商品不存在"},
      {"GET", "/api/products/" + product + "/auto-quality?shop_id=", "", 200, std::nullopt},
      {"GET", "/api/products/missing", "", 404, "商品不存在"},
      {"DELETE", "/api/products/missing", "", 404, "商品不存在"},
      {"DELETE", "/api/products/" + doomed, "", 204, std::nullopt},
      {"GET", "/api/products/" + doomed, "", 404, "商品不存在"},
  });
  // The rename row states only a status; this read shows that the new name was stored.
  EXPECT_EQ(json::parse(test::answered(client.Get(("/api/products/" + product).c_str())).body)["name"], "保温杯 Pro");
}

TEST(CatalogueRoutes, ProductImagesUploadServeReorderDelete) {
  test::RoutesApp app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  const std::string product = created_id(client, "/api/products", R"({"name":"台灯"})");
  // The same bytes serve every upload: two images with identical content must become two records,
  // and the file read below is compared with these bytes.
  const std::string png = testing::picture(8, 6, ".png");
  const std::string images = "/api/products/" + product + "/images";

  struct Upload {
    std::string path;
    test::MultipartItems form;
    int status;
    // Left empty where the status alone is checked, as for the accepted uploads and the form
    // without a file part.
    std::optional<std::string> detail;
  };
  // The two accepted rows come first and fix the meaning of the ids collected below: stored[0] is
  // the front image sent as main, stored[1] the side image sent without a role.
  const std::vector<Upload> uploads = {
      {images, {{"image", png, "front.png", "image/png"}, {"role", "main", "", ""}}, 201, std::nullopt},
      {images, {{"image", png, "side.png", "image/png"}}, 201, std::nullopt},
      // A file part without a name is "upload.bin", which the extension rule refuses.
      {images, {{"image", png, "", "image/png"}}, 422, "只支持 JPG、PNG 和 WebP 图片"},
      {images, {{"image", png, "x.png", "image/png"}, {"role", "cover", "", ""}}, 422, "图片角色必须是 main 或 secondary"},
      {images, {{"role", "main", "", ""}}, 422, std::nullopt},
      {"/api/products/missing/images", {{"image", png, "x.png", "image/png"}}, 404, "商品不存在"},
  };
  std::vector<std::string> stored;
  for (const auto& upload : uploads) {
    SCOPED_TRACE(upload.path + " " + std::to_string(upload.status));
    auto answer = client.Post(upload.path.c_str(), upload.form);
    ASSERT_TRUE(answer);
    // Stops the test rather than going on, since a wrong status here would shift the ids in
    // stored.
    ASSERT_EQ(answer->status, upload.status) << answer->body;
    if (upload.detail) {
      EXPECT_EQ(json::parse(answer->body), json({{"detail", *upload.detail}}));
    }
    if (upload.status == 201) stored.push_back(json::parse(answer->body)["id"]);
  }
  // Sends the form without a file part once more, this time to check that the failure is located
  // at the image field of the body.
  auto missing_file = client.Post(images.c_str(), test::MultipartItems{{"role", "main", "", ""}});
  ASSERT_TRUE(missing_file);
  EXPECT_EQ(test::first_failure_loc(missing_file->body), json::parse(R"(["body","image"])"));
  ASSERT_EQ(stored.size(), 2u);

  auto file = client.Get(("/api/product-images/" + stored[0]).c_str());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->body, png);
  EXPECT_EQ(file->get_header_value("Content-Type"), "image/png");
  EXPECT_FALSE(file->has_header("Cache-Control"));

  // With two images stored, a list naming just one is refused as inconsistent, and an object or a
  // list with a number in it is refused as well. The accepted order puts stored[1] first, and only
  // then is stored[0] deleted.
  const std::string order = images + "/order";
  test::run_route_table(client, {
      {"GET", "/api/product-images/missing", "", 404, "商品图片不存在"},
      {"PUT", order, json::array({stored[0]}).dump(), 422, "图片排序列表与商品图片不一致"},
      {"PUT", order, R"({"ids":[]})", 422, std::nullopt},
      {"PUT", order, R"(["a", 3])", 422, std::nullopt},
      {"PUT", "/api/products/missing/images/order", json::array({stored[0]}).dump(), 404, "商品不存在"},
      {"PUT", order, json::array({stored[1], stored[0]}).dump(), 200, std::nullopt},
      {"DELETE", "/api/product-images/missing", "", 404, "商品图片不存在"},
      {"DELETE", "/api/product-images/" + stored[0], "", 204, std::nullopt},
      {"GET", "/api/product-images/" + stored[0], "", 404, "商品图片不存在"},
  });
  // The second image came first in the new order and is the only one left: the main image.
  const auto answer = json::parse(test::answered(client.Get(("/api/products/" + product).c_str())).body);
  ASSERT_EQ(answer["images"].size(), 1u);
  EXPECT_EQ(answer["images"][0]["id"], stored[1]);
  EXPECT_EQ(answer["images"][0]["role"], "main");

  // Index 1 is the number 3; the string at index 0 is of the right type, so the first failure is
  // not reported there.
  auto not_a_list = client.Put(order.c_str(), R"(["a", 3])", "application/json");
  ASSERT_TRUE(not_a_list);
  EXPECT_EQ(test::first_failure_loc(not_a_list->body), json::parse(R"(["body",1])"));

  // A role field sent empty takes the default, like no role field at all.
  auto empty_role = client.Post(images.c_str(), test::MultipartItems{{"image", png, "back.png", "image/png"}, {"role", "", "", ""}});
  ASSERT_TRUE(empty_role);
  ASSERT_EQ(empty_role->status, 201) << empty_role->body;
  EXPECT_EQ(json::parse(empty_role->body)["role"], "secondary");
}

}  // namespace
}  // namespace korv::console
