// The data-location move over real folders and a real store file: the destination rules in
// their order, a move whose copy keeps file times and links, has every stored path rebased and
// passes the integrity check, and a copy that fails half-way and leaves the old root whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "console/data_location.h"
#include "store/runtime/runtime_paths.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Turns the outcome into one text, so the table of cases can hold refusals and acceptances in the
// same column. An exception of another type is not caught and fails the test.
std::string refusal_of(const DataLocationService& service, const std::string& destination) {
  try {
    service.validated_destination(destination);
    return "accepted";
  } catch (const DataLocationError& error) {
    return error.what();
  }
}

// Sorted because directory_iterator gives no fixed order. Names come from the top level alone,
// without a look into subfolders.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DataLocationMove : public ::testing::Test {
 protected:
  fs::path locator() const { return runtime_paths::data_root_locator_path(); }
  // Builds a new service for each call, over the same store and with the locator file in its third
  // argument. A test that needs other files there constructs its own service.
  DataLocationService service() const { return DataLocationService(store.root.path(), store.database, {locator()}); }
  fs::path root() const { return store.root.path(); }

  test::TempUserDataHome user_data;
  test::TempStore store;
  test::TempDir elsewhere{"korv-move-target"};
};

TEST_F(DataLocationMove, DestinationRulesApplyInTheirOrder) {
  test::write_file(elsewhere / "full" / "file.txt", "x");
  test::write_file(elsewhere / "a-file", "x");
  fs::create_directories(elsewhere / "empty");
  // By its text a path through this link lies outside the data root, but it leads back into it.
  // The rule about subfolders therefore has to work on the resolved path.
  fs::create_directory_symlink(root() / "data", elsewhere / "link-into-root");
  test::TempDir home("korv-home");
  // Points "~" at a temporary folder, so the case does not depend on the real home of whoever runs
  // the test. Being declared after the folder, the variable is restored before the folder is
  // removed.
  test::ScopedEnv home_env("HOME", home.path().string());
  struct Case {
    std::string destination;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {" \u3000 ", "请选择新的数据目录"},
      {"relative/folder", "新的数据目录必须是绝对路径"},
      {root().string(), "新的数据目录与当前目录相同"},
      {root().string() + "/", "新的数据目录与当前目录相同"},
      {(root() / "data" / "moved").string(), "新的数据目录不能是当前目录的子目录或父目录"},
      {(elsewhere / "link-into-root" / "moved").string(), "新的数据目录不能是当前目录的子目录或父目录"},
      {root().parent_path().string(), "新的数据目录不能是当前目录的子目录或父目录"},
      {(elsewhere / "full").string(), "新的数据目录必须不存在或为空目录"},
      {(elsewhere / "a-file").string(), "新的数据目录必须不存在或为空目录"},
      {(elsewhere / "missing" / "moved").string(), "新的数据目录的上级目录不存在"},
      {(elsewhere / "empty").string(), "accepted"},
      {"  " + (elsewhere / "new").string() + "  ", "accepted"},
      {"~/moved", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(refusal_of(service(), c.destination), c.answer);
  }
  EXPECT_EQ(service().validated_destination("~/moved"), home.path() / "moved");
}

TEST_F(DataLocationMove, TheCopyHasEveryPathRebasedAndTheOldRootGoes) {
  const std::string old_root = root().string();
  const fs::path image = store.root.app() / "products" / "p1" / "main.jpg";
  test::write_file(image, "jpeg bytes");
  // Forty days back, so the time of the copy cannot match by chance; equality later means the time
  // was carried over.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  fs::last_write_time(image, old_time);
  // One link leads to a file inside the root and the other out of it. The first has to point to
  // the copy after the move, as its old target is deleted, and the second must stay unchanged.
  fs::create_symlink(image, root() / "image-link");
  fs::create_symlink("/usr/share", root() / "outside-link");
  store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
  // Of these four paths just i1 lies under the old root and is to be changed. i4 begins with the
  // same characters but belongs to a sibling folder: if the root is /t/r, then /t/r-old/main.jpg
  // must not become <target>-old/main.jpg, so the match has to end at a path separator.
  const std::vector<std::pair<std::string, std::string>> images = {
      {"i1", image.string()}, {"i2", "products/p1/main.jpg"}, {"i3", "/srv/elsewhere/main.jpg"}, {"i4", old_root + "-old/main.jpg"}};
  for (const auto& [id, path] : images) {
    store.exec("INSERT INTO product_images (id, product_id, original_name, stored_path, content_type, sha256, created_at) "
               "VALUES (?, 'p1', 'main.jpg', ?, 'image/jpeg', '', 'x')",
               {id, path});
  }
  store.exec("INSERT INTO video_assets (id, product_id, stored_path, thumbnail_path, country, language, status, created_at) "
             "VALUES ('v1', 'p1', ?, ?, '美国', '英语', 'generated', 'x')",
             {old_root + "/data/app/videos/v1.mp4", old_root + "/data/app/thumbnails/v1.jpg"});
  store.exec("INSERT INTO profiles (id, name, local_path, created_at, updated_at) VALUES ('d1', '豆包一', ?, 'x', 'x'), "
             "('d2', '豆包二', 'profiles/d2', 'x', 'x')",
             {old_root + "/profiles/d1"});
  store.exec("INSERT INTO enterprise_profiles (id, name, local_path, created_at, updated_at) VALUES ('e1', '企业', ?, 'x', 'x')",
             {old_root + "/tiktok-shop-profiles/e1"});
  store.exec("INSERT INTO deleted_profile_directories (local_path, deleted_at) VALUES (?, 'x')", {old_root + "/profiles/gone"});
  // The root appears at two depths, in a nested image entry and as a value of its own, next to a
  // relative path that must stay. ordered_json keeps the keys in this order, which the later
  // comparison as text depends on.
  const std::string snapshot = ordered_json{{"name", "保温杯"},
                                            {"images", {{{"path", image.string()}, {"note", "主图"}}, {{"path", "products/p1/x.jpg"}}}},
                                            {"root", old_root}}
                                   .dump(-1, ' ', false);
  // The second row's snapshot is not JSON but mentions the old root. It must neither stop the move
  // nor be altered.
  store.exec("INSERT INTO task_groups (id, product_id, scheduled_date, total_count, duration_seconds, product_snapshot, "
             "publication_reference, created_at, updated_at) VALUES ('g1', 'p1', '2026-12-21', 1, 10, ?, '{}', 'x', 'x'), "
             "('g2', 'p1', '2026-12-21', 1, 10, 'not json " + old_root + "', '{}', 'x', 'x')",
             {snapshot});

  const fs::path target = elsewhere / "moved";
  // The spaces in front are trimmed, and the result reports the bare path.
  const auto result = service().migrate("  " + target.string());
  EXPECT_EQ(result["message"], "数据已迁移到新磁盘，应用即将关闭；请从开始菜单或桌面快捷方式重新启动。");
  EXPECT_EQ(result["root"], target.string());
  EXPECT_EQ(result["source_cleanup_warning"], "");
  // At least the image and the store file; the exact number is left open.
  EXPECT_GE(result["files"].get<int>(), 2);
  EXPECT_FALSE(fs::exists(root()));
  // The next start finds its data through this record, so it must name the new folder once the old
  // one is gone.
  EXPECT_EQ(runtime_paths::read_configured_data_root(), target);

  const fs::path copied_image = target / "data" / "app" / "products" / "p1" / "main.jpg";
  EXPECT_EQ(test::read_file(copied_image), "jpeg bytes");
  EXPECT_EQ(fs::last_write_time(copied_image), old_time);
  EXPECT_EQ(fs::read_symlink(target / "image-link"), copied_image);
  EXPECT_EQ(fs::read_symlink(target / "outside-link"), "/usr/share");

  // Opens the moved file itself, because the old store no longer exists at this point.
  const LocalDatabase copy(target / "data" / "app" / "korvel.db");
  const test::StoreRows rows(copy);
  const std::string moved = target.string();
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"i1", copied_image.string()}, {"i2", "products/p1/main.jpg"}, {"i3", "/srv/elsewhere/main.jpg"}, {"i4", old_root + "-old/main.jpg"}}) {
    EXPECT_EQ(rows.value("SELECT stored_path FROM product_images WHERE id = ?", {id}), path) << id;
  }
  EXPECT_EQ(rows.value("SELECT stored_path FROM video_assets"), moved + "/data/app/videos/v1.mp4");
  EXPECT_EQ(rows.value("SELECT thumbnail_path FROM video_assets"), old_root + "/data/app/thumbnails/v1.jpg");
  EXPECT_EQ(rows.value("SELECT local_path FROM profiles WHERE id = 'd1'"), moved + "/profiles/d1");
  EXPECT_EQ(rows.value("SELECT local_path FROM profiles WHERE id = 'd2'"), "profiles/d2");
  EXPECT_EQ(rows.value("SELECT local_path FROM enterprise_profiles"), moved + "/tiktok-shop-profiles/e1");
  EXPECT_EQ(rows.value("SELECT local_path FROM deleted_profile_directories"), moved + "/profiles/gone");
  // The expected value is dumped with the same settings as the original, compact and without
  // escaping the Chinese text, so a rewrite that changed the format or the key order would fail
  // too.
  EXPECT_EQ(rows.value("SELECT product_snapshot FROM task_groups WHERE id = 'g1'"),
            ordered_json({{"name", "保温杯"},
                          {"images", {{{"path", copied_image.string()}, {"note", "主图"}}, {{"path", "products/p1/x.jpg"}}}},
                          {"root", moved}})
                .dump(-1, ' ', false));
  EXPECT_EQ(rows.value("SELECT product_snapshot FROM task_groups WHERE id = 'g2'"), "not json " + old_root);
  EXPECT_EQ(rows.value("PRAGMA integrity_check"), "ok");
}

TEST_F(DataLocationMove, ACopyFailingHalfWayLeavesTheOldRootWholeAndTheDestinationRemoved) {
  // A destination far below its disk's root: the deepest source file fits the system's path
  // limit, its copy does not.
  fs::path parent = elsewhere.path();
  // Six names of 250 characters add about 1500 to the path, while each name stays below the usual
  // limit of 255.
  for (int i = 0; i < 6; ++i) parent /= std::string(250, 'd');
  fs::create_directories(parent);
  // The loop below adds 201 characters a round up to a bound that shrinks with the length of the
  // parent. With a parent of 1540 characters the bound is 3515, so the folder ends below 3716, and
  // the source file fits into 4096.
  fs::path deep = root() / "zz";
  while (deep.string().size() < 3900 - parent.string().size() / 4) deep /= std::string(200, 's');
  test::write_file(deep / "late.bin", "late");
  // A file whose copy does fit, so the tree holds both kinds.
  test::write_file(root() / "aa" / "early.bin", "early");
  store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
  const auto before = test::files_below(root());

  const fs::path target = parent / "moved";
  // Checks the premise: the path of the copy is the target plus the part of the source path below
  // the root. If that fitted the limit, the copy would not fail and the test would prove nothing
  // about a failure.
  ASSERT_GT(target.string().size() + (deep / "late.bin").string().size() - root().string().size(), 4096U);
  try {
    service().migrate(target.string());
    ADD_FAILURE() << "the move succeeded";
  } catch (const DataLocationError& error) {
    // Compares the beginning of the message alone, since the reason after it comes from the
    // system.
    EXPECT_EQ(std::string(error.what()).rfind("复制数据目录失败：", 0), 0U) << error.what();
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test::files_below(root()), before);
  EXPECT_EQ(store.value("SELECT name FROM products"), "保温杯");
  // No locator was written, so a later start still uses the old root.
  EXPECT_FALSE(fs::exists(locator()));
}

TEST_F(DataLocationMove, ALocatorInsideTheRootIsNeitherCopiedNorRemoved) {
  test::write_file(root() / "data-root.txt", "/somewhere/else");
  test::write_file(root() / "pending-referral-code.txt", "ABC234");
  test::write_file(root() / "notes.txt", "n");
  // Both listed files lie inside the root, unlike the locator of the other tests. They have to
  // survive the clean-up of the old root.
  const DataLocationService inside(root(), store.database, {root() / "data-root.txt", root() / "pending-referral-code.txt"});
  const auto summary = inside.summary(true);
  EXPECT_EQ(summary["root"], root().string());
  EXPECT_EQ(summary["migration_available"], true);
  const fs::path target = elsewhere / "moved";
  const auto result = inside.migrate(target.string());
  // The summary shown beforehand and the move itself must count the same files, so the two have to
  // leave out the same ones.
  EXPECT_EQ(result["files"], summary["files"]);
  // The move checkpoints the store's log first, which only shrinks the tree.
  EXPECT_LE(result["bytes"], summary["bytes"]);
  // The root folder stays because of these two files, and all the rest is cleared out, including
  // the notes file that is checked at the target.
  EXPECT_EQ(entries_of(root()), (std::vector<std::string>{"data-root.txt", "pending-referral-code.txt"}));
  EXPECT_EQ(test::read_file(root() / "pending-referral-code.txt"), "ABC234");
  EXPECT_FALSE(fs::exists(target / "data-root.txt"));
  EXPECT_FALSE(fs::exists(target / "pending-referral-code.txt"));
  EXPECT_EQ(test::read_file(target / "notes.txt"), "n");
}

}  // namespace
}  // namespace korv::console
