// The two ledgers of the last days: published videos by shop and market, generated videos by
// product and market. Every day of the window has an entry, also a day without videos.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "store/db/database.h"
#include "store/library/repository_video_assets.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

constexpr const char* MANUAL_ID = "__manual__";
constexpr const char* MANUAL_STORE_NAME = "手工标记（未指定店铺）";
constexpr const char* MANUAL_MARKET_NAME = "未指定国家";

struct Window {
  std::vector<std::string> days;  // oldest first, ending today
};

std::string format_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

Window window_ending(const std::string& today, int days) {
  const int length = std::clamp(days, 7, 31);
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(today.c_str(), "%d-%u-%u", &y, &m, &d);
  const std::chrono::sys_days last{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  Window window;
  for (int i = length - 1; i >= 0; --i) window.days.push_back(format_day(last - std::chrono::days{i}));
  return window;
}

using EntryMaker = std::function<ordered_json(const Row&)>;

// Groups counted rows (ordered by day and name) into one entry per day of the window: the
// first-level entries (shops or products, keyed by the row's `outer_id`) in first-seen order,
// each with its markets.
ordered_json ledger(const std::string& today, const Window& window, const std::vector<Row>& rows,
                    const char* outer_list, const char* outer_count, const char* outer_key,
                    const EntryMaker& make_outer, const EntryMaker& make_inner) {
  std::map<std::string, ordered_json> by_day;
  for (const std::string& day : window.days) {
    ordered_json entry;
    entry["date"] = day;
    entry["total_count"] = 0;
    entry[outer_count] = 0;
    entry["market_count"] = 0;
    entry[outer_list] = ordered_json::array();
    by_day[day] = std::move(entry);
  }
  for (const Row& row : rows) {
    auto found = by_day.find(row.text("day"));
    if (found == by_day.end()) continue;
    ordered_json& entry = found->second;
    ordered_json& list = entry[outer_list];
    const std::string key = row.text("outer_id");
    auto outer = std::find_if(list.begin(), list.end(), [&](const ordered_json& o) { return o[outer_key] == key; });
    if (outer == list.end()) {
      list.push_back(make_outer(row));
      outer = list.end() - 1;
    }
    const std::int64_t n = row.integer("n");
    (*outer)["total_count"] = (*outer)["total_count"].get<std::int64_t>() + n;
    (*outer)["markets"].push_back(make_inner(row));
    entry["total_count"] = entry["total_count"].get<std::int64_t>() + n;
  }
  ordered_json history = ordered_json::array();
  for (const std::string& day : window.days) {
    ordered_json& entry = by_day[day];
    std::size_t markets = 0;
    for (const ordered_json& outer : entry[outer_list]) markets += outer["markets"].size();
    entry[outer_count] = entry[outer_list].size();
    entry["market_count"] = markets;
    history.push_back(std::move(entry));
  }
  ordered_json answer;
  answer["today"] = today;
  answer["history"] = std::move(history);
  return answer;
}

}  // namespace

ordered_json VideoAssetFamily::get_publication_summary(int days) const {
  const std::string today = ctx().today();
  const Window window = window_ending(today, days);
  // Confirmed publications count under their shop; manual marks (no shop, no confirmed task)
  // under one manual shop and market.
  static const std::string confirmed_task =
      "pt.status = 'manually_confirmed' AND pt.shop_id IS NOT NULL AND pt.shop_id <> ''";
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute(
            "SELECT day, outer_id, MAX(store_name) AS store_name, market_id, MAX(market_name) AS market_name, "
            "MAX(country) AS country, COUNT(*) AS n FROM ("
            "SELECT substr(pt.confirmed_at, 1, 10) AS day, pt.shop_id AS outer_id, COALESCE(s.name, '') AS store_name, "
            "pt.country_code AS market_id, pt.country AS market_name, pt.country AS country "
            "FROM publication_tasks pt JOIN video_assets va ON va.id = pt.video_asset_id "
            "LEFT JOIN stores s ON s.id = pt.shop_id WHERE " +
                confirmed_task +
                " AND va.status = 'published' AND pt.confirmed_at IS NOT NULL "
                "UNION ALL "
                "SELECT substr(va.published_at, 1, 10), ?, ?, ?, ?, ? FROM video_assets va "
                "WHERE va.status = 'published' AND va.published_at IS NOT NULL AND va.published_at <> '' "
                "AND va.published_store_id IS NULL AND NOT EXISTS (SELECT 1 FROM publication_tasks pt "
                "WHERE pt.video_asset_id = va.id AND " +
                confirmed_task +
                ")) WHERE day >= ? AND day <= ? GROUP BY day, outer_id, market_id "
                "ORDER BY day, store_name, market_name",
            {MANUAL_ID, MANUAL_STORE_NAME, MANUAL_ID, MANUAL_MARKET_NAME, MANUAL_MARKET_NAME, window.days.front(),
             window.days.back()})
        .fetchall();
  });
  return ledger(
      today, window, rows, "stores", "store_count", "main_store_id",
      [](const Row& row) {
        ordered_json store;
        store["main_store_id"] = row.text("outer_id");
        store["main_store_name"] = row.text("store_name");
        store["total_count"] = 0;
        store["markets"] = ordered_json::array();
        return store;
      },
      [](const Row& row) {
        ordered_json market;
        market["market_id"] = row.text("market_id");
        market["market_name"] = row.text("market_name");
        market["country"] = row.text("country");
        market["count"] = row.integer("n");
        return market;
      });
}

ordered_json VideoAssetFamily::get_generation_summary(int days) const {
  const std::string today = ctx().today();
  const Window window = window_ending(today, days);
  const auto rows = db().connect([&](RetryingConnection& conn) {
    return conn
        .execute(
            "SELECT substr(va.created_at, 1, 10) AS day, va.product_id AS outer_id, p.name AS product_name, "
            "va.country AS country, va.language AS language, COUNT(*) AS n "
            "FROM video_assets va JOIN products p ON p.id = va.product_id "
            "WHERE va.source_type = 'generated' AND substr(va.created_at, 1, 10) >= ? "
            "AND substr(va.created_at, 1, 10) <= ? "
            "GROUP BY day, va.product_id, va.country, va.language "
            "ORDER BY day, p.name, va.country, va.language",
            {window.days.front(), window.days.back()})
        .fetchall();
  });
  return ledger(
      today, window, rows, "products", "product_count", "product_id",
      [](const Row& row) {
        ordered_json product;
        product["product_id"] = row.text("outer_id");
        product["product_name"] = row.text("product_name");
        product["total_count"] = 0;
        product["markets"] = ordered_json::array();
        return product;
      },
      [](const Row& row) {
        ordered_json market;
        market["country"] = row.text("country");
        market["language"] = row.text("language");
        market["count"] = row.integer("n");
        return market;
      });
}

}  // namespace korv
