#pragma once
// Profile-login windows: the operator signs a browser profile in by hand, in a child process of
// this executable ("--profile-login") that lives apart from the console and the worker. The
// console takes the profile's session lease for the window; the child gives it back when the
// window has closed. The child's native form opens a plain Chrome without automation, in which
// the operator installs the approved download extension.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/profiles/login_window_log.h"
#include "store/reference/doubao_chat_address.h"

namespace korv {
class SchedulerRepository;
}

namespace korv::console {

class ConsoleContext;

inline constexpr const char* PROFILE_LOGIN_MODE = "--profile-login";
// A login window opens the Doubao chat page (DOUBAO_CHAT_URL) by default.

inline constexpr const char* LOGIN_PURPOSE_DOUBAO = "手工打开豆包";
inline constexpr const char* LOGIN_PURPOSE_EXTENSION_INSTALL = "安装受控去水印扩展";
inline constexpr const char* LOGIN_PURPOSE_ENTERPRISE = "手工打开企业后台";

inline constexpr const char* MESSAGE_PROFILE_FOLDER_MISSING =
    "Profile 浏览器目录缺失；请还原包含 Profile 的备份或删除后重新创建。";
inline constexpr const char* MESSAGE_ENTERPRISE_PROFILE_FOLDER_MISSING =
    "企业 Profile 浏览器目录缺失；请还原包含 Profile 的备份或重新创建。";
inline constexpr const char* MESSAGE_EXTENSION_NEEDS_LOGIN = "请先完成该豆包 Profile 的登录确认，再安装扩展";
inline constexpr const char* MESSAGE_NATIVE_CHROME_MISSING = "未找到 Google Chrome。请安装 Chrome 后再从此处安装扩展。";

inline constexpr const char* LOGIN_HINT = "请在打开的 Chrome 窗口完成豆包登录，然后关闭整个浏览器窗口。";

// ---- console side ------------------------------------------------------------------------------
// Each takes the profile's lease under a new "ui:" owner and starts the child; the store's
// validation error refuses (folder reference that no longer resolves, lease held by another
// flow), and the start error of a child that cannot be started propagates after the lease was
// released again. The console keeps no record of the child and never stops it.

// `profile` is the store's profile answer (`id`, `local_path`). `resource_kind` is "doubao" or
// "enterprise".
void launch_profile_login(ConsoleContext& context, const nlohmann::ordered_json& profile,
                          const std::string& base_url = DOUBAO_CHAT_URL, bool native_browser = false,
                          std::string_view resource_kind = "doubao");
// A seller-centre profile's window (kind "enterprise") on the seller centre's publish management
// page of the profile's automation key.
void launch_enterprise_profile_login(ConsoleContext& context, const nlohmann::ordered_json& profile);
// The approved extension's store page in a plain Chrome, for profiles whose status is "attention"
// or "available" only.
void launch_doubao_extension_install(ConsoleContext& context, const nlohmann::ordered_json& profile);

// The child's command line for a window (without the program).
std::vector<std::string> profile_login_arguments(const std::filesystem::path& profile_dir, const std::string& address,
                                                 bool native_browser, const std::filesystem::path& database_file,
                                                 std::string_view resource_kind, std::string_view profile_id,
                                                 std::string_view owner_id);

// ---- child side ---------------------------------------------------------------------------------

// The mode's entry: the program name followed by the arguments after the mode word. A usage
// error ends it with status 2 before anything else; otherwise the lease named by the session
// arguments is released at the end, whatever happened to the window.
int profile_login_main(std::vector<std::string> arguments);

// Opens the window and returns once it has closed; throws when it could not be opened.
void open_login_window(const std::filesystem::path& profile_dir, const std::string& address, bool native_browser);

}  // namespace korv::console
