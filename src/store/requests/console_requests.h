#pragma once
// Request models of the settings update, LAN login, data-location move and the video library's
// manual publish mark. Each parse function returns the validated body or throws
// RequestValidationError (store/requests/request_models.h).
#include <string>
#include <string_view>
#include <vector>

#include "store/requests/request_models.h"

namespace korv::schemas {

// Replaces the console settings: every member has a default, so a member left out of the body
// takes its default value, not the stored one.
struct SettingsUpdate {
  int default_duration_seconds = 10;  // 10 or 15
  std::string default_aspect_ratio = "9:16";
  int default_videos_per_request = 1;
  std::string default_global_prompt;
  int worker_poll_seconds = 30;
  int max_active_profiles = 1;
  std::string worker_execution_mode = "generate";
  bool auto_queue_daily_enabled = false;
  std::string auto_queue_daily_time = "02:00";
  bool auto_queue_daily_at_time_only = true;
  int generation_rest_every_tasks = 10;
  int generation_rest_minutes = 30;
  int captcha_rest_minutes = 60;
  bool lan_access_enabled = false;
  std::string lan_access_password;  // written only, never read back
  bool publishing_enabled = false;
  bool scheduled_publication_enabled = false;
  bool auto_quality_queue_enabled = false;
  int quality_submission_delay_minutes = 0;  // 0, 5 or 10
  int quality_daily_limit_per_country = 5;
  // Trimmed, upper-cased, without repeats or empty entries, each a supported market; may be empty.
  std::vector<std::string> western_quality_country_codes = {"US", "GB", "FR", "DE", "ES", "MX"};
  std::string default_publish_mode = "manual";
  std::string default_publish_slot = "evening";
  std::string default_publish_time = "20:00";
  int max_daily_publications_per_account = 3;
  std::string script_generation_model = "cloud";
  std::string deepseek_api_key;  // written only
  std::string doubao_api_key;    // written only
};

struct LanAccessLogin {
  std::string password;
};

struct DataLocationMigration {
  std::string target_path;
};

struct VideoAssetManualPublish {
  std::string external_url;
  std::string external_video_id;
};

SettingsUpdate parse_SettingsUpdate(std::string_view body);
LanAccessLogin parse_LanAccessLogin(std::string_view body);
DataLocationMigration parse_DataLocationMigration(std::string_view body);
VideoAssetManualPublish parse_VideoAssetManualPublish(std::string_view body);

}  // namespace korv::schemas
