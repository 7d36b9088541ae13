#include "store/requests/console_requests.h"

#include <algorithm>

#include "store/reference/markets.h"
#include "store/requests/model_layer.h"
#include "store/base/text.h"

namespace korv::schemas {

using namespace detail;

namespace {

using S = SettingsUpdate;

// The sent list replaces the stored one: entries normalised, blanks and repeats dropped (first
// occurrence kept), every remaining code a supported market.
std::optional<std::string> normalise_western_quality_codes(S& settings) {
  std::vector<std::string> codes;
  for (const auto& entry : settings.western_quality_country_codes) {
    std::string code = text::to_upper_ascii(text::trim(entry));
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    if (markets::find_market(code) == nullptr) return std::string(markets::MESSAGE_UNSUPPORTED_COUNTRY);
    codes.push_back(std::move(code));
  }
  settings.western_quality_country_codes = std::move(codes);
  return std::nullopt;
}

const Schema<S>& settings_update() {
  return declare_once<S>("SettingsUpdate", [](auto& s) {
    s.one_of("default_duration_seconds", &S::default_duration_seconds, IntChoiceRule{.values = {10, 15}})
        .text("default_aspect_ratio", &S::default_aspect_ratio, {.min = 3, .max = 10})
        .integer("default_videos_per_request", &S::default_videos_per_request, {.min = 1, .max = 2})
        .text("default_global_prompt", &S::default_global_prompt, {.max = 8000})
        .integer("worker_poll_seconds", &S::worker_poll_seconds, {.min = 5, .max = 3600})
        .integer("max_active_profiles", &S::max_active_profiles, {.min = 1, .max = 4})
        .one_of("worker_execution_mode", &S::worker_execution_mode, ChoiceRule{.values = {"generate", "fill_only"}})
        .flag("auto_queue_daily_enabled", &S::auto_queue_daily_enabled)
        .text("auto_queue_daily_time", &S::auto_queue_daily_time, {.pattern = &kTimeOfDay})
        .flag("auto_queue_daily_at_time_only", &S::auto_queue_daily_at_time_only)
        .integer("generation_rest_every_tasks", &S::generation_rest_every_tasks, {.min = 0, .max = 200})
        .integer("generation_rest_minutes", &S::generation_rest_minutes, {.min = 0, .max = 720})
        .integer("captcha_rest_minutes", &S::captcha_rest_minutes, {.min = 0, .max = 720})
        .flag("lan_access_enabled", &S::lan_access_enabled)
        .text("lan_access_password", &S::lan_access_password, {.max = 200})
        .flag("publishing_enabled", &S::publishing_enabled)
        .flag("scheduled_publication_enabled", &S::scheduled_publication_enabled)
        .flag("auto_quality_queue_enabled", &S::auto_quality_queue_enabled)
        .one_of("quality_submission_delay_minutes", &S::quality_submission_delay_minutes,
                IntChoiceRule{.values = {0, 5, 10}})
        .integer("quality_daily_limit_per_country", &S::quality_daily_limit_per_country, {.min = 1, .max = 50})
        .text_list("western_quality_country_codes", &S::western_quality_country_codes, {})
        .one_of("default_publish_mode", &S::default_publish_mode, ChoiceRule{.values = {"manual", "scheduled_publish"}})
        .one_of("default_publish_slot", &S::default_publish_slot,
                ChoiceRule{.values = {"evening", "noon", "morning", "nearest", "three_minutes", "custom"}})
        .text("default_publish_time", &S::default_publish_time, {.pattern = &kTimeOfDay})
        .integer("max_daily_publications_per_account", &S::max_daily_publications_per_account, {.min = 2, .max = 5})
        .one_of("script_generation_model", &S::script_generation_model,
                ChoiceRule{.values = {"deepseek", "doubao", "codex_cli", "cloud"}})
        .text("deepseek_api_key", &S::deepseek_api_key, {.max = 500})
        .text("doubao_api_key", &S::doubao_api_key, {.max = 500})
        .check(normalise_western_quality_codes);
  });
}

}  // namespace

SettingsUpdate parse_SettingsUpdate(std::string_view body) { return settings_update().parse(body); }

LanAccessLogin parse_LanAccessLogin(std::string_view body) {
  return declare_once<LanAccessLogin>(
             "LanAccessLogin",
             [](auto& s) { s.text("password", &LanAccessLogin::password, {.required = true, .min = 1, .max = 200}); })
      .parse(body);
}

DataLocationMigration parse_DataLocationMigration(std::string_view body) {
  return declare_once<DataLocationMigration>("DataLocationMigration",
                                             [](auto& s) {
                                               s.text("target_path", &DataLocationMigration::target_path,
                                                      {.required = true, .min = 1, .max = 1000, .pattern = &kPathText});
                                             })
      .parse(body);
}

VideoAssetManualPublish parse_VideoAssetManualPublish(std::string_view body) {
  return declare_once<VideoAssetManualPublish>(
             "VideoAssetManualPublish",
             [](auto& s) {
               s.text("external_url", &VideoAssetManualPublish::external_url, {.max = 2000})
                   .text("external_video_id", &VideoAssetManualPublish::external_video_id, {.max = 200});
             })
      .parse(body);
}

}  // namespace korv::schemas
