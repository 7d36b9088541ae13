// The Codex generator against a recording `codex` stub first on PATH: the argument list, the
// instruction on standard input, the temporary working folder (gone after every outcome), and
// the agent's outcomes mapped to the operator's messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "cloud/script_generators.h"
#include "platform/proc.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::cloud {
namespace {

namespace fs = std::filesystem;

// Records what it received into $CODEX_STUB_RECORD, then behaves as $CODEX_STUB_MODE says.
constexpr const char* STUB = R"(#!/bin/sh
rec="$CODEX_STUB_RECORD"
pwd > "$rec/cwd"
printf '%s\n' "$@" > "$rec/args"
cat > "$rec/stdin"
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--output-last-message" ]; then out="$a"; fi
  prev="$a"
done
case "$CODEX_STUB_MODE" in
  write) cat "$rec/answer" > "$out" ;;
  fail) printf '%s' "$CODEX_STUB_STDOUT"; printf '%s' "$CODEX_STUB_STDERR" >&2; exit 1 ;;
  silent) exit 0 ;;
  sleep) sleep 60 & echo $! > "$rec/grandchild"; sleep 60 ;;
esac
)";

// The folders are declared before the environment members because members are initialised in
// declaration order, and both variables are built from folder paths.
class CodexTest : public ::testing::Test {
 protected:
  // The stub's folder goes in front so that its codex is found first. The old PATH has to stay
  // behind it, since the stub itself needs cat and sleep. The null check is needed because a
  // std::string cannot be built from a null pointer.
  CodexTest()
      : path_env_("PATH", (bin_ / "").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
        record_env_("CODEX_STUB_RECORD", record_.path().string()) {
    const fs::path stub = bin_ / "codex";
    // The stream is a temporary and closes at the end of the statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(stub) << STUB;
    fs::permissions(stub, fs::perms::owner_all);
    // The space in the first name shows that each path reaches the agent as a single argument and
    // is not split by a shell.
    images_ = {data_ / "front image.jpg", data_ / "side.jpg"};
    for (const auto& image : images_) std::ofstream(image) << "jpeg";
  }

  // Sets what the stub copies to the output file in "write" mode; the other modes ignore it.
  // Opening the stream truncates, so each call replaces the previous answer.
  void answer_with(const std::string& text) { std::ofstream(record_ / "answer") << text; }
  std::string recorded(const std::string& name) { return read_file_bytes(record_ / name); }
  fs::path runtime_root() const { return data_ / "script-runtime"; }
  // is_empty throws when the folder does not exist, so this also requires the root itself to
  // remain after a run. The fixture does not create it; that is left to the generator.
  bool runtime_root_empty() const { return fs::is_empty(runtime_root()); }

  test::TempDir bin_{"korv-codex-bin"};
  test::TempDir record_{"korv-codex-record"};
  test::TempDir data_{"korv-codex-data"};
  test::ScopedEnv path_env_;
  test::ScopedEnv record_env_;
  std::vector<fs::path> images_;
};

TEST_F(CodexTest, SingleRunPassesArgumentsInstructionAndFolderAndReadsTheScript) {
  test::ScopedEnv mode("CODEX_STUB_MODE", "write");
  // The blanks around the script must go, while the line break inside it must stay.
  answer_with("\n  镜头 1（0-3 秒）：厨房台面上的杯子\n执行要求：保持一致  \n");
  CodexScriptGenerator generator(runtime_root());
  EXPECT_EQ(generator.generate(images_, "完整提示词", "美国", "英文", "清晨的厨房"),
            "镜头 1（0-3 秒）：厨房台面上的杯子\n执行要求：保持一致");

  std::string folder = recorded("cwd");
  // pwd ends its output with a newline, which is not part of the path.
  folder.pop_back();
  // The root is resolved first, because the temporary path may contain symbolic links and the
  // folder recorded by the stub is compared in resolved form.
  EXPECT_EQ(fs::path(folder).parent_path(), fs::canonical(runtime_root()));
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("codex-script-")) << folder;
  // The stub prints one argument per line, so this pins their order and number as well. The
  // recorded folder appears as the --cd value and in the output path, while the images keep the
  // paths the caller gave.
  const std::string expected_args = "exec\n--ephemeral\n--ignore-user-config\n--ignore-rules\n--sandbox\nread-only\n"
                                    "--skip-git-repo-check\n--cd\n" + folder + "\n--output-last-message\n" + folder +
                                    "/script.txt\n--image\n" + images_[0].string() + "\n--image\n" +
                                    images_[1].string() + "\n";
  EXPECT_EQ(recorded("args"), expected_args);
  const auto instruction = recorded("stdin");
  EXPECT_NE(instruction.find("完整提示词"), std::string::npos);
  EXPECT_NE(instruction.find("美国"), std::string::npos);
  EXPECT_NE(instruction.find("清晨的厨房"), std::string::npos);
  EXPECT_NE(instruction.find("镜头 1（时间）：画面；运镜；动作；字幕；配音；背景音乐"), std::string::npos);
  EXPECT_TRUE(runtime_root_empty());
}

TEST_F(CodexTest, BatchRunKeepsTheObjectsOfTheAnswerList) {
  test::ScopedEnv mode("CODEX_STUB_MODE", "write");
  // The text and the number are skipped, and the two objects keep their order.
  answer_with(R"([{"job_id":"a","scripts":["s1"]}, "text", 3, {"job_id":"b","scripts":["s2"]}])");
  CodexScriptGenerator generator(runtime_root());
  const std::vector<ScriptJob> jobs = {{"a", "美国", "英文", "1", "简介", "提示词甲"}, {"b", "英国", "英文", "1", "", "提示词乙"}};
  const auto items = generator.generate_batch(images_, "露营", jobs);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["job_id"], "a");
  EXPECT_EQ(items[1]["job_id"], "b");
  std::string folder = recorded("cwd");
  EXPECT_TRUE(fs::path(folder.substr(0, folder.size() - 1)).filename().string().starts_with("codex-script-batch-"));
  // A batch asks for scripts.json where a single run uses script.txt. The newline in the search
  // text shows that the argument ends there.
  EXPECT_NE(recorded("args").find("/scripts.json\n"), std::string::npos);
  // The job list goes into the instruction as JSON with its text unescaped.
  EXPECT_NE(recorded("stdin").find("\"base_prompt\": \"提示词乙\""), std::string::npos);
  EXPECT_NE(recorded("stdin").find("露营"), std::string::npos);
  EXPECT_TRUE(runtime_root_empty());
}

TEST_F(CodexTest, FailuresBecomeTheOperatorMessages) {
  struct Case {
    std::string mode;
    std::string answer;
    std::string stdout_text;
    std::string stderr_text;
    bool batch;
    std::string message;
  };
  // 601 characters in total. The message keeps the last 500, counted as characters and not bytes:
  // 499 times x and the final one, which takes three bytes in UTF-8.
  const std::string long_error = std::string(600, 'x') + "尾";
  // Error output is preferred and standard output is used only when it is empty; with neither, the
  // login hint appears. Runs of white space, line breaks included, become one space, and the
  // invalid byte \xff becomes U+FFFD. A batch answer must be a bare JSON list: a fenced block is
  // not valid JSON, and an object with "items" has the wrong form.
  const std::vector<Case> cases = {
      {"fail", "", "", "", false, "Codex 脚本生成失败：请检查 Codex 登录状态"},
      {"fail", "", "", "", true, "Codex 批量脚本生成失败：请检查 Codex 登录状态"},
      {"fail", "", "out only\nsecond line", "", false, "Codex 脚本生成失败：out only second line"},
      {"fail", "", "ignored", "  not logged in\r\nrun codex login \n", false,
       "Codex 脚本生成失败：not logged in run codex login"},
      {"fail", "", "", long_error, false, "Codex 脚本生成失败：" + std::string(499, 'x') + "尾"},
      {"fail", "", "", "bad \xff byte", false, "Codex 脚本生成失败：bad \xEF\xBF\xBD byte"},
      {"silent", "", "", "", false, "Codex 未返回脚本结果"},
      {"silent", "", "", "", true, "Codex 未返回批量脚本结果"},
      {"write", "  \n ", "", "", false, "Codex 未返回有效拍摄脚本"},
      {"write", "```json\n[]\n```", "", "", true, "Codex 返回的批量脚本不是有效 JSON"},
      {"write", R"({"items":[]})", "", "", true, "Codex 返回的批量脚本格式无效"},
  };
  const std::vector<ScriptJob> jobs = {{"a", "美国", "英文", "1", "", "p"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.message);
    // Set anew for each case and scoped to the loop body, so one case's texts do not reach the
    // next. The stub reads them from the environment it inherits.
    test::ScopedEnv mode("CODEX_STUB_MODE", c.mode);
    test::ScopedEnv out("CODEX_STUB_STDOUT", c.stdout_text);
    test::ScopedEnv err("CODEX_STUB_STDERR", c.stderr_text);
    answer_with(c.answer);
    CodexScriptGenerator generator(runtime_root());
    try {
      if (c.batch) {
        generator.generate_batch(images_, "", jobs);
      } else {
        generator.generate(images_, "p", "美国", "英文", "");
      }
      ADD_FAILURE() << "no error";
    } catch (const ScriptGeneratorError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Checked inside the loop, so a folder left behind is reported with the case that left it.
    EXPECT_TRUE(runtime_root_empty());
  }
}

TEST_F(CodexTest, TheLimitEndsTheAgentAndWhatItStarted) {
  test::ScopedEnv mode("CODEX_STUB_MODE", "sleep");
  // The stub sleeps for 60 seconds, so the limit of 1.5 seconds is what ends the run. It still
  // leaves time for the stub to record the process it started, whose id is needed below.
  CodexScriptGenerator generator(runtime_root(), std::chrono::milliseconds(1500));
  try {
    generator.generate(images_, "p", "美国", "英文", "");
    ADD_FAILURE() << "no error";
  } catch (const ScriptGeneratorError& error) {
    EXPECT_STREQ(error.what(), "Codex 脚本生成超时，请稍后重试");
  }
  EXPECT_TRUE(runtime_root_empty());
  // The id of the background sleep that the stub started. Ending only the shell would leave that
  // process running, so the limit has to reach the agent's children too.
  const pid_t grandchild = std::stoi(recorded("grandchild"));
  // Polls because a killed process may take a moment to disappear after the call has returned.
  EXPECT_TRUE(test::wait_until([&] { return !platform::is_alive(grandchild); }));
}

TEST_F(CodexTest, MissingAgentImagesOrJobsAreRefusedBeforeAnyRun) {
  CodexScriptGenerator generator(runtime_root());
  try {
    generator.generate({}, "p", "美国", "英文", "");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "该任务没有可用的商品参考图，无法生成脚本");
  }
  EXPECT_TRUE(generator.generate_batch(images_, "", {}).empty());
  // The stub writes this file on every run, so its absence shows that neither call above started
  // the agent.
  EXPECT_FALSE(fs::exists(record_ / "args"));

  // Replaces the whole PATH, the stub's folder included. The generator already exists at this
  // point, so the agent has to be looked up at each call and not once in the constructor.
  test::ScopedEnv no_agent("PATH", "/nonexistent");
  try {
    generator.generate(images_, "p", "美国", "英文", "");
    ADD_FAILURE() << "no error";
  } catch (const ScriptGeneratorError& error) {
    EXPECT_STREQ(error.what(), "未找到 Codex CLI。请安装并登录 Codex 后重试");
  }
  EXPECT_EQ(generator.model(), "Codex CLI");
}

}  // namespace
}  // namespace korv::cloud
