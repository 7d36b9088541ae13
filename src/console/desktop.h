#pragma once
// The process entry: the first argument chooses a child mode, anything else starts the console
// (port, data root, single-instance lock, bind address, welcome toast, browser tab,
// application, tray, server).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korv::console {

inline constexpr int DEFAULT_CONSOLE_PORT = 8766;
inline constexpr const char* DEFAULT_PORT_VARIABLE = "KORV_DEFAULT_PORT";
inline constexpr std::chrono::seconds STARTUP_TOAST_DELAY{5};
inline constexpr std::chrono::seconds CONSOLE_READY_TIMEOUT{12};
inline constexpr std::chrono::milliseconds CONSOLE_READY_POLL{100};
inline constexpr std::chrono::milliseconds CONSOLE_READY_PROBE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds TRAY_READY_TIMEOUT{2000};

inline constexpr const char* STARTUP_TOAST_TITLE = "Korvel：欢迎";
inline constexpr const char* STARTUP_TOAST_BODY = "如果豆包要求人工验证，我们将在这儿通知您并有消息音，要及时处理。";

inline constexpr const char* PORT_REQUIRES_NUMBER = "--port requires a number between 1024 and 65535";
inline constexpr const char* PORT_OUT_OF_RANGE = "--port must be between 1024 and 65535";

// A refused "--port": the message goes to the error output and the process ends with status 1.
struct PortRefused {
  std::string message;
};

// The console port from the arguments (without the program name) and KORV_DEFAULT_PORT.
// Throws PortRefused for a bad "--port", std::invalid_argument for a variable that is not a
// whole number.
int read_port(const std::vector<std::string>& arguments, const std::optional<std::string>& default_port_variable);

std::string console_url(int port);
std::filesystem::path startup_toast_marker(const std::filesystem::path& data_root);

// One readiness probe: true only when /api/health answers 200 within the probe time-out.
bool console_server_is_ready(int port);
// Probes every 0.1 seconds until the console answers or `limit` has passed, then opens the
// console address in the system browser in either case.
void open_console_when_ready(int port, std::chrono::milliseconds limit = CONSOLE_READY_TIMEOUT);
// The welcome toast when the marker is missing, then the marker, whether or not a toast could
// be raised: the toast is attempted at most once per data root.
void send_startup_toast(const std::filesystem::path& data_root);

// The whole program: mode dispatch, else the console. Returns the exit status.
int run_program(int argc, char** argv);

}  // namespace korv::console
