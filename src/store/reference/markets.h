#pragma once
// The fixed table of supported TikTok Shop markets, their recommended publication slots converted
// to the desktop clock, and the seller-centre publish addresses and routes a shop may use.
// Nothing here keeps state or reads the host's zone: every "now" is passed in.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/clock.h"
#include "store/reference/seller_centre_hosts.h"

namespace korv::markets {

// Countries the seller centre serves from the EU host; the US has its own host, every other
// market goes to the global host.
inline constexpr std::array<std::string_view, 13> EU_SELLER_COUNTRY_CODES = {
    "AT", "BE", "CZ", "DE", "ES", "FR", "GB", "GR", "HU", "IT", "NL", "PL", "PT"};

inline constexpr std::string_view PUBLISH_URL_TEMPLATE =
    "https://{seller_host}/content-hub?shop_region={country_code}";
inline constexpr std::string_view ASIA_PUBLISH_URL_TEMPLATE = PUBLISH_URL_TEMPLATE;
inline constexpr std::string_view WESTERN_QUALITY_CHECK_URL_TEMPLATE =
    "https://{seller_host}/content-management?from=tab&shop_region={country_code}&tab=quality-check";

inline constexpr std::string_view AUTOMATION_KEY_DEFAULT = "default";
inline constexpr std::string_view AUTOMATION_KEY_ASIA_DIRECT = "asia_direct";
inline constexpr std::string_view AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1 = "western_quality_check_v1";
inline constexpr std::string_view AUTOMATION_KEY_AUTO = "auto";

inline constexpr std::string_view MARKET_TYPE_WESTERN = "western";
inline constexpr std::string_view MARKET_TYPE_APAC = "apac";

inline constexpr std::string_view WORKFLOW_WESTERN_DIRECT = "western_direct";
inline constexpr std::string_view WORKFLOW_WESTERN_QUALITY = "western_quality";
inline constexpr std::string_view WORKFLOW_APAC_DIRECT = "apac_direct";

inline constexpr std::string_view PUBLICATION_ADAPTER_VERSION = "v1";

inline constexpr std::array<std::string_view, 6> DEFAULT_WESTERN_QUALITY_COUNTRY_CODES = {
    "US", "GB", "FR", "DE", "ES", "MX"};

inline constexpr std::array<std::string_view, 3> MARKET_SLOT_KEYS = {"morning", "noon", "evening"};
inline constexpr std::string_view MARKET_SLOT_NEAREST = "nearest";
inline constexpr std::string_view MARKET_SLOT_DEFAULT = "evening";
inline constexpr std::array<std::string_view, 3> CHRONOLOGICAL_SLOT_ORDER = {"morning", "noon", "evening"};

// The local scheduler and every planned publication date and time run on this zone, whatever
// the host computer is set to.
inline constexpr std::string_view DESKTOP_TIME_ZONE = "Asia/Shanghai";

inline constexpr std::string_view MESSAGE_UNSUPPORTED_COUNTRY = "请选择支持的发布国家";
inline constexpr std::string_view MESSAGE_UNSUPPORTED_SLOT = "请选择支持的发布时段";
inline constexpr std::string_view MESSAGE_SLOT_MISSING = "发布市场推荐时段不存在";
inline constexpr std::string_view MESSAGE_URL_SCHEME = "店铺发布 URL 必须是 http 或 https 地址";
// The braces are part of the message: it names the placeholder the operator must write.
inline constexpr std::string_view MESSAGE_URL_PLACEHOLDER = "店铺发布 URL 必须包含 {country_code} 占位符";
inline constexpr std::string_view MESSAGE_APAC_ROUTE = "亚太店铺只支持亚太直发";
inline constexpr std::string_view MESSAGE_MARKET_TYPE = "店铺市场类型必须是欧美或亚太";
inline constexpr std::string_view MESSAGE_WESTERN_ROUTE = "欧美店铺发布方式无效";

struct PublicationSlot {
  std::string key;   // "morning", "noon" or "evening"
  std::string time;  // market-local "HH:MM"
  std::string note;  // shown to the operator
};

struct Market {
  std::string code;              // upper-case two-letter country code
  std::string country_name;      // Chinese name, as video assets and language tasks store it
  std::string default_language;  // Chinese language name
  std::string time_zone;         // IANA zone
  std::array<PublicationSlot, 3> publication_slots;  // morning, noon, evening

  const PublicationSlot* find_slot(std::string_view key) const;
};

// One slot moment, in the market and on the desktop clock. The text fields are the answer
// record's keys; `moment` is the same instant for callers that compare or sort.
struct SlotRecommendation {
  std::string country_code;
  std::string country;
  std::string market_timezone;
  std::string market_date;  // YYYY-MM-DD in the market
  std::string market_time;  // HH:MM in the market
  std::string market_note;
  std::string market_slot;
  std::string desktop_timezone;  // always DESKTOP_TIME_ZONE
  std::string scheduled_date;    // YYYY-MM-DD on the desktop clock
  std::string scheduled_time;    // HH:MM on the desktop clock
  std::string scheduled_at;      // e.g. 2025-01-01T20:00+08:00
  TimePoint moment;
};

struct PublicationRoute {
  std::string workflow;
  std::string url_template;
  std::string automation_key;
};

// --- The market table ---------------------------------------------------------------------

// The 22 markets in their fixed order.
const std::vector<Market>& all_markets();
// Exact upper-case code; nullptr when the code is not listed.
const Market* find_market(std::string_view code);
// Chinese country name with white space runs collapsed and trimmed; nullptr when unknown.
const Market* find_market_by_country_name(std::string_view chinese_name);
// Code trimmed and upper-cased first; an unlisted code throws ValidationError.
const Market& get_market(std::string_view code);
std::optional<std::string> market_code_for_country(std::string_view chinese_name);
std::string_view seller_host_for_country(std::string_view code);

// Market answer records in table order (keys code, country, default_language, timezone,
// publication_slots as a list of {key, time, note}).
nlohmann::ordered_json list_market_options();
nlohmann::ordered_json market_answer_json(const Market& market);
// The eleven text fields, in record order.
nlohmann::ordered_json slot_answer_json(const SlotRecommendation& slot);

// --- Publication slots (all on the desktop clock) -----------------------------------------

// The three slot keys in allocation order; an unknown priority throws ValidationError.
std::array<std::string, 3> market_slot_order(std::string_view priority = MARKET_SLOT_DEFAULT);

SlotRecommendation next_market_publication_slot(std::string_view code, std::string_view slot_key, TimePoint now,
                                                int safety_minutes = 5);
std::vector<SlotRecommendation> market_publication_slots(std::string_view code, TimePoint now, int days,
                                                         int safety_minutes = 5,
                                                         std::string_view priority = MARKET_SLOT_DEFAULT);
SlotRecommendation nearest_recommended_publication(std::string_view code, TimePoint now, int safety_minutes = 5);
// slot: a slot key or "nearest"; empty means "evening".
SlotRecommendation recommended_publication(std::string_view code, std::string_view slot, TimePoint now,
                                           int safety_minutes = 5);

// --- Desktop clock helpers ----------------------------------------------------------------

// A wall-clock time in the given IANA zone (an unknown zone throws std::runtime_error). A time
// that a daylight-saving change makes ambiguous takes its first occurrence.
TimePoint zone_time_point(std::string_view time_zone, int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0);
TimePoint desktop_time_point(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// An ISO date or date-time (the forms parse_iso reads); a text without an offset is desktop
// time, one with an offset or "Z" is that instant.
std::optional<TimePoint> parse_desktop_time(const std::string& value);
std::string format_desktop_date(TimePoint t);        // YYYY-MM-DD
std::string format_desktop_time(TimePoint t);        // HH:MM
std::string format_desktop_iso_minute(TimePoint t);  // YYYY-MM-DDTHH:MM+08:00

// --- Publish addresses and routes ---------------------------------------------------------

// The template is trimmed; empty means PUBLISH_URL_TEMPLATE. Throws ValidationError.
std::string build_publish_url(std::string_view code, std::string_view url_template = PUBLISH_URL_TEMPLATE);
std::string_view publish_url_template_for_automation_key(std::string_view automation_key);
PublicationRoute publication_route(std::string_view market_type, std::string_view requested_workflow = "");
// The US seller centre's address of that flow (the seller-centre login window opens it).
std::string publish_management_url_for_automation_key(std::string_view automation_key);

}  // namespace korv::markets
