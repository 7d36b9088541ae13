// The store's own folders, profile references and their start-up repair, the trash and the
// shared helpers, over a real data root.
#include "store/repository.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "store/base/errors.h"
#include "support/files.h"
#include "support/temp_store.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Runs SchedulerRepository over a temporary data root with real folders and rows, so the tests can
// check actual moves, links and stored values. Most tests follow profile paths: a stored text
// resolves to a folder inside the root of its kind, a folder turns back into a short reference,
// and the repair rewrites old absolute texts into such references. Others cover trash names, the
// browser probe, and the path and error helpers. The fixture declares the store first because the
// repository and the root path are both initialised from it, and members are built in declaration
// order.
class RepositoryCoreTest : public ::testing::Test {
 protected:
  test::TempStore store;
  SchedulerRepository repo = store.repository();
  const fs::path root = store.root.path();

  void make_folder(const fs::path& relative) { fs::create_directories(root / relative); }
  // Turns a refusal into its text so that a test can compare the exact message. Only
  // ValidationError is caught: any other exception escapes and fails the test, and an action that
  // throws nothing yields "(no error)", which equals none of the expected messages.
  std::string validation_message(const std::function<void()>& action) {
    try {
      action();
    } catch (const ValidationError& error) {
      return error.what();
    }
    return "(no error)";
  }
};

TEST_F(RepositoryCoreTest, FoldersFollowTheProductsFolderAndTheProfilesRoot) {
  const auto& ctx = repo.context();
  EXPECT_EQ(ctx.uploads_root(), root / "data/app/products");
  EXPECT_EQ(ctx.app_root(), root / "data/app");
  EXPECT_EQ(ctx.profiles_root(), root / "profiles");
  EXPECT_EQ(ctx.enterprise_profiles_root(), root / "tiktok-shop-profiles");
  EXPECT_EQ(ctx.script_runtime_root(), root / "data/app/script-runtime");
  EXPECT_EQ(ctx.profile_root("doubao"), root / "profiles");
  EXPECT_EQ(ctx.profile_root("enterprise"), root / "tiktok-shop-profiles");

  // Without a profiles folder the store uses one beside the products folder.
  SchedulerRepository bare(store.database, root / "data/app/products/", StoreOptions{.clock = store.clock});
  // The products folder was passed with a trailing slash. For std::filesystem the parent of
  // "products/" is "products" itself, so taking the parent without dropping the slash would put
  // the profiles inside the products folder.
  EXPECT_EQ(bare.context().profiles_root(), root / "data/app/profiles");
  EXPECT_EQ(bare.context().enterprise_profiles_root(), root / "data/app/tiktok-shop-profiles");
}

TEST_F(RepositoryCoreTest, ContextStampsAndIdsComeFromTheInjectedSources) {
  int next = 0;
  SchedulerRepository counted = store.repository(StoreOptions{.new_id = [&] { return "id-" + std::to_string(++next); }});
  // The counter starts at 0 and is raised before use, so "id-1" also shows that building the
  // repository consumed no id.
  EXPECT_EQ(counted.context().new_id(), "id-1");
  EXPECT_EQ(counted.context().now_iso(), "2026-12-21T10:00:00");
  EXPECT_EQ(counted.context().today(), "2026-12-21");
  // This repository was given no id source by the test; its ids are 32 lowercase hex digits
  // without dashes.
  EXPECT_TRUE(std::regex_match(repo.context().new_id(), std::regex("[0-9a-f]{32}")));
}

// A stored value is trimmed, its backslashes are read as separators, and the result must lie under
// the root of the given kind. Anything else gives an empty optional instead of an exception. The
// folder itself need not exist: profiles/shop-a is never created here and still resolves.
TEST_F(RepositoryCoreTest, StoredProfileValuesResolveOnlyInsideTheirRoot) {
  make_folder("profiles-old/shop-a");
  make_folder("profiles");
  // As text, profiles/escape/shop-a lies inside the root; only following the link shows that it
  // ends in profiles-old. The link's parent folder must exist first, hence the make_folder call
  // before it.
  fs::create_directory_symlink(root / "profiles-old", root / "profiles/escape");
  // The last case passes its length explicitly, 15 characters, the NUL and 6 more making 22,
  // because a plain literal would end at the NUL and become the valid first case.
  const struct {
    std::string stored;
    std::string kind;
    std::optional<fs::path> expected;  // relative to the data root
  } cases[] = {
      {"profiles/shop-a", "doubao", fs::path("profiles/shop-a")},
      {"  profiles/shop-a\t", "doubao", fs::path("profiles/shop-a")},
      {"profiles", "doubao", fs::path("profiles")},
      {"profiles/a/b", "doubao", fs::path("profiles/a/b")},
      {"profiles\\shop-a", "doubao", fs::path("profiles/shop-a")},
      {(root / "profiles/shop-b").string(), "doubao", fs::path("profiles/shop-b")},
      {"", "doubao", std::nullopt},
      {"\u3000 ", "doubao", std::nullopt},
      {"profiles/../../etc", "doubao", std::nullopt},
      {"profiles/../data/app", "doubao", std::nullopt},
      {"../profiles/shop-a", "doubao", std::nullopt},
      {"profiles-old/shop-a", "doubao", std::nullopt},
      {"profiles/escape/shop-a", "doubao", std::nullopt},  // a link inside the root that points out
      {"/home/other/Korvel/profiles/shop-a", "doubao", std::nullopt},
      {"C:\\Users\\op\\AppData\\Local\\Korvel\\profiles\\shop-a", "doubao", std::nullopt},
      {"tiktok-shop-profiles/main", "enterprise", fs::path("tiktok-shop-profiles/main")},
      {"tiktok-shop-profiles/main", "doubao", std::nullopt},
      {"profiles/shop-a", "enterprise", std::nullopt},
      // The system would read only "profiles/shop-a" and act on another profile's folder.
      {std::string("profiles/shop-a\0/other", 22), "doubao", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.kind);
    const auto resolved = repo.resolve_profile_path(c.stored, c.kind);
    if (!c.expected) {
      // The streamed dereference is evaluated only when the expectation fails, which is when there
      // is a value to print.
      EXPECT_FALSE(resolved) << *resolved;
    } else {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(*resolved, root / *c.expected);
    }
  }
}

// A plain prefix test would accept /srv/korv/profiles-old, since it starts with the same
// characters. The root counts as inside itself, with or without a trailing slash, and ".." is
// folded before comparing: /srv/korv/profiles/../x becomes /srv/korv/x and is outside.
TEST_F(RepositoryCoreTest, ContainmentComparesWholeComponents) {
  const struct {
    const char* path;
    bool within;
  } cases[] = {
      {"/srv/korv/profiles", true},       {"/srv/korv/profiles/", true},
      {"/srv/korv/profiles/a/b", true},   {"/srv/korv/profiles-old", false},
      {"/srv/korv/profiles-old/a", false}, {"/srv/korv", false},
      {"/srv/korv/profiles/../x", false}, {"/srv/korv/prof", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within("/srv/korv/profiles", c.path), c.within) << c.path;
}

// The reverse of resolve_profile_path: the absolute root is cut away and its folder name kept, so
// the reference still holds when the data root moves. Without a kind argument the profiles root is
// used.
TEST_F(RepositoryCoreTest, ReferencesAreTheRootNameAndTheRelativePath) {
  make_folder("profiles/shop-a");
  EXPECT_EQ(repo.profile_path_reference(root / "profiles/shop-a"), "profiles/shop-a");
  EXPECT_EQ(repo.profile_path_reference(root / "profiles/a/b"), "profiles/a/b");
  EXPECT_EQ(repo.profile_path_reference(root / "profiles"), "profiles");
  EXPECT_EQ(repo.profile_path_reference(root / "tiktok-shop-profiles/main", "enterprise"), "tiktok-shop-profiles/main");
  EXPECT_EQ(repo.profile_reference_for_name(" shop-c ", "enterprise"), "tiktok-shop-profiles/shop-c");

  // The three paths fail in different ways: a sibling whose name begins like the root, a path that
  // leaves the root through "..", and one with no relation to it.
  for (const fs::path& outside : {root / "profiles-old/shop-a", root / "profiles/../elsewhere", fs::path("/tmp")}) {
    EXPECT_EQ(validation_message([&] { repo.profile_path_reference(outside); }), "Profile 目录无效") << outside;
  }
  // The folder is valid for the default kind, so this refusal comes from checking it against the
  // enterprise root.
  EXPECT_EQ(validation_message([&] { repo.profile_path_reference(root / "profiles/shop-a", "enterprise"); }),
            "Profile 目录无效");
  // The name is checked before it is joined to the root, so the name message appears and not the
  // one about the folder.
  EXPECT_EQ(validation_message([&] { repo.profile_reference_for_name("../x"); }),
            "Profile 名称不能包含路径或 Windows 非法字符");
}

// Outer blanks are trimmed and inner ones kept. A name that is empty after trimming, a dot name, a
// separator, a character Windows forbids, a control character or a trailing dot all give the same
// message.
TEST_F(RepositoryCoreTest, ProfileNamesMustBeBareWindowsFolderNames) {
  EXPECT_EQ(validated_profile_name("  店铺 A  "), "店铺 A");
  EXPECT_EQ(validated_profile_name("shop.a-1_(2)"), "shop.a-1_(2)");
  const char* refused[] = {"",    " \u3000", ".",    "..",   "a/b",  "a\\b",   "a:b",  "a<b", "a>b",
                           "a\"b", "a|b",     "a?b",  "a*b",  "a\tb", "a\x01b", "name.", "x\x1fy"};
  for (const char* name : refused) {
    EXPECT_EQ(validation_message([&] { validated_profile_name(name); }),
              "Profile 名称不能包含路径或 Windows 非法字符")
        << name;
  }
}

// The time and suffix go between stem and extension, so a trashed file keeps its type. Only the
// last extension is split off: archive.tar.gz becomes archive.tar, the stamp, the suffix and .gz.
// The clock at 10:00:00 on 2026-12-21 gives 20261221100000.
TEST_F(RepositoryCoreTest, TrashNamesCarryTheTimeAndARandomSuffix) {
  const struct {
    const char* source;
    bool folder;
    const char* category;
    const char* pattern;
  } cases[] = {
      {"data/app/products/p1/photo.png", false, "images", "photo-20261221100000-[0-9a-f]{8}\\.png"},
      {"data/app/products/p1/archive.tar.gz", false, "images", "archive\\.tar-20261221100000-[0-9a-f]{8}\\.gz"},
      {"data/app/products/p2", true, "products", "p2-20261221100000-[0-9a-f]{8}"},
      {"profiles/shop-a", true, "profiles", "shop-a-20261221100000-[0-9a-f]{8}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const fs::path source = root / c.source;
    if (c.folder) {
      write_file(source / "inner.txt", "inside");
    } else {
      write_file(source, "bytes");
    }
    const auto target = repo.move_to_trash(source, c.category);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->parent_path(), root / "data/app/trash" / c.category);
    EXPECT_TRUE(std::regex_match(target->filename().string(), std::regex(c.pattern))) << *target;
    EXPECT_FALSE(fs::exists(source));
    // For a folder the check looks at the file within it, which shows that the contents moved
    // along with the folder.
    EXPECT_TRUE(fs::exists(c.folder ? *target / "inner.txt" : *target));
  }
}

TEST_F(RepositoryCoreTest, TrashingAMissingPathDoesNothing) {
  EXPECT_FALSE(repo.move_to_trash(root / "data/app/products/none.png", "images"));
  // The trash folder must not appear as a side effect of a call that moved nothing.
  EXPECT_FALSE(fs::exists(root / "data/app/trash"));
}

TEST_F(RepositoryCoreTest, RepairRewritesRestoredWindowsPathsToPortableReferences) {
  const struct {
    const char* table;
    const char* name;
    std::string stored;
    std::string expected;
  } rows[] = {
      // by the last component of a Windows path
      {"profiles", "Shop A 标签", "C:\\Users\\op\\AppData\\Local\\Korvel\\profiles\\shop-a", "profiles/shop-a"},
      // by the profile's name when the stored folder's last component does not exist
      {"profiles", "shop-b", "D:\\old\\machine\\gone", "profiles/shop-b"},
      // no matching folder: left alone
      {"profiles", "nothing", "C:\\x\\profiles\\missing", "C:\\x\\profiles\\missing"},
      // already portable
      {"profiles", "shop-c", "profiles/shop-c", "profiles/shop-c"},
      // an absolute path of this machine
      {"profiles", "whatever", (root / "profiles/shop-d").string(), "profiles/shop-d"},
      // a last component that is not a valid name is never used
      {"profiles", "bad", "C:\\x\\profiles\\..", "C:\\x\\profiles\\.."},
      {"enterprise_profiles", "主账号", "E:\\korv\\tiktok-shop-profiles\\main\\", "tiktok-shop-profiles/main"},
      {"enterprise_profiles", "other", "tiktok-shop-profiles/shop-a", "tiktok-shop-profiles/shop-a"},
  };
  // The repair accepts a candidate only if its folder exists, so these are made before it runs. No
  // folder is made for "missing" or "nothing", and that row therefore stays as it is.
  for (const char* folder : {"profiles/shop-a", "profiles/shop-b", "profiles/shop-c", "profiles/shop-d",
                             "tiktok-shop-profiles/main"})
    make_folder(folder);
  int n = 0;
  for (const auto& r : rows) {
    // A table name cannot be bound as a parameter, so it is joined into the text, while the values
    // are bound.
    store.exec(std::string("INSERT INTO ") + r.table +
                   " (id, name, local_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
               {"id" + std::to_string(n), r.name, r.stored, "2026-01-01T00:00:0" + std::to_string(n % 10),
                "2026-01-01T00:00:00"});
    ++n;
  }
  store.clock->advance(std::chrono::hours(1));
  // Four of the eight rows change: shop-a, shop-b, shop-d and the enterprise main. The clock was
  // moved on an hour so that a rewritten row, stamped 11:00:00, can be told from an untouched one,
  // which must keep its old updated_at.
  EXPECT_EQ(repo.repair_portable_profile_paths(), 4);
  n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stored);
    auto row = store.query(std::string("SELECT local_path, updated_at FROM ") + r.table + " WHERE id = ?",
                           {"id" + std::to_string(n++)});
    EXPECT_EQ(row.at(0).text("local_path"), r.expected);
    EXPECT_EQ(row.at(0).text("updated_at"), r.expected == r.stored ? "2026-01-01T00:00:00" : "2026-12-21T11:00:00");
  }
  // A second run finds nothing to do.
  EXPECT_EQ(repo.repair_portable_profile_paths(), 0);
}

// Both rows end in shop-a and neither name matches a folder, so they compete for one reference.
// The older row gets it and the other keeps its text; otherwise two profiles would point at the
// same folder.
TEST_F(RepositoryCoreTest, RepairLeavesASecondRowForTheSameFolderAlone) {
  make_folder("profiles/shop-a");
  store.exec("INSERT INTO profiles (id, name, local_path, created_at, updated_at) VALUES "
             "('a', 'one', 'C:\\p\\profiles\\shop-a', '2026-01-01T00:00:00', '2026-01-01T00:00:00'), "
             "('b', 'two', 'D:\\q\\profiles\\shop-a', '2026-01-02T00:00:00', '2026-01-02T00:00:00')");
  EXPECT_EQ(repo.repair_portable_profile_paths(), 1);
  auto rows = store.query("SELECT id, local_path FROM profiles ORDER BY id");
  EXPECT_EQ(rows.at(0).text("local_path"), "profiles/shop-a");
  EXPECT_EQ(rows.at(1).text("local_path"), "D:\\q\\profiles\\shop-a");
}

// Both kinds of slash separate on any system, and trailing ones are skipped, even when doubled. On
// POSIX, std::filesystem treats a backslash as an ordinary character and would return a whole
// Windows path as the file name.
TEST_F(RepositoryCoreTest, LastComponentReadsWindowsAndPosixPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\profiles\\shop-a", "shop-a"}, {"/a/b/shop-b/", "shop-b"}, {"shop-c", "shop-c"},
      {"E:\\x\\main\\\\", "main"},            {"", ""},
  };
  for (const auto& [stored, last] : cases) EXPECT_EQ(last_path_component(stored), last) << stored;
}

TEST_F(RepositoryCoreTest, BrowserProbeIsAskedOnlyForAFolderAndFileErrorsMeanNotInUse) {
  std::vector<fs::path> asked;
  SchedulerRepository probed = store.repository(StoreOptions{.browser_in_use_probe = [&](const fs::path& p) {
    // Recorded before the throw below, so the broken folder counts as asked. The final count of 3
    // is busy, idle and broken, with no call for the empty optional.
    asked.push_back(p);
    if (p.filename() == "broken") throw fs::filesystem_error("probe", p, std::make_error_code(std::errc::io_error));
    return p.filename() == "busy";
  }});
  EXPECT_FALSE(probed.profile_browser_in_use(std::nullopt));
  EXPECT_TRUE(probed.profile_browser_in_use(root / "profiles/busy"));
  EXPECT_FALSE(probed.profile_browser_in_use(root / "profiles/idle"));
  EXPECT_FALSE(probed.profile_browser_in_use(root / "profiles/broken"));
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(RepositoryCoreTest, ErrorReasonIsTheTrimmedMessageOrTheTypeName) {
  EXPECT_EQ(error_reason(NotFoundError(" 视频资产不存在\n")), "视频资产不存在");
  EXPECT_EQ(error_reason(std::runtime_error("发布失败")), "发布失败");
  // A message that is blank after trimming falls back to the type's name without its namespace, as
  // "runtime_error" below shows for a std type.
  EXPECT_EQ(error_reason(ValidationError("  ")), "ValidationError");
  EXPECT_EQ(error_reason(std::runtime_error("")), "runtime_error");
}

}  // namespace
}  // namespace korv
