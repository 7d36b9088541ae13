#pragma once
// The member session of the vendor cloud and the one file that holds it,
// "cloud-session.json" in data/app. The tokens live nowhere else: never in the database, a log
// line or an answer; the session summary is all that leaves the client.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korv::cloud {

inline constexpr std::string_view CLOUD_SESSION_FILE_NAME = "cloud-session.json";
inline constexpr std::string_view CLOUD_DEFAULT_ROLE = "client";

struct CloudSession {
  std::string jwt;            // never empty
  std::string refresh_token;  // never empty
  std::string user_id;
  std::string email;          // trimmed, lower-cased; empty for a phone account
  std::string role{CLOUD_DEFAULT_ROLE};
  std::string phone;

  // `from_payload`: a sign-in or refresh answer. Both tokens must be non-empty texts, else
  // CloudApiError 502 "云端认证响应不完整"; the other fields fall back to the previous session's.
  static CloudSession from_payload(const nlohmann::ordered_json& answer, std::string_view email,
                                   const std::optional<CloudSession>& previous = std::nullopt,
                                   std::string_view phone = {});
  // `from_dict`: the file's object; nothing unless both tokens are non-empty texts.
  static std::optional<CloudSession> from_dict(const nlohmann::ordered_json& value);

  // The summary: "logged_in" true, "user_id", "email", "phone", "role".
  nlohmann::ordered_json public_dict() const;
  // The file's object: "jwt", "refreshToken", "userId", "email", "phone", "role".
  nlohmann::ordered_json to_dict() const;
};

// {"logged_in": false}
nlohmann::ordered_json signed_out_summary();

class CloudSessionStore {
 public:
  // `root`: the data root; the file lies in its data/app folder.
  explicit CloudSessionStore(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }
  // A missing, unreadable or damaged file, or one without both tokens, is no session (and stays).
  std::optional<CloudSession> load() const;
  // Owner-only (0600) from the first byte, through a temporary sibling and one rename.
  void save(const CloudSession& session) const;
  // A missing file is no error.
  void clear() const;

 private:
  std::filesystem::path path_;
};

}  // namespace korv::cloud
