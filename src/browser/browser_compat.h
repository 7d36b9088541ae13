#pragma once
// The only way the worker and the publication runs open and close a Chrome profile under
// automation. The normal launch speaks DevTools over Chrome's pipe; only when the automation
// cannot start Chrome on Windows ("spawn UNKNOWN") does it start Chrome itself with a DevTools
// port on the loopback interface and attach to that.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser.h"

namespace korv::browser_compat {

// The automation's own name, at the head of the combined launch failure.
inline constexpr const char* AUTOMATION_NAME = "DevTools 自动化";

// The installed Chrome; fails with "未找到 Google Chrome。请安装 Chrome 后重试。".
std::filesystem::path find_chrome_executable();

std::unique_ptr<browser::Context> launch_persistent_context(const browser::LaunchOptions& options);
// Closes a context from launch_persistent_context; a Chrome the fallback started is stopped
// afterwards even when closing failed.
void close_persistent_context(browser::Context& context);

// Whether a launch failure is the Windows spawn failure that the fallback answers.
bool is_windows_spawn_failure(const std::string& error_text, bool on_windows);
// The port-based fallback itself (user_data_dir, headless, args, accept_downloads and
// downloads_path are honoured; executable_path overrides the Chrome lookup).
std::unique_ptr<browser::Context> launch_over_debugging_port(const browser::LaunchOptions& options);
// The Chrome process the fallback started for a context still open, if any.
std::optional<pid_t> fallback_process(const browser::Context& context);

}  // namespace korv::browser_compat
