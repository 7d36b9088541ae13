// The script-provider key file: tolerant reads, writes that keep other keys, owner-only mode.
#include "store/settings/script_provider_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "store/base/files.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Shared by the child role and the final check, so the keys written and the keys looked for are
// the same.
constexpr int ROUNDS = 150;

// Writes keys "<prefix>0" .. "<prefix>149" into the key file of the app folder it is given.
KORV_CHILD_ROLE(write_provider_keys) {
  const ScriptProviderKeyFile keys(std::getenv("KORV_TEST_KEYS_APP"));
  const std::string prefix = std::getenv("KORV_TEST_KEYS_PREFIX");
  for (int i = 0; i < ROUNDS; ++i) keys.write(prefix + std::to_string(i), "v");
  return 0;
}

// keys is built from root.app(), so root has to be declared first.
class ScriptProviderKeysTest : public ::testing::Test {
 protected:
  test::TempDataRoot root;
  ScriptProviderKeyFile keys{root.app()};

  void put_file(const std::string& content) { atomic_write_file(keys.path(), content); }
  // Permission bits only. A file that cannot be examined gives 0, which never equals the expected
  // 0600.
  unsigned mode() const {
    struct stat info {};
    if (::stat(keys.path().c_str(), &info) != 0) return 0;
    return info.st_mode & 0777;
  }
};

TEST_F(ScriptProviderKeysTest, TheFileLivesInTheAppFolder) {
  EXPECT_EQ(keys.path(), root.app() / "script-provider.json");
}

// In the padded row the raw string holds a JSON escape: \n becomes a real newline when parsed and
// is then trimmed with the blanks. A value that is not a string reads as no key, just like a file
// that does not parse.
TEST_F(ScriptProviderKeysTest, DamagedOrMissingFilesReadAsEmpty) {
  const struct {
    std::optional<std::string> content;
    std::string deepseek;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"{not json", ""},
      {R"(["sk-1"])", ""},
      {R"("sk-1")", ""},
      {R"({"deepseek_api_key": 42})", ""},
      {R"({"deepseek_api_key": null})", ""},
      {R"({"deepseek_api_key": "  sk-1 \n"})", "sk-1"},
      {"{\"deepseek_api_key\": \"\xff\xfe\"}", ""},  // invalid UTF-8 is a damaged file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("(missing)"));
    // Each row starts without a file, or the missing case would see old content. Removing a file
    // that is not there is no error.
    fs::remove(keys.path());
    if (c.content) put_file(*c.content);
    EXPECT_EQ(keys.read_deepseek_api_key(), c.deepseek);
    EXPECT_EQ(keys.read_doubao_api_key(), "");
  }
}

TEST_F(ScriptProviderKeysTest, AWriteKeepsOtherKeysAndIsOwnerOnly) {
  put_file(R"({"note": "保留", "doubao_api_key": "ark-old"})");
  ::chmod(keys.path().c_str(), 0644);
  // The file was opened up to 0644 just above, so the 0600 found later shows that a write tightens
  // an existing file too.
  keys.write_deepseek_api_key("sk-新");
  keys.write_doubao_api_key("ark-new");

  const std::string text = read_file_bytes(keys.path());
  // A replaced key keeps its position and a new one goes to the end. The text is compact, and
  // non-ASCII characters stay unescaped.
  EXPECT_EQ(text, R"({"note":"保留","doubao_api_key":"ark-new","deepseek_api_key":"sk-新"})");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(keys.read_deepseek_api_key(), "sk-新");
  EXPECT_EQ(keys.read_doubao_api_key(), "ark-new");
}

TEST_F(ScriptProviderKeysTest, AListIsReplacedByAnObjectWithOnlyTheNewKey) {
  put_file(R"(["a", "b"])");
  keys.write_doubao_api_key("ark-1");
  EXPECT_EQ(read_file_bytes(keys.path()), R"({"doubao_api_key":"ark-1"})");
}

TEST_F(ScriptProviderKeysTest, TheAppFolderIsCreatedWhenMissing) {
  // Several folder levels are missing here, not just the last one.
  ScriptProviderKeyFile elsewhere(root.path() / "new" / "data" / "app");
  elsewhere.write_deepseek_api_key("sk-1");
  EXPECT_EQ(elsewhere.read_deepseek_api_key(), "sk-1");
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ScriptProviderKeysTest, SimultaneousWritesNeverLoseAKey) {
  // Two threads of this process and two other processes, each setting its own keys.
  std::vector<std::future<void>> threads;
  for (const char* prefix : {"thread-a-", "thread-b-"}) {
    // prefix is captured by value because the loop variable is gone before the thread finishes.
    // Both threads use the same keys object.
    threads.push_back(std::async(std::launch::async, [this, prefix] {
      for (int i = 0; i < ROUNDS; ++i) keys.write(prefix + std::to_string(i), "v");
    }));
  }
  std::vector<std::future<test::ChildResult>> children;
  for (const char* prefix : {"child-a-", "child-b-"}) {
    // run_child_role waits for its child, so each call gets a thread of its own; otherwise the two
    // processes would run one after the other.
    children.push_back(std::async(std::launch::async, [this, prefix] {
      return test::run_child_role("write_provider_keys", {{"KORV_TEST_KEYS_APP", root.app().string()}, {"KORV_TEST_KEYS_PREFIX", prefix}});
    }));
  }
  // All writers finish before the check, and get() passes on an exception thrown in a thread.
  for (auto& thread : threads) thread.get();
  for (auto& child : children) {
    const auto result = child.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
  for (const char* prefix : {"thread-a-", "thread-b-", "child-a-", "child-b-"}) {
    // 4 prefixes times 150 rounds make 600 keys. A write has to carry over the keys already in the
    // file, so two overlapping writes without mutual exclusion would drop one of them here.
    for (int i = 0; i < ROUNDS; ++i) EXPECT_EQ(keys.read(prefix + std::to_string(i)), "v") << prefix << i;
  }
}

}  // namespace
}  // namespace korv
