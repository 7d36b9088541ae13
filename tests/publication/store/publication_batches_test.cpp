// Publication batches on a real store, under host zones UTC and Asia/Shanghai: the planner's
// slots, accounts, caps and exclusions on the desktop clock; creation with its all-or-nothing
// rollback and failure log; product options; paused accounts and the operator's resumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "publication/store/repository_publication_batches.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"
#include "support/publication_store.h"

namespace korv::testing {
namespace {

using nlohmann::ordered_json;

// Exercises batch planning, creation and resuming, with each test run once per host zone to prove
// that results do not depend on where the host is. The zone base comes first in the list, so the
// host zone is set before the store and its rows are built. A test writes accounts, listings,
// videos and existing tasks straight into the tables, then asks the batch family for a preview, a
// batch or a resume. Previews are flattened into short text lines, so whole plans can be compared
// at once.
class PublicationBatchTest : public ::testing::TestWithParam<const char*>,
                             public ScopedHostZone,
                             public PublicationRows {
 protected:
  // 10:00 on the desktop clock of 2026-12-21 (21:00 of 2026-12-20 in New York).
  PublicationBatchTest()
      : ScopedHostZone(GetParam()), PublicationRows(markets::desktop_time_point(2026, 12, 21, 10, 0, 0)) {
    // The name counts as well as the id: the product options are sorted by name without regard to
    // case, and a later test sets alpha against this Beta.
    product("pr", "Beta");
    profile("p1");
    shop({.id = "s1", .profile_id = "p1"});
    shop({.id = "s2", .profile_id = "p1"});
    setting("publishing_enabled", "True");
    setting("scheduled_publication_enabled", "True");
  }

  void setting(const std::string& key, const std::string& value) const {
    // Replaces an existing value, so a test can change the daily cap again for each of its cases.
    store.exec("INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, '2026-12-01T00:00:00')",
               {key, value});
  }
  // Id and key are kept apart: a plan selects the account by its id, such as acc-A, while tasks
  // and paused rows refer to the key A.
  void account(const std::string& id, const std::string& key, const std::string& code = "US",
               const std::string& shop_id = "s1", const std::string& updated_at = "2026-12-20T00:00:00") const {
    store.exec("INSERT INTO tiktok_publish_account_mappings (id, shop_id, country_code, account_key, account_name, "
               "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'enabled', ?, ?)",
               {id, shop_id, code, key, "账号" + key, updated_at, updated_at});
  }
  // The id is put together from product, country and shop, so a second listing for the same three
  // would clash instead of going unnoticed.
  void listing(const std::string& product_id, const std::string& code, const std::string& shop_id = "s1") const {
    store.exec("INSERT INTO product_listing_mappings (id, product_id, shop_id, country_code, tiktok_product_id, "
               "created_at, updated_at) VALUES (?, ?, ?, ?, 'TT-1', '2026-12-20T00:00:00', '2026-12-20T00:00:00')",
               {"l-" + product_id + code + shop_id, product_id, shop_id, code});
  }
  // The name is formed in the same way as in the account helper, so the row describes the same
  // account in both key and name. The paused time is what marks it as paused; a row with failures
  // alone is not.
  void paused_row(const std::string& key, const std::string& code = "US", const std::string& shop_id = "s1") const {
    store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
               "consecutive_failures, paused_at, pause_reason, updated_at) VALUES (?, ?, ?, ?, 3, "
               "'2026-12-21T09:00:00', '同账号连续普通失败 3 次', '2026-12-21T09:00:00')",
               {shop_id, code, key, "账号" + key});
  }
  // `n` tasks of an account (key) on a plan date, each on an asset of its own that is no candidate.
  void existing_tasks(const std::string& shop_id, const std::string& key, const std::string& date, int n) {
    for (int i = 0; i < n; ++i) {
      // The counter runs on over all calls within a test, so ids do not repeat even after the
      // planner test has emptied the tables between its cases.
      const std::string id = "u" + std::to_string(++used_assets_);
      // Published, so the planner cannot pick this video up and the task counts purely as use of
      // the account's daily cap.
      asset(id, "pr", "published");
      task({.id = "t-" + id, .asset_id = id, .shop_id = shop_id, .profile_id = "p1", .account_key = key,
            .account_name = "账号" + key, .scheduled_date = date});
    }
  }
  void us_videos(int n, const std::string& product_id = "pr") const {
    // The padding makes the order by text equal to the order by number, so a10 sorts after a09 and
    // not before a02.
    for (int i = 1; i <= n; ++i) asset("a" + std::string(i < 10 ? "0" : "") + std::to_string(i), product_id);
  }

  static schemas::PublicationBatchCreate request(const std::string& mode = "scheduled_publish",
                                                 const std::string& policy = "round_robin",
                                                 const std::string& start_date = "2026-12-21") {
    schemas::PublicationBatchCreate r;
    r.shop_id = "s1";
    r.product_ids = {"pr"};
    r.asset_scope = "all";
    r.start_date = start_date;
    r.publish_mode = mode;
    r.account_policy = policy;
    // With this priority a market's evening slot is filled first. That is why a01 often stands
    // behind a02 in the expected lines, which run by desktop time.
    r.slot_priority = "evening";
    return r;
  }
  PublicationBatchFamily batches() const { return PublicationBatchFamily(context()); }

  // "date time asset account" per planned item, in the plan's order.
  static std::vector<std::string> lines(const ordered_json& plan) {
    std::vector<std::string> out;
    for (const auto& item : plan["items"])
      out.push_back(item["scheduled_date"].get<std::string>() + " " + item["scheduled_time"].get<std::string>() + " " +
                    item["asset_id"].get<std::string>() + " " + item["account_selection"].get<std::string>());
    return out;
  }
  static std::vector<std::string> exclusions(const ordered_json& plan) {
    std::vector<std::string> out;
    for (const auto& e : plan["excluded"])
      out.push_back(e["asset_id"].get<std::string>() + " " + e["reason"].get<std::string>());
    return out;
  }

 private:
  int used_assets_ = 0;
};

// Shanghai shares the desktop clock's offset and UTC lies eight hours behind it. Code that took
// the host's date for the desktop's would still pass under the first zone and fail under the
// second.
INSTANTIATE_TEST_SUITE_P(HostZones, PublicationBatchTest, ::testing::Values("UTC", "Asia/Shanghai"));

// New York is 13 hours behind the desktop clock in December: its 09:00, 13:00 and 20:00 are the
// desktop's 22:00 the same day, 02:00 and 09:00 the next.
TEST_P(PublicationBatchTest, PlannerPlacesVideosOnSlotsAccountsAndDays) {
  // Designated initialisers must follow the order of declaration, so a new field has to go where
  // the cases below can still name it in sequence. The defaults describe the common case, and most
  // cases change one or two of them.
  struct Case {
    const char* name;
    int videos = 7;
    std::vector<std::string> accounts{"A", "B"};
    int cap = 3;
    std::string policy = "round_robin";
    std::string mode = "scheduled_publish";
    std::string start_date = "2026-12-21";
    std::string priority = "evening";
    int hour = 10;
    int minute = 0;
    // existing tasks: (account key, date, count) on shop s1, and the same on shop s2
    std::vector<std::tuple<std::string, std::string, int>> usage{};
    std::vector<std::tuple<std::string, std::string, int>> other_shop_usage{};
    std::vector<std::string> items;
    std::vector<std::string> excluded{};
    // Null means the case does not check the quota. An empty array is a real expectation, as
    // manual mode reports no quota at all.
    ordered_json quota = nullptr;  // checked when given
  };
  const std::string full = "US 健康账号在可预览日期内的额度不足";
  // Trace of the first case: on 21 December in New York a01 takes the evening, a02 the morning and
  // a03 midday, which are 09:00 on the 22nd, 22:00 on the 21st and 02:00 on the 22nd for the
  // desktop. Accounts alternate in that order, A, B, A. The next three videos fill the following
  // market day in the same way, and a07 opens the third. The slots of 20 December in New York have
  // already passed at the start.
  const std::vector<Case> cases = {
      {.name = "round robin over two accounts",
       .items = {"2026-12-21 22:00 a02 acc-B", "2026-12-22 02:00 a03 acc-A", "2026-12-22 09:00 a01 acc-A",
                 "2026-12-22 22:00 a05 acc-A", "2026-12-23 02:00 a06 acc-B", "2026-12-23 09:00 a04 acc-B",
                 "2026-12-24 09:00 a07 acc-A"}},
      {.name = "capacity picks the least used, ties by id",
       .policy = "capacity",
       .items = {"2026-12-21 22:00 a02 acc-A", "2026-12-22 02:00 a03 acc-B", "2026-12-22 09:00 a01 acc-A",
                 "2026-12-22 22:00 a05 acc-A", "2026-12-23 02:00 a06 acc-B", "2026-12-23 09:00 a04 acc-A",
                 "2026-12-24 09:00 a07 acc-A"}},
      {.name = "an account full on a date leaves it to the other; quota per date",
       .usage = {{"A", "2026-12-22", 3}},
       .items = {"2026-12-21 22:00 a02 acc-B", "2026-12-22 02:00 a03 acc-B", "2026-12-22 09:00 a01 acc-B",
                 "2026-12-22 22:00 a05 acc-B", "2026-12-23 02:00 a06 acc-B", "2026-12-23 09:00 a04 acc-B",
                 "2026-12-24 09:00 a07 acc-A"},
       .quota = ordered_json::parse(R"([
          {"scheduled_date":"2026-12-21","used":0,"available":6,"planned":1,"remaining":5},
          {"scheduled_date":"2026-12-22","used":3,"available":3,"planned":3,"remaining":0},
          {"scheduled_date":"2026-12-23","used":0,"available":6,"planned":2,"remaining":4},
          {"scheduled_date":"2026-12-24","used":0,"available":6,"planned":1,"remaining":5}])")},
      {.name = "another shop's tasks are not this shop's usage",
       .other_shop_usage = {{"A", "2026-12-22", 3}},
       .items = {"2026-12-21 22:00 a02 acc-B", "2026-12-22 02:00 a03 acc-A", "2026-12-22 09:00 a01 acc-A",
                 "2026-12-22 22:00 a05 acc-A", "2026-12-23 02:00 a06 acc-B", "2026-12-23 09:00 a04 acc-B",
                 "2026-12-24 09:00 a07 acc-A"}},
      // ceil(18 / 3) + 3 = 9 market days, 20 to 28 December in New York: one account with a cap of 2
      // has 1 + 7 x 2 + 2 = 17 places on the desktop dates they reach.
      {.name = "the market days scanned run out",
       .videos = 18,
       .accounts = {"A"},
       .cap = 2,
       .items = {"2026-12-21 22:00 a02 acc-A", "2026-12-22 02:00 a03 acc-A", "2026-12-22 09:00 a01 acc-A",
                 "2026-12-23 02:00 a05 acc-A", "2026-12-23 09:00 a04 acc-A", "2026-12-24 02:00 a07 acc-A",
                 "2026-12-24 09:00 a06 acc-A", "2026-12-25 02:00 a09 acc-A", "2026-12-25 09:00 a08 acc-A",
                 "2026-12-26 02:00 a11 acc-A", "2026-12-26 09:00 a10 acc-A", "2026-12-27 02:00 a13 acc-A",
                 "2026-12-27 09:00 a12 acc-A", "2026-12-28 02:00 a15 acc-A", "2026-12-28 09:00 a14 acc-A",
                 "2026-12-29 02:00 a17 acc-A", "2026-12-29 09:00 a16 acc-A"},
       .excluded = {"a18 " + full}},
      {.name = "manual mode takes every slot without accounts",
       .videos = 4,
       .accounts = {},
       .mode = "manual",
       .items = {"2026-12-21 22:00 a02 manual", "2026-12-22 02:00 a03 manual", "2026-12-22 09:00 a01 manual",
                 "2026-12-23 09:00 a04 manual"},
       .quota = ordered_json::array()},
      // 21:49 plus 5 is the planning start, plus its own 5 minutes is still before 22:00.
      {.name = "a slot after the doubled five-minute margin stays", .videos = 1, .priority = "nearest", .hour = 21,
       .minute = 49, .items = {"2026-12-21 22:00 a01 acc-A"}},
      {.name = "a slot within it is skipped", .videos = 1, .priority = "nearest", .hour = 21, .minute = 50,
       .items = {"2026-12-22 02:00 a01 acc-A"}},
      // Midnight of 23 December is 11:00 on the 22nd in New York: its morning has passed.
      {.name = "a later start date starts at its midnight", .videos = 2, .start_date = "2026-12-23",
       .items = {"2026-12-23 02:00 a02 acc-B", "2026-12-23 09:00 a01 acc-A"}},
      {.name = "an earlier start date is today", .videos = 1, .start_date = "2026-12-01",
       .items = {"2026-12-22 09:00 a01 acc-A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks go before the videos they point at. The profile, the shops and the product from the
    // constructor stay for all cases.
    store.exec("DELETE FROM publication_tasks");
    store.exec("DELETE FROM video_assets");
    store.exec("DELETE FROM tiktok_publish_account_mappings");
    store.exec("DELETE FROM product_listing_mappings");
    // Sets the clock for the margin cases: at 21:49 twice five minutes end at 21:59 and the 22:00
    // slot is kept, at 21:50 they end at exactly 22:00 and it is skipped. A slot has to lie
    // strictly after the margin.
    store.clock->set(markets::desktop_time_point(2026, 12, 21, c.hour, c.minute, 0));
    setting("max_daily_publications_per_account", std::to_string(c.cap));
    us_videos(c.videos);
    listing("pr", "US");
    for (const std::string& key : c.accounts) account("acc-" + key, key);
    // With A full on the 22nd, a01 falls to B, and a02 still goes to B because the turn follows
    // the position of the item and not the account used last. a03 and a05 are A's turns on the
    // same full date and move to B too.
    for (const auto& [key, date, n] : c.usage) existing_tasks("s1", key, date, n);
    // The same usage on s2 must leave the plan equal to the first case, because the planner counts
    // the tasks of the requested shop alone.
    for (const auto& [key, date, n] : c.other_shop_usage) existing_tasks("s2", key, date, n);

    auto r = request(c.mode, c.policy, c.start_date);
    r.slot_priority = c.priority;
    const ordered_json plan = batches().preview_publication_batch(r);
    EXPECT_EQ(lines(plan), c.items);
    EXPECT_EQ(exclusions(plan), c.excluded);
    EXPECT_EQ(plan["planned_count"], c.items.size());
    // Asserted, since the next line takes the first element. The videos here are all for the
    // United States, so there is one summary.
    ASSERT_EQ(plan["country_summaries"].size(), 1u);
    const ordered_json& summary = plan["country_summaries"][0];
    // Counts the candidates, not the places found: the case that runs out of days has 18 generated
    // and 17 planned.
    EXPECT_EQ(summary["generated_count"], c.videos);
    EXPECT_EQ(summary["planned_count"], c.items.size());
    // No desktop date holds more items than the accounts' caps together.
    std::map<std::string, std::size_t> per_date;
    for (const auto& item : plan["items"]) per_date[item["scheduled_date"].get<std::string>()] += 1;
    // Manual cases are left out, because without accounts the bound would be zero while the plan
    // still has items.
    if (c.mode != "manual") {
      for (const auto& [date, n] : per_date) EXPECT_LE(n, c.accounts.size() * static_cast<std::size_t>(c.cap)) << date;
    }
    if (!c.quota.is_null()) {
      // Available is accounts times cap, less what is used. For 22 December that is 2 x 3 - 3 = 3,
      // and the three planned videos bring the remainder to 0.
      EXPECT_EQ(summary["quota_by_execution_date"], c.quota);
    }
  }
  // The preview wrote nothing.
  EXPECT_EQ(count("publication_batches"), 0);
  // The pattern picks the videos under planning. The tasks laid down as earlier usage sit on
  // videos whose ids begin with u.
  EXPECT_EQ(count("publication_tasks WHERE video_asset_id LIKE 'a%'"), 0);
}

TEST_P(PublicationBatchTest, PlannedItemCarriesTheMarketSlot) {
  us_videos(1);
  listing("pr", "US");
  account("acc-A", "A");
  const ordered_json plan = batches().preview_publication_batch(request());
  // Compares the whole item, so an added, missing or renamed field fails. 20:00 in New York on the
  // 21st plus 13 hours is 09:00 on the 22nd, which is why the market date and the scheduled date
  // differ.
  EXPECT_EQ(plan["items"][0], ordered_json::parse(R"({
    "asset_id":"a01","product_id":"pr","product_name":"Beta","country_code":"US","market_slot":"evening",
    "account_selection":"acc-A","country":"美国","market_timezone":"America/New_York","market_date":"2026-12-21",
    "market_time":"20:00","market_note":"东部晚间主高峰","desktop_timezone":"Asia/Shanghai",
    "scheduled_date":"2026-12-22","scheduled_time":"09:00","scheduled_at":"2026-12-22T09:00+08:00"})"));
  EXPECT_EQ(plan["shop_id"], "s1");
  EXPECT_EQ(plan["asset_scope"], "all");
}

TEST_P(PublicationBatchTest, ExclusionsAndCountrySummaries) {
  product("p2", "Alpha");
  // Country texts vary in case, outer blanks, language and form, name or code, because the planner
  // has to bring them all to one market code before it groups the videos.
  const std::vector<std::pair<std::string, std::string>> videos = {
      {"v1", "united STATES"},  // US, planned
      {"v2", "Narnia"},         // no market: in no summary
      {"v3", "GERMANY"},        // DE without a listing mapping
      {"v4", "英国"},           // GB: its only account is paused
      {"v5", "us"},             // a code: US, planned
      {"v6", "  France "},      // FR: no account at all
  };
  for (const auto& [id, country] : videos) asset(id, "pr", "generated", country);
  asset("v7", "p2", "generated", "USA");  // US, but p2 has no US listing
  asset("v8", "pr", "discarded", "美国");  // not generated: never read
  asset("v9", "pr", "generated", "美国");  // has an open task on another shop
  task({.id = "open", .asset_id = "v9", .shop_id = "s2", .profile_id = "p1"});
  for (const char* code : {"US", "GB", "FR"}) listing("pr", code);
  account("acc-A", "A");
  account("acc-G", "G", "GB");
  // Pausing the one British account leaves none to use, and the reason reported is the same as for
  // France, which never had an account.
  paused_row("G", "GB");
  auto r = request();
  // pr is named twice, yet its videos must be counted once: the summary for the United States
  // shows three, namely v1, v5 and v7.
  r.product_ids = {"pr", "p2", "pr"};
  const ordered_json plan = batches().preview_publication_batch(r);

  // v8 and v9 are missing altogether. A discarded video or one with an open task, even on another
  // shop, is no candidate and so needs no reason.
  EXPECT_EQ(exclusions(plan), (std::vector<std::string>{
                                  "v2 视频未识别为受支持的发布国家", "v3 DE 未保存该商品的 TikTok 商品 ID",
                                  "v4 GB 未保存发布账号", "v6 FR 未保存发布账号", "v7 US 未保存该商品的 TikTok 商品 ID"}));
  // Both items go to acc-A, the one account for the United States. v1 comes first as a candidate
  // and gets the evening slot, v5 the morning slot that falls earlier on the desktop.
  EXPECT_EQ(lines(plan), (std::vector<std::string>{"2026-12-21 22:00 v5 acc-A", "2026-12-22 09:00 v1 acc-A"}));
  std::vector<std::string> summaries;
  // The four numbers are generated, eligible, planned and excluded. 3/2/2/1 for the United States
  // means v1 and v5 were eligible and planned, while v7 lacks a listing.
  for (const auto& s : plan["country_summaries"]) {
    std::string line = s["country_code"].get<std::string>() + " " + s["country"].get<std::string>() + " " +
                       std::to_string(s["generated_count"].get<int>()) + "/" +
                       std::to_string(s["eligible_count"].get<int>()) + "/" +
                       std::to_string(s["planned_count"].get<int>()) + "/" +
                       std::to_string(s["excluded_count"].get<int>());
    for (const auto& reason : s["exclusion_reasons"])
      line += " [" + reason["reason"].get<std::string>() + " x" + std::to_string(reason["count"].get<int>()) + "]";
    summaries.push_back(line);
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "DE 德国 1/0/0/1 [DE 未保存该商品的 TikTok 商品 ID x1]",
                           "FR 法国 1/0/0/1 [FR 未保存发布账号 x1]",
                           "GB 英国 1/0/0/1 [GB 未保存发布账号 x1]",
                           "US 美国 3/2/2/1 [US 未保存该商品的 TikTok 商品 ID x1]",
                       }));

  // In manual mode neither listings nor accounts are asked for.
  const ordered_json manual = batches().preview_publication_batch(request("manual"));
  // An unknown country still excludes a video, because without a market there are no slots to
  // place it on.
  EXPECT_EQ(exclusions(manual), (std::vector<std::string>{"v2 视频未识别为受支持的发布国家"}));
  EXPECT_EQ(manual["planned_count"], 5);  // v7 is of the other product
}

// An unknown or empty country yields no code, which value_or turns into the empty text of the
// table. Two English names for CZ show that a market may have more than one spelling.
TEST_P(PublicationBatchTest, MarketCodeOfAnAsset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"United States", "US"}, {"  uK ", "GB"}, {"CZECHIA", "CZ"}, {"czech republic", "CZ"}, {"Saudi Arabia", "SA"},
      {"美国", "US"},          {"jp", "JP"},    {"泰国", "TH"},    {"Narnia", ""},           {"", ""},
  };
  for (const auto& [country, code] : cases)
    EXPECT_EQ(market_code_for_asset(country).value_or(""), code) << country;
}

TEST_P(PublicationBatchTest, PreviewRefusals) {
  us_videos(1);
  const auto refusal = [&](const schemas::PublicationBatchCreate& r) {
    return status_error_of([&] { batches().preview_publication_batch(r); });
  };
  // The shop itself is unchanged; the state of its profile is enough to make it unusable for a
  // batch.
  store.exec("UPDATE enterprise_profiles SET status = 'login_required' WHERE id = 'p1'");
  EXPECT_EQ(refusal(request()), "422 请选择已登录且可用的企业店铺");
  store.exec("UPDATE enterprise_profiles SET status = 'available' WHERE id = 'p1'");
  shop({.id = "child", .profile_id = "p1", .parent_id = "s1"});
  auto child = request();
  child.shop_id = "child";
  EXPECT_EQ(refusal(child), "422 请选择已登录且可用的企业店铺");
  auto scope = request();
  scope.asset_scope = "week";
  EXPECT_EQ(refusal(scope), "422 目标视频库范围无效");
  // Nothing to plan: creation refuses and leaves no batch.
  EXPECT_EQ(status_error_of([&] { batches().create_publication_batch(request()); }),
            "422 没有满足商品、账号和当日额度条件的视频可创建发布计划");
  EXPECT_EQ(count("publication_batches"), 0);
}

TEST_P(PublicationBatchTest, CreationBindsEveryTaskToTheBatch) {
  us_videos(3);
  listing("pr", "US");
  account("acc-A", "A");
  account("acc-B", "B");
  auto r = request();
  r.title = "标题";
  const ordered_json created = batches().create_publication_batch(r);
  EXPECT_EQ(created["created_count"], 3);
  ASSERT_EQ(created["task_ids"].size(), 3u);
  EXPECT_EQ(created["planned_count"], 3);
  const std::string id = created["id"].get<std::string>();
  // Checks in one count that the tasks carry the batch id, a market slot, the title and the mode
  // of the request.
  EXPECT_EQ(count("publication_tasks WHERE publication_batch_id = ? AND market_slot <> '' AND title = '标题' "
                  "AND publish_mode = 'scheduled_publish'",
                  {id}),
            3);
  // The random delay draws 0 here, so the stored plan is the preview's.
  EXPECT_EQ(count("publication_tasks WHERE video_asset_id = 'a02' AND scheduled_date = '2026-12-21' "
                  "AND scheduled_time = '22:00' AND tiktok_publish_account_key = 'B'"),
            1);
  const ordered_json batch = batches().get_publication_batch(id);
  EXPECT_EQ(batch["status"], "active");
  EXPECT_EQ(batch["shop_name"], "店铺 s1");
  EXPECT_EQ(batch["enterprise_profile_id"], "p1");
  EXPECT_EQ(batch["task_count"], 3);
  EXPECT_EQ(batch["published_count"], 0);
  EXPECT_EQ(batch["problem_count"], 0);
  // Formatted from the clock instead of written out, because the stored stamp is in the host's
  // time and differs between the two zones.
  EXPECT_EQ(batch["created_at"], format_local_iso(store.clock->now()));
  const ordered_json list = batches().list_publication_batches();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(status_error_of([&] { batches().get_publication_batch("missing"); }), "404 批量发布计划不存在");
  // The videos now have open tasks: a second plan finds nothing.
  EXPECT_EQ(batches().preview_publication_batch(r)["planned_count"], 0);
}

// The preview counts this shop's tasks only; task creation caps the account's identity over every
// shop, so the second item fails and the first task goes with the batch.
TEST_P(PublicationBatchTest, CreationRollsBackWhenAnotherShopFilledTheAccount) {
  us_videos(2);
  listing("pr", "US");
  account("acc-A", "A");
  // Three tasks reach the daily cap that applies when a test sets none, as the message below
  // states.
  existing_tasks("s2", "A", "2026-12-22", 3);
  const ordered_json plan = batches().preview_publication_batch(request());
  // The order matters for the test: a02 on the 21st is created first and succeeds, then a01 on the
  // 22nd meets the full account. Without an earlier success there would be nothing to roll back.
  ASSERT_EQ(lines(plan), (std::vector<std::string>{"2026-12-21 22:00 a02 acc-A", "2026-12-22 09:00 a01 acc-A"}));
  EXPECT_EQ(status_error_of([&] { batches().create_publication_batch(request()); }),
            "422 创建时发布额度或映射已变化，未保存任何批量任务；请重新生成预览后再试（失败项 US/2026-12-22/acc-A；"
            "原因：发布账号“账号A”在 2026-12-22 已有 3 条发布任务，达到每日上限 3 条，请更换发布账号后重试）");
  EXPECT_EQ(count("publication_batches"), 0);
  EXPECT_EQ(count("publication_tasks WHERE shop_id = 's1'"), 0);
  EXPECT_EQ(count("publication_tasks WHERE shop_id = 's2'"), 3);

  // The log is a file and not a table, so the record of the failure remains after the batch and
  // its tasks have been undone.
  const auto log = read_file(store.root.app() / "logs" / "publication-batch.log");
  const std::string stamp = format_local_iso(store.clock->now());
  // The batch id between this opening and the part checked next is not known to the test, so the
  // line is compared in two pieces.
  ASSERT_EQ(log.rfind(stamp + "\t批次 ", 0), 0u) << log;
  EXPECT_NE(log.find(" 创建失败已回滚\t国家=US\t计划日=2026-12-22\t账号=acc-A\t视频=a01\t原因=ValidationError: "
                     "发布账号“账号A”在 2026-12-22 已有 3 条发布任务，达到每日上限 3 条，请更换发布账号后重试\n"),
            std::string::npos)
      << log;
  // One failed creation writes one line, so neither the first item nor the rollback may add
  // another.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_P(PublicationBatchTest, ProductOptionsByScope) {
  product("p2", "alpha");
  product("p3", "Gamma");
  // 05:00 on the desktop clock is still 20 December for a host on UTC.
  store.clock->set(markets::desktop_time_point(2026, 12, 21, 5, 0, 0));
  us_videos(2);
  asset("old", "p2");
  // Far enough in the past to drop out of today's scope in either zone while still counting for
  // all.
  store.exec("UPDATE video_assets SET created_at = '2026-12-01T09:00:00' WHERE id = 'old'");
  asset("g1", "p3");
  task({.id = "open", .asset_id = "g1", .shop_id = "s2", .profile_id = "p1"});  // open on another shop
  asset("d1", "p3", "discarded");
  const auto options = [&](const std::string& scope) {
    std::vector<std::string> out;
    for (const auto& p : batches().list_publication_batch_product_options(scope))
      out.push_back(p["id"].get<std::string>() + ":" + std::to_string(p["generated_count"].get<int>()));
    return out;
  };
  // The host's date: the videos' stamps are the host's.
  store.exec("UPDATE video_assets SET created_at = ? WHERE id IN ('a01', 'a02')",
             {format_local_iso(store.clock->now())});
  EXPECT_EQ(options("today"), (std::vector<std::string>{"pr:2"}));
  // alpha comes before Beta, which holds only when case is ignored, as capital letters sort first
  // in plain byte order. p3 is absent: one of its videos has an open task and the other is
  // discarded.
  EXPECT_EQ(options("all"), (std::vector<std::string>{"p2:1", "pr:2"}));
  EXPECT_EQ(status_error_of([&] { batches().list_publication_batch_product_options("week"); }), "422 目标视频库范围无效");
  const ordered_json first = batches().list_publication_batch_product_options("all")[0];
  EXPECT_EQ(first, ordered_json::parse(R"({"id":"p2","name":"alpha","main_image_id":null,"generated_count":1})"));
}

TEST_P(PublicationBatchTest, PausedAccountsAndTheirResume) {
  paused_row("A");
  paused_row("B", "GB");
  // Two failures and no paused time: this account is still running, so it must neither be listed
  // nor accept a resume.
  store.exec("INSERT INTO publication_account_runtime (shop_id, country_code, account_key, account_name, "
             "consecutive_failures, updated_at) VALUES ('s1', 'US', 'C', '账号C', 2, '2026-12-21T09:00:00')");
  const ordered_json paused = batches().list_paused_publication_accounts("s1");
  ASSERT_EQ(paused.size(), 2u);
  // The list is ordered by country, so GB stands before US although A was written first.
  EXPECT_EQ(paused[0], ordered_json::parse(R"({"shop_id":"s1","country_code":"GB","account_key":"B","account_name":"账号B",
      "consecutive_failures":3,"paused_at":"2026-12-21T09:00:00","pause_reason":"同账号连续普通失败 3 次"})"));
  EXPECT_EQ(paused[1]["account_key"], "A");

  const std::string not_paused = "422 该发布账号未处于暂停状态，或账号信息已变化";
  EXPECT_EQ(status_error_of([&] { batches().resume_publication_account("s1", "US", "C", "账号C"); }), not_paused);
  // Shop, country and key are right and just the name differs. A caller whose view of the account
  // is out of date gets the same refusal as for one that is not paused.
  EXPECT_EQ(status_error_of([&] { batches().resume_publication_account("s1", "US", "A", "改名"); }), not_paused);
  EXPECT_EQ(batches().resume_publication_account("s1", "us", "A", "账号A"),
            ordered_json::parse(R"({"shop_id":"s1","country_code":"US","account_key":"A","account_name":"账号A"})"));
  // The resume also resets the failure count. Left at 3, the count that led to the pause would
  // still be standing against the account.
  EXPECT_EQ(count("publication_account_runtime WHERE account_key = 'A' AND paused_at IS NULL AND pause_reason = '' "
                  "AND consecutive_failures = 0 AND updated_at = ?",
                  {format_local_iso(store.clock->now())}),
            1);
  EXPECT_EQ(status_error_of([&] { batches().resume_publication_account("s1", "US", "A", "账号A"); }), not_paused);
  EXPECT_EQ(batches().list_paused_publication_accounts("s1").size(), 1u);
  // A disabled shop lists none.
  store.exec("UPDATE stores SET enabled = 0 WHERE id = 's1'");
  EXPECT_TRUE(batches().list_paused_publication_accounts("s1").empty());
}

TEST_P(PublicationBatchTest, BatchResumeMovesDraftsOfPausedAccounts) {
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, status, pause_reason, consecutive_failures, created_at, updated_at) "
             "VALUES ('b1', 's1', 'p1', 'all', 'scheduled_publish', 'capacity', '2026-12-21', 'paused', "
             "'全批次连续普通失败 5 次', 5, '2026-12-21T09:00:00', '2026-12-21T09:00:00')");
  account("acc-A", "A");
  account("acc-B", "B");
  account("acc-C", "C");
  paused_row("A");
  us_videos(3);
  // Two drafts of the paused account, one already on a healthy one, one failed (left alone).
  const auto batch_task = [&](const std::string& id, const std::string& asset_id, const std::string& key,
                              const std::string& status) {
    task({.id = id, .asset_id = asset_id, .shop_id = "s1", .profile_id = "p1", .status = status, .account_key = key,
          .account_name = "账号" + key, .batch_id = "b1", .scheduled_date = "2026-12-22"});
  };
  batch_task("t1", "a01", "A", "draft");
  batch_task("t2", "a02", "A", "draft");
  batch_task("t3", "a03", "B", "draft");
  // Must run before t4 is written, because it creates the videos u1 and u2 and t4 uses the second
  // of them.
  existing_tasks("s1", "C", "2026-12-22", 2);
  batch_task("t4", "u2", "A", "failed");

  // B has one task that day, C two, the cap is 3: the least used takes each move.
  setting("max_daily_publications_per_account", "3");
  const ordered_json resumed = batches().resume_publication_batch("b1");
  EXPECT_EQ(resumed["status"], "active");
  EXPECT_EQ(resumed["pause_reason"], "");
  EXPECT_EQ(resumed["consecutive_failures"], 0);
  // A resumed batch waits one minute before its next run. Position 10 is the T between date and
  // time, and this column is expected with a blank there.
  std::string cooldown = format_local_iso(store.clock->now() + std::chrono::minutes(1));
  cooldown[10] = ' ';
  EXPECT_EQ(resumed["next_allowed_at"], cooldown);
  const auto key_of = [&](const std::string& id) {
    return value("SELECT tiktok_publish_account_key || '/' || tiktok_publish_account_name FROM publication_tasks "
                 "WHERE id = ?",
                 {id});
  };
  // t1: B 1, C 2 -> B; t2: B 2, C 2 -> B (id "acc-B" < "acc-C").
  EXPECT_EQ(key_of("t1"), "B/账号B");
  EXPECT_EQ(key_of("t2"), "B/账号B");
  EXPECT_EQ(key_of("t3"), "B/账号B");
  // A failed task keeps its account even though that account is paused; the resume moves drafts
  // alone.
  EXPECT_EQ(key_of("t4"), "A/账号A");
  // The batch is active by now, so a second resume is refused. An unknown id gets the same message
  // and not a 404.
  EXPECT_EQ(status_error_of([&] { batches().resume_publication_batch("b1"); }), "422 仅已暂停的批量发布计划可以恢复");
  EXPECT_EQ(status_error_of([&] { batches().resume_publication_batch("missing"); }), "422 仅已暂停的批量发布计划可以恢复");
}

TEST_P(PublicationBatchTest, BatchResumeRefusesWithoutAFreeAccountAndKeepsTheReason) {
  store.exec("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
             "account_policy, start_date, status, pause_reason, created_at, updated_at) "
             "VALUES ('b1', 's1', 'p1', 'all', 'scheduled_publish', 'round_robin', '2026-12-21', 'paused', "
             "'全批次连续普通失败 5 次', '2026-12-21T09:00:00', '2026-12-21T09:00:00')");
  account("acc-A", "A");
  account("acc-B", "B");
  paused_row("A");
  us_videos(1);
  task({.id = "t1", .asset_id = "a01", .shop_id = "s1", .profile_id = "p1", .account_key = "A",
        .account_name = "账号A", .batch_id = "b1", .scheduled_date = "2026-12-22"});
  // Fills the one healthy account for the day of the draft, so there is no account left to which
  // t1 could move.
  existing_tasks("s1", "B", "2026-12-22", 3);
  // Moves away from the starting time, so the update stamp checked below can only come from the
  // refused resume itself.
  store.clock->advance(std::chrono::minutes(7));

  EXPECT_EQ(status_error_of([&] { batches().resume_publication_batch("b1"); }),
            "422 US 没有可用且有额度的发布账号；请恢复账号或增加账号后再恢复批次");
  const ordered_json batch = batches().get_publication_batch("b1");
  EXPECT_EQ(batch["status"], "paused");
  // The reason is replaced and saved although the call ends in an error, so it has to be written
  // apart from the work that is given up. The draft keeps its account, as checked below.
  EXPECT_EQ(batch["pause_reason"], "恢复失败：US 没有可用且有额度的发布账号");
  EXPECT_EQ(batch["updated_at"], format_local_iso(store.clock->now()));
  EXPECT_EQ(value("SELECT tiktok_publish_account_key FROM publication_tasks WHERE id = 't1'"), "A");

  // Once the account is resumed there is nothing to move and the batch runs again.
  batches().resume_publication_account("s1", "US", "A", "账号A");
  // B is still full, yet the resume succeeds: the draft's own account is healthy again, so no
  // other account is needed.
  EXPECT_EQ(batches().resume_publication_batch("b1")["status"], "active");
  EXPECT_EQ(value("SELECT tiktok_publish_account_key FROM publication_tasks WHERE id = 't1'"), "A");
}

}  // namespace
}  // namespace korv::testing
