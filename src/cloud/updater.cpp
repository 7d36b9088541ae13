#include "cloud/updater.h"

#include <charconv>
#include <vector>

#include "cloud/cloud_client.h"
#include "store/base/text.h"

namespace korv::cloud {

namespace {

std::vector<long long> version_parts(std::string_view version) {
  if (version.starts_with("v")) version.remove_prefix(1);
  std::vector<long long> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = version.find('.', start);
    const auto part = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    long long number = 0;
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      const auto [ptr, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      if (error != std::errc()) number = 0;  // beyond any real version: counts as nothing known
      (void)ptr;
    }
    parts.push_back(digits ? number : 0);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string text_or_empty(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The last component of an address's path, and whether it is https.
bool https_file_name(const std::string& url, std::string& name) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || text::to_lower_ascii(url.substr(0, scheme_end)) != "https") return false;
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  name = path.substr(path.find_last_of('/') + 1);
  return true;
}

}  // namespace

int compare_versions(std::string_view left, std::string_view right) {
  const auto a = version_parts(left);
  const auto b = version_parts(right);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string app_installer_prefix() { return release_app_id() == "brisklane" ? "Brisklane" : "Korvel"; }

bool is_current_app_installer_url(const nlohmann::ordered_json& value, std::string_view platform) {
  if (!value.is_string() || value.get<std::string>().empty()) return false;
  std::string name;
  if (!https_file_name(value.get<std::string>(), name)) return false;
  const auto lower = text::to_lower_ascii(name);
  const auto prefix = app_installer_prefix();
  if (platform == "mac") return name.starts_with(prefix + "-") && lower.ends_with(".dmg");
  return name.starts_with(prefix + "-Setup-") && lower.ends_with(".exe");
}

UpdateService::UpdateService(CloudClient& client, std::string current_version, std::string platform)
    : client_(client), current_version_(std::move(current_version)), platform_(std::move(platform)) {}

nlohmann::ordered_json UpdateService::check() {
  const auto answer = client_.version(platform_);
  nlohmann::ordered_json out;
  out["available"] = false;
  out["current"] = current_version_;
  if (release_app_id() == "brisklane" &&
      !is_current_app_installer_url(answer.contains("downloadUrl") ? answer["downloadUrl"] : nlohmann::ordered_json(), platform_)) {
    out["channelConfigured"] = false;
    return out;
  }
  const auto allowed = answer.find("allowed");
  const auto latest = answer.contains("latest") ? answer["latest"] : nlohmann::ordered_json();
  if (allowed == answer.end() || !allowed->is_string() || allowed->get<std::string>().empty() ||
      compare_versions(allowed->get<std::string>(), current_version_) <= 0) {
    out["latest"] = latest;
    return out;
  }
  out["available"] = true;
  out["version"] = *allowed;
  out["latest"] = latest;
  out["downloadUrl"] = answer.contains("downloadUrl") ? answer["downloadUrl"] : nlohmann::ordered_json();
  out["sha256"] = answer.contains("sha256") ? answer["sha256"] : nlohmann::ordered_json();
  out["changelog"] = text_or_empty(answer, "changelog");
  return out;
}

}  // namespace korv::cloud
