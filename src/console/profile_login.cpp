#include "console/profile_login.h"

#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "browser/browser.h"
#include "console/context.h"
#include "platform/log.h"
#include "platform/process.h"
#include "publication/store/repository_enterprise_profiles.h"
#include "browser/browser_compat.h"
#include "store/db/database.h"
#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/ids.h"
#include "store/profiles/managed_extension.h"
#include "store/profiles/profile_sessions.h"
#include "store/reference/markets.h"
#include "store/repository.h"

namespace korv::console {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWindowPollInterval{1};

#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

fs::path current_executable() { return fs::read_symlink("/proc/self/exe"); }

std::string profile_text(const nlohmann::ordered_json& profile, const char* key) {
  const auto it = profile.find(key);
  return it != profile.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct WindowKind {
  std::string_view resource_kind;
  std::string_view purpose;
  const char* folder_missing;
};

void start_login_window(ConsoleContext& context, const nlohmann::ordered_json& profile, const std::string& address,
                        bool native_browser, const WindowKind& window) {
  const std::string_view resource_kind = window.resource_kind;
  const SchedulerRepository& repo = context.repo();
  const auto folder = repo.resolve_profile_path(profile_text(profile, "local_path"), resource_kind);
  if (!folder) throw ValidationError(window.folder_missing);
  fs::create_directories(*folder);
  // The state line of an earlier window must not stand for this one before it writes its own.
  std::error_code ignored;
  fs::remove(*folder / PROFILE_LOGIN_LOG_NAME, ignored);

  const std::string profile_id = profile_text(profile, "id");
  const std::string owner_id = std::string(profile_sessions::INTERACTIVE_OWNER_PREFIX) + new_record_id();
  const auto sessions = repo.profile_sessions();
  sessions.acquire_profile_session(resource_kind, profile_id, owner_id, window.purpose);

  platform::SpawnOptions child;
  child.argv.push_back(current_executable().string());
  for (auto& argument : profile_login_arguments(*folder, address, native_browser, context.database().path(), resource_kind,
                                                profile_id, owner_id)) {
    child.argv.push_back(std::move(argument));
  }
  child.working_directory = context.data_root();
  // The window's hint and errors go where the console's own output goes.
  child.pass_fds = {{STDOUT_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}};
  try {
    platform::spawn_detached(child);
  } catch (...) {
    sessions.release_profile_session(resource_kind, profile_id, owner_id);
    throw;
  }
}

// The log holds only the window's latest state: each write replaces the whole file.
void write_login_log(const fs::path& profile_dir, const std::string& line) {
  try {
    atomic_write_file(profile_dir / PROFILE_LOGIN_LOG_NAME, line + "\n");
  } catch (const std::exception& error) {
    platform::log_error("profile-login", "cannot write " + (profile_dir / PROFILE_LOGIN_LOG_NAME).string() + ": " + error.what());
  }
}

// A plain Chrome without automation, waited for until it ends.
void open_native_chrome(const fs::path& profile_dir, const std::string& address) {
  const auto chrome = browser::find_chrome_executable();
  if (!chrome) throw std::runtime_error(MESSAGE_NATIVE_CHROME_MISSING);
  platform::SpawnOptions spawn;
  spawn.argv = {chrome->string(), "--user-data-dir=" + profile_dir.string(), "--new-window", "--no-first-run",
                "--no-default-browser-check",
                // The automated launches' password store: a login made here stays readable to them.
                browser::kPasswordStoreArgument};
  for (auto& argument : browser::test_browser_arguments()) spawn.argv.push_back(std::move(argument));
  spawn.argv.push_back(address);
  platform::ChildProcess process = platform::spawn(spawn);
  write_login_log(profile_dir, LOG_NATIVE_WINDOW_OPEN);
  process.wait();
}

bool window_still_open(const browser::Context& context) {
  try {
    return !context.is_closed() && !context.pages().empty();
  } catch (const std::exception&) {
    return false;
  }
}

void close_quietly(browser::Context& context) {
  try {
    browser_compat::close_persistent_context(context);
  } catch (...) {
    // The operator closed the browser; what is left of it ends with the child.
  }
}

void open_automated_window(const fs::path& profile_dir, const std::string& address) {
  browser::LaunchOptions options;
  options.user_data_dir = profile_dir;
  options.headless = false;
  options.sandbox = true;
  options.accept_downloads = true;
  std::unique_ptr<browser::Context> context = browser_compat::launch_persistent_context(options);
  try {
    const auto pages = context->pages();
    const browser::Page page = pages.empty() ? context->new_page() : pages.front();
    page.navigate(address, browser::kNavigationTimeout);
    page.bring_to_front();
  } catch (...) {
    close_quietly(*context);
    throw;
  }
  write_login_log(profile_dir, LOG_WINDOW_OPEN);
  std::cout << LOGIN_HINT << std::endl;
  while (window_still_open(*context)) std::this_thread::sleep_for(kWindowPollInterval);
  write_login_log(profile_dir, LOG_WINDOW_CLOSED);
  close_quietly(*context);
}

struct SessionArguments {
  std::string database;
  std::string kind;
  std::string profile_id;
  std::string owner_id;
  bool complete() const { return !database.empty() && !kind.empty() && !profile_id.empty() && !owner_id.empty(); }
};

// Only the lease row is touched: the schema set-up is the console's and the worker's.
void release_window_lease(const SessionArguments& session) {
  if (!session.complete()) return;
  profile_sessions::release(LocalDatabase(session.database), session.kind, session.profile_id, session.owner_id);
}

}  // namespace

std::vector<std::string> profile_login_arguments(const fs::path& profile_dir, const std::string& address, bool native_browser,
                                                 const fs::path& database_file, std::string_view resource_kind,
                                                 std::string_view profile_id, std::string_view owner_id) {
  std::vector<std::string> arguments = {PROFILE_LOGIN_MODE, "--profile-dir", profile_dir.string(), "--base-url", address};
  if (native_browser) arguments.emplace_back("--native-browser");
  for (auto [name, value] : {std::pair<const char*, std::string>{"--database", database_file.string()},
                             {"--session-kind", std::string(resource_kind)},
                             {"--session-profile-id", std::string(profile_id)},
                             {"--session-owner-id", std::string(owner_id)}}) {
    arguments.emplace_back(name);
    arguments.push_back(std::move(value));
  }
  return arguments;
}

void launch_profile_login(ConsoleContext& context, const nlohmann::ordered_json& profile, const std::string& base_url,
                          bool native_browser, std::string_view resource_kind) {
  start_login_window(context, profile, base_url, native_browser,
                     {resource_kind, LOGIN_PURPOSE_DOUBAO, MESSAGE_PROFILE_FOLDER_MISSING});
}

void launch_enterprise_profile_login(ConsoleContext& context, const nlohmann::ordered_json& profile) {
  const std::string profile_id = profile_text(profile, "id");
  const std::string automation_key = EnterpriseProfileFamily(context.repo().shared_context())
                                         .get_enterprise_profile_automation_key(profile_id);
  start_login_window(context, profile, markets::publish_management_url_for_automation_key(automation_key), false,
                     {PROFILE_KIND_ENTERPRISE, LOGIN_PURPOSE_ENTERPRISE, MESSAGE_ENTERPRISE_PROFILE_FOLDER_MISSING});
}

void launch_doubao_extension_install(ConsoleContext& context, const nlohmann::ordered_json& profile) {
  const std::string status = profile_text(profile, "status");
  if (status != "attention" && status != "available") throw ValidationError(MESSAGE_EXTENSION_NEEDS_LOGIN);
  const std::string store_url = approved_extension(context.resource_root()).store_url;
  start_login_window(context, profile, store_url, true,
                     {PROFILE_KIND_DOUBAO, LOGIN_PURPOSE_EXTENSION_INSTALL, MESSAGE_PROFILE_FOLDER_MISSING});
}

void open_login_window(const fs::path& given_dir, const std::string& address, bool native_browser) {
  // Chrome is started from the data root; a folder given relative to elsewhere means the same.
  const fs::path profile_dir = fs::absolute(given_dir);
  fs::create_directories(profile_dir);
  if (native_browser) {
    try {
      open_native_chrome(profile_dir, address);
    } catch (const std::exception& error) {
      // The page reads a window that never opened from this line; without it the window would
      // look closed by the operator.
      write_login_log(profile_dir, std::string(LOG_WINDOW_FAILED) + error.what());
      throw;
    }
    return;
  }
  try {
    open_automated_window(profile_dir, address);
  } catch (const std::exception& error) {
    // Only the Windows automation's own start failure has a plain-Chrome way out.
    if (browser_compat::is_windows_spawn_failure(error.what(), kOnWindows)) {
      write_login_log(profile_dir, std::string("自动化启动 Chrome 失败（") + error.what() + "）；改用原生 Chrome 窗口。");
      open_native_chrome(profile_dir, address);
      return;
    }
    write_login_log(profile_dir, std::string(LOG_WINDOW_FAILED) + error.what());
    throw;
  }
}

int profile_login_main(std::vector<std::string> arguments) {
  // The console's output may be a pipe that nobody reads any more: a write there must not end
  // the window before its lease is given back.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App parser{"Korvel profile-login window"};
  std::string profile_dir;
  std::string base_url = DOUBAO_CHAT_URL;
  bool native_browser = false;
  SessionArguments session;
  parser.add_option("--profile-dir", profile_dir)->required();
  parser.add_option("--base-url", base_url);
  parser.add_flag("--native-browser", native_browser);
  parser.add_option("--database", session.database);
  parser.add_option("--session-kind", session.kind);
  parser.add_option("--session-profile-id", session.profile_id);
  parser.add_option("--session-owner-id", session.owner_id);
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    parser.parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return parser.exit(help);
  } catch (const CLI::ParseError& error) {
    parser.exit(error);
    return 2;
  }

  int status = 0;
  try {
    open_login_window(profile_dir, base_url, native_browser);
  } catch (const std::exception& error) {
    platform::log_error("profile-login", error.what());
    status = 1;
  }
  try {
    release_window_lease(session);
  } catch (const std::exception& error) {
    platform::log_error("profile-login", std::string("the profile lease could not be released: ") + error.what());
    status = 1;
  }
  return status;
}

}  // namespace korv::console
