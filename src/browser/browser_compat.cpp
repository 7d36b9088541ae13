#include "browser/browser_compat.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "browser/debugging_port.h"
#include "platform/process.h"

namespace korv::browser_compat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

// Contexts opened by the fallback and the Chrome started for each; an entry lives exactly while
// its context is open.
std::mutex registry_mutex;
std::map<const browser::Context*, platform::ChildProcess>& registry() {
  static std::map<const browser::Context*, platform::ChildProcess> entries;
  return entries;
}

// Nothing when it has exited; else terminate, up to 5 seconds, then kill and up to 5 more.
void stop_chrome(platform::ChildProcess& chrome) {
  if (!chrome.running()) return;
  platform::end_process_tree(chrome.pid(), 5s);
  chrome.wait_for(5s);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

fs::path find_chrome_executable() {
  auto found = browser::find_chrome_executable();
  if (!found) throw browser::BrowserError("未找到 Google Chrome。请安装 Chrome 后重试。");
  return *found;
}

bool is_windows_spawn_failure(const std::string& error_text, bool on_windows) {
  return on_windows && lower(error_text).find("spawn unknown") != std::string::npos;
}

std::unique_ptr<browser::Context> launch_persistent_context(const browser::LaunchOptions& options) {
  try {
    return browser::Context::launch(options);
  } catch (const browser::BrowserError& first) {
    if (!is_windows_spawn_failure(first.what(), kOnWindows)) throw;
    try {
      return launch_over_debugging_port(options);
    } catch (const std::exception& fallback) {
      std::throw_with_nested(browser::BrowserError(std::string(AUTOMATION_NAME) + "无法启动 Chrome（" +
                                                   first.what() + "）；CDP 兼容回退也失败：" +
                                                   fallback.what()));
    }
  }
}

std::unique_ptr<browser::Context> launch_over_debugging_port(const browser::LaunchOptions& options) {
  if (options.user_data_dir.empty()) throw browser::BrowserError("A persistent context needs a user data folder");
  fs::create_directories(options.user_data_dir);
  fs::path folder = fs::canonical(options.user_data_dir);
  int port = browser::reserve_loopback_port();

  platform::SpawnOptions spawn;
  spawn.argv = {options.executable_path ? options.executable_path->string() : find_chrome_executable().string(),
                "--user-data-dir=" + folder.string(),
                "--remote-debugging-port=" + std::to_string(port),
                "--remote-debugging-address=127.0.0.1",
                "--no-first-run",
                "--no-default-browser-check"};
  if (options.headless) spawn.argv.push_back("--headless=new");
  for (const auto& arg : options.args) spawn.argv.push_back(arg);
  // The same password store as every other launch of the profile, and the test hook.
  spawn.argv.push_back(browser::kPasswordStoreArgument);
  for (const auto& arg : browser::test_browser_arguments()) spawn.argv.push_back(arg);
  platform::ChildProcess chrome = platform::spawn(spawn);

  try {
    auto deadline = std::chrono::steady_clock::now() + 12s;
    std::string websocket_url;
    while (true) {
      if (auto status = chrome.try_wait()) {
        throw browser::BrowserError("Chrome 在 CDP 调试连接建立前退出（退出码 " + std::to_string(*status) + "）");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw browser::BrowserError("Chrome 已启动，但未能建立本地 CDP 调试连接");
      }
      browser::VersionProbe probe = browser::probe_json_version(port, 1s);
      if (probe.answered) {
        websocket_url = probe.websocket_url;
        break;
      }
      std::this_thread::sleep_for(150ms);
    }
    browser::LaunchOptions attach = options;
    attach.user_data_dir = folder;
    std::unique_ptr<browser::Context> context;
    try {
      context = browser::Context::connect(websocket_url, attach);
    } catch (const browser::AutomationTimeoutError&) {
      throw browser::BrowserError("Chrome CDP 已连接，但未暴露可用的浏览器上下文");
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry()[context.get()] = chrome;
    return context;
  } catch (...) {
    stop_chrome(chrome);
    throw;
  }
}

void close_persistent_context(browser::Context& context) {
  std::optional<platform::ChildProcess> chrome;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry().find(&context);
    if (it != registry().end()) {
      chrome = it->second;
      registry().erase(it);
    }
  }
  try {
    context.close();
  } catch (...) {
    if (chrome) stop_chrome(*chrome);
    throw;
  }
  if (chrome) stop_chrome(*chrome);
}

std::optional<pid_t> fallback_process(const browser::Context& context) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto it = registry().find(&context);
  if (it == registry().end()) return std::nullopt;
  return it->second.pid();
}

}  // namespace korv::browser_compat
