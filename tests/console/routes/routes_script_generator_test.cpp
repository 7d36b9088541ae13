// POST /api/settings/script-generator/test over HTTP: the generator chosen by the setting, one
// real call on the product's images, and its failures mapped to statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "store/catalogue/catalogue_fixture.h"
#include "console/routes_fixture.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/requests/catalogue_requests.h"
#include "store/db/database.h"
#include "store/settings/repository_settings.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// A `codex` stub that fails the way a signed-out agent does: exit 1, nothing said.
class FailingCodexOnPath {
 public:
  FailingCodexOnPath() : path_("PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))) {
    std::ofstream(bin_ / "codex") << "#!/bin/sh\ncat > /dev/null\nexit 1\n";
    fs::permissions(bin_ / "codex", fs::perms::owner_all);
  }

 private:
  TempDir bin_{"korv-codex-bin"};
  ScopedEnv path_;
};

class ScriptGeneratorRouteTest : public ::testing::Test {
 protected:
  void choose(const std::string& model) {
    app_.repo().context().database().connect(
        [&](RetryingConnection& conn) { upsert_setting(conn, "script_generation_model", model, "2026-12-21T10:00:00"); });
  }
  std::string product(bool with_image) {
    schemas::ProductCreate create;
    create.name = "保温杯";
    const auto id = app_.repo().catalogue().create_product(create)["id"].get<std::string>();
    if (with_image) app_.repo().catalogue().add_product_image(id, "front.png", "image/png", testing::picture(8, 6));
    return id;
  }
  std::string body_for(const std::string& product_id) { return nlohmann::json{{"product_id", product_id}}.dump(); }

  FailingCodexOnPath codex_;
  ScopedEnv cloud_base_{"KORV_VIDEO_CLOUD_API_BASE_URL", "http://127.0.0.1:9/api/korv-video"};
  RoutesApp app_;
};

TEST_F(ScriptGeneratorRouteTest, FailuresMapToTheirStatuses) {
  ASSERT_TRUE(app_.ready());
  const auto with_image = product(true);
  const auto without_image = product(false);
  auto client = app_.client();
  struct Case {
    std::string model;
    std::string product_id;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"codex_cli", without_image, 422, "请先为测试商品上传至少一张参考图"},
      {"codex_cli", "no-such-product", 404, "商品不存在"},
      {"codex_cli", with_image, 502, "Codex 脚本生成失败：请检查 Codex 登录状态"},
      {"deepseek", with_image, 422, "请先在设置的“脚本生成”中填写 DeepSeek API Key"},
      {"something-else", with_image, 422, "请先在设置的“脚本生成”中填写 DeepSeek API Key"},
      {"doubao", with_image, 422, "请先在设置的“脚本生成”中填写 豆包 API Key"},
      {"cloud", with_image, 401, "尚未登录会员账户"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.product_id);
    choose(c.model);
    run_route_table(client, {{"POST", "/api/settings/script-generator/test", body_for(c.product_id), c.status, c.detail}});
  }
  EXPECT_TRUE(fs::is_empty(app_.app_root() / "script-runtime"));
}

TEST_F(ScriptGeneratorRouteTest, ARequestOutsideItsModelIsRefusedWithTheFailureList) {
  ASSERT_TRUE(app_.ready());
  auto client = app_.client();
  const auto answer = client.Post("/api/settings/script-generator/test", R"({"product_id": ""})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(first_failure_loc(answer->body), nlohmann::json::parse(R"(["body","product_id"])"));
}

}  // namespace
}  // namespace korv::test
