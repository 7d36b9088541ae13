#include "console/tray.h"

#include <cstdlib>

#include "store/base/text.h"

namespace korv::console {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool tray_supported() {
  // The notification area of this desktop has no interface the console drives.
  return false;
}

bool tray_enabled(const std::optional<std::string>& flag_value) {
  if (!flag_value) return true;
  const std::string value = text::to_lower_ascii(text::trim(*flag_value));
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

bool tray_enabled() { return tray_enabled(environment(TRAY_ENV_FLAG)); }

std::string current_product(const std::optional<std::string>& update_app) {
  return update_app && *update_app == PRODUCT_BRISKLANE ? PRODUCT_BRISKLANE : PRODUCT_KORV;
}

std::string current_product() { return current_product(environment("KORV_UPDATE_APP")); }

TrayIdentity tray_identity(const std::optional<std::string>& edition) {
  const std::string chosen = edition ? *edition : current_product();
  if (chosen == PRODUCT_BRISKLANE) return {"Brisklane", "brisklane-icon.ico"};
  return {"Korvel", "app-icon.ico"};
}

std::string tray_tooltip(const std::optional<std::string>& edition) {
  return text::cut(tray_identity(edition).title + TOOLTIP_SUFFIX, TRAY_TOOLTIP_MAX_CHARACTERS);
}

std::optional<std::filesystem::path> tray_icon_path(const std::optional<std::string>& edition,
                                                    const std::filesystem::path& resource_root) {
  const auto path = resource_root / "assets" / tray_identity(edition).icon_file;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return path;
  return std::nullopt;
}

TrayController::TrayController(std::string title, std::optional<std::filesystem::path> icon_path,
                               std::function<void()> open_action, std::function<void()> quit_action)
    : title_(std::move(title)),
      icon_path_(std::move(icon_path)),
      open_action_(std::move(open_action)),
      quit_action_(std::move(quit_action)) {}

TrayController::~TrayController() { stop(); }

bool TrayController::start(std::chrono::milliseconds) {
  if (started_) return true;
  if (!tray_supported()) return false;
  return started_;
}

void TrayController::stop(std::chrono::milliseconds) { started_ = false; }

std::unique_ptr<TrayController> start_desktop_tray(std::function<void()> open_action, std::function<void()> quit_action,
                                                   const std::filesystem::path& resource_root,
                                                   std::chrono::milliseconds ready_wait) {
  if (!tray_enabled() || !tray_supported()) return nullptr;
  auto controller = std::make_unique<TrayController>(tray_tooltip(), tray_icon_path(std::nullopt, resource_root),
                                                     std::move(open_action), std::move(quit_action));
  if (!controller->start(ready_wait)) return nullptr;
  return controller;
}

void stop_desktop_tray(TrayController* controller) {
  if (controller != nullptr) controller->stop();
}

}  // namespace korv::console
