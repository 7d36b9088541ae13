// The DeepSeek and Ark generators against a fake chat-completions provider on 127.0.0.1: the
// request body in its key order, the images as data URIs, and the answers and failures mapped
// to scripts and operator messages.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/script_generator_choice.h"
#include "cloud/script_generators.h"
#include "store/base/errors.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::FakeRequest;
using test::FakeResponse;

// Wraps the text the way a chat-completions provider does, at choices[0].message.content. The
// script is thus JSON inside a JSON string and gets parsed separately from the envelope.
FakeResponse completion(const std::string& content) {
  return FakeResponse::json({{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}});
}

class ChatCompletionsTest : public ::testing::Test {
 protected:
  // The tiny contents make the expected base64 easy to check by hand. The second file has an
  // extension that names no image type, to reach the default media type.
  ChatCompletionsTest() {
    std::ofstream(images_ / "front.jpg", std::ios::binary) << "JPEG";
    std::ofstream(images_ / "back.dat", std::ios::binary) << "ab";
  }
  std::vector<fs::path> images() const { return {images_ / "front.jpg", images_ / "back.dat"}; }
  // The response is copied into the handler, so it outlives the caller's object. The failure table
  // calls this once per row and counts on the newest answer being served.
  void answer(FakeResponse response) {
    provider_.on("POST", "*", [response](const FakeRequest&) { return response; });
  }
  // Needs at least one request to have arrived, since it takes the last one. ordered_json keeps
  // the keys in the order they were sent, which a plain json would sort.
  ordered_json sent_body() const { return ordered_json::parse(provider_.requests().back().body); }

  test::TempDir images_{"korv-chat-images"};
  test::FakeServer provider_;
};

TEST_F(ChatCompletionsTest, DeepSeekSendsTheBodyInItsKeyOrderWithTheImages) {
  // The script comes inside a Markdown code fence with blanks around the fence and around the
  // text. The expected result has lost all of them.
  answer(completion("```json\n{\"script\": \"  镜头 1（0-3 秒）：清晨  \"}\n```  "));
  // The padded key and the trailing slash are both trimmed: the header must read "Bearer sk-deep"
  // and the target must not begin with two slashes.
  DeepSeekVisionScriptGenerator generator("  sk-deep  ", provider_.base_url() + "/");
  EXPECT_EQ(generator.generate(images(), "提示词", "美国", "英文", "厨房"), "镜头 1（0-3 秒）：清晨");

  const auto request = provider_.requests().at(0);
  EXPECT_EQ(request.target, "/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-deep");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_NE(request.body.find("美国"), std::string::npos);  // non-ASCII as it is
  const auto body = sent_body();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "stream", "response_format"}));
  EXPECT_EQ(body["model"], "deepseek-v4-flash-vision-exp");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["response_format"], ordered_json({{"type", "json_object"}}));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const auto& content = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // One text part plus two images, in the order of images(). A fatal check, as the lines below
  // index into the parts.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["type"], "text");
  const auto instruction = content[0]["text"].get<std::string>();
  EXPECT_NE(instruction.find("提示词"), std::string::npos);
  // The instruction has to name the key under which the answer is then looked up.
  EXPECT_NE(instruction.find("\"script\""), std::string::npos);
  EXPECT_EQ(content[1], ordered_json::parse(R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,SlBFRw=="}})"));
  // "ab" encodes to YWI=. The .dat extension is unknown, so the data URI falls back to image/png.
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64,YWI=");
}

TEST_F(ChatCompletionsTest, DoubaoAddsThinkingAndUsesTheArkPath) {
  // Four entries come back but two are expected: the string and the number are dropped, while job
  // b stays although it has no scripts. Judging the content of an item is left to the caller.
  answer(completion(R"({"items": [{"job_id": "a", "scripts": ["s"]}, "note", 7, {"job_id": "b"}]})"));
  DoubaoVisionScriptGenerator generator("ark-key", provider_.base_url());
  const std::vector<ScriptJob> jobs = {{"a", "美国", "英文", "2", "", "p1"}, {"b", "日本", "日文", "1", "", "p2"}};
  const auto items = generator.generate_batch(images(), "", jobs);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], ordered_json({{"job_id", "b"}}));
  EXPECT_EQ(provider_.requests().at(0).target, "/api/v3/chat/completions");
  const auto body = sent_body();
  EXPECT_EQ(body["model"], "doubao-1.5-thinking-vision-pro-250428");
  // The extra key must come last, after the keys shared with the other provider.
  EXPECT_EQ(std::prev(body.end()).key(), "thinking");
  EXPECT_EQ(body["thinking"], ordered_json({{"type", "disabled"}}));
  const auto instruction = body["messages"][1]["content"][0]["text"].get<std::string>();
  // The count is a string in the job and goes out as a quoted string, not as a number.
  EXPECT_NE(instruction.find("\"requested_video_count\": \"2\""), std::string::npos);
  EXPECT_NE(instruction.find("{\"items\": [...]}"), std::string::npos);
  EXPECT_EQ(generator.model(), "doubao-1.5-thinking-vision-pro-250428");
}

TEST_F(ChatCompletionsTest, AnswersAndFailuresBecomeTheProvidersMessages) {
  struct Case {
    std::string name;
    FakeResponse response;
    bool batch;
    std::string message;
  };
  auto slow = completion("{}");
  // Well past the one second limit given to the generator below, so the client gives up first.
  slow.delay = std::chrono::seconds(4);
  FakeResponse dropped;
  dropped.drop_connection = true;
  // A broken envelope is blamed on the provider by name, while content that is missing or isn't
  // JSON is blamed on the model. Error bodies are put on one line ("invalid key\nsee docs" gets a
  // space) and cut, here from 700 characters to 500. A batch has to be an object with a list under
  // "items"; a bare array is refused.
  const std::vector<Case> cases = {
      {"error status with body", FakeResponse::text("invalid key\nsee docs", 401), false,
       "DeepSeek 脚本生成请求失败（HTTP 401）：invalid key see docs"},
      {"error status without body", FakeResponse::text("", 500), false,
       "DeepSeek 脚本生成请求失败（HTTP 500）：请检查 API Key、模型配置与账户额度"},
      {"long error body", FakeResponse::text(std::string(700, 'e'), 429), true,
       "DeepSeek 脚本生成请求失败（HTTP 429）：" + std::string(500, 'e')},
      {"no choices", FakeResponse::json({{"choices", nlohmann::json::array()}}), false, "DeepSeek 返回格式无效"},
      {"not JSON", FakeResponse::text("<html>"), false, "DeepSeek 返回格式无效"},
      {"empty content", completion(""), false, "模型未返回脚本结果"},
      {"content not JSON", completion("镜头 1：……"), false, "模型返回的脚本不是有效 JSON"},
      {"array where an object is required", completion(R"(["script"])"), false, "DeepSeek 返回的脚本格式无效"},
      {"blank script", completion(R"({"script": "  "})"), false, "DeepSeek 返回的脚本格式无效"},
      {"batch items no list", completion(R"({"items": {}})"), true, "DeepSeek 返回的批量脚本格式无效"},
      {"batch bare array", completion(R"([{"job_id": "a"}])"), true, "DeepSeek 返回的批量脚本格式无效"},
      {"slow", slow, false, "DeepSeek 脚本生成超时，请稍后重试"},
      {"dropped", dropped, false, "无法连接 DeepSeek API，请检查网络后重试"},
  };
  // One generator serves all the rows, so a failed request must not spoil the next one.
  DeepSeekVisionScriptGenerator generator("k", provider_.base_url(), std::chrono::seconds(1));
  const std::vector<ScriptJob> jobs = {{"a", "美国", "英文", "1", "", "p"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    try {
      if (c.batch) {
        generator.generate_batch(images(), "", jobs);
      } else {
        generator.generate(images(), "p", "美国", "英文", "");
      }
      ADD_FAILURE() << "no error";
    } catch (const ScriptGeneratorError& error) {
      // An error of another type isn't caught here and fails the test, so the type is checked
      // along with the text.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(ChatCompletionsTest, InvalidInputIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    // The calls are stored and run later inside the try block, because some of them already throw
    // in the constructor.
    std::function<void()> call;
    std::string message;
  };
  const auto base = provider_.base_url();
  // The blank key contains an ideographic space (U+3000), which has to be trimmed like an ordinary
  // one. A missing image is reported by its file name without the folder.
  const std::vector<Case> cases = {
      {"blank DeepSeek key", [&] { DeepSeekVisionScriptGenerator(" \u3000 ", base); },
       "请先在设置的“脚本生成”中填写 DeepSeek API Key"},
      {"empty Ark key", [&] { DoubaoVisionScriptGenerator("", base); }, "请先在设置的“脚本生成”中填写 豆包 API Key"},
      {"no images", [&] { DeepSeekVisionScriptGenerator("k", base).generate({}, "p", "美国", "英文", ""); },
       "该任务没有可用的商品参考图，无法生成脚本"},
      {"missing image",
       [&] { DeepSeekVisionScriptGenerator("k", base).generate({images_ / "gone.jpg"}, "p", "美国", "英文", ""); },
       "商品参考图不存在：gone.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // An empty job list returns before the images are looked at; otherwise the empty image list
  // would raise the error from the table.
  EXPECT_TRUE(DeepSeekVisionScriptGenerator("k", base).generate_batch({}, "", {}).empty());
  EXPECT_TRUE(provider_.requests().empty());
}

TEST(ChatCompletionsTestHook, HonouredOnlyForALoopbackAddress) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> base;
  };
  // What counts is the parsed host, not how the text begins: anything before an @ is user
  // information, and a name starting with "localhost" is still a foreign host. The whole 127 block
  // and the IPv6 loopback pass, with http or https. An accepted value loses its trailing slash but
  // keeps its path.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000"},
      {"https://127.8.9.1:4000/v1", "https://127.8.9.1:4000/v1"},
      {"http://[::1]:4000", "http://[::1]:4000"},
      {"https://api.deepseek.com", std::nullopt},
      {"http://localhost.example.com:4000", std::nullopt},
      {"http://10.0.0.1:4000", std::nullopt},
      {"http://127.0.0.1@evil.example.com", std::nullopt},
      {"ftp://127.0.0.1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Lives for one pass of the loop, so a row's value doesn't leak into the next.
    test::ScopedEnv env("KORV_TEST_CHAT_COMPLETIONS_BASE_URL", c.value);
    EXPECT_EQ(loopback_chat_completions_base_url(), c.base);
  }
}

}  // namespace
}  // namespace korv::cloud
