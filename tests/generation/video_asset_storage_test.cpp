/*
 * Pins down the library path of a finished video, from raw product text to a free file name. Text
 * is cleaned into one path component, the components form a product folder and a file name, and
 * the planner moves the index past names already on disk. The first two steps are checked on plain
 * values, while the planner needs a real folder.
 */
#include "generation/video_asset_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace korv::generation {
namespace {

namespace fs = std::filesystem;

TEST(SafePathComponent, NamePartsAreNormalisedCleanedAndCut) {
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "伞";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "伞";
  // The limit counts characters, not bytes: fifty three-byte signs are cut to forty. Trailing dots
  // and spaces are trimmed after the cut too: "abc. e" cut to 5 is "abc. ", which ends as "abc".
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
      {"Mug: 12/oz  Blue.", 40, "Mug_ 12_oz Blue"},
      {"Ｍｕｇ", 40, "Mug"},
      {fifty, 40, forty},
      {" . .. . ", 40, "未命名产品"},
      {"", 40, "未命名产品"},
      {"a\x01" "b\tc", 40, "a_b_c"},
      {"<>:\"/\\|?*", 40, "_________"},
      {"\xE3\x80\x80 折叠 \xC2\xA0 伞 \xE3\x80\x80", 40, "折叠 伞"},
      {"abcde. ", 4, "abcd"},
      {"abc. e", 5, "abc"},
  };
  for (const auto& [value, max_length, expected] : cases)
    EXPECT_EQ(safe_path_component(value, "未命名产品", max_length), expected) << value;
}

TEST(GeneratedVideoArchivePath, LibraryLayout) {
  const fs::path root = "/data/app/videos";
  nlohmann::ordered_json job = {{"id", "j1"},
                                {"product_id", "p1"},
                                {"product_snapshot", "{\"name\":\"Mug: 12/oz  Blue.\"}"},
                                {"language", "英语"},
                                {"sequence_number", 3}};
  const std::string date = "2026-12-21";
  // The index is padded to three digits but never shortened, so 1234 stays whole. Without an index
  // the job's sequence_number 3 gives 003.
  const std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::string>> cases{
      {".mp4", 7, "英语_2026-12-21_j1_007.mp4"},
      {".mp4", 1234, "英语_2026-12-21_j1_1234.mp4"},
      {"", 1, "英语_2026-12-21_j1_001.mp4"},
      {"MOV", 1, "英语_2026-12-21_j1_001.mov"},
      {".WebM", 1, "英语_2026-12-21_j1_001.webm"},
      {".mp4", std::nullopt, "英语_2026-12-21_j1_003.mp4"},
  };
  for (const auto& [suffix, index, name] : cases)
    EXPECT_EQ(generated_video_archive_path(root, job, date, suffix, index), root / "Mug_ 12_oz Blue_p1" / name);

  // A snapshot that does not parse and absent fields fall back to fixed words and index 000
  // instead of failing.
  nlohmann::ordered_json bare = {{"product_snapshot", "not json"}};
  EXPECT_EQ(generated_video_archive_path(root, bare, date),
            root / "未命名产品_unknown-product" / "未指定语言_2026-12-21_unknown-task_000.mp4");
}

TEST(GeneratedVideoArchivePath, ThePlannerPassesOverNamesThatExist) {
  test::TempDir dir;
  const nlohmann::ordered_json job = {{"id", "j1"}, {"product_id", "p1"}, {"product_snapshot", "{}"}, {"language", "en"}};
  const fs::path folder = dir.path() / "未命名产品_p1";
  fs::create_directories(folder);
  std::ofstream(folder / "en_2026-12-21_j1_002.mp4") << "taken";
  // The link's target does not exist, so a check that follows links would take this name for free.
  fs::create_symlink(dir.path() / "nowhere", folder / "en_2026-12-21_j1_004.mp4");
  EXPECT_EQ(plan_generated_video_archive_paths(dir.path(), job, "2026-12-21", {".mp4", ".mp4", ".mp4"}, 1),
            (std::vector<fs::path>{folder / "en_2026-12-21_j1_001.mp4", folder / "en_2026-12-21_j1_003.mp4",
                                   folder / "en_2026-12-21_j1_005.mp4"}));
}

}  // namespace
}  // namespace korv::generation
