#include "store/settings/repository_settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/reference/builtin_texts.h"
#include "store/base/crypto.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/ids.h"
#include "store/reference/markets.h"
#include "store/settings/script_provider_keys.h"
#include "store/base/text.h"

namespace korv {

namespace {

using json = nlohmann::ordered_json;

enum class Kind { integer, flag, text, country_list, derived };

struct PublicKey {
  std::string_view name;
  Kind kind;
};

// The public keys in the order of the settings answer.
constexpr PublicKey PUBLIC_KEYS[] = {
    {"default_duration_seconds", Kind::integer},
    {"default_aspect_ratio", Kind::text},
    {"default_videos_per_request", Kind::integer},
    {"default_global_prompt", Kind::text},
    {"worker_poll_seconds", Kind::integer},
    {"max_active_profiles", Kind::integer},
    {"worker_execution_mode", Kind::text},
    {"auto_queue_daily_enabled", Kind::flag},
    {"auto_queue_daily_time", Kind::text},
    {"auto_queue_daily_at_time_only", Kind::flag},
    {"generation_rest_every_tasks", Kind::integer},
    {"generation_rest_minutes", Kind::integer},
    {"captcha_rest_minutes", Kind::integer},
    {"lan_access_enabled", Kind::flag},
    {"lan_access_password_configured", Kind::derived},
    {"publishing_enabled", Kind::flag},
    {"scheduled_publication_enabled", Kind::flag},
    {"auto_quality_queue_enabled", Kind::flag},
    {"quality_submission_delay_minutes", Kind::integer},
    {"quality_daily_limit_per_country", Kind::integer},
    {"western_quality_country_codes", Kind::country_list},
    {"default_publish_mode", Kind::text},
    {"default_publish_slot", Kind::text},
    {"default_publish_time", Kind::text},
    {"max_daily_publications_per_account", Kind::integer},
    {"script_generation_model", Kind::text},
    {"deepseek_api_key_configured", Kind::derived},
    {"doubao_api_key_configured", Kind::derived},
};
static_assert(std::size(PUBLIC_KEYS) == 28);

json default_settings() {
  json codes = json::array();
  for (auto code : markets::DEFAULT_WESTERN_QUALITY_COUNTRY_CODES) codes.push_back(std::string(code));
  return json{
      {"default_duration_seconds", 10},
      {"default_aspect_ratio", "9:16"},
      {"default_videos_per_request", 1},
      {"default_global_prompt", std::string(DEFAULT_GLOBAL_PROMPT)},
      {"worker_poll_seconds", 30},
      {"max_active_profiles", 1},
      {"worker_execution_mode", "generate"},
      {"auto_queue_daily_enabled", false},
      {"auto_queue_daily_time", "02:00"},
      {"auto_queue_daily_at_time_only", true},
      {"generation_rest_every_tasks", 10},
      {"generation_rest_minutes", 30},
      {"captcha_rest_minutes", 60},
      {"lan_access_enabled", false},
      {"lan_access_password_configured", false},
      {"publishing_enabled", false},
      {"scheduled_publication_enabled", false},
      {"auto_quality_queue_enabled", false},
      {"quality_submission_delay_minutes", 0},
      {"quality_daily_limit_per_country", 5},
      {"western_quality_country_codes", codes},
      {"default_publish_mode", "manual"},
      {"default_publish_slot", "evening"},
      {"default_publish_time", "20:00"},
      {"max_daily_publications_per_account", 3},
      {"script_generation_model", "cloud"},
      {"deepseek_api_key_configured", false},
      {"doubao_api_key_configured", false},
  };
}

// Decimal text with surrounding blanks and a sign allowed; anything else is a store that no
// writer of this system produces, so it fails the read.
std::int64_t parse_stored_integer(std::string_view key, const std::string& stored) {
  std::string digits = text::trim(stored);
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw std::runtime_error("setting " + std::string(key) + " does not hold an integer");
  return value;
}

// A stored country list: text that is not JSON gives an empty list; an array gives its entries as
// text, trimmed and upper-cased, blanks dropped; any other JSON value keeps the default.
void read_country_list(json& settings, const std::string& stored) {
  json parsed;
  try {
    parsed = json::parse(stored);
  } catch (const json::exception&) {
    settings["western_quality_country_codes"] = json::array();
    return;
  }
  if (!parsed.is_array()) return;
  json codes = json::array();
  for (const auto& entry : parsed) {
    const std::string raw = entry.is_string() ? entry.get<std::string>() : entry.dump();
    std::string code = text::to_upper_ascii(text::trim(raw));
    if (!code.empty()) codes.push_back(code);
  }
  settings["western_quality_country_codes"] = codes;
}

json known_markets_only(const json& codes) {
  json kept = json::array();
  for (const auto& code : codes) {
    const std::string value = code.get<std::string>();
    if (!markets::find_market(value)) continue;
    if (std::find(kept.begin(), kept.end(), value) != kept.end()) continue;
    kept.push_back(value);
  }
  return kept;
}

std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) { return std::clamp(value, low, high); }

// The stored list form, e.g. ["US", "GB"], non-ASCII as it is.
std::string country_list_text(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ", ";
    out += json(codes[i]).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

std::string flag_text(bool on) { return on ? "True" : "False"; }

// Every stored public key of an update as text, in answer order.
std::vector<std::pair<std::string_view, std::string>> stored_values(const schemas::SettingsUpdate& s) {
  return {
      {"default_duration_seconds", std::to_string(s.default_duration_seconds)},
      {"default_aspect_ratio", s.default_aspect_ratio},
      {"default_videos_per_request", std::to_string(s.default_videos_per_request)},
      {"default_global_prompt", s.default_global_prompt},
      {"worker_poll_seconds", std::to_string(s.worker_poll_seconds)},
      {"max_active_profiles", std::to_string(s.max_active_profiles)},
      {"worker_execution_mode", s.worker_execution_mode},
      {"auto_queue_daily_enabled", flag_text(s.auto_queue_daily_enabled)},
      {"auto_queue_daily_time", s.auto_queue_daily_time},
      {"auto_queue_daily_at_time_only", flag_text(s.auto_queue_daily_at_time_only)},
      {"generation_rest_every_tasks", std::to_string(s.generation_rest_every_tasks)},
      {"generation_rest_minutes", std::to_string(s.generation_rest_minutes)},
      {"captcha_rest_minutes", std::to_string(s.captcha_rest_minutes)},
      {"lan_access_enabled", flag_text(s.lan_access_enabled)},
      {"publishing_enabled", flag_text(s.publishing_enabled)},
      {"scheduled_publication_enabled", flag_text(s.scheduled_publication_enabled)},
      {"auto_quality_queue_enabled", flag_text(s.auto_quality_queue_enabled)},
      {"quality_submission_delay_minutes", std::to_string(s.quality_submission_delay_minutes)},
      {"quality_daily_limit_per_country", std::to_string(s.quality_daily_limit_per_country)},
      {"western_quality_country_codes", country_list_text(s.western_quality_country_codes)},
      {"default_publish_mode", s.default_publish_mode},
      {"default_publish_slot", s.default_publish_slot},
      {"default_publish_time", s.default_publish_time},
      {"max_daily_publications_per_account", std::to_string(s.max_daily_publications_per_account)},
      {"script_generation_model", s.script_generation_model},
  };
}

// ---- LAN password verifier ------------------------------------------------------------------------

std::optional<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string pbkdf2_sha256(std::string_view password, const std::string& salt) {
  std::string digest(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        LAN_ACCESS_PASSWORD_ITERATIONS, EVP_sha256(), static_cast<int>(digest.size()),
                        reinterpret_cast<unsigned char*>(digest.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return digest;
}

// "<32 hex salt>:<64 hex digest>" of a fresh random salt.
std::string make_lan_password_verifier(std::string_view password) {
  const std::string salt = random_bytes(16);
  return to_hex(salt) + ":" + to_hex(pbkdf2_sha256(password, salt));
}

bool verifier_accepts(std::string_view verifier, std::string_view password) {
  const auto colon = verifier.find(':');
  if (colon == std::string_view::npos) return false;
  const auto salt = from_hex(verifier.substr(0, colon));
  const auto digest = from_hex(verifier.substr(colon + 1));
  if (!salt || !digest) return false;
  return constant_time_equals(pbkdf2_sha256(password, *salt), *digest);
}

}  // namespace

// ---- shared rows ----------------------------------------------------------------------------------

std::optional<std::string> read_setting(RetryingConnection& conn, std::string_view key) {
  auto row = conn.execute("SELECT value FROM settings WHERE key = ?", {key}).fetchone();
  if (!row) return std::nullopt;
  return row->text("value");
}

void upsert_setting(RetryingConnection& conn, std::string_view key, std::string_view value,
                    const std::string& now_iso) {
  conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, now_iso});
}

bool setting_flag_is_on(std::string_view stored) { return text::to_lower_ascii(stored) == "true"; }

// ---- the family -----------------------------------------------------------------------------------

SettingsFamily SchedulerRepository::settings() const { return SettingsFamily(context_); }

json SettingsFamily::get_settings() const {
  struct Stored {
    std::map<std::string, std::string, std::less<>> rows;
    bool publication_data = false;
  };
  const Stored stored = db().connect([](RetryingConnection& conn) {
    Stored out;
    for (const Row& row : conn.execute("SELECT key, value FROM settings").fetchall())
      out.rows.emplace(row.text("key"), row.text("value"));
    out.publication_data =
        conn.execute(
                "SELECT EXISTS (SELECT 1 FROM publication_tasks) OR EXISTS (SELECT 1 FROM enterprise_profiles) "
                "AS found")
            .fetchone()
            ->integer("found") == 1;
    return out;
  });

  json settings = default_settings();
  for (const PublicKey& key : PUBLIC_KEYS) {
    const auto found = stored.rows.find(key.name);
    if (found == stored.rows.end()) continue;
    const std::string name(key.name);
    switch (key.kind) {
      case Kind::integer:
        settings[name] = parse_stored_integer(key.name, found->second);
        break;
      case Kind::flag:
        settings[name] = setting_flag_is_on(found->second);
        break;
      case Kind::text:
        settings[name] = found->second;
        break;
      case Kind::country_list:
        read_country_list(settings, found->second);
        break;
      case Kind::derived:
        break;  // never stored under its own name
    }
  }

  auto clamp_key = [&](const char* name, std::int64_t low, std::int64_t high) {
    settings[name] = clamp(settings[name].get<std::int64_t>(), low, high);
  };
  clamp_key("default_videos_per_request", 1, 2);
  clamp_key("max_daily_publications_per_account", 2, 5);
  clamp_key("quality_submission_delay_minutes", 0, 10);
  clamp_key("quality_daily_limit_per_country", 1, 50);
  const auto delay = settings["quality_submission_delay_minutes"].get<std::int64_t>();
  if (delay != 0 && delay != 5 && delay != 10) settings["quality_submission_delay_minutes"] = 0;

  settings["western_quality_country_codes"] = known_markets_only(settings["western_quality_country_codes"]);

  const std::string mode = settings["default_publish_mode"].get<std::string>();
  if (mode == "scheduled_auto" || mode == "scheduled_fill") settings["default_publish_mode"] = "scheduled_publish";

  const auto verifier = stored.rows.find(LAN_ACCESS_PASSWORD_HASH_KEY);
  settings["lan_access_password_configured"] =
      verifier != stored.rows.end() && !text::trim(verifier->second).empty();
  const ScriptProviderKeyFile keys = ctx().script_provider_keys();
  settings["deepseek_api_key_configured"] = !keys.read_deepseek_api_key().empty();
  settings["doubao_api_key_configured"] = !keys.read_doubao_api_key().empty();

  if (!stored.rows.contains(std::string_view("publishing_enabled")) && stored.publication_data)
    settings["publishing_enabled"] = true;
  return settings;
}

json SettingsFamily::update_settings(const schemas::SettingsUpdate& request) const {
  schemas::SettingsUpdate values = request;
  if (!values.scheduled_publication_enabled) values.default_publish_mode = "manual";
  const std::string password = text::trim(values.lan_access_password);
  const std::string deepseek_key = text::trim(values.deepseek_api_key);
  const std::string doubao_key = text::trim(values.doubao_api_key);
  const std::string now = ctx().now_iso();

  // The verifier check and the writes are one unit that holds the write lock from its start.
  db().connect_immediate([&](RetryingConnection& conn) {
    const std::string verifier = read_setting(conn, LAN_ACCESS_PASSWORD_HASH_KEY).value_or("");
    if (!password.empty()) {
      if (text::length(password) < LAN_ACCESS_PASSWORD_MIN_CHARACTERS)
        throw ValidationError(std::string(MESSAGE_LAN_PASSWORD_TOO_SHORT));
      upsert_setting(conn, LAN_ACCESS_PASSWORD_HASH_KEY, make_lan_password_verifier(password), now);
      // A new password logs every LAN browser out.
      conn.execute("DELETE FROM lan_access_sessions");
    } else if (values.lan_access_enabled && text::trim(verifier).empty()) {
      throw ValidationError(std::string(MESSAGE_LAN_PASSWORD_REQUIRED));
    }
    for (const auto& [key, value] : stored_values(values)) upsert_setting(conn, key, value, now);
  });

  // Keys go to their own file only after the settings rows are committed; an empty field keeps
  // the stored key, so the settings page can never clear one by accident.
  const ScriptProviderKeyFile keys = ctx().script_provider_keys();
  if (!deepseek_key.empty()) keys.write_deepseek_api_key(deepseek_key);
  if (!doubao_key.empty()) keys.write_doubao_api_key(doubao_key);
  return get_settings();
}

bool SettingsFamily::publishing_enabled() const { return get_settings()["publishing_enabled"].get<bool>(); }

bool SettingsFamily::scheduled_publication_enabled() const {
  return get_settings()["scheduled_publication_enabled"].get<bool>();
}

void SettingsFamily::ensure_publishing_enabled() const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES ('publishing_enabled', 'true', ?) "
        "ON CONFLICT(key) DO NOTHING",
        {now});
  });
}

bool SettingsFamily::force_current_default_global_prompt() const {
  const std::string now = ctx().now_iso();
  return db().connect_immediate([&](RetryingConnection& conn) {
    const auto revision = read_setting(conn, DEFAULT_GLOBAL_PROMPT_REVISION_KEY);
    if (revision == DEFAULT_GLOBAL_PROMPT_REVISION) return false;
    const std::string prompt = read_setting(conn, "default_global_prompt").value_or("");
    // An operator's own text survives once a marker exists; a store without any marker, or one
    // still holding an earlier built-in text, receives the current one.
    const bool upgrade = !revision || prompt.empty() || prompt == LEGACY_DEFAULT_GLOBAL_PROMPT ||
                         prompt == PREVIOUS_DEFAULT_GLOBAL_PROMPT;
    if (upgrade) upsert_setting(conn, "default_global_prompt", DEFAULT_GLOBAL_PROMPT, now);
    upsert_setting(conn, DEFAULT_GLOBAL_PROMPT_REVISION_KEY, DEFAULT_GLOBAL_PROMPT_REVISION, now);
    return upgrade;
  });
}

bool SettingsFamily::verify_lan_access_password(std::string_view password) const {
  if (password.empty()) return false;
  const auto verifier =
      db().connect([](RetryingConnection& conn) { return read_setting(conn, LAN_ACCESS_PASSWORD_HASH_KEY); });
  if (!verifier) return false;
  // Checked as typed: the blanks trimmed when the password was saved are not forgiven here.
  return verifier_accepts(*verifier, password);
}

void SettingsFamily::create_lan_access_session(std::string_view token) const {
  const std::string now = ctx().now_iso();
  db().connect([&](RetryingConnection& conn) {
    conn.execute(
        "INSERT INTO lan_access_sessions (session_hash, created_at) VALUES (?, ?) "
        "ON CONFLICT(session_hash) DO UPDATE SET created_at = excluded.created_at",
        {sha256_hex(token), now});
  });
}

bool SettingsFamily::has_lan_access_session(std::string_view token) const {
  if (token.empty()) return false;
  return db().connect([&](RetryingConnection& conn) {
    return !conn.execute("SELECT 1 FROM lan_access_sessions WHERE session_hash = ?", {sha256_hex(token)}).empty();
  });
}

void SettingsFamily::delete_lan_access_session(std::string_view token) const {
  if (token.empty()) return;
  db().connect([&](RetryingConnection& conn) {
    conn.execute("DELETE FROM lan_access_sessions WHERE session_hash = ?", {sha256_hex(token)});
  });
}

}  // namespace korv
