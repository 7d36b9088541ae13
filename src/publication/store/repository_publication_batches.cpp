/*
 * Plans publications for many videos at once, stores the plan as a batch of tasks, and brings
 * paused batches and accounts back to work. `preview_publication_batch` filters the videos per
 * market and lays the rest onto time slots; `create_publication_batch` computes that plan again
 * and turns its items into tasks one by one, deleting what it made if one fails. Planning and
 * resuming share `pick_account` and the usage counts, which hold the daily cap per account and
 * desktop date. Resuming an account clears its pause, while resuming a batch moves its draft tasks
 * away from accounts that are still paused.
 */
#include "publication/store/repository_publication_batches.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "publication/publication_clock.h"
#include "publication/store/batch_outcome.h"
#include "publication/store/repository_publication_claims.h"
#include "publication/store/repository_publication_tasks.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"
#include "store/settings/repository_settings.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// Names are in lower case because `market_code_for_asset` compares them with folded input; an
// entry with a capital letter would not match. Several names may lead to one code, as "uk" and
// "united kingdom" do. The array size is written out, so it must grow with a new entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> ENGLISH_COUNTRY_NAMES = {{
    {"austria", "AT"},       {"belgium", "BE"},     {"czech republic", "CZ"}, {"czechia", "CZ"},
    {"germany", "DE"},       {"spain", "ES"},       {"france", "FR"},         {"united kingdom", "GB"},
    {"uk", "GB"},            {"greece", "GR"},      {"hungary", "HU"},        {"italy", "IT"},
    {"japan", "JP"},         {"mexico", "MX"},      {"netherlands", "NL"},    {"poland", "PL"},
    {"portugal", "PT"},      {"saudi arabia", "SA"}, {"united states", "US"}, {"usa", "US"},
    {"thailand", "TH"},      {"vietnam", "VN"},     {"singapore", "SG"},      {"malaysia", "MY"},
    {"indonesia", "ID"},
}};

// Distance between now and the earliest planning start, so that a slot is not planned for the very
// minute of the request.
constexpr std::chrono::minutes PLANNING_MARGIN{5};
constexpr int SLOT_SAFETY_MINUTES = 5;
// Days scanned beyond those the eligible videos need at three a day: the latest reserved day,
// one more, and two spare.
constexpr int ASSETS_PER_SCAN_DAY = 3;
// Added to the scan length of each market; see the worked example where `days` is computed.
constexpr int EXTRA_SCAN_DAYS = 3;
constexpr int BATCH_RESUME_COOLDOWN_SECONDS = 60;

constexpr std::string_view SCOPE_TODAY = "today";
constexpr std::string_view SCOPE_ALL = "all";
// Serves both as a publish mode and as the `account_selection` of items planned without an
// account.
constexpr std::string_view MODE_MANUAL = "manual";
// The one policy `pick_account` tests for; with another value it takes the accounts in turn.
constexpr std::string_view POLICY_CAPACITY = "capacity";

constexpr const char* MESSAGE_SCOPE_INVALID = "目标视频库范围无效";
constexpr const char* MESSAGE_SHOP_UNAVAILABLE = "请选择已登录且可用的企业店铺";
constexpr const char* MESSAGE_NOTHING_TO_CREATE = "没有满足商品、账号和当日额度条件的视频可创建发布计划";
constexpr const char* MESSAGE_SHOP_NOT_FOUND = "企业店铺不存在";
constexpr const char* MESSAGE_ONLY_PAUSED_RESUMES = "仅已暂停的批量发布计划可以恢复";
constexpr const char* MESSAGE_ACCOUNT_NOT_PAUSED = "该发布账号未处于暂停状态，或账号信息已变化";
constexpr const char* REASON_NO_MARKET = "视频未识别为受支持的发布国家";

// The counts are computed at read time from the tasks, so a batch row holds no totals that could
// go stale. `task_count` includes cancelled tasks. The left join keeps a batch whose shop is gone,
// with an empty name. The text stops before WHERE and ORDER BY, which the callers add.
constexpr const char* BATCH_ANSWER_SQL =
    "SELECT b.*, COALESCE(s.name, '') AS shop_name, "
    "(SELECT COUNT(*) FROM publication_tasks t WHERE t.publication_batch_id = b.id) AS task_count, "
    "(SELECT COUNT(*) FROM publication_tasks t WHERE t.publication_batch_id = b.id "
    "AND t.status = 'manually_confirmed') AS published_count, "
    "(SELECT COUNT(*) FROM publication_tasks t WHERE t.publication_batch_id = b.id "
    "AND t.status IN ('failed', 'attention')) AS problem_count "
    "FROM publication_batches b LEFT JOIN stores s ON s.id = b.shop_id ";

// Usage of a publish account on a desktop plan date, keyed by market, account key and name.
using UsageKey = std::tuple<std::string, std::string, std::string, std::string>;
using Usage = std::map<UsageKey, std::int64_t>;

// `id` is the mapping row's id and is what a planned item carries as its `account_selection`.
// `key` and `name` together identify the account in usage counts, health rows and tasks.
struct HealthyAccount {
  std::string id;
  std::string key;
  std::string name;
};
using AccountsByMarket = std::map<std::string, std::vector<HealthyAccount>>;

std::int64_t usage_of(const Usage& usage, const std::string& code, const HealthyAccount& account,
                      const std::string& date) {
  // Uses `find` rather than `operator[]`, so asking about an unused day adds no entry and works on
  // a const map. A missing entry means zero.
  const auto found = usage.find({code, account.key, account.name, date});
  return found == usage.end() ? 0 : found->second;
}

// The market's healthy accounts below the cap on `date`; the policy picks one of them and its
// usage grows by one. `position` is the count of assignments made so far in this market.
const HealthyAccount* pick_account(const std::vector<HealthyAccount>& accounts, Usage& usage, const std::string& code,
                                   const std::string& date, std::int64_t cap, std::string_view policy,
                                   std::size_t position) {
  // Example with a cap of 3 and usage A=3, B=1, C=2 on the date: A is full, so B and C remain. In
  // turn, position 3 gives 3 % 2 = 1, which is C; by capacity B wins with 1 against 2. When each
  // account is full the answer is null and no usage changes.
  std::vector<const HealthyAccount*> available;
  for (const HealthyAccount& account : accounts)
    if (usage_of(usage, code, account, date) < cap) available.push_back(&account);
  if (available.empty()) return nullptr;
  // The remainder is taken over the accounts still available on this date, not over the full list,
  // so the index stays in range when some are full.
  const HealthyAccount* chosen = available[position % available.size()];
  if (policy == POLICY_CAPACITY) {
    // The least used account on this date wins; equal usage is decided by the smaller id, so the
    // same input gives the same plan.
    chosen = *std::min_element(available.begin(), available.end(), [&](const auto* a, const auto* b) {
      return std::make_pair(usage_of(usage, code, *a, date), a->id) < std::make_pair(usage_of(usage, code, *b, date), b->id);
    });
  }
  // Counts the pick at once in the caller's map, so the next call already sees it. Without this,
  // one plan could put more videos on an account than the cap allows.
  usage[{code, chosen->key, chosen->name, date}] += 1;
  return chosen;
}

// The shop's enabled publish accounts without a paused health row, oldest update first.
AccountsByMarket read_healthy_accounts(RetryingConnection& conn, const std::string& shop_id) {
  // A health row must match shop, market, key and name and have `paused_at` set to shut an account
  // out; an account without a health row counts as healthy. The fixed order matters, because
  // `pick_account` takes turns by position in this list.
  AccountsByMarket accounts;
  for (const Row& row : conn.execute("SELECT m.id, m.country_code, m.account_key, m.account_name "
                                     "FROM tiktok_publish_account_mappings m WHERE m.shop_id = ? AND m.status = 'enabled' "
                                     "AND NOT EXISTS (SELECT 1 FROM publication_account_runtime r "
                                     "WHERE r.shop_id = m.shop_id AND r.country_code = m.country_code "
                                     "AND r.account_key = m.account_key AND r.account_name = m.account_name "
                                     "AND r.paused_at IS NOT NULL) ORDER BY m.updated_at, m.id",
                                     {shop_id}))
    accounts[row.text("country_code")].push_back({row.text("id"), row.text("account_key"), row.text("account_name")});
  return accounts;
}

// The shop's tasks that are not cancelled, per market, account key, account name and plan date.
// A task without an account lands on an identity no account has, so it counts for none.
Usage read_usage(RetryingConnection& conn, const std::string& shop_id) {
  // Drafts and failed tasks count as usage too, since cancelled is the one status left out. The
  // shop is `shop_id`, or `country_store_id` where that is NULL.
  Usage usage;
  for (const Row& row : conn.execute("SELECT country_code, tiktok_publish_account_key AS k, "
                                     "tiktok_publish_account_name AS n, scheduled_date, COUNT(*) AS used "
                                     "FROM publication_tasks WHERE COALESCE(shop_id, country_store_id) = ? "
                                     "AND status <> 'cancelled' "
                                     "AND (tiktok_publish_account_key <> '' OR tiktok_publish_account_name <> '') "
                                     "GROUP BY country_code, k, n, scheduled_date",
                                     {shop_id}))
    usage[{row.text("country_code"), row.text("k"), row.text("n"), row.text("scheduled_date")}] = row.integer("used");
  return usage;
}

// Accepts exactly YYYY-MM-DD. The digits are checked before `stoi`, which therefore has nothing to
// throw on, and `ok()` then refuses days the calendar lacks: "2025-02-30" has the right shape but
// gives nullopt.
std::optional<std::chrono::sys_days> parse_day(std::string_view value) {
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(value.substr(at, n))); };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

void require_scope(std::string_view scope) {
  if (scope != SCOPE_TODAY && scope != SCOPE_ALL) throw ValidationError(MESSAGE_SCOPE_INVALID);
}

// Builds the inside of an IN list, for example "?, ?, ?" for 3. The values are bound separately,
// so the count must equal the number of parameters passed for it.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

struct Candidate {
  std::string asset_id;
  std::string product_id;
  std::string product_name;
};

// Counters for one market. `candidates` counts its videos before filtering and `eligible` holds
// those that passed. `exclusions` also receives eligible videos that found no slot, so eligible
// plus excluded can exceed the candidates: of 10 videos, 2 fail the filter and 5 of the other 8
// are planned, which gives 8 eligible and 2 + 3 = 5 excluded.
struct MarketPlan {
  std::string code;
  std::int64_t candidates = 0;
  std::vector<Candidate> eligible;
  std::int64_t planned = 0;
  std::map<std::string, std::int64_t> exclusions;
  std::map<std::string, std::int64_t> planned_by_date;
};

// The answer carries market time and desktop time side by side. `create_publication_batch` reads
// asset id, country code, slot, account selection and the desktop date and time back from these
// keys, so renaming one here breaks creation.
ordered_json planned_item(const Candidate& asset, const markets::SlotRecommendation& slot, const std::string& selection) {
  return ordered_json{{"asset_id", asset.asset_id},
                      {"product_id", asset.product_id},
                      {"product_name", asset.product_name},
                      {"country_code", slot.country_code},
                      {"market_slot", slot.market_slot},
                      {"account_selection", selection},
                      {"country", slot.country},
                      {"market_timezone", slot.market_timezone},
                      {"market_date", slot.market_date},
                      {"market_time", slot.market_time},
                      {"market_note", slot.market_note},
                      {"desktop_timezone", slot.desktop_timezone},
                      {"scheduled_date", slot.scheduled_date},
                      {"scheduled_time", slot.scheduled_time},
                      {"scheduled_at", slot.scheduled_at}};
}

// "{code}/{date}/{account}" of the failing item, its empty parts left out.
std::string failed_item_label(const ordered_json& item) {
  std::string label;
  for (const char* key : {"country_code", "scheduled_date", "account_selection"}) {
    const std::string part = item.value(key, std::string());
    if (part.empty()) continue;
    label += (label.empty() ? "" : "/") + part;
  }
  return label.empty() ? "未知" : label;
}

}  // namespace

// Example: " Germany " is trimmed and folded to "germany", which the table turns into "DE". Input
// the table does not know is compared with the code and the country name of each market. ASCII
// folding leaves Chinese names untouched, so they compare as written. Blank or unknown input gives
// nullopt, and the preview then excludes the video.
std::optional<std::string> market_code_for_asset(std::string_view country) {
  const std::string folded = text::to_lower_ascii(text::trim(country));
  if (folded.empty()) return std::nullopt;
  for (const auto& [name, code] : ENGLISH_COUNTRY_NAMES)
    if (folded == name) return std::string(code);
  for (const markets::Market& market : markets::all_markets())
    if (folded == text::to_lower_ascii(market.code) || folded == text::to_lower_ascii(market.country_name))
      return market.code;
  return std::nullopt;
}

// Offers products that have at least one generated video without an open task. The inner join
// leaves out the others, so `generated_count` is 1 or more.
ordered_json PublicationBatchFamily::list_publication_batch_product_options(std::string_view asset_scope) const {
  require_scope(asset_scope);
  const bool today_only = asset_scope == SCOPE_TODAY;
  return db().connect([&](RetryingConnection& conn) {
    const std::string sql =
        std::string("SELECT p.id, p.name, p.main_image_id, COUNT(va.id) AS generated_count FROM products p "
                    "JOIN video_assets va ON va.product_id = p.id WHERE va.status = 'generated' ") +
        (today_only ? "AND substr(va.created_at, 1, 10) = ? " : "") +
        "AND NOT EXISTS (SELECT 1 FROM publication_tasks t WHERE t.video_asset_id = va.id AND t.status IN " +
        OPEN_PUBLICATION_TASK_STATUSES + ") GROUP BY p.id ORDER BY lower(p.name), p.id";
    SqlParams params;
    // The parameter is added under the same condition that adds its placeholder to the SQL; the
    // two must change together.
    if (today_only) params.push_back(ctx().today());
    ordered_json out = ordered_json::array();
    for (const Row& row : conn.execute(sql, params)) out.push_back(row_to_json(row));
    return out;
  });
}

// Computes a plan and reserves nothing, so usage may change before a batch is created from the
// same request. It runs in four steps: find the planning start, read everything in one unit,
// filter the videos per market, then assign slots and accounts. In manual mode listings, accounts
// and the cap play no part, and a video needs just a known market and a slot.
ordered_json PublicationBatchFamily::preview_publication_batch(const schemas::PublicationBatchCreate& request) const {
  require_scope(request.asset_scope);
  const std::string shop_id = text::trim(request.shop_id);
  const bool manual = request.publish_mode == MODE_MANUAL;
  const auto slot_order = markets::market_slot_order(request.slot_priority);
  (void)slot_order;  // refuses an unknown priority before anything is read
  // A settings answer without this key means a cap of 3.
  const std::int64_t cap =
      SettingsFamily(shared_context()).get_settings().value("max_daily_publications_per_account", std::int64_t{3});

  // Planning start: the later of now plus the margin and midnight of the later of the requested
  // start date and the desktop date.
  const TimePoint now = ctx().now();
  const std::string desktop_today = markets::format_desktop_date(now);
  const std::string start_date = text::trim(request.start_date);
  // The shape must be proven before the `std::max` below: comparing dates as text is right only
  // when both are YYYY-MM-DD.
  if (!parse_day(start_date)) throw ValidationError(std::string(publication::MESSAGE_PLAN_TIME_INVALID));
  const std::optional<TimePoint> midnight = publication::plan_time_point(std::max(start_date, desktop_today), "00:00");
  if (!midnight) throw ValidationError(std::string(publication::MESSAGE_PLAN_TIME_INVALID));
  // Example: at 14:20 on 10 March with a start date of 8 March, midnight of the 10th lies before
  // 14:25, so planning starts at 14:25. With a start date of 12 March it starts at midnight of the
  // 12th.
  const TimePoint planning_start = std::max(now + PLANNING_MARGIN, *midnight);
  // Taken from the planning start, not from today: at 23:57 the margin already leads to the next
  // day.
  const std::string planning_day = markets::format_desktop_date(planning_start);

  struct Read {
    std::vector<Row> assets;
    AccountsByMarket accounts;
    std::set<std::pair<std::string, std::string>> listings;
    Usage usage;
  };
  // Gathers rows into plain copies and leaves the unit before planning begins, so no connection is
  // held during the computation. A shop that is disabled, not top-level, or whose profile is
  // disabled or not `available` ends the preview here.
  const Read read = db().connect([&](RetryingConnection& conn) {
    if (!conn.execute("SELECT 1 FROM stores s JOIN enterprise_profiles ep ON ep.id = s.enterprise_profile_id "
                      "WHERE s.id = ? AND s.parent_store_id IS NULL AND s.enabled = 1 AND ep.enabled = 1 "
                      "AND ep.status = 'available'",
                      {shop_id})
             .fetchone())
      throw ValidationError(MESSAGE_SHOP_UNAVAILABLE);
    Read out;
    std::vector<std::string> products;
    // Ids are trimmed, blanks are dropped and repeats removed, in the order given. If none remain,
    // the video query is skipped and the plan comes out empty.
    for (const std::string& id : request.product_ids) {
      const std::string trimmed = text::trim(id);
      if (!trimmed.empty() && std::find(products.begin(), products.end(), trimmed) == products.end())
        products.push_back(trimmed);
    }
    if (!products.empty()) {
      // The ids come first and the date second, matching the order of the placeholders in the text
      // below.
      SqlParams params(products.begin(), products.end());
      if (request.asset_scope == SCOPE_TODAY) params.push_back(ctx().today());
      out.assets = conn.execute("SELECT va.id, va.product_id, p.name AS product_name, va.country "
                                "FROM video_assets va JOIN products p ON p.id = va.product_id WHERE va.product_id IN (" +
                                    placeholders(products.size()) + ") AND va.status = 'generated' " +
                                    (request.asset_scope == SCOPE_TODAY ? "AND substr(va.created_at, 1, 10) = ? " : "") +
                                    "AND NOT EXISTS (SELECT 1 FROM publication_tasks t WHERE t.video_asset_id = va.id "
                                    "AND t.status IN " + OPEN_PUBLICATION_TASK_STATUSES +
                                    ") ORDER BY va.created_at, va.id",
                                params)
                       .rows();
    }
    out.accounts = read_healthy_accounts(conn, shop_id);
    for (const Row& row : conn.execute("SELECT product_id, country_code FROM product_listing_mappings "
                                       "WHERE shop_id = ? AND status = 'active' AND tiktok_product_id <> ''",
                                       {shop_id}))
      out.listings.insert({row.text("product_id"), row.text("country_code")});
    out.usage = read_usage(conn, shop_id);
    return out;
  });

  // Candidates per market in order of first appearance; exclusions in asset order.
  ordered_json excluded = ordered_json::array();
  std::vector<MarketPlan> plans;
  // Returns a reference into `plans`, which a later call may invalidate when the vector grows. It
  // is safe to use within one round of the loop below, where `plan_of` is called once.
  const auto plan_of = [&](const std::string& code) -> MarketPlan& {
    for (MarketPlan& plan : plans)
      if (plan.code == code) return plan;
    MarketPlan plan;
    plan.code = code;
    plans.push_back(std::move(plan));
    return plans.back();
  };
  // A video without a known market has no plan to count in: it appears in `excluded` but in no
  // country summary.
  const auto exclude = [&](const std::string& asset_id, const std::string& reason, MarketPlan* plan) {
    excluded.push_back({{"asset_id", asset_id}, {"reason", reason}});
    if (plan) plan->exclusions[reason] += 1;
  };
  for (const Row& asset : read.assets) {
    const std::string asset_id = asset.text("id");
    const std::optional<std::string> code = market_code_for_asset(asset.text("country"));
    if (!code) {
      exclude(asset_id, REASON_NO_MARKET, nullptr);
      continue;
    }
    MarketPlan& plan = plan_of(*code);
    plan.candidates += 1;
    if (!manual) {
      // The listing is tested before the account, and the first failure ends the round, so a video
      // gets one reason even if it lacks both.
      if (!read.listings.count({asset.text("product_id"), *code})) {
        exclude(asset_id, *code + " 未保存该商品的 TikTok 商品 ID", &plan);
        continue;
      }
      const auto accounts = read.accounts.find(*code);
      if (accounts == read.accounts.end() || accounts->second.empty()) {
        exclude(asset_id, *code + " 未保存发布账号", &plan);
        continue;
      }
    }
    plan.eligible.push_back({asset_id, asset.text("product_id"), asset.text("product_name")});
  }

  // Slots per market: enough market days for three videos a day beyond the days already reserved.
  std::vector<ordered_json> items;
  // A working copy that grows with each pick, while `read.usage` keeps the state before this plan
  // for the quota figures below.
  Usage usage = read.usage;
  // Gives the reference below something lasting to bind to when a market has no healthy accounts,
  // which manual mode lets through.
  static const std::vector<HealthyAccount> NO_ACCOUNTS;
  for (MarketPlan& plan : plans) {
    if (plan.eligible.empty()) continue;
    const auto found = read.accounts.find(plan.code);
    const std::vector<HealthyAccount>& accounts = found == read.accounts.end() ? NO_ACCOUNTS : found->second;
    std::string latest_reserved = planning_day;
    bool reserved = false;
    // Finds the latest date on which this market already has tasks with an account. The first
    // valid date replaces the planning day even if it is earlier, so the result may lie in the
    // past; the span is then negative and counts as zero below.
    for (const auto& [key, used] : read.usage) {
      if (std::get<0>(key) != plan.code || !parse_day(std::get<3>(key))) continue;
      if (!reserved || std::get<3>(key) > latest_reserved) latest_reserved = std::get<3>(key);
      reserved = true;
    }
    const auto reserved_span = (*parse_day(latest_reserved) - *parse_day(planning_day)).count();
    // Rounds up: 7 videos at 3 a day give (7 + 2) / 3 = 3 days.
    const auto needed = static_cast<std::int64_t>((plan.eligible.size() + ASSETS_PER_SCAN_DAY - 1) / ASSETS_PER_SCAN_DAY);
    // Example: 3 days needed, the latest reserved day 4 days after the planning day, and 3 extra
    // days give a scan of 3 + 4 + 3 = 10 days. Without the reserved span, a market that is booked
    // up for days could run out of slots before reaching free ones.
    const int days = static_cast<int>(needed + std::max<std::int64_t>(0, reserved_span) + EXTRA_SCAN_DAYS);
    const auto slots =
        markets::market_publication_slots(plan.code, planning_start, days, SLOT_SAFETY_MINUTES, request.slot_priority);

    std::size_t next = 0;
    // Counts successful picks in this market and drives the turn-taking. Slots skipped for want of
    // an account do not advance it, so no account loses its turn to them.
    std::size_t assignments = 0;
    // One slot takes at most one video, and videos go out in creation order because `eligible`
    // keeps the order of the query.
    for (const markets::SlotRecommendation& slot : slots) {
      if (next >= plan.eligible.size()) break;
      std::string selection(MODE_MANUAL);
      if (!manual) {
        // The cap is counted on the slot's desktop date, not its market date, as `read_usage`
        // groups by `scheduled_date` as well. If all accounts are full that day, the slot is
        // passed over and the same video tries the next one.
        const HealthyAccount* account =
            pick_account(accounts, usage, plan.code, slot.scheduled_date, cap, request.account_policy, assignments);
        if (!account) continue;
        selection = account->id;
        assignments += 1;
      }
      items.push_back(planned_item(plan.eligible[next++], slot, selection));
      plan.planned += 1;
      plan.planned_by_date[slot.scheduled_date] += 1;
    }
    for (; next < plan.eligible.size(); ++next)
      exclude(plan.eligible[next].asset_id, plan.code + " 健康账号在可预览日期内的额度不足", &plan);
  }
  // Dates and times as text sort in order of time here, and the asset id settles equal times.
  // Tasks are later created in this order.
  std::sort(items.begin(), items.end(), [](const ordered_json& a, const ordered_json& b) {
    return std::make_tuple(a["scheduled_date"].get<std::string>(), a["scheduled_time"].get<std::string>(),
                           a["asset_id"].get<std::string>()) <
           std::make_tuple(b["scheduled_date"].get<std::string>(), b["scheduled_time"].get<std::string>(),
                           b["asset_id"].get<std::string>());
  });

  // Markets were collected in order of first appearance; the summaries are listed by code instead.
  std::sort(plans.begin(), plans.end(), [](const MarketPlan& a, const MarketPlan& b) { return a.code < b.code; });
  ordered_json summaries = ordered_json::array();
  for (const MarketPlan& plan : plans) {
    ordered_json reasons = ordered_json::array();
    std::int64_t excluded_count = 0;
    for (const auto& [reason, count] : plan.exclusions) {
      reasons.push_back({{"reason", reason}, {"count", count}});
      excluded_count += count;
    }
    ordered_json quota = ordered_json::array();
    if (!manual) {
      const auto found = read.accounts.find(plan.code);
      // Lists just the dates on which this plan places a video.
      for (const auto& [date, planned] : plan.planned_by_date) {
        std::int64_t used = 0;
        std::int64_t available = 0;
        if (found != read.accounts.end())
          for (const HealthyAccount& account : found->second) {
            // Reads the usage from before this plan. Example with a cap of 3 and two accounts at 1
            // and 3: used is 4 and available is 2 + 0 = 2; with 2 videos planned, 0 remain. The
            // lower bound of zero keeps an account above the cap from eating into the room of the
            // others.
            const std::int64_t existing = usage_of(read.usage, plan.code, account, date);
            used += existing;
            available += std::max<std::int64_t>(0, cap - existing);
          }
        quota.push_back({{"scheduled_date", date},
                         {"used", used},
                         {"available", available},
                         {"planned", planned},
                         {"remaining", std::max<std::int64_t>(0, available - planned)}});
      }
    }
    summaries.push_back({{"country_code", plan.code},
                         {"country", markets::get_market(plan.code).country_name},
                         {"generated_count", plan.candidates},
                         {"eligible_count", static_cast<std::int64_t>(plan.eligible.size())},
                         {"planned_count", plan.planned},
                         {"excluded_count", excluded_count},
                         {"exclusion_reasons", reasons},
                         {"quota_by_execution_date", quota}});
  }
  return ordered_json{{"shop_id", shop_id},
                      {"asset_scope", request.asset_scope},
                      {"planned_count", static_cast<std::int64_t>(items.size())},
                      {"excluded", excluded},
                      {"items", items},
                      {"country_summaries", summaries}};
}

// The batch row, the tasks and the final status are written in separate units, so no single
// rollback covers them. The catch block does that work by deleting the tasks and the batch row,
// and the caller gets one error naming the item that failed.
ordered_json PublicationBatchFamily::create_publication_batch(const schemas::PublicationBatchCreate& request) const {
  // Plans afresh instead of taking items from the caller, so the batch rests on the data of this
  // moment and may differ from a preview seen earlier.
  const ordered_json plan = preview_publication_batch(request);
  if (plan["items"].empty()) throw ValidationError(MESSAGE_NOTHING_TO_CREATE);
  const std::string shop_id = plan["shop_id"].get<std::string>();
  const std::string batch_id = ctx().new_id();
  db().connect([&](RetryingConnection& conn) {
    // The shop was checked in the preview's unit, which has ended; it may be gone by now.
    const auto shop = conn.execute("SELECT enterprise_profile_id FROM stores WHERE id = ?", {shop_id}).fetchone();
    if (!shop) throw NotFoundError(MESSAGE_SHOP_NOT_FOUND);
    const std::string now = ctx().now_iso();
    conn.execute("INSERT INTO publication_batches (id, shop_id, enterprise_profile_id, asset_scope, publish_mode, "
                 "account_policy, start_date, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {batch_id, shop_id, shop->text("enterprise_profile_id"), request.asset_scope, request.publish_mode,
                  request.account_policy, text::trim(request.start_date), now, now});
  });

  const PublicationTaskFamily tasks(shared_context());
  std::vector<std::string> task_ids;
  for (const ordered_json& item : plan["items"]) {
    try {
      schemas::PublicationTaskCreate create;
      create.shop_id = shop_id;
      create.country_code = item["country_code"].get<std::string>();
      create.scheduled_date = item["scheduled_date"].get<std::string>();
      create.scheduled_time = item["scheduled_time"].get<std::string>();
      create.publish_mode = request.publish_mode;
      create.title = request.title;
      create.hashtags = request.hashtags;
      create.notes = request.notes;
      create.account_selection = item["account_selection"].get<std::string>();
      const ordered_json task = tasks.create_publication_task(item["asset_id"].get<std::string>(), create);
      // The id is noted before the update that ties the task to its batch. If that update fails,
      // the cleanup still knows the task, although its row does not name the batch yet.
      task_ids.push_back(task["id"].get<std::string>());
      db().connect([&](RetryingConnection& conn) {
        conn.execute("UPDATE publication_tasks SET publication_batch_id = ?, market_slot = ? WHERE id = ?",
                     {batch_id, item["market_slot"].get<std::string>(), task_ids.back()});
      });
    } catch (const std::exception& error) {
      db().connect([&](RetryingConnection& conn) {
        // Two deletions cover both kinds of task: the first goes by the noted ids, the second by
        // the batch id. An empty id list skips the first.
        if (!task_ids.empty()) {
          SqlParams ids(task_ids.begin(), task_ids.end());
          conn.execute("DELETE FROM publication_tasks WHERE id IN (" + placeholders(ids.size()) + ")", ids);
        }
        conn.execute("DELETE FROM publication_tasks WHERE publication_batch_id = ?", {batch_id});
        conn.execute("DELETE FROM publication_batches WHERE id = ?", {batch_id});
      });
      // Written after the cleanup, since the log line says that the batch was rolled back.
      record_publication_batch_failure(batch_id, item, error);
      throw ValidationError("创建时发布额度或映射已变化，未保存任何批量任务；请重新生成预览后再试（失败项 " +
                            failed_item_label(item) + "；原因：" + error_reason(error) + "）");
    }
  }

  db().connect([&](RetryingConnection& conn) {
    conn.execute("UPDATE publication_batches SET status = ?, updated_at = ? WHERE id = ?",
                 {task_ids.empty() ? "cancelled" : "active", ctx().now_iso(), batch_id});
  });
  ordered_json out{{"id", batch_id}, {"created_count", static_cast<std::int64_t>(task_ids.size())}, {"task_ids", task_ids}};
  // The plan's fields are copied next to the batch id and task ids, so the caller gets the same
  // summaries and exclusions as from a preview.
  for (const auto& [key, value] : plan.items()) out[key] = value;
  return out;
}

ordered_json PublicationBatchFamily::list_publication_batches(int limit) const {
  // Example: 0 becomes 1 and 500 becomes 100. A negative limit would mean "no limit" to SQLite,
  // which the lower bound prevents.
  const int bounded = std::clamp(limit, 1, 100);
  return db().connect([&](RetryingConnection& conn) {
    ordered_json out = ordered_json::array();
    for (const Row& row :
         conn.execute(std::string(BATCH_ANSWER_SQL) + "ORDER BY b.created_at DESC, b.rowid DESC LIMIT ?", {bounded}))
      out.push_back(row_to_json(row));
    return out;
  });
}

ordered_json PublicationBatchFamily::get_publication_batch(std::string_view batch_id) const {
  return db().connect([&](RetryingConnection& conn) {
    const auto row = conn.execute(std::string(BATCH_ANSWER_SQL) + "WHERE b.id = ?", {batch_id}).fetchone();
    if (!row) throw NotFoundError(std::string(MESSAGE_PUBLICATION_BATCH_NOT_FOUND));
    return row_to_json(*row);
  });
}

ordered_json PublicationBatchFamily::list_paused_publication_accounts(std::string_view shop_id) const {
  return db().connect([&](RetryingConnection& conn) {
    ordered_json out = ordered_json::array();
    // The join hides accounts of a disabled or deleted shop, whose health rows may still exist.
    for (const Row& row : conn.execute("SELECT r.shop_id, r.country_code, r.account_key, r.account_name, "
                                       "r.consecutive_failures, r.paused_at, r.pause_reason "
                                       "FROM publication_account_runtime r JOIN stores s ON s.id = r.shop_id "
                                       "WHERE r.shop_id = ? AND s.enabled = 1 AND r.paused_at IS NOT NULL "
                                       "ORDER BY r.country_code, r.account_name, r.account_key",
                                       {shop_id}))
      out.push_back(row_to_json(row));
    return out;
  });
}

ordered_json PublicationBatchFamily::resume_publication_account(std::string_view shop_id, std::string_view country_code,
                                                                std::string_view account_key,
                                                                std::string_view account_name) const {
  // Market code input is trimmed and put in upper case; account key and name are compared exactly
  // as given.
  const std::string code = text::to_upper_ascii(text::trim(country_code));
  const std::int64_t changed = db().connect_immediate([&](RetryingConnection& conn) {
    return conn
        .execute("UPDATE publication_account_runtime SET paused_at = NULL, pause_reason = '', "
                 "consecutive_failures = 0, updated_at = ? WHERE shop_id = ? AND country_code = ? "
                 "AND account_key = ? AND account_name = ? AND paused_at IS NOT NULL",
                 {ctx().now_iso(), shop_id, code, account_key, account_name})
        .rowcount();
  });
  if (changed < 1) throw ValidationError(MESSAGE_ACCOUNT_NOT_PAUSED);
  return ordered_json{{"shop_id", shop_id}, {"country_code", code}, {"account_key", account_key}, {"account_name", account_name}};
}

ordered_json PublicationBatchFamily::resume_publication_batch(std::string_view batch_id) const {
  // Read before the unit below opens, so the settings lookup does not happen while the write lock
  // is held.
  const std::int64_t cap =
      SettingsFamily(shared_context()).get_settings().value("max_daily_publications_per_account", std::int64_t{3});
  // A refusal for want of accounts is recorded on the batch, so its unit commits and the refusal
  // is raised after it.
  const std::string refusal = db().connect_immediate([&](RetryingConnection& conn) -> std::string {
    const auto batch = conn.execute("SELECT shop_id, account_policy FROM publication_batches WHERE id = ? "
                                    "AND status = 'paused'",
                                    {batch_id})
                           .fetchone();
    if (!batch) throw ValidationError(MESSAGE_ONLY_PAUSED_RESUMES);
    const std::string shop_id = batch->text("shop_id");
    const std::string policy = batch->text("account_policy");
    // Picks the batch's drafts whose own account is paused at this moment. Other tasks of the
    // batch keep their account, and with no such draft the batch simply becomes active again.
    const auto moving = conn.execute("SELECT t.id, t.country_code, t.scheduled_date FROM publication_tasks t "
                                     "JOIN publication_account_runtime r ON r.shop_id = t.shop_id "
                                     "AND r.country_code = t.country_code AND r.account_key = t.tiktok_publish_account_key "
                                     "AND r.account_name = t.tiktok_publish_account_name AND r.paused_at IS NOT NULL "
                                     "WHERE t.publication_batch_id = ? AND t.status = 'draft' "
                                     "ORDER BY t.scheduled_date, t.scheduled_time, t.created_at",
                                     {batch_id})
                            .rows();
    const AccountsByMarket accounts = read_healthy_accounts(conn, shop_id);
    // The drafts to be moved are counted here too, but under their paused accounts. Those are
    // missing from `accounts`, so the counts take no room from the accounts that may receive the
    // drafts.
    Usage usage = read_usage(conn, shop_id);
    // One turn counter per market, since the accounts of a market form a list of their own.
    std::map<std::string, std::size_t> cursors;
    // Moves are collected first and written once each draft has a place. The refusal below commits
    // its unit, so writing them at once would leave some drafts moved and others not.
    std::vector<std::pair<std::string, HealthyAccount>> moves;
    const std::string now = ctx().now_iso();
    for (const Row& task : moving) {
      const std::string code = task.text("country_code");
      const auto found = accounts.find(code);
      const HealthyAccount* account =
          found == accounts.end()
              ? nullptr
              : pick_account(found->second, usage, code, task.text("scheduled_date"), cap, policy, cursors[code]);
      if (!account) {
        conn.execute("UPDATE publication_batches SET pause_reason = ?, updated_at = ? WHERE id = ?",
                     {"恢复失败：" + code + " 没有可用且有额度的发布账号", now, batch_id});
        // A normal return commits the reason just written to the batch, whereas a throw would roll
        // it back. The text is thrown after the unit, and the batch stays paused.
        return code + " 没有可用且有额度的发布账号；请恢复账号或增加账号后再恢复批次";
      }
      cursors[code] += 1;
      moves.emplace_back(task.text("id"), *account);
    }
    for (const auto& [task_id, account] : moves)
      conn.execute("UPDATE publication_tasks SET tiktok_publish_account_key = ?, tiktok_publish_account_name = ?, "
                   "updated_at = ? WHERE id = ?",
                   {account.key, account.name, now, task_id});
    // Clears the pause and the failure count together and sets `next_allowed_at` from the resume
    // cooldown of 60 seconds. If no row is changed, the throw undoes the moves above as well.
    if (conn.execute("UPDATE publication_batches SET status = 'active', pause_reason = '', consecutive_failures = 0, "
                     "next_allowed_at = ?, updated_at = ? WHERE id = ? AND status = 'paused'",
                     {batch_cooldown_end(ctx(), BATCH_RESUME_COOLDOWN_SECONDS), now, batch_id})
            .rowcount() < 1)
      throw ValidationError(MESSAGE_ONLY_PAUSED_RESUMES);
    return "";
  });
  if (!refusal.empty()) throw ValidationError(refusal);
  return get_publication_batch(batch_id);
}

// Appends one line with tab-separated fields to a log in a `logs` folder beside the database file.
// It runs while a creation error is being handled, so nothing may escape from it and take that
// error's place.
void PublicationBatchFamily::record_publication_batch_failure(std::string_view batch_id, const ordered_json& item,
                                                              const std::exception& error) const {
  try {
    const std::filesystem::path folder = db().path().parent_path() / "logs";
    // A failure to create the folder is not looked at; the stream then does not open, and writing
    // to it does nothing.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A missing key gives an empty field, so the columns keep their places. A value that is not a
    // string makes `value` throw, and the handler below then drops the whole line.
    const auto field = [&](const char* key) { return item.is_object() ? item.value(key, std::string()) : std::string(); };
    const std::string line = ctx().now_iso() + "\t批次 " + std::string(batch_id) + " 创建失败已回滚\t国家=" +
                             field("country_code") + "\t计划日=" + field("scheduled_date") + "\t账号=" +
                             field("account_selection") + "\t视频=" + field("asset_id") + "\t原因=" +
                             publication::error_type_name(error) + ": " + error_reason(error) + "\n";
    // Append mode keeps earlier entries, and binary mode writes the line end as it is on Windows
    // too.
    std::ofstream out(folder / PUBLICATION_BATCH_LOG_NAME, std::ios::app | std::ios::binary);
    out << line;
  } catch (...) {
    // The log only helps the operator look back; the refusal itself carries the reason.
  }
}

}  // namespace korv
