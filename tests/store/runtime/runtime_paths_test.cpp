/*
 * Checks how the data root is chosen: the locator file data-root.txt in the default data root may
 * name another folder, and data_root() falls back to the default when the locator gives no usable
 * absolute path. The tests point HOME and the XDG folder at temporary places first, because the
 * paths follow those variables at the time of the call. The app folder name is different, being
 * fixed when the program loads, so its cases each run in a child process with a prepared
 * environment.
 */
#include "store/runtime/runtime_paths.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "store/base/errors.h"
#include "store/base/files.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::runtime_paths {
namespace {

namespace fs = std::filesystem;
using korv::test::ScopedEnv;
using korv::test::TempDir;
using korv::test::TempUserDataHome;

// The locator as a tool on a Chinese Windows system writes it: code page 936 (GBK).
std::string gbk(const std::string& utf8) {
  // The target encoding comes first. Failure is the value -1, not null.
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK in iconv");
  // GBK needs at most two bytes per character and UTF-8 at least one, so twice the input length is
  // enough.
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  char* out_ptr = out.data();
  std::size_t in_left = utf8.size(), out_left = out.size();
  const std::size_t rc = ::iconv(cd, &in, &in_left, &out_ptr, &out_left);
  ::iconv_close(cd);
  // Tested after the close so that the throw does not leak the descriptor.
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("cannot encode as GBK");
  // iconv counts out_left down as it writes. "数据" is 6 bytes in UTF-8, the buffer is 20, 4 bytes
  // are written, 16 are left, and the string shrinks to 4.
  out.resize(out.size() - out_left);
  return out;
}

// Cases name the expected folder symbolically, since they are built before the test body has
// created the temporary folders.
enum class Expect { target, target_other, home_relative, absent };

// A third placeholder, "{GBK_T}", stands for the target path in GBK bytes.
struct LocatorCase {
  const char* name;
  std::string content;  // "{T}" stands for the target folder, "{L}" for a link to it
  Expect expect;
  bool with_gbk_decoder = false;
};

// googletest finds this by argument-dependent lookup and shows the case name instead of a byte
// dump of the struct.
void PrintTo(const LocatorCase& c, std::ostream* os) { *os << c.name; }

class LocatorContents : public ::testing::TestWithParam<LocatorCase> {};

// Each search starts again at the front, so value must not contain key or the loop would not end.
std::string substitute(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

TEST_P(LocatorContents, GiveTheExpectedDataRoot) {
  const LocatorCase& c = GetParam();
  TempUserDataHome user_data;
  TempDir home("korv-home");
  ScopedEnv home_env("HOME", home.path().string());
  const fs::path target = user_data / "移动后的 数据";
  fs::create_directory(target);
  fs::create_directory_symlink(target, user_data / "link");

  // "{T}" does not match inside "{GBK_T}", where an underscore and not a brace precedes the T, so
  // the order of the three replacements does not matter.
  std::string content = substitute(c.content, "{T}", target.string());
  content = substitute(content, "{L}", (user_data / "link").string());
  content = substitute(content, "{GBK_T}", gbk(target.string()));
  atomic_write_file(data_root_locator_path(), content);

  // An empty decoder means no fallback. The GBK bytes of the target are not valid UTF-8, so
  // without a decoder that locator counts as absent.
  const CodePageDecoder decoder = c.with_gbk_decoder ? code_set_decoder("GBK") : CodePageDecoder{};
  const auto read = read_configured_data_root(decoder);
  std::optional<fs::path> expected;
  switch (c.expect) {
    case Expect::target: expected = target; break;
    // This folder is never created: "{T}/../other/" must lose its dots and its trailing slash even
    // though nothing exists there.
    case Expect::target_other: expected = user_data / "other"; break;
    case Expect::home_relative: expected = home / "数据"; break;
    case Expect::absent: break;
  }
  EXPECT_EQ(read, expected);
  // data_root() reads with the locale's code set, which is UTF-8 here.
  if (!c.with_gbk_decoder) {
    EXPECT_EQ(data_root(), expected ? *expected : default_data_root());
  }
}

// \xEF\xBB\xBF is the UTF-8 byte order mark and \xE3\x80\x80 the ideographic space, which is
// trimmed like an ASCII blank. The NUL case passes its length, 5, because a plain literal would
// end at the NUL and turn into the valid "{T}". The last argument makes the case names part of the
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocatorContents,
    ::testing::Values(
        LocatorCase{"written_form", "{T}", Expect::target},
        LocatorCase{"byte_order_mark", "\xEF\xBB\xBF{T}", Expect::target},
        LocatorCase{"crlf_line_end", "{T}\r\n", Expect::target},
        LocatorCase{"blanks_around", "\xEF\xBB\xBF \t{T}\xE3\x80\x80\n\n", Expect::target},
        LocatorCase{"symbolic_link_resolved", "{L}", Expect::target},
        LocatorCase{"dot_dot_resolved", "{T}/../other/", Expect::target_other},
        LocatorCase{"leading_tilde", "~/数据", Expect::home_relative},
        LocatorCase{"code_page_fallback", "{GBK_T}", Expect::target, true},
        LocatorCase{"code_page_without_decoder", "{GBK_T}", Expect::absent},
        LocatorCase{"relative_path", "relative/数据", Expect::absent},
        LocatorCase{"empty", "", Expect::absent},
        LocatorCase{"blanks_only", " \r\n\t\xE3\x80\x80 ", Expect::absent},
        LocatorCase{"byte_order_mark_only", "\xEF\xBB\xBF\r\n", Expect::absent},
        LocatorCase{"nul_inside", std::string("{T}\0x", 5), Expect::absent}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Locator, MissingOrUnreadableLocatorFallsBack) {
  TempUserDataHome user_data;
  EXPECT_EQ(read_configured_data_root(), std::nullopt);
  EXPECT_EQ(data_root(), default_data_root());
  fs::create_directories(data_root_locator_path());  // a folder where the file should be
  EXPECT_EQ(read_configured_data_root(), std::nullopt);
  EXPECT_EQ(data_root(), default_data_root());
}

TEST(Locator, WrittenPathIsReadBackAndNoTemporaryFileRemains) {
  TempUserDataHome user_data;
  const fs::path target = user_data / "新的数据目录" / "还不存在";
  // The answer is the cleaned path: "sub/.." disappears although neither folder exists.
  EXPECT_EQ(write_configured_data_root(target / "sub" / ".."), target);
  // Exact bytes: the written form has no byte order mark and no line end.
  EXPECT_EQ(read_file_bytes(data_root_locator_path()), target.string());
  EXPECT_EQ(read_configured_data_root(), target);
  EXPECT_EQ(data_root(), target) << "a locator naming a missing folder still wins";
  EXPECT_FALSE(fs::exists(target)) << "nothing creates the data root here";

  const fs::path second = user_data / "第二个";
  EXPECT_EQ(write_configured_data_root(second), second);
  std::vector<std::string> names;
  // Lists the whole folder after two writes, so a leftover temporary file of either would show up
  // under whatever name it has.
  for (const auto& entry : fs::directory_iterator(default_data_root())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"data-root.txt"});
  EXPECT_EQ(read_configured_data_root(), second);
}

TEST(Locator, WritingExpandsTildeAndRefusesRelativePaths) {
  TempUserDataHome user_data;
  TempDir home("korv-home");
  ScopedEnv home_env("HOME", home.path().string());
  EXPECT_EQ(write_configured_data_root("~/数据"), home / "数据");
  for (const char* relative : {"relative", "./x", ""}) {
    try {
      write_configured_data_root(relative);
      // Reached only when the write did not throw.
      ADD_FAILURE() << relative;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "数据目录必须是绝对路径");
    }
  }
  EXPECT_EQ(read_configured_data_root(), home / "数据") << "a refused write keeps the old locator";
}

TEST(UserDataFolder, XdgDataHomeOrTheHomeFolderDefault) {
  TempDir home("korv-home");
  ScopedEnv home_env("HOME", home.path().string());
  const struct {
    // nullopt unsets the variable, while "" sets it to nothing. Both must give the home default,
    // and so must a relative path.
    std::optional<std::string> xdg;
    fs::path expected_parent;
  } cases[] = {
      {home.path().string() + "/xdg", home / "xdg"},
      {std::nullopt, home / ".local" / "share"},
      {"", home / ".local" / "share"},
      {"relative/xdg", home / ".local" / "share"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(local_app_data_folder(), c.expected_parent) << c.xdg.value_or("(unset)");
    EXPECT_EQ(default_data_root(), c.expected_parent / app_data_directory());
    EXPECT_EQ(data_root_locator_path(), c.expected_parent / app_data_directory() / "data-root.txt");
  }
}

// Runs in a fresh process, since the folder name is read once when the program loads.
KORV_CHILD_ROLE(app_data_directory_paths) {
  const std::string expected = std::getenv("KORV_TEST_EXPECTED_FOLDER");
  const fs::path parent = std::getenv("XDG_DATA_HOME");
  ::setenv("KORV_APP_DATA_DIRECTORY", "changed-later", 1);
  // The variable was changed just above, after loading, so this write must still land in the
  // folder name the process started with.
  const fs::path written = write_configured_data_root(parent / "elsewhere");
  const struct {
    std::string what, got, want;
  } checks[] = {
      {"app_data_directory", app_data_directory(), expected},
      {"default_data_root", default_data_root(), parent / expected},
      {"data_root_locator_path", data_root_locator_path(), parent / expected / "data-root.txt"},
      {"locator written there", read_file_bytes(parent / expected / "data-root.txt"), written},
      {"data_root", data_root(), parent / "elsewhere"},
  };
  int failures = 0;
  for (const auto& c : checks) {
    if (c.got == c.want) continue;
    // The parent test prints this output when the exit code is not 0.
    std::cout << c.what << ": got " << c.got << ", want " << c.want << "\n";
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

TEST(AppDataDirectory, MovesAllThreePathsAndIsFixedAtLoad) {
  // Clears the variable in this process so that the unset case does not pick up a value from the
  // shell that runs the tests.
  ScopedEnv unset("KORV_APP_DATA_DIRECTORY", std::nullopt);
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"Korvel-测试 副本", "Korvel-测试 副本"},
      {std::nullopt, "Korvel"},
      {"", "Korvel"},
  };
  for (const auto& c : cases) {
    TempDir parent("korv-xdg");
    korv::test::Env env{{"XDG_DATA_HOME", parent.path().string()}, {"KORV_TEST_EXPECTED_FOLDER", c.expected}};
    if (c.value) env["KORV_APP_DATA_DIRECTORY"] = *c.value;
    const auto result = korv::test::run_child_role("app_data_directory_paths", env);
    EXPECT_EQ(result.exit_code, 0) << c.value.value_or("(unset)") << "\n" << result.output;
  }
}

}  // namespace
}  // namespace korv::runtime_paths
