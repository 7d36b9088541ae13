/*
 * Turns a market's local publication slots into instants and desktop-clock times, and builds the
 * publish address and route for a market. A constant table holds each market's time zone and three
 * daily slots; lookups answer pointers or references into it. The slot functions add a safety
 * margin to the given time, place slots on the market's calendar, drop those not after the margin
 * and describe the rest in records that carry both clocks. Bad countries, slots, templates and
 * routes end in ValidationError, while the find functions answer null.
 */
#include "store/reference/markets.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <nlohmann/json.hpp>

#include "store/base/errors.h"
#include "store/base/text.h"

namespace korv::markets {

namespace {

// Slot keys come from the position in the list: the first pair gets CHRONOLOGICAL_SLOT_ORDER[0],
// and so on. A new row must therefore give its three times from earliest to latest, or a time is
// stored under the wrong key.
Market row(const char* code, const char* country, const char* language, const char* zone,
           std::array<std::pair<const char*, const char*>, 3> slots) {
  Market m{code, country, language, zone, {}};
  for (std::size_t i = 0; i < slots.size(); ++i)
    m.publication_slots[i] = {std::string(CHRONOLOGICAL_SLOT_ORDER[i]), slots[i].first, slots[i].second};
  return m;
}

// Times are wall-clock times of the row's own zone, always five characters "HH:MM", because
// slot_offset cuts them at fixed positions. A country with several zones is represented by one of
// them, as the US is by New York.
std::vector<Market> build_table() {
  return {
      row("AT", "奥地利", "德语", "Europe/Vienna", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("BE", "比利时", "荷兰语", "Europe/Brussels", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("CZ", "捷克", "捷克语", "Europe/Prague", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("DE", "德国", "德语", "Europe/Berlin", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("ES", "西班牙", "西班牙语", "Europe/Madrid",
          {{{"10:00", "较晚早间浏览"}, {"14:30", "午餐休息"}, {"21:30", "晚间主高峰"}}}),
      row("FR", "法国", "法语", "Europe/Paris", {{{"08:30", "早间浏览"}, {"12:30", "午餐休息"}, {"20:30", "晚间主高峰"}}}),
      row("GB", "英国", "英语", "Europe/London", {{{"08:00", "通勤浏览"}, {"13:00", "午餐休息"}, {"20:00", "晚间主高峰"}}}),
      row("GR", "希腊", "希腊语", "Europe/Athens", {{{"09:00", "早间浏览"}, {"14:00", "午间休息"}, {"21:00", "晚间主高峰"}}}),
      row("HU", "匈牙利", "匈牙利语", "Europe/Budapest",
          {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("IT", "意大利", "意大利语", "Europe/Rome", {{{"08:30", "早间浏览"}, {"13:00", "午餐休息"}, {"20:30", "晚间主高峰"}}}),
      row("JP", "日本", "日语", "Asia/Tokyo", {{{"07:30", "通勤浏览"}, {"12:15", "午间休息"}, {"21:00", "睡前主高峰"}}}),
      row("MX", "墨西哥", "西班牙语", "America/Mexico_City",
          {{{"08:30", "早间浏览"}, {"14:00", "午餐休息"}, {"20:30", "晚间主高峰"}}}),
      row("NL", "荷兰", "荷兰语", "Europe/Amsterdam", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("PL", "波兰", "波兰语", "Europe/Warsaw", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"20:00", "晚间主高峰"}}}),
      row("PT", "葡萄牙", "葡萄牙语", "Europe/Lisbon", {{{"08:00", "通勤浏览"}, {"13:00", "午餐休息"}, {"20:00", "晚间主高峰"}}}),
      row("SA", "沙特阿拉伯", "阿拉伯语", "Asia/Riyadh",
          {{{"08:00", "早间通勤"}, {"13:30", "午间休息"}, {"21:30", "晚间主高峰"}}}),
      row("US", "美国", "英语", "America/New_York",
          {{{"09:00", "东部早间浏览"}, {"13:00", "东部午间休息"}, {"20:00", "东部晚间主高峰"}}}),
      row("TH", "泰国", "泰语", "Asia/Bangkok", {{{"12:00", "午间高峰"}, {"18:30", "下班晚餐后"}, {"21:30", "睡前主高峰"}}}),
      row("VN", "越南", "越南语", "Asia/Ho_Chi_Minh", {{{"07:30", "早通勤"}, {"12:00", "午间休息"}, {"20:30", "晚间主高峰"}}}),
      row("SG", "新加坡", "英语", "Asia/Singapore", {{{"08:00", "通勤浏览"}, {"12:30", "午间休息"}, {"21:00", "睡前主高峰"}}}),
      row("MY", "马来西亚", "马来语", "Asia/Kuala_Lumpur",
          {{{"08:00", "通勤浏览"}, {"13:00", "午间休息"}, {"21:00", "睡前主高峰"}}}),
      row("ID", "印度尼西亚", "印度尼西亚语", "Asia/Jakarta",
          {{{"07:30", "早通勤"}, {"12:00", "午间休息"}, {"20:30", "晚间主高峰"}}}),
  };
}

// locate_zone throws std::runtime_error for a name the time zone database does not hold, so a
// misspelt zone in the table shows only when that market's slots are computed, not when the table
// is built.
const date::time_zone* zone_named(std::string_view name) { return date::locate_zone(std::string(name)); }

const date::time_zone* desktop_zone() {
  // Looked up on the first call and kept, since each desktop formatting call needs it.
  static const date::time_zone* zone = zone_named(DESKTOP_TIME_ZONE);
  return zone;
}

std::string two_digits(unsigned v) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02u", v);
  return buffer;
}

// Zero padding makes text order equal date order, which nearest_recommended_publication relies on
// when it compares dates as strings.
std::string format_day(date::local_days day) {
  const date::year_month_day ymd{day};
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buffer;
}

date::local_seconds to_local(const date::time_zone* zone, TimePoint t) {
  return zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
}

// The calendar day depends on the zone: 23:30 UTC is already the next day in Berlin and still the
// same day in New York.
date::local_days local_day(const date::time_zone* zone, TimePoint t) {
  return std::chrono::floor<date::days>(to_local(zone, t));
}

std::string format_hour_minute(date::local_seconds local) {
  const auto day = std::chrono::floor<date::days>(local);
  const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  return two_digits(static_cast<unsigned>(hms.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(hms.minutes().count()));
}

// Slot times are written by us as "HH:MM".
std::chrono::minutes slot_offset(const PublicationSlot& slot) {
  return std::chrono::hours{std::stoi(slot.time.substr(0, 2))} +
         std::chrono::minutes{std::stoi(slot.time.substr(3, 2))};
}

// Every market's daylight-saving changes happen in the small hours, far from any slot; should
// a zone ever move one into an ambiguous hour, the first occurrence is the one meant.
TimePoint slot_moment(const date::time_zone* zone, date::local_days day, const PublicationSlot& slot) {
  // With a choose argument to_sys does not throw for an ambiguous or skipped local time; a skipped
  // one yields the instant of the clock change.
  return zone->to_sys(date::local_seconds{day + slot_offset(slot)}, date::choose::earliest);
}

// The market_ fields tell the slot on the market's clock and the scheduled_ fields the same
// instant on the desktop clock, so the two dates can differ. The caller must pass the moment that
// belongs to market_day and slot; nothing here compares them.
SlotRecommendation make_record(const Market& market, const PublicationSlot& slot, date::local_days market_day,
                               TimePoint moment) {
  SlotRecommendation r;
  r.country_code = market.code;
  r.country = market.country_name;
  r.market_timezone = market.time_zone;
  r.market_date = format_day(market_day);
  r.market_time = slot.time;
  r.market_note = slot.note;
  r.market_slot = slot.key;
  r.desktop_timezone = std::string(DESKTOP_TIME_ZONE);
  r.scheduled_date = format_desktop_date(moment);
  r.scheduled_time = format_desktop_time(moment);
  r.scheduled_at = format_desktop_iso_minute(moment);
  r.moment = moment;
  return r;
}

bool is_slot_key(std::string_view key) {
  return std::find(MARKET_SLOT_KEYS.begin(), MARKET_SLOT_KEYS.end(), key) != MARKET_SLOT_KEYS.end();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at every step and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

// The match is exact and the pointer leads into this Market, so it must not outlive it.
const PublicationSlot* Market::find_slot(std::string_view key) const {
  for (const auto& slot : publication_slots)
    if (slot.key == key) return &slot;
  return nullptr;
}

// Built once on first use and constant afterwards, which is why pointers and references to its
// entries stay valid for callers.
const std::vector<Market>& all_markets() {
  static const std::vector<Market> table = build_table();
  return table;
}

// Compares exactly, so the code must already be trimmed and in upper case; get_market does that
// for raw input.
const Market* find_market(std::string_view code) {
  for (const auto& m : all_markets())
    if (m.code == code) return &m;
  return nullptr;
}

// The Chinese names hold no cased letters, so case folding would change nothing in the match.
const Market* find_market_by_country_name(std::string_view chinese_name) {
  // Surplus white space in the given name does not prevent a match; a name with nothing left finds
  // no market.
  const std::string wanted = text::collapse_whitespace(chinese_name);
  if (wanted.empty()) return nullptr;
  for (const auto& m : all_markets())
    if (m.country_name == wanted) return &m;
  return nullptr;
}

// " gb " is trimmed and raised to "GB" before the search. The answer refers to the table and not
// to the temporary text, so it remains valid after the call.
const Market& get_market(std::string_view code) {
  const Market* m = find_market(text::to_upper_ascii(text::trim(code)));
  if (!m) throw ValidationError(std::string(MESSAGE_UNSUPPORTED_COUNTRY));
  return *m;
}

// Unlike get_market, an unknown country is an ordinary answer here and does not throw.
std::optional<std::string> market_code_for_country(std::string_view chinese_name) {
  if (const Market* m = find_market_by_country_name(chinese_name)) return m->code;
  return std::nullopt;
}

// A supported market that is neither the US nor in the EU list falls through to the global host;
// only an unsupported code throws.
std::string_view seller_host_for_country(std::string_view code) {
  const Market& m = get_market(code);
  if (m.code == "US") return US_SELLER_HOST;
  if (std::find(EU_SELLER_COUNTRY_CODES.begin(), EU_SELLER_COUNTRY_CODES.end(), m.code) !=
      EU_SELLER_COUNTRY_CODES.end())
    return EU_SELLER_HOST;
  return GLOBAL_SELLER_HOST;
}

nlohmann::ordered_json market_answer_json(const Market& market) {
  nlohmann::ordered_json slots = nlohmann::ordered_json::array();
  for (const auto& slot : market.publication_slots)
    slots.push_back(nlohmann::ordered_json{{"key", slot.key}, {"time", slot.time}, {"note", slot.note}});
  return nlohmann::ordered_json{{"code", market.code},
                                {"country", market.country_name},
                                {"default_language", market.default_language},
                                {"timezone", market.time_zone},
                                {"publication_slots", std::move(slots)}};
}

nlohmann::ordered_json list_market_options() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : all_markets()) list.push_back(market_answer_json(m));
  return list;
}

// The exact instant in moment is left out; scheduled_at carries it to the minute with its offset.
nlohmann::ordered_json slot_answer_json(const SlotRecommendation& s) {
  return nlohmann::ordered_json{{"country_code", s.country_code},       {"country", s.country},
                                {"market_timezone", s.market_timezone}, {"market_date", s.market_date},
                                {"market_time", s.market_time},         {"market_note", s.market_note},
                                {"market_slot", s.market_slot},         {"desktop_timezone", s.desktop_timezone},
                                {"scheduled_date", s.scheduled_date},   {"scheduled_time", s.scheduled_time},
                                {"scheduled_at", s.scheduled_at}};
}

std::array<std::string, 3> market_slot_order(std::string_view priority) {
  std::string key = text::trim(priority);
  if (key.empty()) key = std::string(MARKET_SLOT_DEFAULT);
  // "Nearest" names no slot, so the order is simply chronological and the choice by time is left
  // to the caller.
  if (key == MARKET_SLOT_NEAREST)
    return {std::string(CHRONOLOGICAL_SLOT_ORDER[0]), std::string(CHRONOLOGICAL_SLOT_ORDER[1]),
            std::string(CHRONOLOGICAL_SLOT_ORDER[2])};
  if (!is_slot_key(key)) throw ValidationError(std::string(MESSAGE_UNSUPPORTED_SLOT));
  // The chosen key comes first and the others follow chronologically: choosing the last slot gives
  // last, first, second. There is room for three, so MARKET_SLOT_KEYS and CHRONOLOGICAL_SLOT_ORDER
  // must hold the same three keys.
  std::array<std::string, 3> order;
  std::size_t n = 0;
  order[n++] = key;
  for (auto other : CHRONOLOGICAL_SLOT_ORDER)
    if (other != key) order[n++] = std::string(other);
  return order;
}

// The slot key is taken as it stands, without trimming or a default; recommended_publication
// handles both beforehand.
SlotRecommendation next_market_publication_slot(std::string_view code, std::string_view slot_key, TimePoint now,
                                                int safety_minutes) {
  const Market& market = get_market(code);
  const PublicationSlot* slot = market.find_slot(slot_key);
  if (!slot) throw ValidationError(std::string(MESSAGE_SLOT_MISSING));
  const auto* zone = zone_named(market.time_zone);
  const TimePoint earliest = now + std::chrono::minutes{safety_minutes};
  // The day is that of the margin's end, not of now: at 23:50 market time with 30 minutes of
  // safety the search starts at 00:20 on the following day.
  date::local_days day = local_day(zone, earliest);
  TimePoint moment = slot_moment(zone, day, *slot);
  // A slot exactly at the margin's end counts as missed. One step forward is enough, because the
  // next day's slot lies after any time of the current day.
  if (moment <= earliest) {
    day += date::days{1};
    // Computed afresh from the day instead of adding 24 hours, so the wall-clock time survives a
    // clock change: 08:00 in Berlin is 07:00 UTC in winter and 06:00 UTC in summer.
    moment = slot_moment(zone, day, *slot);
  }
  return make_record(market, *slot, day, moment);
}

std::vector<SlotRecommendation> market_publication_slots(std::string_view code, TimePoint now, int days,
                                                         int safety_minutes, std::string_view priority) {
  // The priority is checked before the days, so a bad one throws even when no days are asked for;
  // the country is checked only after that early return.
  const auto order = market_slot_order(priority);
  std::vector<SlotRecommendation> result;
  if (days <= 0) return result;
  const Market& market = get_market(code);
  const auto* zone = zone_named(market.time_zone);
  const TimePoint earliest = now + std::chrono::minutes{safety_minutes};
  const date::local_days first_day = local_day(zone, earliest);
  // Results run by day and, within a day, by priority, so they are not sorted by time. For GB with
  // two days and a margin ending at 12:00 local time, 08:00 of the first day is dropped and five
  // slots remain.
  for (int i = 0; i < days; ++i) {
    const date::local_days day = first_day + date::days{i};
    for (const auto& key : order) {
      // Used without a null check, which holds as long as the keys in order are those that row()
      // gives each market.
      const PublicationSlot* slot = market.find_slot(key);
      const TimePoint moment = slot_moment(zone, day, *slot);
      if (moment <= earliest) continue;
      result.push_back(make_record(market, *slot, day, moment));
    }
  }
  return result;
}

SlotRecommendation nearest_recommended_publication(std::string_view code, TimePoint now, int safety_minutes) {
  // Two days always leave a candidate: when the first day's slots have all passed, those of the
  // second still lie ahead.
  const auto slots = market_publication_slots(code, now, 2, safety_minutes);
  if (slots.empty()) throw ValidationError(std::string(MESSAGE_SLOT_MISSING));
  const auto soonest = std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
    // Comparing strings works because both fields are zero-padded with the largest unit first:
    // "2026-03-09" sorts before "2026-03-10" and "08:30" before "12:00".
    return std::tie(a.scheduled_date, a.scheduled_time) < std::tie(b.scheduled_date, b.scheduled_time);
  });
  return *soonest;
}

// An empty slot means the default one. An unknown key is refused before the country is looked at.
SlotRecommendation recommended_publication(std::string_view code, std::string_view slot, TimePoint now,
                                           int safety_minutes) {
  std::string key = text::trim(slot);
  if (key.empty()) key = std::string(MARKET_SLOT_DEFAULT);
  if (key == MARKET_SLOT_NEAREST) return nearest_recommended_publication(code, now, safety_minutes);
  if (!is_slot_key(key)) throw ValidationError(std::string(MESSAGE_UNSUPPORTED_SLOT));
  return next_market_publication_slot(code, key, now, safety_minutes);
}

// The fields must form a real date, as they are not checked: 30 February 2026 would come out as 2
// March. A local time that occurs twice means its first occurrence.
TimePoint zone_time_point(std::string_view time_zone, int year, int month, int day, int hour, int minute,
                          int second) {
  const date::local_days d{date::year{year} / static_cast<unsigned>(month) / static_cast<unsigned>(day)};
  const date::local_seconds local =
      d + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
  return zone_named(time_zone)->to_sys(local, date::choose::earliest);
}

TimePoint desktop_time_point(int year, int month, int day, int hour, int minute, int second) {
  return zone_time_point(DESKTOP_TIME_ZONE, year, month, day, hour, minute, second);
}

std::optional<TimePoint> parse_desktop_time(const std::string& value) {
  // parse_iso reads a text without an offset in the host's zone. Reading it once more with "Z"
  // appended gives its wall-clock fields as if they were UTC, which are then placed on the
  // desktop clock; a text that already carries an offset fails that reading and is an instant.
  if (const auto as_utc = parse_iso(value + "Z")) {
    // Only the type changes here, not the figures: "2026-03-01T09:30" was read as 09:30 UTC and is
    // now 09:30 without a zone, which the next line places on the desktop clock.
    const date::local_seconds wall{std::chrono::floor<std::chrono::seconds>(*as_utc).time_since_epoch()};
    return desktop_zone()->to_sys(wall, date::choose::earliest);
  }
  // Reached by texts with their own offset, and by unreadable ones, for which parse_iso's answer
  // is passed on.
  return parse_iso(value);
}

std::string format_desktop_date(TimePoint t) { return format_day(local_day(desktop_zone(), t)); }

std::string format_desktop_time(TimePoint t) { return format_hour_minute(to_local(desktop_zone(), t)); }

std::string format_desktop_iso_minute(TimePoint t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(desktop_zone()->get_info(seconds).offset);
  // The sign is split off first so that division and remainder work on a positive number: an
  // offset of -210 minutes gives "-", 210 / 60 = 3 and 210 % 60 = 30, hence "-03:30".
  const auto magnitude = static_cast<unsigned>(offset.count() < 0 ? -offset.count() : offset.count());
  return format_desktop_date(t) + "T" + format_desktop_time(t) + (offset.count() < 0 ? "-" : "+") +
         two_digits(magnitude / 60) + ":" + two_digits(magnitude % 60);
}

std::string build_publish_url(std::string_view code, std::string_view url_template) {
  const Market& market = get_market(code);
  std::string url = text::trim(url_template);
  if (url.empty()) url = std::string(PUBLISH_URL_TEMPLATE);
  // Checked before any placeholder is filled, so the scheme must stand in the template itself, in
  // lower case.
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    throw ValidationError(std::string(MESSAGE_URL_SCHEME));
  // Only the country placeholder is required; a template may name a fixed host and omit
  // {seller_host}.
  if (url.find("{country_code}") == std::string::npos) throw ValidationError(std::string(MESSAGE_URL_PLACEHOLDER));
  replace_all(url, "{seller_host}", seller_host_for_country(market.code));
  replace_all(url, "{country_code}", market.code);
  return url;
}

// An unknown key gets the default template instead of an error. The pairs of key and template must
// match those that publication_route hands out.
std::string_view publish_url_template_for_automation_key(std::string_view automation_key) {
  if (automation_key == AUTOMATION_KEY_ASIA_DIRECT) return ASIA_PUBLISH_URL_TEMPLATE;
  if (automation_key == AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1) return WESTERN_QUALITY_CHECK_URL_TEMPLATE;
  return PUBLISH_URL_TEMPLATE;
}

// Answers workflow, address template and automation key as one matching set. An empty market type
// counts as western, and an empty workflow selects the direct route of its market type.
PublicationRoute publication_route(std::string_view market_type, std::string_view requested_workflow) {
  std::string type = text::trim(market_type);
  if (type.empty()) type = std::string(MARKET_TYPE_WESTERN);
  const std::string requested = text::trim(requested_workflow);
  if (type == MARKET_TYPE_APAC) {
    if (!requested.empty() && requested != WORKFLOW_APAC_DIRECT)
      throw ValidationError(std::string(MESSAGE_APAC_ROUTE));
    return {std::string(WORKFLOW_APAC_DIRECT), std::string(ASIA_PUBLISH_URL_TEMPLATE),
            std::string(AUTOMATION_KEY_ASIA_DIRECT)};
  }
  if (type != MARKET_TYPE_WESTERN) throw ValidationError(std::string(MESSAGE_MARKET_TYPE));
  // The quality check can be requested by its workflow name or by its automation key; both lead to
  // the same route.
  if (requested == WORKFLOW_WESTERN_QUALITY || requested == AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1)
    return {std::string(WORKFLOW_WESTERN_QUALITY), std::string(WESTERN_QUALITY_CHECK_URL_TEMPLATE),
            std::string(AUTOMATION_KEY_WESTERN_QUALITY_CHECK_V1)};
  // The accepted spellings of the direct route; anything else is refused, so a mistyped workflow
  // does not quietly become a direct publication.
  if (!requested.empty() && requested != WORKFLOW_WESTERN_DIRECT && requested != "shop_default" &&
      requested != AUTOMATION_KEY_DEFAULT)
    throw ValidationError(std::string(MESSAGE_WESTERN_ROUTE));
  return {std::string(WORKFLOW_WESTERN_DIRECT), std::string(PUBLISH_URL_TEMPLATE),
          std::string(AUTOMATION_KEY_DEFAULT)};
}

// The country is fixed to the US, so the key decides only the template, while host and country
// code are filled in for that market.
std::string publish_management_url_for_automation_key(std::string_view automation_key) {
  return build_publish_url("US", publish_url_template_for_automation_key(automation_key));
}

}  // namespace korv::markets
