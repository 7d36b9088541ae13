/*
 * Creates publication tasks and reads them back as one full record, as filtered summaries or as an
 * event journal. Creation settles market, settings and plan first, then takes the write lock and
 * checks asset, shop, open tasks, product id, account and daily cap before its single insert, so a
 * refusal on the way leaves no row behind. The finished task is read back after that unit ends,
 * through the same query that serves single records. The record and the list share one join and
 * one set of file fields taken from disk. Two further steps, for batches and for the asset's queue
 * trace, run on the caller's connection and belong to the caller's unit of work.
 */
#include "publication/store/repository_publication_tasks.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>

#include "publication/publication_clock.h"
#include "publication/store/account_identity.h"
#include "publication/store/task_events.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/db/row_json.h"
#include "store/library/repository_video_assets.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"
#include "store/settings/repository_settings.h"

namespace korv {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Task, asset, product, shop and profile: a task whose shop or profile row is gone reads as not
// found.
constexpr const char* TASK_RECORD_SQL =
    "SELECT t.*, va.country AS asset_country, va.language AS asset_language, va.stored_path AS stored_path, "
    "va.thumbnail_status AS thumbnail_status, va.thumbnail_path AS asset_thumbnail_path, va.product_id AS product_id, "
    "p.name AS product_name, p.main_image_id AS product_image_id, s.automation_key AS configured_automation_key, "
    "s.name AS shop_name, ep.name AS enterprise_profile_name, ep.local_path AS enterprise_profile_path "
    "FROM publication_tasks t JOIN video_assets va ON va.id = t.video_asset_id JOIN products p ON p.id = va.product_id "
    "JOIN stores s ON s.id = COALESCE(t.shop_id, t.country_store_id) "
    "JOIN enterprise_profiles ep ON ep.id = t.enterprise_profile_id ";

// Copied by name from the joined row, so each entry has to be a column of `publication_tasks` or
// an alias in TASK_RECORD_SQL. `product_id` is part of a summary, while the single record removes
// it.
constexpr const char* SUMMARY_FIELDS[] = {
    "id", "video_asset_id", "status", "title", "hashtags", "product_reference", "tiktok_publish_account_key",
    "tiktok_publish_account_name", "notes", "external_url", "external_video_id", "last_error", "progress_message",
    "evidence_path", "created_at", "updated_at", "prepared_at", "confirmed_at", "final_submission_at",
    "quality_submission_due_at", "quality_submission_at", "quality_last_polled_at", "quality_next_poll_at",
    "quality_status", "quality_failure_reason", "cancelled_at", "cancel_reason", "attempt_count", "scheduled_date",
    "scheduled_time", "publish_mode", "publication_workflow", "country_code", "country", "publish_url", "product_id",
    "thumbnail_status", "product_name", "product_image_id", "shop_name", "enterprise_profile_name"};

// Columns of the record query that only serve the derived fields.
constexpr const char* HIDDEN_COLUMNS[] = {"asset_thumbnail_path"};

// Two workflows have a key of their own; any other value, empty text included, gets the default
// key.
std::string automation_key_of_workflow(std::string_view workflow) {
  if (workflow == markets::WORKFLOW_WESTERN_QUALITY) return std::string(markets::AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1);
  if (workflow == markets::WORKFLOW_APAC_DIRECT) return std::string(markets::AUTOMATION_KEY_ASIA_DIRECT);
  return std::string(markets::AUTOMATION_KEY_DEFAULT);
}

// The error_code overload turns a missing or unreadable path into false. The throwing overload
// would let one bad file fail a whole list.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// The flags and versions come from the disk at the moment of reading, not from columns, so a file
// deleted after the upload shows up in the next answer. `file_available` and
// `video_file_available` carry the same value.
void add_file_fields(ordered_json& answer, const Row& row, const VideoAssetFamily& assets) {
  const fs::path video = assets.stored_file(row.text("stored_path"));
  const fs::path thumbnail = assets.stored_file(row.text("asset_thumbnail_path"));
  const bool video_available = is_file(video);
  answer["file_available"] = video_available;
  answer["video_file_available"] = video_available;
  answer["video_file_version"] = VideoAssetFamily::video_file_version(video);
  answer["video_thumbnail_available"] = is_file(thumbnail);
  answer["video_thumbnail_version"] = VideoAssetFamily::video_file_version(thumbnail);
}

// Falls back to the key when the account has no name. The caller checks the cap only when at least
// one of the two is set, so the quotes are not left empty.
std::string daily_cap_message(const std::string& key, const std::string& name, const std::string& date,
                              std::int64_t count, std::int64_t cap) {
  return "发布账号“" + (name.empty() ? key : name) + "”在 " + date + " 已有 " + std::to_string(count) +
         " 条发布任务，达到每日上限 " + std::to_string(cap) + " 条，请更换发布账号后重试";
}

// Accepts two spellings of the same wish, the workflow name and the automation key, because
// callers may pass either as the override.
bool is_quality_override(std::string_view workflow) {
  return workflow == markets::WORKFLOW_WESTERN_QUALITY || workflow == markets::AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1;
}

}  // namespace

// ---- records -------------------------------------------------------------------------------------

ordered_json PublicationTaskFamily::get_publication_task(std::string_view task_id) const {
  const auto row = db().connect([&](RetryingConnection& conn) {
    return conn.execute(std::string(TASK_RECORD_SQL) + "WHERE t.id = ?", {task_id}).fetchone();
  });
  if (!row) throw NotFoundError(std::string(MESSAGE_PUBLICATION_TASK_NOT_FOUND));
  // Starts from every column of the join and then takes some away. `add_file_fields` reads the row
  // and not the answer, so the hidden thumbnail path can be erased before it is used.
  ordered_json answer = row_to_json(*row);
  for (const char* hidden : HIDDEN_COLUMNS) answer.erase(hidden);
  answer.erase("product_id");
  // Derived from the workflow stored on the task, not from the shop's key, which stays in the
  // answer as `configured_automation_key`. Changing the shop later therefore does not change what
  // an existing task reports.
  answer["automation_key"] = automation_key_of_workflow(row->text("publication_workflow"));
  answer["automation_key_source"] = "task_snapshot";
  add_file_fields(answer, *row, VideoAssetFamily(shared_context()));
  return answer;
}

ordered_json PublicationTaskFamily::list_publication_tasks(std::string_view asset_id, std::string_view scheduled_date) const {
  std::string sql = TASK_RECORD_SQL;
  SqlParams params;
  std::vector<std::string> conditions;
  if (!asset_id.empty()) {
    conditions.emplace_back("t.video_asset_id = ?");
    params.emplace_back(asset_id);
  }
  if (!scheduled_date.empty()) {
    conditions.emplace_back("COALESCE(NULLIF(t.scheduled_date, ''), substr(t.created_at, 1, 10)) = ?");
    params.emplace_back(scheduled_date);
  }
  // The first condition gets WHERE and the next one AND; with both filters the text reads "WHERE
  // t.video_asset_id = ? AND COALESCE(...) = ?". Conditions and parameters are pushed in pairs,
  // and that order has to stay equal or the values bind to the wrong placeholders.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  // rowid settles the order of tasks created with the same stamp, so the later insert comes first.
  sql += " ORDER BY t.created_at DESC, t.rowid DESC";
  const auto rows = db().connect([&](RetryingConnection& conn) { return conn.execute(sql, params).fetchall(); });
  const VideoAssetFamily assets(shared_context());
  ordered_json answer = ordered_json::array();
  for (const Row& row : rows) {
    ordered_json item;
    for (const char* field : SUMMARY_FIELDS) item[field] = sql_value_to_json(row[field]);
    add_file_fields(item, row, assets);
    answer.push_back(std::move(item));
  }
  return answer;
}

ordered_json PublicationTaskFamily::list_publication_task_events(std::string_view task_id, int limit) const {
  // A limit of 0 or below becomes 1 and a limit of 500 becomes 100, so a caller's number is
  // corrected rather than refused.
  const int clamped = std::clamp(limit, 1, 100);
  const auto rows = db().connect([&](RetryingConnection& conn) {
    // Tells an unknown task, which is refused, from a known task without events, which gives an
    // empty array.
    if (conn.execute("SELECT 1 FROM publication_tasks WHERE id = ?", {task_id}).empty())
      throw NotFoundError(std::string(MESSAGE_PUBLICATION_TASK_NOT_FOUND));
    return conn
        .execute(
            "SELECT id, event_type, message, evidence_path, created_at FROM publication_task_events "
            "WHERE publication_task_id = ? ORDER BY datetime(created_at) DESC, created_at DESC, rowid DESC LIMIT ?",
            {task_id, clamped})
        .fetchall();
  });
  ordered_json answer = ordered_json::array();
  for (const Row& row : rows) answer.push_back(row_to_json(row));
  return answer;
}

// ---- creation ------------------------------------------------------------------------------------

ordered_json PublicationTaskFamily::create_publication_task(std::string_view asset_id,
                                                            const schemas::PublicationTaskCreate& request,
                                                            const PublicationTaskCreateOptions& options) const {
  // 1. Market and settings.
  const markets::Market& market = markets::get_market(request.country_code);
  // Read before the lock is taken, so a setting saved after this point applies to the next
  // creation. An absent key means a cap of 3 per account and day, no delay, and no market in the
  // quality list.
  const ordered_json settings = SettingsFamily(shared_context()).get_settings();
  const std::int64_t daily_cap = settings.value("max_daily_publications_per_account", 3);
  const std::int64_t quality_delay = settings.value("quality_submission_delay_minutes", 0);
  const auto quality_codes = settings.value("western_quality_country_codes", std::vector<std::string>{});

  // 2. Plan, read and written on the desktop clock.
  std::string plan_date = request.scheduled_date;
  std::string plan_time = request.scheduled_time;
  // Date and time are both taken back from the jitter, so the plan may land on another day. The
  // daily cap further down counts on the resulting date, which is why this step has to come first.
  // Manual tasks and exact times keep the plan as requested.
  if (options.jitter_publication_time && request.publish_mode != "manual" && !request.exact_scheduled_time)
    std::tie(plan_date, plan_time) = publication::jitter_publication_time(plan_date, plan_time, ctx().random_source());

  // 3. One unit under the write lock: the open-task rule and the daily cap hold at the insert.
  const std::string id = ctx().new_id();
  db().connect_immediate([&](RetryingConnection& conn) {
    const auto asset = conn.execute("SELECT product_id, status FROM video_assets WHERE id = ?", {asset_id}).fetchone();
    if (!asset) throw NotFoundError("视频资产不存在");
    if (asset->text("status") == "discarded") throw ValidationError("已废弃视频不能创建发布任务");

    // One query covers several refusals: an unknown shop, a child shop, a disabled shop and a shop
    // without a profile row all give no row and the same text. The profile's own state is tested
    // separately so that it can have its own message.
    const auto shop = conn.execute(
                              "SELECT s.enterprise_profile_id, s.market_type, ep.enabled AS profile_enabled, "
                              "ep.status AS profile_status FROM stores s "
                              "JOIN enterprise_profiles ep ON ep.id = s.enterprise_profile_id "
                              "WHERE s.id = ? AND s.parent_store_id IS NULL AND s.enabled = 1",
                              {request.shop_id})
                          .fetchone();
    if (!shop) throw ValidationError("请选择企业 Profile 下的有效店铺");
    if (shop->integer("profile_enabled") != 1 || shop->text("profile_status") != "available")
      throw ValidationError("企业 Profile 尚未完成登录确认或已被禁用");

    std::string workflow_request = options.workflow_override;
    const std::string market_type = text::trim(shop->text("market_type"));
    const bool quality_market = std::find(quality_codes.begin(), quality_codes.end(), market.code) != quality_codes.end();
    // A quality request for a western or untyped shop drops to direct publishing when the market
    // is not in the settings list. With override "western_quality", an empty market type and an
    // unlisted market, the request becomes WORKFLOW_WESTERN_DIRECT; with a listed market it stays.
    // Shops of another market type pass their request on to `publication_route` unchanged.
    if (is_quality_override(workflow_request) && (market_type.empty() || market_type == markets::MARKET_TYPE_WESTERN) &&
        !quality_market)
      workflow_request = std::string(markets::WORKFLOW_WESTERN_DIRECT);
    const markets::PublicationRoute route = markets::publication_route(market_type, workflow_request);
    const std::string publish_url = markets::build_publish_url(market.code, route.url_template);

    const std::string now = ctx().now_iso();
    // Set for the quality workflow alone. A delay of 30 at 10:00 gives 10:30, and the default of 0
    // makes the task due at once. The base is the host's clock, unlike the plan date and time.
    SqlValue quality_due;
    if (route.workflow == markets::WORKFLOW_WESTERN_QUALITY)
      quality_due = format_local_iso(ctx().now() + std::chrono::minutes(quality_delay));

    // COALESCE also matches rows that carry the shop only in `country_store_id`. Failed, cancelled
    // and confirmed tasks are not in the open list, so the same video can be planned again after
    // them.
    if (!conn.execute(std::string("SELECT 1 FROM publication_tasks WHERE video_asset_id = ? "
                                  "AND COALESCE(shop_id, country_store_id) = ? AND country_code = ? AND status IN ") +
                          OPEN_PUBLICATION_TASK_STATUSES + " LIMIT 1",
                      {asset_id, request.shop_id, market.code})
             .empty())
      throw ValidationError("该视频在此店铺和国家已有未完成的发布任务");

    // A product id in the request wins over the stored mapping. If neither exists the text stays
    // empty, and the check of publish targets below decides whether that is acceptable.
    std::string product_reference = text::trim(request.product_reference);
    if (product_reference.empty()) {
      const auto mapping = conn.execute(
                                   "SELECT tiktok_product_id FROM product_listing_mappings WHERE product_id = ? "
                                   "AND shop_id = ? AND country_code = ? AND status = 'active'",
                                   {asset->text("product_id"), request.shop_id, market.code})
                               .fetchone();
      if (mapping) product_reference = text::trim(mapping->text("tiktok_product_id"));
    }

    std::string account_key;
    std::string account_name;
    const std::string selection = text::trim(request.account_selection);
    // "manual" leaves key and name empty, empty text or "auto" picks an account, and anything else
    // is the id of a mapping. Finding nothing is an error at this point only for an explicit id.
    if (selection != "manual") {
      std::optional<Row> account;
      if (selection.empty() || selection == "auto") {
        // The most recently updated enabled mapping wins; the id settles equal stamps, so the
        // choice is repeatable.
        account = conn.execute(
                          "SELECT account_key, account_name FROM tiktok_publish_account_mappings WHERE shop_id = ? "
                          "AND country_code = ? AND status = 'enabled' "
                          "ORDER BY datetime(updated_at) DESC, updated_at DESC, id LIMIT 1",
                          {request.shop_id, market.code})
                      .fetchone();
      } else {
        account = conn.execute(
                          "SELECT account_key, account_name FROM tiktok_publish_account_mappings WHERE id = ? "
                          "AND shop_id = ? AND country_code = ? AND status = 'enabled'",
                          {selection, request.shop_id, market.code})
                      .fetchone();
        if (!account) throw ValidationError("所选发布账号不存在，请重新选择店铺和国家后重试");
      }
      if (account) {
        account_key = text::trim(account->text("account_key"));
        account_name = text::trim(account->text("account_name"));
      }
    }

    // A manual task may be saved with gaps, because the operator can fill them in by hand. Any
    // other mode needs both targets, so the account selection "manual" combined with a scheduled
    // mode is refused here.
    if (request.publish_mode != "manual" || options.require_publish_targets) {
      if (product_reference.empty())
        throw ValidationError("缺少当前店铺和国家的 TikTok 商品 ID，请先在商品 ID 管理中保存");
      if (account_key.empty() && account_name.empty())
        throw ValidationError("缺少当前店铺和国家的 TikTok 发布账号，请先在发布账号管理中保存");
    }

    // A task without an account has nobody to count against and skips the cap. The plan date is
    // pushed first because its placeholder precedes those of the identity condition.
    if (!account_key.empty() || !account_name.empty()) {
      SqlParams params = {plan_date};
      for (auto& value : publish_identity::identity_params(account_key, account_name)) params.push_back(value);
      // Failed and confirmed tasks count as well; cancelling is what gives a place back. With a
      // cap of 3, two existing tasks let this one in as the third, and three refuse it.
      const std::int64_t used =
          conn.execute("SELECT COUNT(*) AS n FROM publication_tasks WHERE scheduled_date = ? AND status <> 'cancelled' "
                       "AND " + std::string(publish_identity::TASK_IDENTITY_SQL),
                       params)
              .rows()
              .at(0)
              .integer("n");
      if (used >= daily_cap) throw ValidationError(daily_cap_message(account_key, account_name, plan_date, used, daily_cap));
    }

    // The shop id goes into both shop columns, so a reader of either one finds it. Workflow, URL
    // and profile are stored as they are now. Status and quality status are not listed and start
    // with the table's defaults.
    conn.execute(
        "INSERT INTO publication_tasks (id, video_asset_id, country_store_id, shop_id, enterprise_profile_id, country, "
        "country_code, publish_url, publication_workflow, publication_adapter_version, scheduled_date, scheduled_time, "
        "publish_mode, quality_submission_due_at, title, hashtags, notes, product_reference, "
        "tiktok_publish_account_key, tiktok_publish_account_name, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, asset_id, request.shop_id, request.shop_id, shop->text("enterprise_profile_id"), market.country_name,
         market.code, publish_url, route.workflow, markets::PUBLICATION_ADAPTER_VERSION, plan_date, plan_time,
         request.publish_mode, quality_due, text::trim(request.title), text::trim(request.hashtags),
         text::trim(request.notes), product_reference, account_key, account_name, now, now});
  });
  return get_publication_task(id);
}

// ---- shared steps --------------------------------------------------------------------------------

bool PublicationTaskFamily::detach_task_from_inactive_batch(RetryingConnection& conn, std::string_view task_id) const {
  const auto batch = conn.execute(
                             "SELECT b.status FROM publication_tasks t JOIN publication_batches b "
                             "ON b.id = t.publication_batch_id WHERE t.id = ?",
                             {task_id})
                         .fetchone();
  // No batch, a batch row that is gone and an active batch all answer false and write nothing.
  // True tells the caller that the binding was removed and journalled.
  if (!batch || batch->text("status") == "active") return false;
  conn.execute("UPDATE publication_tasks SET publication_batch_id = NULL, updated_at = ? WHERE id = ?",
               {ctx().now_iso(), task_id});
  record_publication_event(conn, ctx(), task_id, "unbound", "所属批量计划已结束，已解除批次绑定以便重新调度");
  return true;
}

void PublicationTaskFamily::clear_asset_auto_queue_trace(RetryingConnection& conn, std::string_view asset_id) const {
  // Call this after the task's own status change or deletion in the same unit; before it, the task
  // still counts as open and the trace stays. The test for non-empty text avoids rewriting a row
  // that is already clear.
  conn.execute(std::string("UPDATE video_assets SET auto_queue_state = '', auto_queue_message = '' WHERE id = ? "
                           "AND (auto_queue_state <> '' OR auto_queue_message <> '') "
                           "AND NOT EXISTS (SELECT 1 FROM publication_tasks WHERE video_asset_id = ? AND status IN ") +
                   OPEN_PUBLICATION_TASK_STATUSES + ")",
               {asset_id, asset_id});
}

}  // namespace korv
