#pragma once
// Settings, publishing switches, the built-in prompt upgrade and the store side of LAN access
// (repo.settings()). Settings are read fresh on every call: no cache, so a change applies at the
// next read of every process.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "store/repository.h"
#include "store/requests/console_requests.h"

namespace korv {

class RetryingConnection;

inline constexpr int LAN_ACCESS_PASSWORD_ITERATIONS = 210000;
inline constexpr std::size_t LAN_ACCESS_PASSWORD_MIN_CHARACTERS = 6;
inline constexpr std::string_view LAN_ACCESS_PASSWORD_HASH_KEY = "lan_access_password_hash";
inline constexpr std::string_view DEFAULT_GLOBAL_PROMPT_REVISION_KEY = "default_global_prompt_revision";

inline constexpr std::string_view MESSAGE_LAN_PASSWORD_TOO_SHORT = "局域网访问密码至少需要 6 个字符";
inline constexpr std::string_view MESSAGE_LAN_PASSWORD_REQUIRED =
    "开启局域网访问前，请先设置至少 6 个字符的共享访问密码";

// Rows of `settings`, inside the caller's unit of work; for every family's markers.
std::optional<std::string> read_setting(RetryingConnection& conn, std::string_view key);
// Insert, or replace value and updated_at on a key conflict.
void upsert_setting(RetryingConnection& conn, std::string_view key, std::string_view value,
                    const std::string& now_iso);
// A flag is on exactly when its stored text, lower-cased, is "true".
bool setting_flag_is_on(std::string_view stored);

class SettingsFamily : public StoreFamily {
 public:
  using StoreFamily::StoreFamily;

  // The 28 public keys in their answer order, typed (integers, booleans, texts, the list of
  // quality-check market codes), with built-in defaults and the read clamps applied.
  nlohmann::ordered_json get_settings() const;
  // Writes every public key of the validated request (flags as "True"/"False"), turns a password
  // into a new verifier and logs out every LAN session, then stores non-empty provider keys in the
  // key file. Answers get_settings(). ValidationError: a password shorter than 6 characters, or
  // LAN access switched on while no password was ever set.
  nlohmann::ordered_json update_settings(const schemas::SettingsUpdate& request) const;

  bool publishing_enabled() const;
  bool scheduled_publication_enabled() const;
  // Stores publishing_enabled "true" when that key has never been written.
  void ensure_publishing_enabled() const;
  // The built-in prompt upgrade; true when it wrote the built-in prompt.
  bool force_current_default_global_prompt() const;

  bool verify_lan_access_password(std::string_view password) const;
  // Sessions are kept only as the SHA-256 of their token.
  void create_lan_access_session(std::string_view token) const;
  bool has_lan_access_session(std::string_view token) const;
  void delete_lan_access_session(std::string_view token) const;
};

}  // namespace korv
