#include "cloud/cloud_session.h"

#include "cloud/cloud_api_error.h"
#include "store/base/files.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view MESSAGE_AUTH_ANSWER_INCOMPLETE = "云端认证响应不完整";

// The value when it is a text that is not empty, else nothing.
std::optional<std::string> non_empty_text(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto value = found->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::string text_or_empty(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

CloudSession CloudSession::from_payload(const nlohmann::ordered_json& answer, std::string_view email,
                                        const std::optional<CloudSession>& previous, std::string_view phone) {
  const auto jwt = answer.is_object() ? non_empty_text(answer, "jwt") : std::nullopt;
  const auto refresh_token = answer.is_object() ? non_empty_text(answer, "refreshToken") : std::nullopt;
  if (!jwt || !refresh_token) throw CloudApiError(502, std::string(MESSAGE_AUTH_ANSWER_INCOMPLETE));
  CloudSession session;
  session.jwt = *jwt;
  session.refresh_token = *refresh_token;
  if (auto user_id = non_empty_text(answer, "userId")) {
    session.user_id = *user_id;
  } else if (previous) {
    session.user_id = previous->user_id;
  }
  session.email = text::to_lower_ascii(text::trim(email));
  if (session.email.empty() && previous) session.email = previous->email;
  if (auto role = non_empty_text(answer, "role")) {
    session.role = *role;
  } else if (previous) {
    session.role = previous->role;
  }
  session.phone = text::trim(phone);
  if (session.phone.empty() && previous) session.phone = previous->phone;
  return session;
}

std::optional<CloudSession> CloudSession::from_dict(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto jwt = non_empty_text(value, "jwt");
  const auto refresh_token = non_empty_text(value, "refreshToken");
  if (!jwt || !refresh_token) return std::nullopt;
  CloudSession session;
  session.jwt = *jwt;
  session.refresh_token = *refresh_token;
  session.user_id = text_or_empty(value, "userId");
  session.email = text_or_empty(value, "email");
  session.phone = text_or_empty(value, "phone");
  const auto role = value.find("role");
  session.role = role != value.end() && role->is_string() ? role->get<std::string>() : std::string(CLOUD_DEFAULT_ROLE);
  return session;
}

nlohmann::ordered_json CloudSession::public_dict() const {
  nlohmann::ordered_json summary;
  summary["logged_in"] = true;
  summary["user_id"] = user_id;
  summary["email"] = email;
  summary["phone"] = phone;
  summary["role"] = role;
  return summary;
}

nlohmann::ordered_json CloudSession::to_dict() const {
  nlohmann::ordered_json value;
  value["jwt"] = jwt;
  value["refreshToken"] = refresh_token;
  value["userId"] = user_id;
  value["email"] = email;
  value["phone"] = phone;
  value["role"] = role;
  return value;
}

nlohmann::ordered_json signed_out_summary() { return nlohmann::ordered_json{{"logged_in", false}}; }

CloudSessionStore::CloudSessionStore(const fs::path& root)
    : path_(root / "data" / "app" / std::string(CLOUD_SESSION_FILE_NAME)) {}

std::optional<CloudSession> CloudSessionStore::load() const {
  std::error_code ec;
  if (!fs::is_regular_file(path_, ec)) return std::nullopt;
  try {
    return CloudSession::from_dict(nlohmann::ordered_json::parse(read_file_bytes(path_)));
  } catch (const std::exception&) {
    // Unreadable or damaged: signed out, and the file stays for the operator to see.
    return std::nullopt;
  }
}

void CloudSessionStore::save(const CloudSession& session) const {
  atomic_write_file(path_, session.to_dict().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    FileSecrecy::owner_only);
}

void CloudSessionStore::clear() const {
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot delete the member session", path_, ec);
}

}  // namespace korv::cloud
