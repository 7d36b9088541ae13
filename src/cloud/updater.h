#pragma once
// The update check: which version the signed-in member may install for this platform and
// release channel, compared with the running one.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korv::cloud {

class CloudClient;

// A refusal of the update, with the operator's text (answered 422).
class UpdateError : public std::runtime_error {
 public:
  explicit UpdateError(const std::string& message) : std::runtime_error(message) {}
};

// "win" everywhere but macOS, so the check and the download behave as on the desktop.
inline constexpr std::string_view UPDATE_PLATFORM = "win";

// `_compare_versions`: one leading "v" dropped, parts split at "."; a part of digits only is its
// number, any other part 0; a missing part 0. Negative, 0 or positive (left minus right).
int compare_versions(std::string_view left, std::string_view right);
// `_app_installer_prefix`: "Brisklane" for the "brisklane" release id, else "Korvel".
std::string app_installer_prefix();
// `_is_current_app_installer_url`: an https address whose file name is this edition's installer
// (prefix + "-Setup-" ... ".exe", or prefix + "-" ... ".dmg" on "mac"; the extension in any case).
bool is_current_app_installer_url(const nlohmann::ordered_json& value, std::string_view platform);

inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT{60000};

class UpdateService {
 public:
  // `root`: the data root; installers go to data/app/updates, their logs to data/app/logs.
  // `ca_file`: a certificate the download trusts instead of the system's (tests only).
  UpdateService(CloudClient& client, std::filesystem::path root, std::string current_version,
                std::string platform = std::string(UPDATE_PLATFORM), std::string ca_file = {});
  // One of three shapes: the publishing edition offered another edition's installer
  // ("channelConfigured" false), nothing newer ("latest"), or the newer allowed version.
  nlohmann::ordered_json check();
  // Checks again, downloads the installer over https while hashing it, keeps it only when its
  // SHA-256 matches, then starts it. UpdateError with the operator's text for every refusal; on
  // this platform the Windows installer is never started, so a verified download ends with
  // "更新包已校验，但无法启动 Windows 安装器". Installs of one process run one at a time.
  nlohmann::ordered_json install();

 private:
  CloudClient& client_;
  std::filesystem::path root_;
  std::string current_version_;
  std::string platform_;
  std::string ca_file_;
};

}  // namespace korv::cloud
