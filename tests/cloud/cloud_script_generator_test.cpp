// The cloud generator against a fake cloud on 127.0.0.1: the script request (four images at
// most, stepped down to the budget, the cloud form of the jobs, the idempotency key) and its
// answers and failures.
#include <gtest/gtest.h>

#include <regex>

#include "cloud/cloud_client.h"
#include "cloud/script_generators.h"
#include "support/files.h"
#include "support/pictures.h"
#include "store/base/errors.h"
#include "store/catalogue/reference_image.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::FakeRequest;
using test::FakeResponse;

// Member order matters: client_ reads root_ and cloud_ when it is built, and generator_ takes
// client_, so they must be declared in this sequence.
class CloudGeneratorTest : public ::testing::Test {
 protected:
  CloudGeneratorTest() {
    CloudSession session;
    session.jwt = "j1";
    session.refresh_token = "r1";
    // Runs after client_ has been built, so the client has to look the session up when it sends,
    // not when it is constructed.
    CloudSessionStore(root_.path()).save(session);
    // Five pictures, one more than a request may carry. The widths run from 64 to 68, so they
    // differ and a test can tell which one was sent first.
    for (int i = 0; i < 5; ++i) {
      small_.push_back(korv::testing::noise_picture_file(root_ / ("small-" + std::to_string(i) + ".jpg"), 64 + i, 48, 10));
    }
  }
  // The handler captures the response by value because it outlives this call. Tests that call this
  // several times rely on the latest answer taking the place of the one before.
  void answer(FakeResponse response) {
    cloud_.on("POST", "/api/korv-video/korv/script-ai/generate", [response](const FakeRequest&) { return response; });
  }
  // Parses the body of the latest request, so at least one must have arrived. The ordered type
  // keeps the keys in the order they were sent.
  ordered_json sent() const { return ordered_json::parse(cloud_.requests().back().body); }

  test::TempDataRoot root_;
  test::FakeServer cloud_;
  std::shared_ptr<CloudClient> client_ =
      std::make_shared<CloudClient>(CloudClientOptions{root_.path(), cloud_.url("/api/korv-video")});
  CloudVisionScriptGenerator generator_{client_};
  std::vector<fs::path> small_;
};

TEST_F(CloudGeneratorTest, BatchSendsFourImagesTheCloudFormOfTheJobsAndTheKey) {
  // The text and the number in the list are dropped without an error. An object survives even
  // without scripts, which leaves two items out of four.
  answer(FakeResponse::json(nlohmann::json::parse(R"({"items": [{"job_id": "b", "scripts": ["s"]}, "x", 3, {"job_id": "a"}]})")));
  // The counts are texts here, one of them padded with spaces; the request must carry them as the
  // integers 2 and 1.
  const std::vector<ScriptJob> jobs = {{"b", "美国", "英文", "2", "厨房", "提示词乙"}, {"a", "英国", "英文", " 1 ", "", "p"}};
  const auto items = generator_.generate_batch(small_, "露营主题", jobs, "run-7");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], ordered_json({{"job_id", "a"}}));

  const auto request = cloud_.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer j1");
  // The key is computed from the caller's jobs and scope, so sending the same batch again under
  // the same scope repeats the key.
  EXPECT_EQ(request.header("Idempotency-Key"), script_idempotency_key(jobs, "run-7"));
  EXPECT_EQ(request.body.find("美国"), std::string::npos);  // escaped as \u sequences
  const auto body = sent();
  std::vector<std::string> keys;
  // Collected in sent order, so the comparison below fixes both the set of top-level keys and
  // their sequence.
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "creative_seed", "jobs"}));
  ASSERT_EQ(body["images"].size(), 4u);
  for (const auto& uri : body["images"]) EXPECT_TRUE(uri.get<std::string>().starts_with("data:image/jpeg;base64,"));
  // Small pictures use the first step, 1280/82. Matching the first file also shows that the list
  // is cut at its end, not at its start.
  EXPECT_EQ(body["images"][0], compressed_image_data_uri(small_[0], 1280, 82));
  EXPECT_EQ(body["creative_seed"], "露营主题");
  // Objects of the ordered type compare key by key in sequence, so this pins the key order inside
  // each job as well as the values.
  EXPECT_EQ(body["jobs"], ordered_json::parse(R"([
    {"job_id":"b","country":"美国","language":"英文","requested_video_count":2,"creative_brief":"厨房","base_prompt":"提示词乙"},
    {"job_id":"a","country":"英国","language":"英文","requested_video_count":1,"creative_brief":"","base_prompt":"p"}])"));
}

TEST_F(CloudGeneratorTest, LargeImagesGoAtTheStepThatFitsTheBudget) {
  // An empty list is a valid answer for a batch, while the single-script call treats the same
  // answer as a failure.
  answer(FakeResponse::json({{"items", nlohmann::json::array()}}));
  const auto noise = korv::testing::noise_picture_file(root_ / "noise.png", 1280, 1280, 200);
  generator_.generate_batch({noise, noise, noise, noise}, "", {{"a", "美国", "英文", "1", "", "p"}});
  const auto images = sent()["images"];
  ASSERT_EQ(images.size(), 4u);
  std::size_t total = 0;
  for (const auto& uri : images) total += uri.get<std::string>().size();
  EXPECT_LE(total, 6291456u);
  // The total alone would also pass at a smaller step; comparing with 1024/72 shows that the first
  // step that fits is taken and no further one.
  EXPECT_EQ(images[0], compressed_image_data_uri(noise, 1024, 72));
}

TEST_F(CloudGeneratorTest, SingleScriptUsesAFreshTestJobAndTheFirstScript) {
  // The answer's job id does not match the one sent. The single-script call ignores that, takes
  // the first script of the first item and trims it.
  answer(FakeResponse::json(nlohmann::json::parse(R"({"items": [{"job_id": "other", "scripts": ["  镜头 1：杯子  ", "second"]}]})")));
  EXPECT_EQ(generator_.generate(small_, "提示词", "美国", "英文", "需求"), "镜头 1：杯子");
  const auto first = sent()["jobs"][0];
  EXPECT_TRUE(std::regex_match(first["job_id"].get<std::string>(), std::regex("script-generator-test-[0-9a-f]{32}")));
  EXPECT_EQ(first["requested_video_count"], 1);
  EXPECT_EQ(sent()["creative_seed"], "");
  generator_.generate(small_, "提示词", "美国", "英文", "需求");
  // The same arguments give a new job id each time. The idempotency key depends on the job ids, so
  // a repeated trial counts as a new request.
  EXPECT_NE(sent()["jobs"][0]["job_id"], first["job_id"]);

  // A caller that names its job keeps that id, and with a fixed scope the key becomes repeatable.
  // The expected key is built from a job with blank texts, which shows that only the id counts.
  generator_.generate(small_, "提示词", "美国", "英文", "需求", {.job_id = "job-1", .idempotency_scope = "s"});
  EXPECT_EQ(sent()["jobs"][0]["job_id"], "job-1");
  EXPECT_EQ(cloud_.requests().back().header("Idempotency-Key"),
            script_idempotency_key({{"job-1", "", "", "1", "", ""}}, "s"));
  EXPECT_EQ(generator_.model(), "云端视觉模型（由后台配置）");
}

TEST_F(CloudGeneratorTest, UnusableAnswersAndCloudFailures) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::string message;
    // Tells the two handlers below apart. A CloudApiError in a row with 0 fails on its status, and
    // a ScriptGeneratorError in the credits row fails on the 0 check.
    int status = 0;  // a CloudApiError's status; 0: ScriptGeneratorError
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no items", FakeResponse::json({{"result", 1}}), "云端脚本生成返回格式无效", 0, ""},
      {"items not a list", FakeResponse::json(nlohmann::json::parse(R"({"items": {"a": 1}})")), "云端脚本生成返回格式无效", 0, ""},
      {"empty items", FakeResponse::json({{"items", nlohmann::json::array()}}), "云端未返回有效拍摄脚本", 0, ""},
      {"blank first script", FakeResponse::json(nlohmann::json::parse(R"({"items": [{"scripts": [" "]}]})")), "云端未返回有效拍摄脚本", 0, ""},
      {"credits", FakeResponse::json({{"message", "余额不足"}, {"code", "insufficient_credits"}}, 402), "余额不足", 402,
       "insufficient_credits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    try {
      generator_.generate(small_, "p", "美国", "英文", "");
      ADD_FAILURE() << "no error";
    } catch (const CloudApiError& error) {
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(error.reason_code(), c.code);
    } catch (const ScriptGeneratorError& error) {
      EXPECT_EQ(c.status, 0);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(CloudGeneratorTest, NothingGoesOutWithoutJobsImagesOrSession) {
  // The empty job list is checked before the images: both are empty here and the result is an
  // empty list, not the missing-image error.
  EXPECT_TRUE(generator_.generate_batch({}, "", {}).empty());
  try {
    generator_.generate_batch({}, "", {{"a", "", "", "1", "", ""}});
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "该任务没有可用的商品参考图，无法生成脚本");
  }
  // The same client is used after the session file is gone, so an earlier sign-in must not linger
  // in memory.
  CloudSessionStore(root_.path()).clear();
  try {
    generator_.generate(small_, "p", "美国", "英文", "");
    ADD_FAILURE() << "no error";
  } catch (const CloudApiError& error) {
    // This 401 is raised on the client side, since the fake cloud has seen no request by the end
    // of the test.
    EXPECT_EQ(error.status_code(), 401);
    EXPECT_STREQ(error.what(), "尚未登录会员账户");
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace korv::cloud
