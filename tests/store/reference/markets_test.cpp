/*
 * Checks the market table, the publication slots worked out from it, the desktop clock and the
 * publish addresses. A slot is a wall-clock time in the market's zone; the code turns it into a
 * moment and shows that moment again on the desktop clock, which runs at +08:00. Most expectations
 * sit in tables of literal inputs and answers, and refusals are compared by their message through
 * outcome_of and message_of. Tests that depend on time set the host zone with HostZone, which
 * changes the TZ variable of the whole process.
 */
#include "store/reference/markets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/base/errors.h"

namespace korv::markets {
namespace {

// The answers must not depend on the host's zone, so every slot table runs under several.
const std::vector<const char*> kHostZones = {"UTC", "America/Los_Angeles", "Asia/Shanghai", "Europe/Berlin",
                                             "Pacific/Auckland"};

// Sets the host's zone for the length of a scope and puts the old one back at its end, also when a
// test leaves the scope early. TZ belongs to the process, so two of these may be nested but must
// not be used from several threads at once.
class HostZone {
 public:
  explicit HostZone(const char* zone) {
    // The text is copied at once, because the pointer from getenv may no longer be valid after the
    // following setenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again, so that its local-time functions follow the new value.
    tzset();
  }
  ~HostZone() {
    // A TZ that was not set before must be removed again, since an empty TZ is not the same as
    // none.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> saved_;
};

// A reading of the desktop clock, kept as plain numbers so that the tables below can be written
// with braces and do not depend on the host zone.
struct DesktopTime {
  int year, month, day, hour, minute;
  TimePoint point() const { return desktop_time_point(year, month, day, hour, minute); }
  std::string text() const {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
    return buffer;
  }
};

// The call's answer, or the message of its refusal.
std::string outcome_of(const std::function<std::string()>& call) {
  // Only ValidationError is turned into text. An exception of another type escapes and fails the
  // test, so it cannot pass for a refusal.
  try {
    return call();
  } catch (const ValidationError& e) {
    return e.what();
  }
}

// For calls whose result does not matter. The text "(no failure)" matches none of the expected
// messages, so a call that wrongly succeeds shows up in the comparison.
std::string message_of(const std::function<void()>& call) {
  return outcome_of([&] {
    call();
    return std::string("(no failure)");
  });
}

// --- The table ----------------------------------------------------------------------------

TEST(MarketTable, HoldsTheTwentyTwoMarketsInOrderWithResolvableZones) {
  std::vector<std::string> codes;
  for (const auto& m : all_markets()) {
    codes.push_back(m.code);
    // Asking for a moment in the zone proves that the zone name can be resolved on the machine
    // that runs the test.
    EXPECT_NO_THROW(zone_time_point(m.time_zone, 2025, 1, 1)) << m.code << " " << m.time_zone;
    // An ASSERT, because the lines below index the three slots and must not run when one is
    // missing.
    ASSERT_EQ(m.publication_slots.size(), 3u);
    EXPECT_EQ(m.publication_slots[0].key, "morning");
    EXPECT_EQ(m.publication_slots[1].key, "noon");
    EXPECT_EQ(m.publication_slots[2].key, "evening");
    // Slot times must rise strictly through the day; the "nearest" order, morning then noon then
    // evening, is in time order only because of this.
    EXPECT_LT(m.publication_slots[0].time, m.publication_slots[1].time) << m.code;
    EXPECT_LT(m.publication_slots[1].time, m.publication_slots[2].time) << m.code;
  }
  const std::vector<std::string> expected = {"AT", "BE", "CZ", "DE", "ES", "FR", "GB", "GR", "HU", "IT", "JP",
                                             "MX", "NL", "PL", "PT", "SA", "US", "TH", "VN", "SG", "MY", "ID"};
  EXPECT_EQ(codes, expected);
}

TEST(MarketTable, AnswerRecordsCarryTheTableTextsInKeyOrder) {
  const auto list = list_market_options();
  ASSERT_EQ(list.size(), 22u);
  // Positions count from zero in table order, so 4 is ES, 16 is US and 21 is ID. Comparing dumped
  // text also fixes the order of the keys.
  EXPECT_EQ(list[4].dump(),
            R"({"code":"ES","country":"西班牙","default_language":"西班牙语","timezone":"Europe/Madrid",)"
            R"("publication_slots":[{"key":"morning","time":"10:00","note":"较晚早间浏览"},)"
            R"({"key":"noon","time":"14:30","note":"午餐休息"},{"key":"evening","time":"21:30","note":"晚间主高峰"}]})");
  EXPECT_EQ(list[16].dump(),
            R"({"code":"US","country":"美国","default_language":"英语","timezone":"America/New_York",)"
            R"("publication_slots":[{"key":"morning","time":"09:00","note":"东部早间浏览"},)"
            R"({"key":"noon","time":"13:00","note":"东部午间休息"},{"key":"evening","time":"20:00","note":"东部晚间主高峰"}]})");
  EXPECT_EQ(list[21]["country"], "印度尼西亚");
  EXPECT_EQ(list[21]["default_language"], "印度尼西亚语");
}

TEST(MarketTable, Lookups) {
  struct Case {
    std::string input;
    const char* code;  // nullptr: none
  };
  // This lookup takes the code exactly as stored: no trimming and no change of case, in contrast
  // to get_market.
  const std::vector<Case> by_code = {{"DE", "DE"}, {"de", nullptr}, {" DE", nullptr}, {"XX", nullptr}, {"", nullptr}};
  for (const auto& c : by_code) {
    const Market* m = find_market(c.input);
    EXPECT_EQ(m ? m->code : std::string("(none)"), c.code ? c.code : "(none)") << c.input;
  }
  // Names are trimmed, with the ideographic and the no-break space counted as white space, but
  // inner spaces stay. The whole name has to match: "印度" is the beginning of "印度尼西亚" and still
  // finds nothing.
  const std::vector<Case> by_name = {{"德国", "DE"},
                                     {"  日本\t", "JP"},
                                     {"\u3000沙特阿拉伯\u00a0", "SA"},
                                     {"印度尼西亚", "ID"},
                                     {"印度", nullptr},
                                     {"美 国", nullptr},
                                     {"   ", nullptr},
                                     {"Germany", nullptr}};
  for (const auto& c : by_name) {
    const Market* m = find_market_by_country_name(c.input);
    EXPECT_EQ(m ? m->code : std::string("(none)"), c.code ? c.code : "(none)") << c.input;
    // Has to agree with the lookup above for each input, including those that find nothing.
    const auto code = market_code_for_country(c.input);
    EXPECT_EQ(code.value_or("(none)"), c.code ? c.code : "(none)") << c.input;
  }
}

// Unlike find_market, this accepts loosely typed codes and answers an unknown or empty one with an
// exception, not with a null pointer.
TEST(MarketTable, GetMarketTrimsAndUpperCasesTheCode) {
  EXPECT_EQ(get_market(" de ").country_name, "德国");
  EXPECT_EQ(get_market("\u3000us\n").code, "US");
  EXPECT_EQ(message_of([] { get_market("XX"); }), "请选择支持的发布国家");
  EXPECT_EQ(message_of([] { get_market(""); }), "请选择支持的发布国家");
}

TEST(MarketTable, SellerHostByRegion) {
  // The three counts add up to the 22 markets, 1 + 13 + 8. The tests on the host are separate ifs,
  // so a market would be counted twice if two of the host constants became equal.
  int us = 0, eu = 0, global = 0;
  for (const auto& m : all_markets()) {
    const auto host = seller_host_for_country(m.code);
    if (host == US_SELLER_HOST) ++us;
    if (host == EU_SELLER_HOST) ++eu;
    if (host == GLOBAL_SELLER_HOST) ++global;
  }
  EXPECT_EQ(us, 1);
  EXPECT_EQ(eu, 13);
  EXPECT_EQ(global, 8);
  // The code is trimmed and its case ignored, as in get_market, and an unknown country is refused
  // with the same message.
  EXPECT_EQ(seller_host_for_country(" us"), US_SELLER_HOST);
  EXPECT_EQ(seller_host_for_country("PT"), EU_SELLER_HOST);
  EXPECT_EQ(seller_host_for_country("MX"), GLOBAL_SELLER_HOST);
  EXPECT_EQ(seller_host_for_country("JP"), GLOBAL_SELLER_HOST);
  EXPECT_EQ(message_of([] { seller_host_for_country("CN"); }), "请选择支持的发布国家");
}

// --- Slots --------------------------------------------------------------------------------

TEST(MarketSlots, SlotOrder) {
  // The chosen slot comes first and the other two follow in the order of the day: "noon" gives
  // noon, morning, evening. An empty priority means evening, and "nearest" keeps the plain order
  // of the day.
  struct Case {
    std::string priority;
    std::array<std::string, 3> order;
  };
  const std::vector<Case> cases = {
      {"", {"evening", "morning", "noon"}},        {"evening", {"evening", "morning", "noon"}},
      {" noon ", {"noon", "morning", "evening"}},  {"morning", {"morning", "noon", "evening"}},
      {"nearest", {"morning", "noon", "evening"}},
  };
  for (const auto& c : cases) EXPECT_EQ(market_slot_order(c.priority), c.order) << c.priority;
  EXPECT_EQ(market_slot_order(), (std::array<std::string, 3>{"evening", "morning", "noon"}));
  // The names are case-sensitive, so "Noon" is refused although " noon " with spaces is accepted.
  for (const char* bad : {"Noon", "night", "fixed"})
    EXPECT_EQ(message_of([&] { market_slot_order(bad); }), "请选择支持的发布时段") << bad;
}

// The current time and the scheduled fields are readings of the desktop clock; market_date and
// market_time are readings of the market's clock. Both pairs name the same moment and may fall on
// different dates.
struct SlotCase {
  DesktopTime now;
  const char* code;
  const char* slot;
  int safety;
  const char* market_date;
  const char* market_time;
  const char* scheduled_date;
  const char* scheduled_time;
};

// Each line: desktop now, market, slot, safety minutes -> the slot's market date and time and
// the same moment on the desktop clock. US changes 2025-03-09 and 2025-11-02, Europe 2025-03-30
// and 2025-10-26.
const std::vector<SlotCase> kSlotCases = {
    // US evening 20:00 in winter is 09:00 next desktop day.
    {{2025, 3, 1, 19, 0}, "US", "evening", 5, "2025-03-01", "20:00", "2025-03-02", "09:00"},
    {{2025, 3, 8, 19, 0}, "US", "evening", 5, "2025-03-08", "20:00", "2025-03-09", "09:00"},
    {{2025, 3, 9, 19, 0}, "US", "evening", 5, "2025-03-09", "20:00", "2025-03-10", "08:00"},
    // The market date rolls over the change: yesterday's 09:00 EST has gone, today's is EDT.
    {{2025, 3, 9, 12, 0}, "US", "morning", 5, "2025-03-09", "09:00", "2025-03-09", "21:00"},
    {{2025, 11, 1, 19, 0}, "US", "evening", 5, "2025-11-01", "20:00", "2025-11-02", "08:00"},
    {{2025, 11, 2, 19, 0}, "US", "evening", 5, "2025-11-02", "20:00", "2025-11-03", "09:00"},
    {{2025, 11, 2, 1, 30}, "US", "noon", 5, "2025-11-02", "13:00", "2025-11-03", "02:00"},
    // Safety minutes: the 09:00 desktop slot is taken up to 08:54, and moves a day from 08:55.
    {{2025, 3, 2, 8, 54}, "US", "evening", 5, "2025-03-01", "20:00", "2025-03-02", "09:00"},
    {{2025, 3, 2, 8, 55}, "US", "evening", 5, "2025-03-02", "20:00", "2025-03-03", "09:00"},
    {{2025, 3, 2, 8, 57}, "US", "evening", 5, "2025-03-02", "20:00", "2025-03-03", "09:00"},
    {{2025, 3, 2, 8, 57}, "US", "evening", 0, "2025-03-01", "20:00", "2025-03-02", "09:00"},
    {{2025, 3, 2, 8, 30}, "US", "evening", 45, "2025-03-02", "20:00", "2025-03-03", "09:00"},
    // Europe, spring: CET (UTC+1) to CEST (UTC+2).
    {{2025, 3, 29, 20, 0}, "DE", "evening", 5, "2025-03-29", "20:00", "2025-03-30", "03:00"},
    {{2025, 3, 30, 20, 0}, "DE", "evening", 5, "2025-03-30", "20:00", "2025-03-31", "02:00"},
    {{2025, 3, 29, 16, 0}, "DE", "morning", 5, "2025-03-30", "08:00", "2025-03-30", "14:00"},
    {{2025, 3, 28, 16, 0}, "DE", "noon", 5, "2025-03-28", "12:30", "2025-03-28", "19:30"},
    // Europe, autumn: BST (UTC+1) to GMT.
    {{2025, 10, 25, 20, 0}, "GB", "evening", 5, "2025-10-25", "20:00", "2025-10-26", "03:00"},
    {{2025, 10, 26, 20, 0}, "GB", "evening", 5, "2025-10-26", "20:00", "2025-10-27", "04:00"},
    {{2025, 10, 25, 22, 0}, "GB", "noon", 5, "2025-10-26", "13:00", "2025-10-26", "21:00"},
    {{2025, 10, 26, 8, 0}, "ES", "morning", 5, "2025-10-26", "10:00", "2025-10-26", "17:00"},
    // Zones without daylight saving keep their offset while the US and Europe change.
    {{2025, 3, 9, 19, 0}, "MX", "evening", 5, "2025-03-09", "20:30", "2025-03-10", "10:30"},
    {{2025, 7, 1, 12, 0}, "MX", "evening", 5, "2025-07-01", "20:30", "2025-07-02", "10:30"},
    {{2025, 6, 1, 19, 54}, "JP", "evening", 5, "2025-06-01", "21:00", "2025-06-01", "20:00"},
    {{2025, 6, 1, 19, 55}, "JP", "evening", 5, "2025-06-02", "21:00", "2025-06-02", "20:00"},
    {{2025, 12, 31, 23, 0}, "SA", "evening", 5, "2025-12-31", "21:30", "2026-01-01", "02:30"},
    {{2025, 12, 31, 23, 50}, "TH", "morning", 5, "2026-01-01", "12:00", "2026-01-01", "13:00"},
};

// A slot is taken only if it lies strictly later than now plus the safety minutes. For JP the
// 21:00 slot is 20:00 on the desktop: at 19:54 the limit is 19:59 and today's slot is taken, at
// 19:55 the limit is 20:00 and the slot moves to the next market date.
TEST(MarketSlots, NextSlotAcrossDaylightSavingChangesWhateverTheHostZone) {
  for (const char* host : kHostZones) {
    // Lives for one pass of the outer loop, so the previous zone is back before the next one is
    // set.
    HostZone zone(host);
    for (const auto& c : kSlotCases) {
      const auto r = next_market_publication_slot(c.code, c.slot, c.now.point(), c.safety);
      // Names host zone, time, market and slot on failure, because the same rows run once per host
      // zone.
      const std::string where = std::string(host) + " " + c.now.text() + " " + c.code + " " + c.slot;
      EXPECT_EQ(r.market_date, c.market_date) << where;
      EXPECT_EQ(r.market_time, c.market_time) << where;
      EXPECT_EQ(r.scheduled_date, c.scheduled_date) << where;
      EXPECT_EQ(r.scheduled_time, c.scheduled_time) << where;
      // The offset can be a fixed text because the desktop zone has no daylight saving on the
      // dates used here.
      EXPECT_EQ(r.scheduled_at, std::string(c.scheduled_date) + "T" + c.scheduled_time + "+08:00") << where;
      EXPECT_EQ(r.market_slot, c.slot) << where;
      // The stored moment and the texts must describe the same instant, so formatting the moment
      // again has to give scheduled_at.
      EXPECT_EQ(format_desktop_iso_minute(r.moment), r.scheduled_at) << where;
    }
  }
}

TEST(MarketSlots, RecordHoldsTheElevenFieldsInOrder) {
  // A host zone far from both desktop and market, so that a value taken from local time by mistake
  // would change the text.
  HostZone zone("America/Los_Angeles");
  const auto r = recommended_publication("us", "", desktop_time_point(2025, 3, 1, 19, 0));
  EXPECT_EQ(slot_answer_json(r).dump(),
            R"({"country_code":"US","country":"美国","market_timezone":"America/New_York",)"
            R"("market_date":"2025-03-01","market_time":"20:00","market_note":"东部晚间主高峰",)"
            R"("market_slot":"evening","desktop_timezone":"Asia/Shanghai","scheduled_date":"2025-03-02",)"
            R"("scheduled_time":"09:00","scheduled_at":"2025-03-02T09:00+08:00"})");
}

// One line per slot, so that a failed comparison of lists can be read directly and shows both the
// market's date and the desktop moment.
std::vector<std::string> describe(const std::vector<SlotRecommendation>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.market_date + " " + s.market_slot + " -> " + s.scheduled_at);
  return out;
}

// Within a market date the slots follow the priority and not the clock, and those already gone are
// left out. With "noon" the second date therefore lists noon at 18:30 before morning at 14:00. Two
// dates give six slots less the morning that has passed, so five.
TEST(MarketSlots, SlotListsFollowTheAllocationOrderPerMarketDate) {
  HostZone zone("UTC");
  // 10:00 CEST in Berlin: the morning slot of the first date has gone.
  EXPECT_EQ(describe(market_publication_slots("DE", desktop_time_point(2025, 6, 10, 16, 0), 2, 5, "noon")),
            (std::vector<std::string>{"2025-06-10 noon -> 2025-06-10T18:30+08:00",
                                      "2025-06-10 evening -> 2025-06-11T02:00+08:00",
                                      "2025-06-11 noon -> 2025-06-11T18:30+08:00",
                                      "2025-06-11 morning -> 2025-06-11T14:00+08:00",
                                      "2025-06-11 evening -> 2025-06-12T02:00+08:00"}));
  // Across the European spring change, in the default order.
  EXPECT_EQ(describe(market_publication_slots("DE", desktop_time_point(2025, 3, 29, 16, 0), 2)),
            (std::vector<std::string>{"2025-03-29 evening -> 2025-03-30T03:00+08:00",
                                      "2025-03-29 noon -> 2025-03-29T19:30+08:00",
                                      "2025-03-30 evening -> 2025-03-31T02:00+08:00",
                                      "2025-03-30 morning -> 2025-03-30T14:00+08:00",
                                      "2025-03-30 noon -> 2025-03-30T18:30+08:00"}));
  // Midnight on the desktop is 11:00 on 28 February in New York, so that date has lost its 09:00
  // slot: three dates of three slots less one leaves eight.
  EXPECT_EQ(market_publication_slots("US", desktop_time_point(2025, 3, 1, 0, 0), 3, 5, "nearest").size(), 8u);
}

TEST(MarketSlots, SlotListRefusals) {
  const TimePoint now = desktop_time_point(2025, 6, 10, 16, 0);
  // Zero or negative days give an empty list, not a refusal.
  EXPECT_TRUE(market_publication_slots("DE", now, 0).empty());
  EXPECT_TRUE(market_publication_slots("DE", now, -3).empty());
  // The priority is checked before anything else, the market only when days are asked for.
  EXPECT_EQ(message_of([&] { market_publication_slots("DE", now, 0, 5, "night"); }), "请选择支持的发布时段");
  // With no days asked for, the unknown market is never looked up and so raises nothing.
  EXPECT_TRUE(market_publication_slots("XX", now, 0).empty());
  EXPECT_EQ(message_of([&] { market_publication_slots("XX", now, 1); }), "请选择支持的发布国家");
}

// Looking at two market dates is enough: once the evening of the first date has gone, the morning
// of the next one is the soonest slot left.
TEST(MarketSlots, NearestTakesTheSoonestOfTwoMarketDates) {
  struct Case {
    DesktopTime now;
    const char* code;
    const char* expected;  // market date, slot, desktop moment
  };
  // The JP row shows the default safety minutes at work. At 19:56 the evening slot is only four
  // minutes away, at 20:00 on the desktop, so the answer is the next morning, 07:30 in Tokyo and
  // 06:30 on the desktop.
  const std::vector<Case> cases = {
      // 22:00 CEST: the evening has gone, the next date's morning comes first.
      {{2025, 6, 11, 4, 0}, "DE", "2025-06-11 morning -> 2025-06-11T14:00+08:00"},
      {{2025, 6, 11, 1, 0}, "DE", "2025-06-10 evening -> 2025-06-11T02:00+08:00"},
      {{2025, 6, 10, 16, 0}, "DE", "2025-06-10 noon -> 2025-06-10T18:30+08:00"},
      // 20:58 EDT on the evening before the US autumn change; the next morning is EST.
      {{2025, 11, 2, 8, 58}, "US", "2025-11-02 morning -> 2025-11-02T22:00+08:00"},
      {{2025, 6, 1, 19, 56}, "JP", "2025-06-02 morning -> 2025-06-02T06:30+08:00"},
  };
  for (const char* host : kHostZones) {
    HostZone zone(host);
    for (const auto& c : cases) {
      const auto r = nearest_recommended_publication(c.code, c.now.point());
      EXPECT_EQ(describe({r})[0], c.expected) << host << " " << c.now.text() << " " << c.code;
      // The same answer must come through the general entry point, which trims the priority before
      // it recognises "nearest".
      EXPECT_EQ(describe({recommended_publication(c.code, " nearest ", c.now.point())})[0], c.expected);
    }
  }
}

TEST(MarketSlots, RecommendationRefusals) {
  const TimePoint now = desktop_time_point(2025, 6, 10, 16, 0);
  // An empty priority falls back to evening, and surrounding spaces do not matter.
  EXPECT_EQ(recommended_publication("DE", "", now).market_slot, "evening");
  EXPECT_EQ(recommended_publication("DE", " noon ", now).market_slot, "noon");
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // "nearest" is a valid priority for a recommendation but not the key of a slot, so
  // next_market_publication_slot refuses it. That function also has its own message for a bad
  // slot, different from the one for a bad priority.
  const std::vector<Case> cases = {
      {[&] { recommended_publication("DE", "night", now); }, "请选择支持的发布时段"},
      {[&] { recommended_publication("XX", "evening", now); }, "请选择支持的发布国家"},
      {[&] { recommended_publication("XX", "nearest", now); }, "请选择支持的发布国家"},
      {[&] { next_market_publication_slot("DE", "nearest", now); }, "发布市场推荐时段不存在"},
      {[&] { next_market_publication_slot("DE", "Evening", now); }, "发布市场推荐时段不存在"},
      {[&] { next_market_publication_slot("XX", "evening", now); }, "请选择支持的发布国家"},
      {[&] { nearest_recommended_publication("XX", now); }, "请选择支持的发布国家"},
  };
  // Prints the index of the row, since a stored call has no text of its own to show.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(message_of(cases[i].call), cases[i].message) << i;
}

// --- Desktop clock ------------------------------------------------------------------------

TEST(DesktopClock, ReadsTimesWithoutOffsetOnTheDesktopClock) {
  // A time without an offset is read on the desktop clock whatever the host zone, while a written
  // offset is honoured. So 19:00, 11:00Z and 06:00-05:00 are all the same moment.
  for (const char* host : kHostZones) {
    HostZone zone(host);
    const TimePoint expected = desktop_time_point(2025, 3, 1, 19, 0);
    EXPECT_EQ(format_desktop_iso_minute(expected), "2025-03-01T19:00+08:00") << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01T19:00"), expected) << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01 19:00:00"), expected) << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01T19:00+08:00"), expected) << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01T11:00:00Z"), expected) << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01T06:00-05:00"), expected) << host;
    EXPECT_EQ(parse_desktop_time("2025-03-01"), desktop_time_point(2025, 3, 1)) << host;
    // A day that the month does not have is refused and not carried over into March.
    EXPECT_EQ(parse_desktop_time("2025-02-30T10:00"), std::nullopt) << host;
    EXPECT_EQ(parse_desktop_time("tomorrow"), std::nullopt) << host;
    EXPECT_EQ(format_desktop_date(expected), "2025-03-01");
    // Seconds are dropped and not rounded, so 19:00:59 still shows as 19:00.
    EXPECT_EQ(format_desktop_time(expected + std::chrono::seconds{59}), "19:00");
  }
}

// --- Publish addresses and routes ---------------------------------------------------------

TEST(PublishAddresses, BuildPublishUrl) {
  // Turned into std::string so that the expected addresses can be joined with +.
  const std::string eu(EU_SELLER_HOST), us(US_SELLER_HOST), global(GLOBAL_SELLER_HOST);
  struct Case {
    std::string code;
    std::string url_template;
    std::string expected;  // the address, or the refusal's message
  };
  // The checks run in a fixed order: country, then scheme, then placeholder. A template with two
  // faults reports the earlier one, as "XX" with an ftp address shows. A blank template, also one
  // made of ideographic spaces, means the default. {country_code} is required and replaced
  // wherever it occurs, in this spelling only; {seller_host} may be left out, as the FR row does.
  const std::vector<Case> cases = {
      {"DE", std::string(PUBLISH_URL_TEMPLATE), "https://" + eu + "/content-hub?shop_region=DE"},
      {" us ", "", "https://" + us + "/content-hub?shop_region=US"},
      {"jp", " \u3000 ", "https://" + global + "/content-hub?shop_region=JP"},
      {"GB", "  https://{seller_host}/hub?r={country_code}&again={country_code}\n",
       "https://" + eu + "/hub?r=GB&again=GB"},
      {"FR", "https://shop.example.test/hub?region={country_code}", "https://shop.example.test/hub?region=FR"},
      {"MX", "http://{seller_host}/x/{country_code}", "http://" + global + "/x/MX"},
      {"DE", "ftp://{seller_host}/?r={country_code}", "店铺发布 URL 必须是 http 或 https 地址"},
      {"DE", "{seller_host}/?r={country_code}", "店铺发布 URL 必须是 http 或 https 地址"},
      {"DE", "ftp://{seller_host}/content-hub", "店铺发布 URL 必须是 http 或 https 地址"},
      {"DE", "https://{seller_host}/content-hub", "店铺发布 URL 必须包含 {country_code} 占位符"},
      {"DE", "https://{seller_host}/content-hub?shop_region={COUNTRY_CODE}", "店铺发布 URL 必须包含 {country_code} 占位符"},
      {"XX", "", "请选择支持的发布国家"},
      {"XX", "ftp://nowhere", "请选择支持的发布国家"},
  };
  for (const auto& c : cases) {
    // Both kinds of answer come back as text, so accepted and refused templates can share one
    // table.
    EXPECT_EQ(outcome_of([&] { return build_publish_url(c.code, c.url_template); }), c.expected)
        << c.code << " " << c.url_template;
  }
  // Leaving the template out has to give the same address as passing the default one.
  EXPECT_EQ(build_publish_url("DE"), "https://" + eu + "/content-hub?shop_region=DE");
}

TEST(PublishAddresses, TemplatesAndManagementAddressByAutomationKey) {
  EXPECT_EQ(publish_url_template_for_automation_key("asia_direct"), ASIA_PUBLISH_URL_TEMPLATE);
  EXPECT_EQ(publish_url_template_for_automation_key("western_quality_check_v1"), WESTERN_QUALITY_CHECK_URL_TEMPLATE);
  // Any key without a template of its own, the empty one included, gets the default template and
  // is not refused.
  for (const char* other : {"default", "auto", "", "unknown"})
    EXPECT_EQ(publish_url_template_for_automation_key(other), PUBLISH_URL_TEMPLATE) << other;
  const std::string us(US_SELLER_HOST);
  // The management address takes no country and is always built for the US. Only the quality-check
  // key has an address of its own; "asia_direct" gets the same one as "default", although its
  // publish template differs.
  EXPECT_EQ(publish_management_url_for_automation_key("western_quality_check_v1"),
            "https://" + us + "/content-management?from=tab&shop_region=US&tab=quality-check");
  EXPECT_EQ(publish_management_url_for_automation_key("default"), "https://" + us + "/content-hub?shop_region=US");
  EXPECT_EQ(publish_management_url_for_automation_key("asia_direct"), "https://" + us + "/content-hub?shop_region=US");
}

TEST(PublishAddresses, PublicationRoute) {
  // An empty market_type counts as western, and an empty workflow takes the direct one of its
  // market type.
  struct Case {
    std::string market_type, workflow;
    std::string expected;  // "workflow | template | key", or the refusal's message
  };
  // The three routes written in the form that the loop below produces, so that one comparison
  // covers workflow, template and automation key.
  const std::string direct = "western_direct | " + std::string(PUBLISH_URL_TEMPLATE) + " | default";
  const std::string quality =
      "western_quality | " + std::string(WESTERN_QUALITY_CHECK_URL_TEMPLATE) + " | western_quality_check_v1";
  const std::string apac = "apac_direct | " + std::string(ASIA_PUBLISH_URL_TEMPLATE) + " | asia_direct";
  // The market type decides which workflows are allowed, and each type has its own refusal. Some
  // inputs are other names for a workflow: "shop_default" and "default" lead to western_direct,
  // and the key western_quality_check_v1 leads to western_quality. Both inputs are trimmed, but
  // case counts, so "Western" is refused even with a valid workflow.
  const std::vector<Case> cases = {
      {"apac", "", apac},
      {" apac ", "apac_direct", apac},
      {"apac", "western_quality", "亚太店铺只支持亚太直发"},
      {"apac", "western_direct", "亚太店铺只支持亚太直发"},
      {"", "", direct},
      {"western", "", direct},
      {"western", "western_direct", direct},
      {"western", "shop_default", direct},
      {"western", " default ", direct},
      {"", "western_quality", quality},
      {"western", " western_quality_check_v1 ", quality},
      {"western", "apac_direct", "欧美店铺发布方式无效"},
      {"western", "auto", "欧美店铺发布方式无效"},
      {"eu", "", "店铺市场类型必须是欧美或亚太"},
      {"Western", "western_direct", "店铺市场类型必须是欧美或亚太"},
  };
  for (const auto& c : cases) {
    const auto got = outcome_of([&] {
      const auto r = publication_route(c.market_type, c.workflow);
      return r.workflow + " | " + r.url_template + " | " + r.automation_key;
    });
    // The brackets make spaces and empty inputs visible when a row fails.
    EXPECT_EQ(got, c.expected) << "[" << c.market_type << "] [" << c.workflow << "]";
  }
}

}  // namespace
}  // namespace korv::markets
