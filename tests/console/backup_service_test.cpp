// The backup service over a real store in a temporary data root: hostile packages refused with
// their messages and nothing written outside the work folder, a round trip, a package without
// task data, a swap rolled back at its last step, and the list and name rules.
#include <gtest/gtest.h>

#include "console/backup_service.h"
#include "support/backup_packages.h"
#include "support/files.h"
#include "support/store_rows.h"

namespace korv::console {
namespace {

using namespace korv::testing;
using nlohmann::json;

// Each test gets its own temporary store, so rows and files do not carry over from one test to the
// next. The service is built on the same root and the same database object that the tests query,
// so a check after a restore reads what the restore left behind. The store has to be declared
// before the service: members are initialised in declaration order, and the service's initialiser
// reads the store.
class BackupService : public ::testing::Test {
 protected:
  // Seeds one item of each kind a restore has to deal with: a product row, a task row, a product
  // image and a profile file. The tests count on these exact amounts, for example one product
  // before a second one is added.
  void SetUp() override {
    store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p1', '保温杯', 'x', 'x')");
    insert_generation_job(store, "1", "p1");
    test::write_file(products() / "p1" / "a.png", "image-1");
    test::write_file(store.root / "profiles" / "shop-a" / "Default" / "Preferences", "{}");
  }

  fs::path products() const { return store.root.app() / "products"; }
  fs::path backups() const { return store.root.app() / "backups"; }
  // Packages lie in the backups folder as plain files, so a directory found there is taken for a
  // work folder left by a restore. The existence check comes first because a directory_iterator on
  // a missing folder throws.
  std::vector<std::string> work_folders() const {
    std::vector<std::string> found;
    if (!fs::exists(backups())) return found;
    for (const auto& entry : fs::directory_iterator(backups())) {
      if (entry.is_directory()) found.push_back(entry.path().filename().string());
    }
    return found;
  }

  test::TempStore store;
  LocalBackupService service{store.root.path(), store.database};
};

// The write function gets the full path of the package and creates it there. The message is kept
// without the "422 " that the comparison puts in front of it.
struct HostileCase {
  std::string label;
  std::function<void(const fs::path&)> write;
  std::string message;
};

TEST_F(BackupService, HostilePackagesAreRefusedWithTheirMessageAndChangeNothing) {
  const std::string db = database_bytes();
  // The order matters, because later cases address these files by position: the database comes
  // first and the image second. Erasing the first manifest entry therefore gives the case without
  // a database, and index 1 spoils the image.
  const std::vector<ZipEntry> good{{"database/korvel.db", db, std::nullopt}, {"products/p1/a.png", "image-2", std::nullopt}};
  // Works on a copy, so each case differs from the good package by one added entry and cases
  // cannot influence each other.
  const auto with = [&](ZipEntry extra) {
    auto entries = good;
    entries.push_back(std::move(extra));
    return entries;
  };
  // The returned function runs long after this call has ended, so it holds its own copy of spoil.
  // The reference to good is fine because that vector lives until the end of the test.
  const auto spoiled = [&](std::function<void(nlohmann::ordered_json&)> spoil) {
    return [&good, spoil](const fs::path& p) { write_test_package(p, good, spoil); };
  };
  std::vector<ZipEntry> crowd = good;
  // These come on top of the two entries of good, which takes the package past 50000 entries. The
  // contents are empty so that the count alone is the reason for the refusal.
  for (int i = 0; i < 50000; ++i) crowd.push_back({"products/many/" + std::to_string(i), "", std::nullopt});

  const std::vector<HostileCase> cases = {
      {"no ZIP", [](const fs::path& p) { test::write_file(p, "hello"); }, "备份文件不是有效的 ZIP 包"},
      {"truncated ZIP",
       [&](const fs::path& p) {
         write_test_package(p, good);
         // A ZIP keeps its central directory at the end of the file, so cutting off the second
         // half removes the index a reader needs to open it.
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       "备份文件不是有效的 ZIP 包"},
      {"50001 entries", [&](const fs::path& p) { write_test_package(p, crowd); }, "备份文件包含过多文件"},
      {"declared sizes over 2 GiB",
       [&](const fs::path& p) {
         write_test_package(p, good);
         // 0x80000000 is 2147483648 bytes, exactly 2 GiB, and the database entry takes the sum
         // above that. Just the declared size is changed, so the refusal can be tested without
         // gigabytes of data on disk.
         patch_declared_size(p, "products/p1/a.png", 0x80000000U);
       },
       "备份文件解压后过大"},
      {"no manifest", [&](const fs::path& p) { write_zip(p, good); }, "备份文件缺少 manifest.json"},
      {"manifest not JSON", [&](const fs::path& p) { write_zip(p, with({"manifest.json", "{\"format\":", std::nullopt})); },
       "备份说明文件无法读取"},
      {"other format", spoiled([](auto& m) { m["format"] = "zip"; }), "备份格式或版本不受支持"},
      {"version 2", spoiled([](auto& m) { m["version"] = 2; }), "备份格式或版本不受支持"},
      {"empty file list", spoiled([](auto& m) { m["files"] = nlohmann::ordered_json::array(); }), "备份文件清单无效"},
      {"path listed twice", spoiled([](auto& m) { m["files"].push_back(m["files"][1]); }), "备份缺少数据库或文件清单重复"},
      {"no database listed", spoiled([](auto& m) { m["files"].erase(m["files"].begin()); }), "备份缺少数据库或文件清单重复"},
      {"listed file missing",
       spoiled([](auto& m) { m["files"].push_back({{"path", "products/p1/b.png"}, {"size", 1}, {"sha256", "00"}}); }),
       "备份清单与实际文件不一致"},
      {"digest no text", spoiled([](auto& m) { m["files"][1]["sha256"] = 7; }), "备份校验信息无效"},
      {"../x", [&](const fs::path& p) { write_test_package(p, with({"../x", "evil", std::nullopt})); }, "备份中存在不安全的文件路径"},
      {"/etc/x", [&](const fs::path& p) { write_test_package(p, with({"/etc/korv-backup-slip", "evil", std::nullopt})); },
       "备份中存在不安全的文件路径"},
      {"products/../../x", [&](const fs::path& p) { write_test_package(p, with({"products/../../x", "evil", std::nullopt})); },
       "备份中存在不安全的文件路径"},
      {"backslash climb", [&](const fs::path& p) { write_test_package(p, with({"products\\..\\..\\x", "evil", std::nullopt})); },
       "备份中存在不安全的文件路径"},
      {"videos/", [&](const fs::path& p) { write_test_package(p, with({"videos/a.mp4", "evil", std::nullopt})); },
       "备份中存在不安全的文件路径"},
      {"file named products", [&](const fs::path& p) { write_test_package(p, with({"products", "evil", std::nullopt})); },
       "备份中存在不安全的文件路径"},
      {"link entry", [&](const fs::path& p) { write_test_package(p, with({"products/p1/link", "/etc/passwd", S_IFLNK | 0777})); },
       "备份中不允许包含链接文件"},
      {"declared size smaller than the data",
       [&](const fs::path& p) {
         write_test_package(p, good);
         // The image holds the seven bytes of "image-2" but now declares three, so the size in the
         // archive cannot be relied on while unpacking.
         patch_declared_size(p, "products/p1/a.png", 3);
       },
       "备份文件不完整"},
      {"size differs", spoiled([](auto& m) { m["files"][1]["size"] = 99; }), "备份文件不完整"},
      {"content differs", spoiled([](auto& m) { m["files"][1]["sha256"] = sha256_hex("image-3"); }), "备份文件校验失败"},
      {"database not SQLite",
       [&](const fs::path& p) {
         // The manifest is left unspoiled here, so the package gets through the size and digest
         // checks and is refused when its 4096 bytes of text are opened as a database.
         write_test_package(p, {{"database/korvel.db", std::string(4096, 'x'), std::nullopt}, good[1]});
       },
       "备份数据库无法打开"},
  };
  fs::create_directories(backups());
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].write(backups() / ("hostile-" + std::to_string(i) + ".zip"));
  // Taken after all the packages are written, so they belong to the baseline and any difference
  // found later comes from a restore.
  const auto before = tree_of(store.root.path());
  const auto products_before = count_of(store.database, "products");

  // Each round compares with the same baseline, not with the round before, so anything a refused
  // restore leaves behind shows up under that case's label. Since the backups folder is part of
  // the tree, this also demands that a refusal comes before a pre-restore package is written.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(status_error_of([&] { service.restore_saved_backup("hostile-" + std::to_string(i) + ".zip"); }),
              "422 " + cases[i].message);
    EXPECT_EQ(integrity_of(store.database), "ok");
    EXPECT_EQ(count_of(store.database, "products"), products_before);
    EXPECT_EQ(tree_of(store.root.path()), before);
    EXPECT_TRUE(work_folders().empty());
  }
  // The tree comparison covers the data root alone, so the absolute path needs a check of its own.
  EXPECT_FALSE(fs::exists("/etc/korv-backup-slip"));
  EXPECT_FALSE(fs::exists(store.root.app() / "x"));
}

TEST_F(BackupService, RoundTripBringsTheDataBackAndKeepsWhatItReplaced) {
  const auto saved = service.create_backup(true, true);
  EXPECT_EQ(saved["label"], "manual");
  EXPECT_EQ(saved["includes_profiles"], true);
  EXPECT_EQ(saved["includes_tasks"], true);
  EXPECT_TRUE(saved["name"].get<std::string>().starts_with("Korvel-manual-"));
  // Each change asks something different of the restore: a changed row is set back, an added row
  // and its file disappear, a changed file is overwritten and a deleted profile folder returns.
  store.exec("UPDATE products SET name = '雨伞' WHERE id = 'p1'");
  store.exec("INSERT INTO products (id, name, created_at, updated_at) VALUES ('p2', '新品', 'x', 'x')");
  test::write_file(products() / "p1" / "a.png", "image-changed");
  test::write_file(products() / "p2" / "b.png", "image-new");
  fs::remove_all(store.root / "profiles" / "shop-a");

  const auto result = service.restore_saved_backup(saved["name"].get<std::string>());
  EXPECT_EQ(result["message"], "备份已还原，页面将自动刷新。还原前的数据已另存为一份本地备份；生成的视频未被改动。");
  EXPECT_EQ(result["includes_profiles"], true);
  EXPECT_EQ(result["includes_tasks"], true);
  // One row means that p2 is gone: the restore replaces the data and does not merge the package
  // into it.
  EXPECT_EQ(store.query("SELECT name FROM products ORDER BY id").size(), 1U);
  EXPECT_EQ(store.query("SELECT name FROM products")[0].text("name"), "保温杯");
  EXPECT_EQ(count_of(store.database, "generation_jobs"), 1);
  EXPECT_EQ(read_file_bytes(products() / "p1" / "a.png"), "image-1");
  EXPECT_FALSE(fs::exists(products() / "p2"));
  EXPECT_TRUE(fs::exists(store.root / "profiles" / "shop-a" / "Default" / "Preferences"));
  EXPECT_EQ(integrity_of(store.database), "ok");
  EXPECT_TRUE(work_folders().empty());

  const auto& pre = result["pre_restore_backup"];
  EXPECT_EQ(pre["label"], "pre-restore");
  EXPECT_EQ(pre["includes_tasks"], true);
  // The package made by hand and the pre-restore one. The restore leaves the backups folder's
  // packages in place although it replaces the data beside them.
  EXPECT_EQ(service.list_backups().size(), 2U);
  // The replaced data is in the pre-restore package: restoring it brings the second product back.
  service.restore_saved_backup(pre["name"].get<std::string>());
  EXPECT_EQ(count_of(store.database, "products"), 2);
  EXPECT_EQ(read_file_bytes(products() / "p2" / "b.png"), "image-new");
}

TEST_F(BackupService, PackageWithoutTaskDataEmptiesTheTaskTablesAndThePreRestorePackageKeepsThem) {
  const auto saved = service.create_backup(false, false);
  EXPECT_EQ(saved["includes_tasks"], false);
  const auto result = service.restore_saved_backup(saved["name"].get<std::string>());
  // The job row from SetUp was still in the store when the restore began, so the zero for
  // generation_jobs shows that the restore clears rows the package does not carry.
  for (const char* table : {"publication_task_events", "publication_tasks", "video_assets", "execution_events",
                            "script_generation_batches", "script_generation_runs", "generation_jobs", "language_tasks",
                            "task_groups"}) {
    EXPECT_EQ(count_of(store.database, table), 0) << table;
  }
  EXPECT_EQ(count_of(store.database, "products"), 1);
  EXPECT_EQ(result["includes_tasks"], false);
  // The pre-restore package carries task data even though the restored one has none. Without that,
  // the rows just cleared could not be brought back by the restore that follows.
  EXPECT_EQ(result["pre_restore_backup"]["includes_tasks"], true);
  service.restore_saved_backup(result["pre_restore_backup"]["name"].get<std::string>());
  EXPECT_EQ(count_of(store.database, "generation_jobs"), 1);
}

TEST_F(BackupService, SnapshotResetsTheRuntimeRowsAndDropsTheLeases) {
  // The lease runs until 2999, so it cannot simply have expired by the time of the checks. An
  // empty owner afterwards can come only from a reset.
  store.exec("UPDATE worker_runtime SET status = 'running', worker_pid = 4242, stop_requested_at = 'x', "
             "lease_owner_id = 'w1', lease_expires_at = '2999-01-01T00:00:00' WHERE id = 1");
  store.exec("INSERT INTO profile_session_locks (resource_kind, resource_id, owner_id, purpose, acquired_at, heartbeat_at, "
             "expires_at) VALUES ('doubao', 'a', 'ui:1', '手工打开豆包', 'x', 'x', '2999-01-01T00:00:00')");
  const auto saved = service.create_backup();
  service.restore_saved_backup(saved["name"].get<std::string>());
  // The test looks at the result of backup and restore together and does not tell which of the two
  // resets the row.
  const auto worker = store.query(
      "SELECT status, worker_pid, stop_requested_at, message, lease_owner_id, lease_expires_at FROM worker_runtime "
      "WHERE id = 1");
  ASSERT_EQ(worker.size(), 1U);
  EXPECT_EQ(worker[0].text("status"), "stopped");
  EXPECT_TRUE(worker[0].is_null("worker_pid"));
  EXPECT_TRUE(worker[0].is_null("stop_requested_at"));
  EXPECT_EQ(worker[0].text("message"), "Restored backup: Worker stopped");
  // The snapshot's lease holder is gone: a new worker must not wait for the lease to expire.
  EXPECT_EQ(worker[0].text("lease_owner_id"), "");
  EXPECT_TRUE(worker[0].is_null("lease_expires_at"));
  EXPECT_EQ(count_of(store.database, "profile_session_locks"), 0);
}

TEST_F(BackupService, SwapFailingAtItsLastStepLeavesEveryCommittedRow) {
  // The package's store passes the integrity check, but the schema set-up cannot index a view.
  test::TempDir folder("korv-broken-db");
  LocalDatabase(folder / "korvel.db").connect([](RetryingConnection& conn) {
    conn.executescript("CREATE VIEW task_groups AS SELECT 1 AS id;");
  });
  const std::string broken = read_file_bytes(folder / "korvel.db");
  fs::create_directories(backups());
  write_test_package(backups() / "broken.zip", {{"database/korvel.db", broken, std::nullopt}, {"products/p9/z.png", "other", std::nullopt}});
  // The writer lives until the end of the test, so it is present during both the swap and the
  // rollback. In SQLite's write-ahead mode a committed row may still be in the log beside the main
  // file, and a rollback that brought back the main file alone would lose it.
  const IdleWriter writer(store.database.path(),
                         "INSERT INTO products (id, name, created_at, updated_at) VALUES ('p2', '日志中的商品', 'x', 'x')");

  // An SqliteError instead of a 422 refusal shows that the package got past the checks and failed
  // later, during the swap.
  EXPECT_THROW(service.restore_saved_backup("broken.zip"), SqliteError);
  EXPECT_EQ(integrity_of(store.database), "ok");
  // p1 from SetUp and p2 from the writer.
  EXPECT_EQ(count_of(store.database, "products"), 2);
  EXPECT_EQ(count_of(store.database, "generation_jobs"), 1);
  // Files are rolled back together with the database: the old image is back and the package's p9
  // folder is gone.
  EXPECT_EQ(read_file_bytes(products() / "p1" / "a.png"), "image-1");
  EXPECT_FALSE(fs::exists(products() / "p9"));
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(BackupService, ListSkipsPackagesWithoutAValidManifest) {
  fs::create_directories(backups());
  test::write_file(backups() / "garbage.zip", "not a zip");
  // The database entry is just the text "db". Listing judges a package by its manifest and does
  // not open the database inside.
  write_test_package(backups() / "bad-format.zip", {{"database/korvel.db", "db", std::nullopt}}, [](auto& m) { m["format"] = "x"; });
  write_test_package(backups() / "no-created-at.zip", {{"database/korvel.db", "db", std::nullopt}}, [](auto& m) { m.erase("created_at"); });
  // This manifest lacks two optional fields and must still be listed: missing task information
  // counts as included, and a missing label becomes "manual". A missing created_at, by contrast,
  // drops the package above.
  write_test_package(backups() / "old.zip", {{"database/korvel.db", "db", std::nullopt}}, [](auto& m) {
    m.erase("includes_tasks");
    m.erase("label");
  });
  const auto list = service.list_backups();
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0]["name"], "old.zip");
  EXPECT_EQ(list[0]["includes_tasks"], true);
  EXPECT_EQ(list[0]["includes_profiles"], false);
  EXPECT_EQ(list[0]["label"], "manual");
  EXPECT_EQ(list[0]["size"], fs::file_size(backups() / "old.zip"));
}

TEST_F(BackupService, NamesAreCheckedBeforeAnyFileIsTouched) {
  fs::create_directories(backups());
  test::TempDir outside("korv-backup-outside");
  test::write_file(outside / "elsewhere.zip", "x");
  // The link's name is well formed and its target exists, so neither the name rule nor the
  // existence rule would refuse it. The path has to be resolved to notice that it leaves the
  // backups folder.
  fs::create_symlink(outside / "elsewhere.zip", backups() / "link.zip");
  // The three messages stand for three successive checks: the form of the name, where the path
  // leads, and whether the file exists. "missing.zip" passes the first two and fails on the third.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "备份文件名无效"},          {"a/b.zip", "备份文件名无效"},     {"..", "备份文件名无效"},
      {"x.txt", "备份文件名无效"},     {"a\\b.zip", "备份文件名无效"},    {"link.zip", "备份文件路径无效"},
      {"missing.zip", "备份文件不存在"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status_error_of([&] { service.get_backup_path(name); }), "422 " + message);
  }
  EXPECT_EQ(status_error_of([&] { service.begin_upload("backup.tar"); }), "422 请选择 .zip 格式的备份文件");
  // The extension is compared without regard to case.
  EXPECT_NE(service.begin_upload("BACKUP.ZIP"), nullptr);
}

}  // namespace
}  // namespace korv::console
