/*
 * Turns generated videos into publication tasks without an operator. Settings are read once per
 * call, then each video is handled on its own: one read settles the shop and workflow, the country
 * gives the market, the slot gives the schedule, and PublicationTaskFamily creates the task. The
 * result is written back to the video's row as a state and a message. A video that does not
 * qualify yields no outcome and its row is left alone, while a problem such as a missing shop
 * becomes a needs-attention note. A standard exception on one video does not stop the rest.
 */
#include "publication/store/repository_auto_enqueue.h"

#include <chrono>
#include <exception>

#include "publication/store/repository_publication_tasks.h"
#include "store/base/errors.h"
#include "store/base/text.h"
#include "store/db/database.h"
#include "store/reference/markets.h"
#include "store/requests/publication_requests.h"
#include "store/settings/repository_settings.h"

namespace korv {

using nlohmann::ordered_json;

namespace {

// These two slots are worked out on the desktop clock. Any other slot name goes to the market's
// recommendation.
constexpr std::string_view SLOT_THREE_MINUTES = "three_minutes";
constexpr std::string_view SLOT_CUSTOM = "custom";
// Ends with a semicolon because the success note is appended straight after it.
constexpr std::string_view NOTE_ZONE_MISSING =
    "市场时区数据缺失，已降级为本机 3 分钟后执行，未采用市场高峰推荐时间；";

ordered_json answer(std::int64_t queued, std::int64_t attention, std::int64_t skipped) {
  return ordered_json{{"queued", queued}, {"needs_attention", attention}, {"skipped", skipped}};
}

// Rounds down to a whole minute, since the plan is stored without seconds: 10:00:40 plus three
// minutes is 10:03:40, planned as 10:03. The real wait is thus between two and three minutes. The
// plan is marked exact.
AutoEnqueuePlan three_minutes_from(TimePoint now) {
  TimePoint plan = std::chrono::floor<std::chrono::minutes>(now + std::chrono::minutes(3));
  if (plan <= now) plan += std::chrono::minutes(1);
  return {markets::format_desktop_date(plan), markets::format_desktop_time(plan), true, ""};
}

// "HH:MM" to minutes; ValidationError when it cannot be read.
std::chrono::minutes clock_minutes(std::string_view hhmm) {
  const std::string value = text::trim(hhmm);
  const auto digit = [&](std::size_t i) { return value[i] >= '0' && value[i] <= '9'; };
  // The length is tested first, so the indexed reads that follow stay in range. "09:30" gives 570
  // minutes; "9:30" is refused for its length.
  if (value.size() != 5 || value[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
    throw ValidationError("计划执行时间无效");
  const int hour = (value[0] - '0') * 10 + (value[1] - '0');
  const int minute = (value[3] - '0') * 10 + (value[4] - '0');
  // The shape alone would let "24:00" or "12:75" through.
  if (hour > 23 || minute > 59) throw ValidationError("计划执行时间无效");
  return std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Splits the minutes back into a clock time, 570 into 9 and 30, and reads it in the desktop's
// zone. `at` must be less than a day, which clock_minutes ensures.
TimePoint desktop_day_at(std::chrono::year_month_day day, std::chrono::minutes at) {
  const auto hm = std::chrono::hh_mm_ss<std::chrono::minutes>(at);
  return markets::desktop_time_point(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
                                     static_cast<int>(static_cast<unsigned>(day.day())),
                                     static_cast<int>(hm.hours().count()), static_cast<int>(hm.minutes().count()));
}

// Goes through the formatted date so that the day is the desktop's calendar day, which near
// midnight can differ from the UTC day. The slices rely on a four-digit year followed by two-digit
// month and day, each after one separator.
std::chrono::year_month_day desktop_date_of(TimePoint now) {
  const std::string date = markets::format_desktop_date(now);
  return std::chrono::year_month_day{std::chrono::year(std::stoi(date.substr(0, 4))),
                                     std::chrono::month(static_cast<unsigned>(std::stoi(date.substr(5, 2)))),
                                     std::chrono::day(static_cast<unsigned>(std::stoi(date.substr(8, 2))))};
}

// Converts a fixed date just to see whether the zone can be used; the result is dropped and an
// exception means no.
bool zone_loads(const std::string& zone) {
  try {
    markets::zone_time_point(zone, 2000, 1, 1);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The two desktop slots return before the market lookup, so they work without zone data and do not
// look at market_code.
AutoEnqueuePlan auto_enqueue_schedule(std::string_view market_code, std::string_view slot, std::string_view custom_time,
                                      TimePoint now) {
  if (slot == SLOT_THREE_MINUTES) return three_minutes_from(now);
  if (slot == SLOT_CUSTOM) {
    const std::chrono::minutes at = clock_minutes(custom_time);
    const std::chrono::year_month_day today = desktop_date_of(now);
    TimePoint plan = desktop_day_at(today, at);
    // A time within two minutes is treated as missed. For 20:00, a call at 19:57 plans today and
    // one at 19:58 plans tomorrow. The next day is built from the calendar date, not by adding 24
    // hours, so the clock time holds across a daylight-saving change and month ends roll over.
    if (plan <= now + std::chrono::minutes(2))
      plan = desktop_day_at(std::chrono::year_month_day{std::chrono::sys_days(today) + std::chrono::days(1)}, at);
    return {markets::format_desktop_date(plan), markets::format_desktop_time(plan), false, ""};
  }
  const markets::Market& market = markets::get_market(market_code);
  // Without zone data the market's peak hours cannot be computed, so the plan falls back to three
  // minutes from now, and the prefix tells the operator why.
  if (!zone_loads(market.time_zone)) {
    AutoEnqueuePlan plan = three_minutes_from(now);
    plan.note_prefix = std::string(NOTE_ZONE_MISSING);
    return plan;
  }
  const markets::SlotRecommendation recommended = markets::recommended_publication(market.code, slot, now);
  return {recommended.scheduled_date, recommended.scheduled_time, false, ""};
}

// Answers with a shop id and an empty reason, or an empty id and a reason to show the operator.
std::pair<std::string, std::string> resolve_auto_quality_shop(RetryingConnection& conn, std::string_view product_id,
                                                              std::string_view configured_shop_id) {
  const std::string configured = text::trim(configured_shop_id);
  // A configured shop wins without any check for a product mapping. If it no longer exists the
  // answer is a refusal, not a fallback to the mapped shops, so a video does not go to a shop
  // nobody chose.
  if (!configured.empty()) {
    if (conn.execute("SELECT 1 FROM stores WHERE id = ?", {configured}).fetchone()) return {configured, ""};
    return {"", "商品设置的默认发布店铺已不存在，请重新选择"};
  }
  // DISTINCT makes several mappings in one shop count once, and the join drops mappings whose shop
  // is gone. Only a single remaining shop is taken as the answer.
  const auto shops = conn.execute(
                             "SELECT DISTINCT s.id, s.name FROM product_listing_mappings m JOIN stores s ON s.id = m.shop_id "
                             "WHERE m.product_id = ? ORDER BY s.name, s.id",
                             {product_id})
                         .rows();
  if (shops.empty())
    return {"", "该商品还没有商品 ID 映射，请先在“商品 ID 管理”里保存店铺与国家的映射"};
  if (shops.size() > 1) {
    std::string names;
    for (const Row& shop : shops) names += (names.empty() ? "" : "、") + shop.text("name");
    return {"", "该商品在 " + std::to_string(shops.size()) + " 个店铺有商品映射（" + names + "），请先设置默认发布店铺"};
  }
  return {shops.front().text("id"), ""};
}

ordered_json AutoEnqueueFamily::auto_enqueue_publication_tasks(const std::vector<std::string>& asset_ids) const {
  std::vector<std::string> ids;
  // Blank ids are dropped before counting, so they do not show up in the skipped total.
  for (const std::string& id : asset_ids)
    if (!text::is_blank(id)) ids.push_back(text::trim(id));
  const auto count = static_cast<std::int64_t>(ids.size());
  if (ids.empty()) return answer(0, 0, 0);
  // Covers the settings read as well: a failure there, including a setting of the wrong JSON type,
  // becomes an answer with all ids skipped and a reason.
  try {
    const ordered_json stored = SettingsFamily(shared_context()).get_settings();
    if (!stored.value("publishing_enabled", false)) {
      ordered_json skipped = answer(0, 0, count);
      skipped["reason"] = "视频发布功能未开启";
      return skipped;
    }
    Settings settings;
    settings.scheduled_enabled = stored.value("scheduled_publication_enabled", false);
    settings.legacy_auto_quality_enabled = stored.value("auto_quality_queue_enabled", false);
    settings.slot = text::trim(stored.value("default_publish_slot", std::string()));
    if (settings.slot.empty()) settings.slot = "evening";
    settings.custom_time = text::trim(stored.value("default_publish_time", std::string()));
    if (settings.custom_time.empty()) settings.custom_time = "20:00";

    std::int64_t queued = 0;
    std::int64_t attention = 0;
    for (const std::string& id : ids) {
      try {
        const auto outcome = enqueue_single_asset(id, settings);
        // No outcome means the video was not meant for the queue, and neither counter moves. Three
        // ids with one queued, one needing attention and one without outcome answer 1, 1 and 0
        // skipped.
        if (!outcome) continue;
        // Recorded before counting: if the write throws, the handler below counts the video once,
        // as attention.
        record_asset_auto_queue_state(id, outcome->first, outcome->second);
        (outcome->first == AUTO_QUEUE_STATE_QUEUED ? queued : attention) += 1;
      } catch (const std::exception& error) {
        // Counted before the second write is tried, because that write may fail too.
        attention += 1;
        try {
          record_asset_auto_queue_state(id, AUTO_QUEUE_STATE_NEEDS_ATTENTION, std::string("自动入队失败：") + error.what());
        } catch (...) {
          // Counted without a record: nothing more can be said about this asset.
        }
      }
    }
    return answer(queued, attention, 0);
  } catch (const std::exception& error) {
    ordered_json skipped = answer(0, 0, count);
    skipped["reason"] = std::string("自动入队异常：") + error.what();
    return skipped;
  } catch (...) {
    ordered_json skipped = answer(0, 0, count);
    skipped["reason"] = "自动入队异常：未知错误";
    return skipped;
  }
}

// Returns nothing for a video that should not be queued, otherwise the state and note to record.
// All lookups finish in the first connection block, before the task is created.
std::optional<std::pair<std::string, std::string>> AutoEnqueueFamily::enqueue_single_asset(
    const std::string& asset_id, const Settings& settings) const {
  struct Read {
    std::string country;
    std::string shop_id;
    std::string reason;
    std::string western_workflow;
  };
  const std::optional<Read> read = db().connect([&](RetryingConnection& conn) -> std::optional<Read> {
    // The left joins keep videos without a generation job or task group; their
    // publication_reference is then NULL and the product's own settings decide.
    const auto asset = conn.execute(
                               "SELECT va.status, va.country, va.product_id, p.auto_quality_enabled, "
                               "p.default_publication_shop_id, tg.publication_reference FROM video_assets va "
                               "JOIN products p ON p.id = va.product_id "
                               "LEFT JOIN generation_jobs j ON j.id = va.generation_job_id "
                               "LEFT JOIN task_groups tg ON tg.id = j.task_group_id WHERE va.id = ?",
                               {asset_id})
                           .fetchone();
    if (!asset || asset->text("status") != "generated") return std::nullopt;
    ordered_json reference = ordered_json::object();
    if (const auto stored = asset->optional_text("publication_reference")) {
      // With exceptions turned off, malformed text parses to a discarded value. That is not an
      // object, so it acts like a missing reference.
      const ordered_json parsed = ordered_json::parse(*stored, nullptr, false);
      if (parsed.is_object()) reference = parsed;
    }
    Read out{asset->text("country"), "", "", ""};
    // The mere presence of "enabled" makes the task group's choice final. When it is off the video
    // is skipped, without falling back to the product settings.
    if (reference.contains("enabled")) {
      const ordered_json& enabled = reference["enabled"];
      // Accepts true or a non-zero number. Other types, such as the string "true", count as off.
      if (!(enabled.is_boolean() ? enabled.get<bool>() : (enabled.is_number() ? enabled.get<double>() != 0 : false)))
        return std::nullopt;
      out.shop_id = reference.contains("shop_id") && reference["shop_id"].is_string()
                        ? text::trim(reference["shop_id"].get<std::string>())
                        : std::string();
      if (out.shop_id.empty()) out.reason = "生成任务的自动发布店铺已不存在或未选择";
      out.western_workflow = reference.contains("western_workflow") && reference["western_workflow"].is_string()
                                 ? text::trim(reference["western_workflow"].get<std::string>())
                                 : std::string();
      if (out.western_workflow.empty()) out.western_workflow = std::string(markets::WORKFLOW_WESTERN_DIRECT);
      return out;
    }
    // The older route needs both the global switch and the product's own flag; a NULL flag counts
    // as off. It asks for the quality workflow, whereas a reference without a workflow asks for
    // the direct one.
    if (!settings.legacy_auto_quality_enabled || asset->optional_integer("auto_quality_enabled").value_or(0) == 0)
      return std::nullopt;
    std::tie(out.shop_id, out.reason) = resolve_auto_quality_shop(
        conn, asset->text("product_id"), asset->optional_text("default_publication_shop_id").value_or(""));
    out.western_workflow = std::string(markets::WORKFLOW_WESTERN_QUALITY);
    return out;
  });
  if (!read) return std::nullopt;
  const std::string attention(AUTO_QUEUE_STATE_NEEDS_ATTENTION);
  if (read->shop_id.empty()) return std::make_pair(attention, read->reason);

  const std::optional<std::string> code = markets::market_code_for_country(read->country);
  if (!code) return std::make_pair(attention, "无法识别视频国家“" + read->country + "”对应的发布市场");

  const AutoEnqueuePlan plan = auto_enqueue_schedule(*code, settings.slot, settings.custom_time, ctx().now());
  schemas::PublicationTaskCreate request;
  request.shop_id = read->shop_id;
  request.country_code = *code;
  request.scheduled_date = plan.date;
  request.scheduled_time = plan.time;
  request.publish_mode = settings.scheduled_enabled ? "scheduled_publish" : "manual";
  request.account_selection = "auto";
  request.exact_scheduled_time = plan.exact;
  PublicationTaskCreateOptions options;
  options.require_publish_targets = true;
  const bool quality_asked = read->western_workflow == markets::WORKFLOW_WESTERN_QUALITY;
  // An override is set just for the quality workflow; for any other value the choice is left to
  // task creation.
  if (quality_asked) options.workflow_override = std::string(markets::WORKFLOW_WESTERN_QUALITY);

  ordered_json task;
  try {
    task = PublicationTaskFamily(shared_context()).create_publication_task(asset_id, request, options);
  } catch (const ValidationError& error) {
    return std::make_pair(attention, std::string(error.what()));
  }
  const std::string country = task.value("country", std::string());
  std::string note = plan.note_prefix + "已自动创建发布任务（" + (country.empty() ? read->country : country) + " / " +
                     task.value("shop_name", std::string()) + "，计划 " + plan.date + " " + plan.time + "，" +
                     (settings.scheduled_enabled ? "自动发布" : "已创建待人工发布任务");
  // Looks at the workflow the created task really has, since it can differ from the one asked for.
  // This text still belongs inside the bracket that is closed just below.
  if (quality_asked && task.value("publication_workflow", std::string()) == markets::WORKFLOW_WESTERN_DIRECT)
    note += "；该国家未启用欧美质检，已强制改为欧美直发";
  note += "）";
  return std::make_pair(std::string(AUTO_QUEUE_STATE_QUEUED), note);
}

void AutoEnqueueFamily::record_asset_auto_queue_state(const std::string& asset_id, std::string_view state,
                                                      std::string_view note) const {
  // Whitespace is collapsed before cutting, so line breaks in an error text do not use up the
  // length limit.
  const std::string message = text::cut(text::collapse_whitespace(note), AUTO_QUEUE_MESSAGE_MAX_CHARS);
  db().connect([&](RetryingConnection& conn) {
    conn.execute("UPDATE video_assets SET auto_queue_state = ?, auto_queue_message = ? WHERE id = ?",
                 {std::string(state), message, asset_id});
  });
}

}  // namespace korv
