#pragma once
// The notification-area icon of the console: open the console, quit the program. It only calls
// the two actions it is given and degrades silently: switched off, unsupported, without an icon
// file, or failing, there is simply no tray.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korv::console {

inline constexpr const char* TRAY_ENV_FLAG = "KORV_DESKTOP_TRAY";
inline constexpr const char* MENU_OPEN_CONSOLE = "打开控制台";
inline constexpr const char* MENU_QUIT = "退出程序";
inline constexpr const char* TOOLTIP_SUFFIX = "（双击打开控制台）";
inline constexpr const char* PRODUCT_KORV = "default";
inline constexpr const char* PRODUCT_BRISKLANE = "brisklane";
inline constexpr std::size_t TRAY_TOOLTIP_MAX_CHARACTERS = 127;
inline constexpr std::chrono::milliseconds TRAY_DEFAULT_READY_WAIT{5000};
inline constexpr std::chrono::milliseconds TRAY_STOP_WAIT{3000};

struct TrayIdentity {
  std::string title;
  std::string icon_file;
};

// Only where the system's notification area can be driven (Windows); false here.
bool tray_supported();
// False when the flag holds "0", "no", "off" or "false" (blanks around ignored, any case).
bool tray_enabled(const std::optional<std::string>& flag_value);
// Reads KORV_DESKTOP_TRAY.
bool tray_enabled();

// PRODUCT_BRISKLANE when KORV_UPDATE_APP (the value given) equals "brisklane", else PRODUCT_KORV.
std::string current_product(const std::optional<std::string>& update_app);
std::string current_product();
// Title and icon file name of an edition; the current edition when none is given.
TrayIdentity tray_identity(const std::optional<std::string>& edition = std::nullopt);
// The edition title followed by the suffix, cut to the tooltip's 127 characters.
std::string tray_tooltip(const std::optional<std::string>& edition = std::nullopt);
// The edition's icon in the `assets` folder of the resource root when it exists.
std::optional<std::filesystem::path> tray_icon_path(const std::optional<std::string>& edition,
                                                    const std::filesystem::path& resource_root);

class TrayController {
 public:
  TrayController(std::string title, std::optional<std::filesystem::path> icon_path, std::function<void()> open_action,
                 std::function<void()> quit_action);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  const std::string& title() const { return title_; }
  const std::optional<std::filesystem::path>& icon_path() const { return icon_path_; }
  bool started() const { return started_; }
  // True once the icon is registered within `ready_wait`; false where unsupported.
  bool start(std::chrono::milliseconds ready_wait = TRAY_DEFAULT_READY_WAIT);
  // Harmless when repeated or when the tray never started.
  void stop(std::chrono::milliseconds wait = TRAY_STOP_WAIT);

 private:
  std::string title_;
  std::optional<std::filesystem::path> icon_path_;
  std::function<void()> open_action_;
  std::function<void()> quit_action_;
  bool started_ = false;
};

// A started controller, or nothing when the tray is switched off, unsupported, or not
// registered within `ready_wait`.
std::unique_ptr<TrayController> start_desktop_tray(std::function<void()> open_action, std::function<void()> quit_action,
                                                   const std::filesystem::path& resource_root,
                                                   std::chrono::milliseconds ready_wait = TRAY_DEFAULT_READY_WAIT);
void stop_desktop_tray(TrayController* controller);

}  // namespace korv::console
