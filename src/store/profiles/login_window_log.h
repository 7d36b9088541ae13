#pragma once
// The state line a profile-login window keeps in its profile folder. The window child writes it
// (each write replaces the whole file); the store reads it back into the profile answer, so the
// console page can tell a window that failed to open from one the operator closed.
#include <filesystem>
#include <optional>
#include <string>

namespace korv {

inline constexpr const char* PROFILE_LOGIN_LOG_NAME = "profile-login.log";

inline constexpr const char* LOG_WINDOW_OPEN = "登录窗口已打开；等待用户完成登录并关闭浏览器。";
inline constexpr const char* LOG_WINDOW_CLOSED = "浏览器窗口已关闭。";
inline constexpr const char* LOG_NATIVE_WINDOW_OPEN = "已使用原生 Chrome 打开登录窗口；请完成登录后关闭浏览器。";
inline constexpr const char* LOG_WINDOW_FAILED = "登录窗口异常：";

// `state` is "open", "closed" or "failed"; `message` the line as the child wrote it.
struct LoginWindowRecord {
  std::string state;
  std::string message;
};

// Absent when the folder holds no log (no window since the folder was made, or one is starting).
std::optional<LoginWindowRecord> read_login_window_record(const std::filesystem::path& profile_dir);

}  // namespace korv
