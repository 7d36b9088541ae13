// Product listing and publish account mappings: the shared upserts, the operator's operations,
// the identity rule of publish accounts and the disabling after a platform refusal.
#include <gtest/gtest.h>

#include "publication/store/account_identity.h"
#include "publication/store/repository_listing_mappings.h"
#include "publication/store/repository_publish_accounts.h"
#include "store/requests/publication_requests.h"
#include "support/publication_store.h"

namespace korv {
namespace {

using nlohmann::json;
using testing::status_error_of;

// Tests two kinds of mapping on one product, one profile and two shops: the TikTok product id per
// shop and country, and the publish accounts of a shop. The step helpers call the shared upserts
// directly on a connection, while the families go through the operator's operations with their
// refusals. Both write the same tables, so a test can save through one and read through the other.
// The later tests also drive the changes a task's failure makes: a listing sent to review and an
// account disabled.
class MappingTest : public testing::PublicationStoreTest {
 protected:
  MappingTest() {
    product("pr");
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p1"});
  }
  ProductListingMappingFamily listings() const { return ProductListingMappingFamily(context()); }
  PublishAccountMappingFamily accounts() const { return PublishAccountMappingFamily(context()); }

  // Answers what the shared step reports: false for a blank product id with nothing stored, true
  // when a mapping was written. Product is fixed to pr, so shop and country choose the row.
  bool listing_step(const std::string& shop_id, const std::string& code, const std::string& id,
                    const std::string& source = "platform_success") const {
    return store.database.connect([&](RetryingConnection& conn) {
      return upsert_product_listing_mapping(conn, *context(), "pr", shop_id, code, id, source);
    });
  }
  bool account_step(const std::string& key, const std::string& name, const std::string& source = "platform_success",
                    const std::string& code = "US") const {
    return store.database.connect([&](RetryingConnection& conn) {
      return upsert_tiktok_publish_account_mapping(conn, *context(), "s1", code, key, name, source);
    });
  }
  // Each mapping of s1 as "key|name|status", by key, then name.
  std::string account_rows() const {
    return value("SELECT group_concat(r, ';') FROM (SELECT account_key || '|' || account_name || '|' || status AS r "
                 "FROM tiktok_publish_account_mappings WHERE shop_id = 's1' ORDER BY account_key, account_name)");
  }
  schemas::TikTokPublishAccountMappingUpsert account_request(const std::string& key, const std::string& name,
                                                             const std::string& status = "enabled") const {
    schemas::TikTokPublishAccountMappingUpsert request;
    // Lower case on purpose, so the operator's account operations have to normalise the code
    // before they save or match it.
    request.country_code = "us";
    request.account_key = key;
    request.account_name = name;
    request.status = status;
    return request;
  }
};

TEST_F(MappingTest, ListingUpsertTrimsNormalisesAndLiftsAReview) {
  EXPECT_FALSE(listing_step("s1", "US", " \u3000"));
  EXPECT_EQ(count("product_listing_mappings"), 0);
  // Shows the clean-up in one call: " us" becomes US, " 1729 " becomes 1729, and a source of 100
  // characters is cut to 80.
  EXPECT_TRUE(listing_step("s1", " us", " 1729 ", std::string(100, 'x')));
  EXPECT_EQ(value("SELECT country_code || '|' || tiktok_product_id || '|' || status || '|' || length(source) "
                  "FROM product_listing_mappings"),
            "US|1729|active|80");

  product("other");
  asset("a1", "pr");
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .product_reference = "1729"});
  task({.id = "t2", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1"});
  // t2 carries no product reference, so there is no listing id to blame and the mapping must stay
  // active.
  listings().mark_product_listing_mapping_needs_review_for_task("t2", "没有引用");
  EXPECT_EQ(value("SELECT status FROM product_listing_mappings"), "active");
  // t1 refers to 1729, the id now saved. The reason of 1200 characters is stored as its first
  // 1000.
  listings().mark_product_listing_mapping_needs_review_for_task("t1", std::string(1200, 'r'));
  EXPECT_EQ(value("SELECT status || '|' || length(failure_reason) || '|' || last_failed_at FROM product_listing_mappings"),
            "needs_review|1000|2026-12-21T10:00:00");
  // A mapping under review must not be handed out for publishing, so resolving answers nothing
  // although the row exists.
  EXPECT_FALSE(listings().resolve_product_listing_mapping("pr", "s1", "US"));

  // A new id for the same product, shop and country replaces the old one in place. It also lifts
  // the review by clearing the failure time and the reason, which is why the expected text ends in
  // a bar with nothing after it.
  EXPECT_TRUE(listing_step("s1", "US", "1730", "confirmed_publish"));
  EXPECT_EQ(value("SELECT tiktok_product_id || '|' || status || '|' || source || '|' || COALESCE(last_failed_at, '-') || '|' || "
                  "failure_reason FROM product_listing_mappings"),
            "1730|active|confirmed_publish|-|");
  EXPECT_EQ(count("product_listing_mappings"), 1);
  const auto resolved = listings().resolve_product_listing_mapping("pr", "s1", "us");
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["country"], "美国");
}

TEST_F(MappingTest, OperatorListingOperations) {
  // The fields are shop, country and product id in that order. The lower-case gb must come back as
  // GB with its Chinese country name.
  schemas::ProductListingMappingUpsert request{"s2", "gb", "88"};
  const auto saved = listings().upsert_product_listing_mapping("pr", request);
  EXPECT_EQ(saved["source"], "manual");
  EXPECT_EQ(saved["country_code"], "GB");
  EXPECT_EQ(saved["country"], "英国");
  EXPECT_EQ(saved["shop_name"], "店铺 s2");
  EXPECT_EQ(saved["enterprise_profile_name"], "企业 p1");
  listings().upsert_product_listing_mapping("pr", {"s1", "US", "77"});
  const auto list = listings().list_product_listing_mappings("pr");
  ASSERT_EQ(list.size(), 2u);
  // s1 comes first although it was saved second, so the list does not follow the order of
  // insertion.
  EXPECT_EQ(list[0]["shop_id"], "s1");

  shop({.id = "sub", .profile_id = "p1", .parent_id = "s1"});
  const struct {
    std::string product;
    schemas::ProductListingMappingUpsert request;
    std::string error;
  } refusals[] = {
      {"missing", {"s1", "US", "1"}, "404 商品不存在"},
      {"pr", {"s1", "ZZ", "1"}, "422 请选择支持的发布国家"},
      {"pr", {"sub", "US", "1"}, "422 请选择有效的企业店铺"},
      {"pr", {"nowhere", "US", "1"}, "422 请选择有效的企业店铺"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(status_error_of([&] { listings().upsert_product_listing_mapping(r.product, r.request); }), r.error) << r.request.shop_id;
  EXPECT_EQ(status_error_of([&] { listings().list_product_listing_mappings("missing"); }), "404 商品不存在");
  EXPECT_EQ(status_error_of([&] { listings().resolve_product_listing_mapping("pr", "s1", "ZZ"); }), "422 请选择支持的发布国家");
  // The id is real but belongs to pr. Deleting needs the product and the mapping to match, and a
  // mismatch looks the same as a missing row.
  EXPECT_EQ(status_error_of([&] { listings().delete_product_listing_mapping("other", saved["id"].get<std::string>()); }),
            "404 商品 ID 映射不存在");
  listings().delete_product_listing_mapping("pr", saved["id"].get<std::string>());
  EXPECT_EQ(count("product_listing_mappings"), 1);
}

// An account is identified by its key when it has one and by its name otherwise. The steps follow
// the same table as it fills, so the row text after each group shows which row a call has hit.
TEST_F(MappingTest, AccountUpsertsFollowTheIdentity) {
  // With neither a key nor a name there is nothing to identify, so the step answers false.
  EXPECT_FALSE(account_step(" ", ""));
  EXPECT_TRUE(account_step("K1", "旧名"));
  // A key with a new display name renames its row; an empty name keeps it.
  EXPECT_TRUE(account_step(" K1 ", "新名"));
  EXPECT_TRUE(account_step("K1", ""));
  // Name-only accounts are their own rows, never the keyed row that shares the name.
  EXPECT_TRUE(account_step("", "新名"));
  // Hits the row of the call before and updates its source. A second row would show up in the text
  // below.
  EXPECT_TRUE(account_step("", "新名", "confirmed_publish"));
  EXPECT_EQ(account_rows(), "|新名|enabled;K1|新名|enabled");
  EXPECT_EQ(value("SELECT source FROM tiktok_publish_account_mappings WHERE account_key = ''"), "confirmed_publish");

  // A disabled account stays disabled through the upsert step.
  store.exec("UPDATE tiktok_publish_account_mappings SET status = 'disabled' WHERE account_key = 'K1'");
  // Success on the platform may rename a disabled account but must not enable it again; that is
  // left to the operator's own operation, tested next.
  EXPECT_TRUE(account_step("K1", "再改名"));
  EXPECT_EQ(account_rows(), "|新名|enabled;K1|再改名|disabled");
}

TEST_F(MappingTest, OperatorAccountOperations) {
  const auto disabled = accounts().upsert_tiktok_publish_account_mapping("p1", "s1", account_request("K1", "账号一", "disabled"));
  EXPECT_EQ(disabled["status"], "disabled");
  // The request gives no reason, so the operation supplies this text itself.
  EXPECT_EQ(disabled["disabled_reason"], "由操作员手动禁用");
  EXPECT_EQ(disabled["disabled_at"], "2026-12-21T10:00:00");
  EXPECT_EQ(disabled["source"], "manual");
  EXPECT_EQ(disabled["country"], "美国");
  // A disabled account is never resolved, and at this point the shop has no other.
  EXPECT_FALSE(accounts().resolve_tiktok_publish_account_mapping("p1", "s1", "US"));

  store.clock->advance(std::chrono::seconds(60));
  // Unlike the shared step, the operator's save sets the status outright and wipes the reason and
  // time of the earlier disabling.
  const auto enabled = accounts().upsert_tiktok_publish_account_mapping("p1", "s1", account_request("K1", "账号一"));
  EXPECT_EQ(enabled["status"], "enabled");
  EXPECT_EQ(enabled["disabled_reason"], "");
  EXPECT_TRUE(enabled["disabled_at"].is_null());
  accounts().upsert_tiktok_publish_account_mapping("p1", "s1", account_request("", "账号二"));
  store.clock->advance(std::chrono::seconds(60));
  // Saves K1 again a minute after 账号二, which makes K1 the most recently saved of the two enabled
  // accounts. Both the resolve and the head of the list then answer K1.
  accounts().upsert_tiktok_publish_account_mapping("p1", "s1", account_request("K1", "账号一"));
  const auto resolved = accounts().resolve_tiktok_publish_account_mapping("p1", "s1", "us");
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["account_key"], "K1");

  const auto list = accounts().list_tiktok_publish_account_mappings("p1", "s1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["account_key"], "K1");

  shop({.id = "sub", .profile_id = "p1", .parent_id = "s1"});
  EXPECT_EQ(status_error_of([&] { accounts().list_tiktok_publish_account_mappings("p1", "sub"); }), "404 企业店铺不存在");
  EXPECT_EQ(status_error_of([&] { accounts().resolve_tiktok_publish_account_mapping("other", "s1", "US"); }), "404 企业店铺不存在");
  EXPECT_EQ(status_error_of([&] { accounts().resolve_tiktok_publish_account_mapping("p1", "s1", "ZZ"); }), "422 请选择支持的发布国家");
  EXPECT_EQ(status_error_of([&] { accounts().upsert_tiktok_publish_account_mapping("p1", "sub", account_request("K", "n")); }),
            "404 企业店铺不存在");
  // The mapping belongs to s1, so asking for it through s2 of the same profile must not remove it.
  EXPECT_EQ(status_error_of([&] { accounts().delete_tiktok_publish_account_mapping("p1", "s2", list[0]["id"].get<std::string>()); }),
            "404 发布账号映射不存在");
  accounts().delete_tiktok_publish_account_mapping("p1", "s1", list[0]["id"].get<std::string>());
  EXPECT_EQ(account_rows(), "|账号二|enabled");
}

TEST_F(MappingTest, DisablingForATaskMatchesTheIdentityAndJournalsIt) {
  product("px");
  asset("a1", "pr");
  task({.id = "t1", .asset_id = "a1", .shop_id = "s1", .profile_id = "p1", .account_key = "preset", .account_name = "预设"});
  // K1 and an account without a key share one display name, which is the situation where a match
  // by name alone could hit the wrong row. The third is the account planned on the task.
  account_step("K1", "页面名");
  account_step("", "页面名");
  account_step("preset", "预设");

  // Without a key or name from the page nothing is disabled. In particular the task's own preset
  // account is not assumed to be the one refused.
  EXPECT_FALSE(accounts().disable_tiktok_publish_account_for_task("t1", "无权限"));
  EXPECT_EQ(account_rows(), "|页面名|enabled;K1|页面名|enabled;preset|预设|enabled");
  EXPECT_EQ(status_error_of([&] { accounts().disable_tiktok_publish_account_for_task("missing", "x", "K1"); }),
            "404 发布任务不存在");

  // By key: the keyed row, whatever name the page showed.
  EXPECT_TRUE(accounts().disable_tiktok_publish_account_for_task("t1", "该账号无法添加商品", "K1", "别的名字", "质检提交"));
  EXPECT_EQ(account_rows(), "|页面名|enabled;K1|页面名|disabled;preset|预设|enabled");
  // By name only: only the row without a key.
  EXPECT_TRUE(accounts().disable_tiktok_publish_account_for_task("t1", std::string(900, 'r'), "", "页面名"));
  EXPECT_EQ(account_rows(), "|页面名|disabled;K1|页面名|disabled;preset|预设|enabled");
  // An unknown key changes no account and must write no event either, which the count of two
  // events confirms.
  EXPECT_FALSE(accounts().disable_tiktok_publish_account_for_task("t1", "x", "unknown"));

  // Ordered by rowid, because the clock does not move in this test and the times cannot tell the
  // events apart.
  const auto events = store.query("SELECT message FROM publication_task_events WHERE event_type = 'publish_account_disabled' "
                                  "ORDER BY rowid");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text("message"), "质检提交检测到账号权限异常，已禁用：该账号无法添加商品");
  // The journal keeps 800 characters of the reason, whereas the mapping keeps the full 900.
  EXPECT_EQ(events[1].text("message"), "检测到账号权限异常，已禁用：" + std::string(800, 'r'));
  EXPECT_EQ(value("SELECT length(disabled_reason) FROM tiktok_publish_account_mappings WHERE account_key = ''"), "900");
}

}  // namespace
}  // namespace korv
