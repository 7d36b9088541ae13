// The shared helpers every module leans on: text, clock, ids and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "store/base/clock.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "support/temp_dir.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Each row gives one input with the expected result of every text helper, so a new edge case needs
// only a new row.
TEST(Text, CodePointsBlanksAndRepair) {
  const struct {
    std::string input;
    // Counted in code points, except that each byte of a malformed sequence counts as one:
    // "a\xE6\x95" has length 3, and cutting it to 2 keeps "a\xE6".
    std::size_t length;
    std::string cut2, trimmed, collapsed;
    bool blank, valid;
  } cases[] = {
      {"", 0, "", "", "", true, true},
      {"abc", 3, "ab", "abc", "abc", false, true},
      {"数据根", 3, "数据", "数据根", "数据根", false, true},
      {"😀x", 2, "😀x", "😀x", "😀x", false, true},
      {"\u3000\u00A0 数 \t据\u3000", 8, "\u3000\u00A0", "数 \t据", "数 据", false, true},
      {" \r\n\u3000\u2009\u0085", 6, " \r", "", "", true, true},
      {"\u200Bx", 2, "\u200Bx", "\u200Bx", "\u200Bx", false, true},  // zero-width space is not white space
      {"a\xFF" "b", 3, "a\xFF", "a\xFF" "b", "a\xFF" "b", false, false},
      {"a\xE6\x95", 3, "a\xE6", "a\xE6\x95", "a\xE6\x95", false, false},  // cut short
      {"\xC0\xAF", 2, "\xC0\xAF", "\xC0\xAF", "\xC0\xAF", false, false},  // overlong '/'
      {"\xED\xA0\x80", 3, "\xED\xA0", "\xED\xA0\x80", "\xED\xA0\x80", false, false},  // surrogate
      {"\xEF\xBF\xBD", 1, "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD", false, true},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::length(c.input), c.length);
    EXPECT_EQ(text::cut(c.input, 2), c.cut2);
    EXPECT_EQ(text::trim(c.input), c.trimmed);
    EXPECT_EQ(text::collapse_whitespace(c.input), c.collapsed);
    EXPECT_EQ(text::is_blank(c.input), c.blank);
    EXPECT_EQ(text::is_valid_utf8(c.input), c.valid);
    // Repair must yield valid UTF-8 for every row and leave valid input untouched, including a
    // U+FFFD that was already there.
    const std::string repaired = text::sanitize_utf8(c.input);
    EXPECT_TRUE(text::is_valid_utf8(repaired));
    if (c.valid) {
      EXPECT_EQ(repaired, c.input);
    }
  }
  // One bad byte becomes one U+FFFD. The literal is split because "\xFFb" would be read as a
  // single, longer hex escape.
  EXPECT_EQ(text::sanitize_utf8("a\xFF" "b"), "a\uFFFD" "b");
  // Only ASCII letters change case; the bytes of Ä and 数 pass through.
  EXPECT_EQ(text::to_lower_ascii("AbÄ数"), "abÄ数");
  EXPECT_EQ(text::to_upper_ascii("abä数"), "ABä数");
}

// Pins the zone to UTC+8 so that local-time results don't depend on the machine. tzset() must
// follow each change of TZ, since it makes the C library read the variable again.
class ClockInZone : public ::testing::Test {
 protected:
  void SetUp() override {
    tz_.emplace("TZ", "Asia/Shanghai");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  // Optional so that TearDown can end the override before it calls tzset(), rather than when the
  // fixture is destroyed.
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(ClockInZone, FormatsAndParsesTheStoresForms) {
  const TimePoint noon_utc = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::hours{12};
  EXPECT_EQ(format_local_iso(noon_utc), "2024-02-29T20:00:00");
  // 16:00 UTC is midnight in Shanghai, so the local date is already March 1 while the UTC date is
  // still February 29.
  EXPECT_EQ(format_local_date(noon_utc + std::chrono::hours{4}), "2024-03-01");
  EXPECT_EQ(format_sqlite_utc(noon_utc), "2024-02-29 12:00:00");
  EXPECT_EQ(format_utc_offset(noon_utc), "2024-02-29T12:00:00+00:00");
  EXPECT_EQ(local_time_point(2024, 2, 29, 20), noon_utc);

  // Text without a zone is read as local time, and an offset is subtracted: 14:30+02:30 and
  // 07:00-0500 both give 12:00 UTC. Fractions of a second are dropped, and a bare date means local
  // midnight. Impossible dates, hour 24 and unpadded fields give nullopt.
  const struct {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"2024-02-29T20:00:00", noon_utc},
      {"2024-02-29 20:00:00", noon_utc},
      {"2024-02-29T20:00", noon_utc},
      {" 2024-02-29T20:00:00.123456 ", noon_utc},
      {"2024-02-29T12:00:00Z", noon_utc},
      {"2024-02-29T12:00:00+00:00", noon_utc},
      {"2024-02-29T14:30:00+02:30", noon_utc},
      {"2024-02-29T07:00:00-0500", noon_utc},
      {"2024-02-29", local_time_point(2024, 2, 29)},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-02-29T24:00:00", std::nullopt},
      {"2024-2-9", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso(c.text), c.expected) << c.text;
}

TEST(ManualClock, StandsStillUntilMoved) {
  const TimePoint start = local_time_point(2024, 1, 1, 23, 59, 59);
  ManualClock clock(start);
  EXPECT_EQ(clock.now(), start);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(clock.now(), start + std::chrono::seconds(2));
}

TEST(Ids, RecordIdsAreVersion4UuidsWithoutSeparators) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_record_id();
    // ASSERT rather than EXPECT, because the checks below index into the string.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Without hyphens the version digit sits at index 12 (8+4) and the variant digit at 16
    // (8+4+4); the variant's top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The argument counts bytes, each written as two hex digits.
  EXPECT_EQ(random_hex(6).size(), 12u);
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const struct {
    fs::path target;
    std::string content;
    FileSecrecy secrecy;
    // none means that the row's mode is not checked.
    fs::perms perms;
  } cases[] = {
      {dir / "new" / "folders" / "a.txt", "第一版", FileSecrecy::normal, fs::perms::none},
      {dir / "new" / "folders" / "a.txt", std::string("bin\0ary\n", 8), FileSecrecy::normal, fs::perms::none},
      {dir / "secret.json", "{\"k\":1}", FileSecrecy::owner_only, fs::perms::owner_read | fs::perms::owner_write},
  };
  // Order matters: the first row needs its parent folders created, and the second overwrites its 9
  // bytes with 8, so a leftover tail would show.
  for (const auto& c : cases) {
    atomic_write_file(c.target, c.content, c.secrecy);
    EXPECT_EQ(read_file_bytes(c.target), c.content);
    if (c.perms != fs::perms::none) {
      EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all, c.perms);
    }
  }
  // A stray temporary file anywhere in the tree would add a name here.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"new", "folders", "a.txt", "secret.json"}));
}

TEST(Files, FailuresThrowAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  EXPECT_THROW(read_file_bytes(dir / "missing"), std::runtime_error);
  EXPECT_THROW(read_file_bytes(dir.path()), std::runtime_error);
  // The target is a non-empty directory, which a file cannot replace, so the write must fail.
  fs::create_directories(dir / "folder" / "inside");
  EXPECT_THROW(atomic_write_file(dir / "folder", "x"), std::system_error);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"folder"});
}

TEST(UrlText, PercentDecodingAndQueries) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  };
  // Malformed or cut-off escapes stay as written, and %00 becomes a real NUL, hence the explicit
  // length 5.
  for (const auto& c : std::vector<Case>{{"/a%20b/%E5%9B%BE", false, "/a b/图"},
                                         {"a+b", false, "a+b"},
                                         {"a+b", true, "a b"},
                                         {"bad%zz%4", false, "bad%zz%4"},
                                         {"nul%00x", false, std::string("nul\0x", 5)}}) {
    EXPECT_EQ(text::percent_decode(c.in, c.plus_is_space), c.out) << c.in;
  }
  // The empty piece between && is skipped, a key without = gets an empty value, and repeated keys
  // keep their order.
  const auto query = text::parse_query("a=1&b=x%20y+z&&a=2&flag");
  EXPECT_EQ(query, (std::multimap<std::string, std::string>{{"a", "1"}, {"a", "2"}, {"b", "x y z"}, {"flag", ""}}));
}

}  // namespace
}  // namespace korv
