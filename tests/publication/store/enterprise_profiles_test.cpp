// Seller-centre profiles and their shops: creation with its folder, rename, login confirmation,
// the list, the automation key, deletion with everything that hangs on a profile, and the shop
// operations by market type.
#include <gtest/gtest.h>

#include <filesystem>

#include "publication/store/repository_enterprise_profiles.h"
#include "publication/store/repository_enterprise_shops.h"
#include "store/profiles/profile_sessions.h"
#include "store/requests/publication_requests.h"
#include "support/publication_store.h"
#include "support/temp_dir.h"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::status_error_of;

// Runs the profile and shop operations against a real store and checks both the JSON they answer
// and what they leave in tables and folders. A test sets up rows through the inherited row helpers
// or a real creation, calls a family built on the shared context, then reads the outcome back with
// value and count. Refusals are compared as a single string of status code and message. Steps
// within a test build on the rows, folders and clock left by the steps before them, so their order
// cannot be changed freely.
class EnterpriseProfileTest : public testing::PublicationStoreTest {
 protected:
  // Returned by value and built anew on each call, so one call can affect the next only through
  // the store and the folders, not through a family object kept alive by the test.
  EnterpriseProfileFamily profiles() const { return EnterpriseProfileFamily(context()); }
  EnterpriseShopFamily shops() const { return EnterpriseShopFamily(context()); }

  nlohmann::ordered_json create(const std::string& name) const {
    return profiles().create_enterprise_profile(schemas::EnterpriseProfileCreate{name});
  }
  std::string create_error(const std::string& name) const {
    return status_error_of([&] { create(name); });
  }
  schemas::EnterpriseShopCreate shop_request(const std::string& profile_id, const std::string& name,
                                             const std::string& market_type = "western",
                                             const std::string& automation_key = "auto") const {
    schemas::EnterpriseShopCreate request;
    request.enterprise_profile_id = profile_id;
    request.name = name;
    request.market_type = market_type;
    request.automation_key = automation_key;
    // Differs on purpose from the content-hub template that creation is expected to answer, so the
    // test of market routes would notice if the requested address were kept.
    request.publish_url = "https://example.test/{country_code}";
    return request;
  }
};

TEST_F(EnterpriseProfileTest, CreationMakesTheFolderAndRefusesNamesAndFolders) {
  // The surrounding spaces must be gone from the name, the folder and the stored path alike; the
  // checks below all use the trimmed form.
  const auto created = create(" 主店 ");
  EXPECT_EQ(created["name"], "主店");
  EXPECT_EQ(created["status"], "login_pending");
  // canonical throws when the path does not exist, so this line also proves that the folder was
  // made, besides comparing the fully resolved path.
  EXPECT_EQ(created["local_path"], fs::canonical(enterprise_root() / "主店").string());
  EXPECT_EQ(created["resolved_local_path"], created["local_path"]);
  EXPECT_TRUE(created["session_lock"].is_null());
  // The row keeps a path relative to the application folder, while the answer above carries the
  // absolute one.
  EXPECT_EQ(value("SELECT local_path FROM enterprise_profiles WHERE name = '主店'"), "tiktok-shop-profiles/主店");

  fs::create_directories(enterprise_root() / "已有目录");
  test::TempDir elsewhere("korv-elsewhere");
  // The link has a free profile name but leads to a real folder outside the enterprise root. It
  // must be refused as invalid and not merely as already existing, which keeps a profile from
  // being placed outside the root.
  fs::create_directory_symlink(elsewhere.path(), enterprise_root() / "外链");
  // The cases also fix the order of the checks. 主店 has both a row and a folder by now and must
  // report the duplicate name, while 已有目录 has a folder without a row and reports the folder.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"a/b", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"结尾.", "422 Profile 名称不能包含路径或 Windows 非法字符"},
      {"主店", "422 已存在同名企业 Profile"},
      {"已有目录", "422 同名企业 Profile 目录已存在"},
      {"外链", "422 企业 Profile 目录无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.name), c.error) << c.name;
  // Still the one profile made at the start: none of the five refusals may leave a row behind.
  EXPECT_EQ(count("enterprise_profiles"), 1);
}

TEST_F(EnterpriseProfileTest, RenameKeepsTheFolder) {
  const std::string id = create("甲")["id"];
  create("乙");
  auto rename_error = [&](const std::string& profile_id, const std::string& name) {
    return status_error_of([&] { profiles().update_enterprise_profile(profile_id, schemas::EnterpriseProfileUpdate{{name}}); });
  };
  // U+3000 is the ideographic space, so the trimming has to cover more than ASCII blanks for this
  // name to count as empty.
  EXPECT_EQ(rename_error(id, " \u3000"), "422 企业 Profile 名称不能为空");
  EXPECT_EQ(rename_error("missing", "丙"), "404 企业 Profile 不存在");
  EXPECT_EQ(rename_error(id, "乙"), "422 已存在同名企业 Profile");
  // A display name needs no folder-name rule.
  const auto renamed = profiles().update_enterprise_profile(id, schemas::EnterpriseProfileUpdate{{" 甲/新 "}});
  EXPECT_EQ(renamed["name"], "甲/新");
  // The folder stays 甲 although the profile is now called 甲/新. Moving it on rename would need a
  // legal folder name and would break the stored path.
  EXPECT_EQ(value("SELECT local_path FROM enterprise_profiles WHERE id = ?", {id}), "tiktok-shop-profiles/甲");
}

// The lease is released before the login is judged, and that release has to outlive the refusal.
// If both sat in one transaction undone by the error, the profile would stay held after a failed
// confirmation.
TEST_F(EnterpriseProfileTest, LoginConfirmationReleasesTheWindowLeaseEvenWhenItRefuses) {
  const std::string id = create("登录")["id"];
  const std::string window = "ui:0123456789abcdef0123456789abcdef";
  profile_sessions::acquire(store.database, "enterprise", id, window, "手工打开企业后台", 7200, *store.clock);
  // Creation made an empty folder, so there is no browser data to show that anyone has logged in
  // yet.
  EXPECT_EQ(status_error_of([&] { profiles().confirm_enterprise_profile_login(id); }),
            "422 请先在打开的 Chrome 中完成企业后台登录并关闭浏览器窗口");
  // Zero here means the window's lease was really given up, although the call ended in an error.
  EXPECT_EQ(count("profile_session_locks"), 0);
  EXPECT_EQ(status_error_of([&] { profiles().confirm_enterprise_profile_login("missing"); }), "404 企业 Profile 不存在");

  // A run's lease is not the window's: it stays.
  profile_sessions::acquire(store.database, "enterprise", id, "publication:t1", "发布", 7200, *store.clock);
  // Local State is a file Chrome keeps at the top of its user data folder. An empty JSON object is
  // enough for the confirmation to succeed, so the presence of the file counts here and no login
  // content is needed.
  testing::write_file(enterprise_root() / "登录" / "Local State", "{}");
  const auto confirmed = profiles().confirm_enterprise_profile_login(id);
  EXPECT_EQ(confirmed["status"], "available");
  // The stamp comes from the store's clock, which this test does not advance, so the literal time
  // holds.
  EXPECT_EQ(confirmed["last_verified_at"], "2026-12-21T10:00:00");
  // The answer must show the run's lease that is still in place, which tells a caller that the
  // profile is available but in use.
  EXPECT_EQ(confirmed["session_lock"]["purpose"], "发布");
  EXPECT_EQ(count("profile_session_locks"), 1);
}

// The creation times run against the order of the names, so listing by name and choosing the
// automation key by age cannot be mistaken for one another. Among s0, s1, s2 and s3 just s1 and s2
// are both enabled and top level.
TEST_F(EnterpriseProfileTest, ListCarriesEnabledTopLevelShopsByNameAndTheAutomationKey) {
  profile("p1", "available", "A 店");
  profile("p2", "login_pending", "B 店");
  // The empty address is stored as it is; the list must fill in the template when it answers, as
  // checked further down.
  shop({.id = "s2", .profile_id = "p1", .automation_key = "asia_direct", .created_at = "2026-12-02T00:00:00", .publish_url = ""});
  shop({.id = "s1", .profile_id = "p1", .automation_key = "western_quality_check_v1", .created_at = "2026-12-03T00:00:00"});
  shop({.id = "s0", .profile_id = "p1", .created_at = "2026-12-01T00:00:00", .enabled = 0});
  shop({.id = "s3", .profile_id = "p1", .parent_id = "s1"});

  const auto list = profiles().list_enterprise_profiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "B 店");
  // A profile without shops answers an empty array and not null, so a reader can loop over it
  // without a check.
  EXPECT_EQ(list[1]["shops"], json::array());
  ASSERT_EQ(list[0]["shops"].size(), 2u);
  EXPECT_EQ(list[0]["shops"][0]["id"], "s1");
  EXPECT_EQ(list[0]["shops"][1]["id"], "s2");
  EXPECT_EQ(list[0]["shops"][1]["publish_url"], "https://{seller_host}/content-hub?shop_region={country_code}");
  // A folder that was never made still answers its resolved place.
  EXPECT_EQ(list[0]["resolved_local_path"], (enterprise_root() / "p1").string());

  // The oldest enabled top-level shop decides. s0 of 1 December is disabled, so s2 of 2 December
  // wins over s1 of 3 December, although s1 comes first in the list.
  EXPECT_EQ(profiles().get_enterprise_profile_automation_key("p1"), "asia_direct");
  EXPECT_EQ(profiles().get_enterprise_profile_automation_key("p2"), "default");
  // An empty key on the deciding shop answers the same default as a profile that has no shop at
  // all.
  store.exec("UPDATE stores SET automation_key = '' WHERE id = 's2'");
  EXPECT_EQ(profiles().get_enterprise_profile_automation_key("p1"), "default");
}

// Walks through the obstacles one after the other: a live lease, a busy task, an unknown id and a
// failing row deletion. Each obstacle is cleared before the next is tried, because the earlier one
// would otherwise hide it.
TEST_F(EnterpriseProfileTest, DeletionRefusesWhileHeldOrBusyAndLeavesEverythingInPlace) {
  const std::string id = create("忙碌")["id"];
  shop({.id = "s1", .profile_id = id});
  product("pr");
  asset("a1", "pr");
  const fs::path folder = enterprise_root() / "忙碌";

  profile_sessions::acquire(store.database, "enterprise", id, "ui:0123456789abcdef0123456789abcdef", "手工打开企业后台",
                            7200, *store.clock);
  EXPECT_EQ(status_error_of([&] { profiles().delete_enterprise_profile(id); }),
            "422 该企业 Profile 正在被浏览器流程占用，关闭窗口后再删除。");
  // An expired lease no longer holds it.
  store.clock->advance(std::chrono::hours(3));
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = id, .status = "ready_for_manual_publish"});
  EXPECT_EQ(status_error_of([&] { profiles().delete_enterprise_profile(id); }),
            "422 该企业 Profile 有正在准备或待人工发布的任务，无法删除");
  EXPECT_EQ(status_error_of([&] { profiles().delete_enterprise_profile("missing"); }), "404 企业 Profile 不存在");

  // A row that names the shop without cascading (a batch of another profile) fails the row
  // deletions: the folder comes back and every row stays.
  store.exec("UPDATE publication_tasks SET status = 'failed'");
  profile("other");
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, created_at, updated_at) VALUES ('b-other', 's1', 'other', 'all', 'manual', "
             "'capacity', '2026-12-21', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");
  // The database error itself comes through, not a status error, because the foreign key of
  // b-other stops the removal of s1.
  EXPECT_THROW(profiles().delete_enterprise_profile(id), SqliteIntegrityError);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(count("enterprise_profiles WHERE id = ?", {id}), 1);
  // The task and the shop must both survive: whatever was deleted before the failing statement has
  // to be rolled back with it.
  EXPECT_EQ(count("publication_tasks"), 1);
  EXPECT_EQ(count("stores"), 1);
}

TEST_F(EnterpriseProfileTest, DeletionRemovesWhatHangsOnTheProfileAndTrashesTheFolder) {
  const std::string id = create("旧店")["id"];
  // Marks the folder, so that the end of the test can tell a moved folder from a newly made empty
  // one.
  testing::write_file(enterprise_root() / "旧店" / "Local State", "{}");
  profile("keep");
  shop({.id = "s1", .profile_id = id});
  shop({.id = "s1-us", .profile_id = id, .parent_id = "s1"});
  shop({.id = "k1", .profile_id = "keep"});
  product("pr");
  for (const char* a : {"a1", "a2", "a3"}) asset(a, "pr", "published");
  // Puts one video on the shop, one on its sub-shop and one on the shop of the other profile.
  // After the deletion the first two must lose the reference and the third must keep it.
  store.exec("UPDATE video_assets SET published_store_id = CASE id WHEN 'a1' THEN 's1' WHEN 'a2' THEN 's1-us' ELSE 'k1' END");
  // None of these five statuses blocks the deletion, drafts included. Their tasks, t1 to t5, go
  // with the profile.
  const char* finished[] = {"draft", "failed", "attention", "cancelled", "manually_confirmed"};
  int n = 0;
  for (const char* status : finished) task({.id = "t" + std::to_string(++n), .asset_id = "a1", .shop_id = "s1", .profile_id = id, .status = status});
  task({.id = "kept", .asset_id = "a3", .shop_id = "k1", .profile_id = "keep"});
  store.exec("INSERT INTO publication_task_events (id, publication_task_id, event_type, created_at) "
             "VALUES ('e1', 't1', 'reset', '2026-12-21T09:00:00')");
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, created_at, updated_at) VALUES ('b1', 's1', ?, 'all', 'manual', "
             "'capacity', '2026-12-21', '2026-12-21T00:00:00', '2026-12-21T00:00:00')",
             {id});
  // This row hangs on the sub-shop, so it disappears only if the cleanup covers child shops
  // besides the top-level one.
  store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, updated_at) "
             "VALUES ('s1-us', 'US', 'k', 'n', '2026-12-21T00:00:00')");
  store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
             "created_at, updated_at) VALUES ('m1', 's1', 'US', 'k', 'n', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");
  store.exec("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, "
             "created_at, updated_at) VALUES ('l1', 'pr', 's1', 'US', '17', '2026-12-21T00:00:00', '2026-12-21T00:00:00')");

  profiles().delete_enterprise_profile(id);

  for (const char* table : {"publication_task_events", "publication_batches", "publication_account_runtime",
                            "tiktok_publish_account_mappings", "product_listing_mappings"})
    EXPECT_EQ(count(table), 0) << table;
  EXPECT_EQ(count("publication_tasks"), 1);
  EXPECT_EQ(value("SELECT group_concat(id) FROM stores"), "k1");
  EXPECT_EQ(value("SELECT group_concat(id) FROM enterprise_profiles"), "keep");
  // The inner query sorts by id, so the joined text reads a1, a2, a3. The videos themselves stay;
  // just the link to a deleted shop is cleared.
  EXPECT_EQ(value("SELECT group_concat(COALESCE(published_store_id, '-'), ',') FROM (SELECT * FROM video_assets ORDER BY id)"),
            "-,-,k1");
  EXPECT_FALSE(fs::exists(enterprise_root() / "旧店"));
  const fs::path trash = store.root.app() / "trash" / "tiktok-shop-profiles";
  // Asserted rather than expected, because the iterator below throws on a folder that does not
  // exist.
  ASSERT_TRUE(fs::is_directory(trash));
  const auto entry = *fs::directory_iterator(trash);
  // rfind with position 0 tests for a prefix: the old folder name, then the clock's time as
  // 20261221100000. What follows the last dash is left open.
  EXPECT_EQ(entry.path().filename().string().rfind("旧店-20261221100000-", 0), 0u) << entry.path();
  EXPECT_TRUE(fs::exists(entry.path() / "Local State"));
}

TEST_F(EnterpriseProfileTest, ShopsTakeTheRouteOfTheirMarketType) {
  profile("p1");
  // The market type alone decides the stored key. The same requested western_quality_check_v1
  // becomes default for western and asia_direct for apac.
  const struct {
    std::string market_type;
    std::string automation_key;
    std::string stored_key;
  } cases[] = {
      {"western", "auto", "default"},
      {"western", "western_quality_check_v1", "default"},
      {"apac", "western_quality_check_v1", "asia_direct"},
      {"apac", "default", "asia_direct"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a name of its own, as a repeated name within the profile would
    // be refused. The blanks around it must be trimmed.
    const auto shop = shops().create_enterprise_shop(shop_request("p1", " 店" + std::to_string(++n) + " ", c.market_type, c.automation_key));
    EXPECT_EQ(shop["name"], "店" + std::to_string(n));
    EXPECT_EQ(shop["automation_key"], c.stored_key) << c.market_type << " " << c.automation_key;
    EXPECT_EQ(shop["publish_url"], "https://{seller_host}/content-hub?shop_region={country_code}");
    EXPECT_EQ(shop["market_type"], c.market_type);
    EXPECT_EQ(shop["enabled"], 1);
    // Reads the column as well, so a key that was corrected just in the answer would not pass.
    EXPECT_EQ(value("SELECT automation_key FROM stores WHERE id = ?", {shop["id"].get<std::string>()}), c.stored_key);
  }
  // A missing profile is bad input when creating a shop, hence 422, while a shop that is not found
  // under its profile answers 404 further down.
  EXPECT_EQ(status_error_of([&] { shops().create_enterprise_shop(shop_request("missing", "店9")); }), "422 企业 Profile 不存在");
  EXPECT_EQ(status_error_of([&] { shops().create_enterprise_shop(shop_request("p1", "店1")); }), "422 已存在同名企业店铺");

  const std::string id = value("SELECT id FROM stores WHERE name = '店1'");
  schemas::EnterpriseShopUpdate update;
  update.name = "店1新";
  update.market_type = "apac";
  const auto changed = shops().update_enterprise_shop("p1", id, update);
  EXPECT_EQ(changed["market_type"], "apac");
  EXPECT_EQ(changed["automation_key"], "asia_direct");
  EXPECT_EQ(changed["updated_at"], "2026-12-21T10:00:00");
  // Without a market type the stored one stays.
  update.market_type.reset();
  update.name = "店1";
  EXPECT_EQ(shops().update_enterprise_shop("p1", id, update)["automation_key"], "asia_direct");
  update.name = "店2";
  EXPECT_EQ(status_error_of([&] { shops().update_enterprise_shop("p1", id, update); }), "422 已存在同名企业店铺");
  EXPECT_EQ(status_error_of([&] { shops().update_enterprise_shop("other", id, update); }), "404 企业店铺不存在");
  store.exec("UPDATE stores SET enabled = 0 WHERE id = ?", {id});
  // Goes back to the shop's own name, so that the refusal below can come from the disabled state
  // and not from the name 店2 being taken.
  update.name = "店1";
  EXPECT_EQ(status_error_of([&] { shops().update_enterprise_shop("p1", id, update); }), "404 企业店铺不存在");
}

TEST_F(EnterpriseProfileTest, ShopDeletionRefusesBusyTasksAndRemovesTheRest) {
  profile("p1");
  shop({.id = "s1", .profile_id = "p1"});
  shop({.id = "s1-us", .profile_id = "p1", .parent_id = "s1"});
  shop({.id = "s2", .profile_id = "p1"});
  product("pr");
  asset("a1", "pr", "published");
  // Points the video at the sub-shop, so the last check shows that references to a child are
  // cleared too.
  store.exec("UPDATE video_assets SET published_store_id = 's1-us'");
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .status = "filling"});
  task({.id = "t2", .asset_id = "a1", .shop_id = "s2", .profile_id = "p1"});

  EXPECT_EQ(status_error_of([&] { shops().delete_enterprise_shop("p1", "s1"); }), "422 该店铺有正在准备或待人工发布的任务，无法删除");
  EXPECT_EQ(status_error_of([&] { shops().delete_enterprise_shop("p1", "s1-us"); }), "404 企业店铺不存在");
  // s1 still has a busy task here, yet the answer is 404: the shop is looked up under the given
  // profile before its tasks are examined.
  EXPECT_EQ(status_error_of([&] { shops().delete_enterprise_shop("other", "s1"); }), "404 企业店铺不存在");

  // Attention does not count as busy, so this one change opens the way for the deletion.
  store.exec("UPDATE publication_tasks SET status = 'attention' WHERE id = 't1'");
  store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, updated_at) "
             "VALUES ('s1', 'US', 'k', 'n', '2026-12-21T00:00:00')");
  shops().delete_enterprise_shop("p1", "s1");
  // s1-us has gone together with its parent, although it could not be deleted directly.
  EXPECT_EQ(value("SELECT group_concat(id) FROM stores"), "s2");
  EXPECT_EQ(value("SELECT group_concat(id) FROM publication_tasks"), "t2");
  EXPECT_EQ(count("publication_account_runtime"), 0);
  // The value helper answers <null> for an SQL NULL, so the video is still there and has just lost
  // its shop.
  EXPECT_EQ(value("SELECT published_store_id FROM video_assets"), "<null>");
}

}  // namespace
}  // namespace korv
