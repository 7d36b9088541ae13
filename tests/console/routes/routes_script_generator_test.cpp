// POST /api/settings/script-generator/test over HTTP: the generator chosen by the setting, one
// real call on the product's images, and its failures mapped to statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "support/catalogue_store.h"
#include "support/app_fixture.h"
#include "store/catalogue/repository_catalogue.h"
#include "store/requests/catalogue_requests.h"
#include "store/db/database.h"
#include "store/settings/repository_settings.h"
#include "store/settings/script_provider_keys.h"
#include "cloud/cloud_session.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// A `codex` stub that fails the way a signed-out agent does: exit 1, nothing said.
class FailingCodexOnPath {
 public:
  // Puts the stub's directory in front of the old PATH, so a search for codex meets the stub
  // first, while the rest stays in place because the stub's shell still has to find cat.
  FailingCodexOnPath() : path_("PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))) {
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before its permissions change or anything runs it. The cat drains standard input, so
    // a caller writing a prompt does not hit a closed pipe and sees just the exit status 1.
    std::ofstream(bin_ / "codex") << "#!/bin/sh\ncat > /dev/null\nexit 1\n";
    // A stream creates the file without an execute bit, and a PATH search would pass over it.
    fs::permissions(bin_ / "codex", fs::perms::owner_all);
  }

 private:
  // Declared before path_, whose initialiser reads bin_.path(); members are built in this order
  // and destroyed in reverse.
  TempDir bin_{"korv-codex-bin"};
  ScopedEnv path_;
};

class ScriptGeneratorRouteTest : public ::testing::Test {
 protected:
  // Writes the row straight into the store, so a name such as "something-else" gets in without the
  // settings route having a say. The running application picks the value up at the next request.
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

  // The stub, both fake servers and both base URLs come before app_, so the application is built
  // with its surroundings in place and is destroyed before them.
  FailingCodexOnPath codex_;
  FakeServer cloud_;
  FakeServer provider_;
  ScopedEnv cloud_base_{"KORV_VIDEO_CLOUD_API_BASE_URL", cloud_.url("/api/korv-video")};
  ScopedEnv chat_base_{"KORV_TEST_CHAT_COMPLETIONS_BASE_URL", provider_.base_url()};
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
  // No key and no session are stored in this test, so the deepseek, doubao and cloud rows stop at
  // their missing credentials. Those rows use the product with an image, so a product refusal
  // cannot hide the provider's. "something-else" gets the same answer as deepseek, which shows
  // where an unknown name ends up.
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
  // One of the calls above ran the stub and failed, yet its working files must be gone. is_empty
  // throws on a missing path, so the directory itself has to exist.
  EXPECT_TRUE(fs::is_empty(app_.app_root() / "script-runtime"));
}

TEST_F(ScriptGeneratorRouteTest, ASuccessfulTestNamesTheModelAndTheProduct) {
  ASSERT_TRUE(app_.ready());
  const auto id = product(true);
  auto client = app_.client();
  cloud::CloudSession session;
  session.jwt = "j1";
  session.refresh_token = "r1";
  cloud::CloudSessionStore(app_.root()).save(session);
  cloud_.on("POST", "/api/korv-video/korv/script-ai/generate", [](const FakeRequest&) {
    return FakeResponse::json(nlohmann::json::parse(R"({"items": [{"job_id": "x", "scripts": ["云端脚本"]}]})"));
  });
  // The message content is JSON text inside the JSON envelope, so two layers have to be peeled off
  // before 本地脚本 can appear in the answer.
  provider_.on("POST", "/chat/completions", [](const FakeRequest&) {
    return FakeResponse::json({{"choices", {{{"message", {{"content", R"({"script": "本地脚本"})"}}}}}}});
  });
  app_.repo().context().script_provider_keys().write_deepseek_api_key("sk-test");

  choose("cloud");
  auto answer = client.Post("/api/settings/script-generator/test", body_for(id), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  // Comparing the whole body as text pins the set of keys and their order too.
  EXPECT_EQ(answer->body, R"({"model":"云端视觉模型（由后台配置）","product_name":"保温杯","script":"云端脚本"})");
  // at(0) throws if the cloud was not called, which fails the test here instead of reading a job
  // that does not exist.
  const auto job = cloud_.requests().at(0).json()["jobs"][0];
  EXPECT_EQ(job["country"], "美国");
  EXPECT_EQ(job["language"], "英文");
  EXPECT_EQ(job["base_prompt"], "为 保温杯 制作 10 秒 9:16 电商短视频。仅展示参考图可确认的外观细节。");
  EXPECT_EQ(job["creative_brief"], "用一个自然的使用场景验证脚本生成配置；不作未经参考图证实的商品承诺。");

  choose("deepseek");
  answer = client.Post("/api/settings/script-generator/test", body_for(id), "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, R"({"model":"deepseek-v4-flash-vision-exp","product_name":"保温杯","script":"本地脚本"})");
  EXPECT_EQ(provider_.requests().at(0).header("Authorization"), "Bearer sk-test");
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
