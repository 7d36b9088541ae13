// The publication and generation ledgers over windows of days.
#include <gtest/gtest.h>

#include "support/video_assets_store.h"

namespace korv::testing {
namespace {

using nlohmann::ordered_json;

// Fills a store with publications and generated videos on known days and checks the per-day
// summaries built from them. SetUp supplies the rows for every test, published() writes an asset
// together with its confirmed task, and day() picks one date out of a summary's history. Both
// ledgers read the same rows by different dates: a publication falls on the day it was published,
// a generated video on the day it was created. The expected totals rest on SetUp as a whole, so a
// row added there can change the counts in several tests.
class LedgerTest : public VideoAssetStoreTest {
 protected:
  void SetUp() override {
    product("p1", "雨伞");
    product("p2", "风扇");
    shop("shop2", "A店");
    // Confirmed publications (the clock stands at 2026-12-21T10:00:00).
    published("g1", "shop1", "2026-12-21T08:00:00", "US", "美国");
    published("g2", "shop2", "2026-12-21T08:30:00", "GB", "英国");
    published("g3", "shop1", "2026-12-21T09:00:00", "GB", "英国");
    published("g4", "shop1", "2026-12-21T09:10:00", "US", "美国");
    published("old", "shop1", "2026-11-25T09:00:00", "US", "美国");
    // Confirmed, but the asset was reset afterwards: it no longer counts.
    published("reset", "shop1", "2026-12-21T09:20:00", "US", "美国");
    // The confirmed task t-reset stays in place, so the publication ledger has to look at the
    // asset too: 2026-12-21 gives 4 and not 5. The generation ledger still counts the row.
    store.exec("UPDATE video_assets SET status = 'generated', published_at = NULL WHERE id = 'reset'");
    // Manual marks: one on a generated video, one on an import.
    asset({.id = "manual", .product_id = "p1", .job_id = job("p1"), .created_at = "2026-12-19T09:00:00",
           .status = "published", .published_at = "2026-12-19T12:00:00"});
    asset({.id = "imported", .product_id = "p2", .created_at = "2026-12-20T09:00:00", .status = "published",
           .published_at = "2026-12-20T12:00:00"});
    asset({.id = "imported2", .product_id = "p2", .created_at = "2026-12-21T09:00:00"});
    // More generated videos for the generation ledger.
    asset({.id = "x1", .product_id = "p2", .job_id = job("p2"), .created_at = "2026-12-21T07:00:00"});
    asset({.id = "x2", .product_id = "p1", .job_id = job("p1"), .created_at = "2026-12-15T07:00:00",
           .country = "英国"});
  }

  // A generated asset of p1 created on the confirmation day, published through a confirmed task.
  void published(const std::string& id, const std::string& shop_id, const std::string& confirmed_at,
                 const std::string& code, const std::string& country) {
    // Only the date part of the confirmation is kept: "2026-12-21T08:30:00" becomes
    // "2026-12-21T07:00:00", so the asset enters both ledgers on the same day.
    asset({.id = id, .product_id = "p1", .job_id = job("p1"), .created_at = confirmed_at.substr(0, 10) + "T07:00:00",
           .status = "published", .country = country, .published_at = confirmed_at});
    task("t-" + id, id, "manually_confirmed", "not_required", shop_id, confirmed_at, code, country);
    store.exec("UPDATE video_assets SET published_store_id = ? WHERE id = ?", {shop_id, id});
  }

  // A date outside the window gives JSON null, which differs from a day inside the window that
  // merely has no entries. The tests rely on that difference.
  static ordered_json day(const ordered_json& summary, const std::string& date) {
    for (const auto& entry : summary["history"])
      if (entry["date"] == date) return entry;
    return nullptr;
  }
};

TEST_F(LedgerTest, PublicationLedgerByShopAndMarket) {
  const ordered_json summary = assets.get_publication_summary();
  EXPECT_EQ(summary["today"], "2026-12-21");
  ASSERT_EQ(summary["history"].size(), 14u);
  EXPECT_EQ(summary["history"].front()["date"], "2026-12-08");
  EXPECT_EQ(summary["history"].back()["date"], "2026-12-21");

  // market_count counts pairs of shop and market, not countries: shop2/GB, shop1/US and shop1/GB
  // make 3. The shop with 1 publication stands before the one with 3, so shops are not ordered by
  // total. ordered_json compares keys in order as well, so the order of the fields is also pinned.
  EXPECT_EQ(day(summary, "2026-12-21"), ordered_json::parse(R"({
    "date": "2026-12-21", "total_count": 4, "store_count": 2, "market_count": 3, "stores": [
      {"main_store_id": "shop2", "main_store_name": "A店", "total_count": 1, "markets": [
        {"market_id": "GB", "market_name": "英国", "country": "英国", "count": 1}]},
      {"main_store_id": "shop1", "main_store_name": "店铺 shop1", "total_count": 3, "markets": [
        {"market_id": "US", "market_name": "美国", "country": "美国", "count": 2},
        {"market_id": "GB", "market_name": "英国", "country": "英国", "count": 1}]}]})"));
  const ordered_json manual = ordered_json::parse(R"({"main_store_id": "__manual__",
      "main_store_name": "手工标记（未指定店铺）", "total_count": 1, "markets": [
      {"market_id": "__manual__", "market_name": "未指定国家", "country": "未指定国家", "count": 1}]})");
  // An import counts once it is published by hand, under the manual shop.
  EXPECT_EQ(day(summary, "2026-12-20")["stores"], ordered_json::array({manual}));
  EXPECT_EQ(day(summary, "2026-12-19")["stores"], ordered_json::array({manual}));
  EXPECT_EQ(day(summary, "2026-12-18"), ordered_json::parse(R"({"date": "2026-12-18", "total_count": 0,
      "store_count": 0, "market_count": 0, "stores": []})"));
  // The default window starts on 2026-12-08, so this day has no entry at all, while the empty
  // 2026-12-18 has one with zeros.
  EXPECT_EQ(day(summary, "2026-11-25"), nullptr);
}

TEST_F(LedgerTest, WindowIsClampedToSevenToThirtyOneDays) {
  struct Case {
    int days;
    std::size_t entries;
    std::string first;
  };
  // Both ends are inclusive: 31 days back from 2026-12-21 is 10 days of November, from the 21st,
  // plus 21 of December. Negative values rise to 7 like any other value that is too small.
  for (const Case& c : {Case{3, 7, "2026-12-15"}, Case{7, 7, "2026-12-15"}, Case{31, 31, "2026-11-21"},
                        Case{90, 31, "2026-11-21"}, Case{-5, 7, "2026-12-15"}}) {
    SCOPED_TRACE(c.days);
    for (const ordered_json& summary : {assets.get_publication_summary(c.days), assets.get_generation_summary(c.days)}) {
      ASSERT_EQ(summary["history"].size(), c.entries);
      EXPECT_EQ(summary["history"].front()["date"], c.first);
      EXPECT_EQ(summary["history"].back()["date"], "2026-12-21");
    }
  }
  EXPECT_EQ(day(assets.get_publication_summary(31), "2026-11-25")["total_count"], 1);
}

TEST_F(LedgerTest, WindowCrossesMonthAndYearEnds) {
  // Half past midnight local time already belongs to the new day. The seven days are five of
  // December, 27 to 31, and two of January, so index 5 is New Year's Day.
  store.clock->set(local_time_point(2027, 1, 2, 0, 30, 0));
  const ordered_json summary = assets.get_generation_summary(7);
  EXPECT_EQ(summary["today"], "2027-01-02");
  EXPECT_EQ(summary["history"].front()["date"], "2026-12-27");
  EXPECT_EQ(summary["history"][5]["date"], "2027-01-01");
}

TEST_F(LedgerTest, GenerationLedgerByProductAndMarket) {
  // For 2026-12-21, p1 has g1, g4 and reset in 美国 plus g2 and g3 in 英国, which makes 5, and x1 adds
  // 1 for p2. The import imported2 was created that day too and is left out.
  const ordered_json summary = assets.get_generation_summary();
  // Imports never count; every generated asset counts once its row exists, whatever its status.
  EXPECT_EQ(day(summary, "2026-12-21"), ordered_json::parse(R"({
    "date": "2026-12-21", "total_count": 6, "product_count": 2, "market_count": 3, "products": [
      {"product_id": "p1", "product_name": "雨伞", "total_count": 5, "markets": [
        {"country": "美国", "language": "英语", "count": 3},
        {"country": "英国", "language": "英语", "count": 2}]},
      {"product_id": "p2", "product_name": "风扇", "total_count": 1, "markets": [
        {"country": "美国", "language": "英语", "count": 1}]}]})"));
  EXPECT_EQ(day(summary, "2026-12-15")["products"][0]["markets"],
            ordered_json::parse(R"([{"country": "英国", "language": "英语", "count": 1}])"));
  // The only asset created on this day is an import, so the total is 0 although the publication
  // ledger counts it.
  EXPECT_EQ(day(summary, "2026-12-20")["total_count"], 0);
  EXPECT_EQ(day(summary, "2026-12-19")["total_count"], 1);
}

}  // namespace
}  // namespace korv::testing
