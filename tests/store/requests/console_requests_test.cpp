// Request models of the settings update, LAN login, data-location move and the manual publish mark.
#include "store/requests/console_requests.h"

#include <gtest/gtest.h>

#include "support/request_models.h"

namespace korv::schemas {
namespace {

using namespace cases;

// Sends a single member and expects the rest to be filled in. Changing a default in the model
// changes what a partial settings body means, so each value is written out here instead of being
// taken from the parser's own constants.
TEST(SchemasConsole, SettingsLeftOutTakeTheirDefaults) {
  const auto s = parse_SettingsUpdate(R"({"lan_access_enabled": true})");
  // The one member that was sent; it shows that filling in defaults does not overwrite a value
  // from the body.
  EXPECT_TRUE(s.lan_access_enabled);
  EXPECT_EQ(s.default_duration_seconds, 10);
  EXPECT_EQ(s.default_aspect_ratio, "9:16");
  EXPECT_EQ(s.default_videos_per_request, 1);
  EXPECT_EQ(s.default_global_prompt, "");
  EXPECT_EQ(s.worker_poll_seconds, 30);
  EXPECT_EQ(s.max_active_profiles, 1);
  EXPECT_EQ(s.worker_execution_mode, "generate");
  // The daily queue is off by default, yet its time and its "at time only" switch already hold
  // usable values, so a body that merely turns the queue on is complete.
  EXPECT_FALSE(s.auto_queue_daily_enabled);
  EXPECT_EQ(s.auto_queue_daily_time, "02:00");
  EXPECT_TRUE(s.auto_queue_daily_at_time_only);
  EXPECT_EQ(s.generation_rest_every_tasks, 10);
  EXPECT_EQ(s.generation_rest_minutes, 30);
  EXPECT_EQ(s.captcha_rest_minutes, 60);
  EXPECT_EQ(s.lan_access_password, "");
  EXPECT_FALSE(s.publishing_enabled);
  EXPECT_FALSE(s.scheduled_publication_enabled);
  EXPECT_FALSE(s.auto_quality_queue_enabled);
  EXPECT_EQ(s.quality_submission_delay_minutes, 0);
  EXPECT_EQ(s.quality_daily_limit_per_country, 5);
  // The comparison covers order as well as content, because vectors are compared element by
  // element.
  EXPECT_EQ(s.western_quality_country_codes, (std::vector<std::string>{"US", "GB", "FR", "DE", "ES", "MX"}));
  EXPECT_EQ(s.default_publish_mode, "manual");
  EXPECT_EQ(s.default_publish_slot, "evening");
  EXPECT_EQ(s.default_publish_time, "20:00");
  EXPECT_EQ(s.max_daily_publications_per_account, 3);
  EXPECT_EQ(s.script_generation_model, "cloud");
  // Both keys default to empty text, so a body without them parses without error.
  EXPECT_EQ(s.deepseek_api_key, "");
  EXPECT_EQ(s.doubao_api_key, "");
}

// The list is normalised before it is checked: blanks at the ends are removed, letters are put in
// upper case, empty entries are dropped and repeats are removed, with the first occurrence keeping
// its place.
TEST(SchemasConsole, WesternQualityCountryCodesAreRewritten) {
  // Pairs the list as sent with the list expected in the parsed settings.
  struct Case {
    json codes;
    std::vector<std::string> expected;
  };
  // In the first row " us" becomes US, the second entry repeats it, the empty one is dropped and
  // "gb" becomes GB, which leaves US, GB. The second row shows that the ideographic space and the
  // no-break space count as blanks too. The last two rows give an empty list: it is accepted, and
  // the six default countries are not put back in its place.
  const Case cases[] = {
      {{" us", "US", "", "gb"}, {"US", "GB"}},
      {{"\u3000fr\u00a0", "De", "fr", "  "}, {"FR", "DE"}},
      {json::array(), {}},
      {{"", " "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes.dump());
    EXPECT_EQ(
        parse_SettingsUpdate(json{{"western_quality_country_codes", c.codes}}.dump()).western_quality_country_codes,
        c.expected);
  }
  // An unknown country is reported against the whole body, not against the list, so its location
  // is empty. "U S" fails because blanks are removed at the ends and not inside a code. Wrong
  // types are caught earlier and do name the member; for an entry that is not text the location
  // adds its zero-based index, 1 for the second entry. A null list is an error and does not stand
  // for the default.
  expect_refusals(parse_SettingsUpdate, {
                                            {"unknown market",
                                             {{"western_quality_country_codes", {"US", "XX"}}},
                                             body_loc(),
                                             "value_error",
                                             "请选择支持的发布国家"},
                                            {"code with a blank inside",
                                             {{"western_quality_country_codes", {"U S"}}},
                                             body_loc(),
                                             "value_error",
                                             "请选择支持的发布国家"},
                                            // A member failure hides the country check.
                                            {"unknown market and a bad member",
                                             {{"western_quality_country_codes", {"XX"}}, {"worker_poll_seconds", 4}},
                                             body_loc({"worker_poll_seconds"}),
                                             "greater_than_equal",
                                             "Input should be greater than or equal to 5"},
                                            {"entry not text",
                                             {{"western_quality_country_codes", {"US", 7}}},
                                             body_loc({"western_quality_country_codes", 1}),
                                             "string_type",
                                             "Input should be a valid string"},
                                            {"not a list",
                                             {{"western_quality_country_codes", "US"}},
                                             body_loc({"western_quality_country_codes"}),
                                             "list_type",
                                             "Input should be a valid list"},
                                            {"null list",
                                             {{"western_quality_country_codes", nullptr}},
                                             body_loc({"western_quality_country_codes"}),
                                             "list_type",
                                             "Input should be a valid list"},
                                        });
}

// Puts single members on the edges of their ranges, first with values that must be accepted and
// then with values just outside.
TEST(SchemasConsole, SettingsMembersAtTheirEdges) {
  // One member and a value it must accept; the member is sent alone.
  struct Accepted {
    const char* key;
    json value;
  };
  // The aspect ratio is checked by length alone, 3 to 10 characters, which is why "1234567890"
  // passes although it is not a ratio. Zero is a valid rest interval and a valid captcha rest.
  // Times run from 00:00 to 23:59 with two digits for the hour.
  const Accepted accepted[] = {
      {"auto_queue_daily_time", "09:00"},
      {"auto_queue_daily_time", "23:59"},
      {"auto_queue_daily_time", "00:00"},
      {"default_publish_time", "19:05"},
      {"default_duration_seconds", 15},
      {"default_aspect_ratio", "1:1"},
      {"default_aspect_ratio", "1234567890"},
      {"default_videos_per_request", 2},
      {"worker_poll_seconds", 3600},
      {"max_active_profiles", 4},
      {"worker_execution_mode", "fill_only"},
      {"generation_rest_every_tasks", 0},
      {"generation_rest_minutes", 720},
      {"captcha_rest_minutes", 0},
      {"lan_access_password", std::string(200, 'p')},
      {"quality_submission_delay_minutes", 10},
      {"quality_daily_limit_per_country", 50},
      {"default_publish_slot", "three_minutes"},
      {"default_publish_slot", "custom"},
      {"max_daily_publications_per_account", 2},
      {"max_daily_publications_per_account", 5},
      {"script_generation_model", "codex_cli"},
      {"deepseek_api_key", std::string(500, 'k')},
      {"default_global_prompt", chinese(8000)},
  };
  for (const auto& a : accepted) {
    // The value is cut to 20 bytes in the trace, otherwise a failure on the 8000-character prompt
    // would print the whole text.
    SCOPED_TRACE(std::string(a.key) + " = " + a.value.dump().substr(0, 20));
    // Sending one member at a time also proves that no other member is required. This checks
    // acceptance only; the parsed value is not compared.
    EXPECT_NO_THROW(parse_SettingsUpdate(json{{a.key, a.value}}.dump()));
  }
  // Builds a body with a single member, so a refusal can come from nothing else.
  auto one = [](const char* key, json value) { return json{{key, std::move(value)}}; };
  // Several rows guard against a looser reading of the value. The trailing newline must fail,
  // since in some regex dialects the end anchor also matches before a final newline. The durations
  // "10" and 10.0 are refused because the member takes the integers 10 and 15 and nothing is
  // converted. A delay of 3 lies between 0 and 10 but is not one of the three listed values, and
  // "Evening" shows that listed words are case-sensitive. For plain ranges the row is one step
  // past the limit, such as 5 profiles where 4 is the maximum.
  expect_refusals(
      parse_SettingsUpdate,
      {
          {"24:00", one("auto_queue_daily_time", "24:00"), body_loc({"auto_queue_daily_time"}),
           "string_pattern_mismatch", kTimePattern},
          {"9:00", one("auto_queue_daily_time", "9:00"), body_loc({"auto_queue_daily_time"}), "string_pattern_mismatch",
           kTimePattern},
          {"trailing newline", one("auto_queue_daily_time", "09:00\n"), body_loc({"auto_queue_daily_time"}),
           "string_pattern_mismatch", kTimePattern},
          {"12:60", one("default_publish_time", "12:60"), body_loc({"default_publish_time"}), "string_pattern_mismatch",
           kTimePattern},
          {"duration 12", one("default_duration_seconds", 12), body_loc({"default_duration_seconds"}), "literal_error",
           "Input should be 10 or 15"},
          {"duration as text", one("default_duration_seconds", "10"), body_loc({"default_duration_seconds"}),
           "literal_error", "Input should be 10 or 15"},
          {"duration as float", one("default_duration_seconds", 10.0), body_loc({"default_duration_seconds"}),
           "literal_error", "Input should be 10 or 15"},
          {"delay 3", one("quality_submission_delay_minutes", 3), body_loc({"quality_submission_delay_minutes"}),
           "literal_error", "Input should be 0, 5 or 10"},
          {"slot", one("default_publish_slot", "Evening"), body_loc({"default_publish_slot"}), "literal_error",
           "Input should be 'evening', 'noon', 'morning', 'nearest', 'three_minutes' or 'custom'"},
          {"mode", one("worker_execution_mode", "run"), body_loc({"worker_execution_mode"}), "literal_error",
           "Input should be 'generate' or 'fill_only'"},
          {"aspect 2", one("default_aspect_ratio", "16"), body_loc({"default_aspect_ratio"}), "string_too_short",
           "String should have at least 3 characters"},
          {"aspect 11", one("default_aspect_ratio", "12345678901"), body_loc({"default_aspect_ratio"}),
           "string_too_long", at_most(10)},
          {"videos 3", one("default_videos_per_request", 3), body_loc({"default_videos_per_request"}),
           "less_than_equal", "Input should be less than or equal to 2"},
          {"profiles 5", one("max_active_profiles", 5), body_loc({"max_active_profiles"}), "less_than_equal",
           "Input should be less than or equal to 4"},
          {"rest every 201", one("generation_rest_every_tasks", 201), body_loc({"generation_rest_every_tasks"}),
           "less_than_equal", "Input should be less than or equal to 200"},
          {"captcha rest 721", one("captcha_rest_minutes", 721), body_loc({"captcha_rest_minutes"}), "less_than_equal",
           "Input should be less than or equal to 720"},
          {"limit 0", one("quality_daily_limit_per_country", 0), body_loc({"quality_daily_limit_per_country"}),
           "greater_than_equal", "Input should be greater than or equal to 1"},
          {"per account 1", one("max_daily_publications_per_account", 1),
           body_loc({"max_daily_publications_per_account"}), "greater_than_equal",
           "Input should be greater than or equal to 2"},
          {"per account 6", one("max_daily_publications_per_account", 6),
           body_loc({"max_daily_publications_per_account"}), "less_than_equal",
           "Input should be less than or equal to 5"},
          {"password 201", one("lan_access_password", std::string(201, 'p')), body_loc({"lan_access_password"}),
           "string_too_long", at_most(200)},
          {"doubao key 501", one("doubao_api_key", std::string(501, 'k')), body_loc({"doubao_api_key"}),
           "string_too_long", at_most(500)},
          {"prompt 8001", one("default_global_prompt", chinese(8001)), body_loc({"default_global_prompt"}),
           "string_too_long", at_most(8000)},
          {"model", one("script_generation_model", "gpt"), body_loc({"script_generation_model"}), "literal_error",
           "Input should be 'deepseek', 'doubao', 'codex_cli' or 'cloud'"},
          {"publish mode", one("default_publish_mode", "scheduled_fill"), body_loc({"default_publish_mode"}),
           "literal_error", "Input should be 'manual' or 'scheduled_publish'"},
      });
}

// Groups three small models whose rules differ: the login needs a password, the move needs a path,
// and the manual publish mark needs nothing at all.
TEST(SchemasConsole, AccessMaintenanceAndManualPublish) {
  // 200 characters is also the limit on lan_access_password in the settings, so the longest
  // password that can be stored can be typed at login. Keep the two limits equal.
  EXPECT_EQ(parse_LanAccessLogin(json{{"password", std::string(200, 'p')}}.dump()).password, std::string(200, 'p'));
  // An empty password and a missing one are separate errors: the first fails on length, the second
  // as a missing member. The settings default for the LAN password is empty text, but a login
  // can't send it.
  expect_refusals(
      parse_LanAccessLogin,
      {
          {"empty",
           {{"password", ""}},
           body_loc({"password"}),
           "string_too_short",
           "String should have at least 1 character"},
          {"201", {{"password", std::string(201, 'p')}}, body_loc({"password"}), "string_too_long", at_most(200)},
          {"left out", json::object(), body_loc({"password"}), "missing", "Field required"},
      });

  // The path has to come back unchanged, including its non-ASCII characters.
  EXPECT_EQ(parse_DataLocationMigration(json{{"target_path", "/数据/新位置"}}.dump()).target_path, "/数据/新位置");
  // The path has no default, so an empty object is refused, and its length is limited to 1000.
  expect_refusals(
      parse_DataLocationMigration,
      {
          {"left out", json::object(), body_loc({"target_path"}), "missing", "Field required"},
          {"1001", {{"target_path", chinese(1001)}}, body_loc({"target_path"}), "string_too_long", at_most(1000)},
      });

  // Both members are optional, so an empty object is a complete request and gives two empty texts.
  const auto empty = parse_VideoAssetManualPublish("{}");
  EXPECT_EQ(empty.external_url, "");
  EXPECT_EQ(empty.external_video_id, "");
  // Optional members still have limits when they are sent: 2000 for the address and 200 for the
  // video id.
  expect_refusals(parse_VideoAssetManualPublish, {
                                                     {"url 2001",
                                                      {{"external_url", std::string(2001, 'u')}},
                                                      body_loc({"external_url"}),
                                                      "string_too_long",
                                                      at_most(2000)},
                                                     {"id 201",
                                                      {{"external_video_id", std::string(201, '1')}},
                                                      body_loc({"external_video_id"}),
                                                      "string_too_long",
                                                      at_most(200)},
                                                 });
}

}  // namespace
}  // namespace korv::schemas
