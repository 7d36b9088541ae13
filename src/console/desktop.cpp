#include "console/desktop.h"

#include <CLI/CLI.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "console/app.h"
#include "console/profile_login.h"
#include "console/tray.h"
#include "store/runtime/toast.h"
#include "console/lan_guard.h"
#include "generation/doubao_download_test.h"
#include "generation/doubao_recovery_download.h"
#include "generation/worker.h"
#include "publication/store/repository_auto_enqueue.h"
#include "platform/log.h"
#include "platform/process.h"
#include "publication/publication_process.h"
#include "store/base/files.h"
#include "store/profiles/managed_extension.h"
#include "store/runtime/process_utils.h"
#include "store/runtime/runtime_paths.h"

namespace korv::console {

namespace {

// ---- mode dispatch -------------------------------------------------------------------------

// A child mode's entry gets the program name followed by the arguments after the mode word.
using ModeEntry = int (*)(std::vector<std::string> arguments);

struct Mode {
  std::string_view word;
  ModeEntry entry;
};

// The worker's and the recovery's completions hand their new videos to the publication side,
// which generation itself may not call.
void hand_to_publication(const std::shared_ptr<const StoreContext>& store, const std::vector<std::string>& ids) {
  AutoEnqueueFamily(store).auto_enqueue_publication_tasks(ids);
}

int worker_mode(std::vector<std::string> arguments) {
  generation::WorkerBuildOptions defaults;
  defaults.auto_enqueue = hand_to_publication;
  return generation::worker_main(std::move(arguments), std::move(defaults));
}

int recovery_download_mode(std::vector<std::string> arguments) {
  generation::RecoveryDownloadOptions defaults;
  defaults.auto_enqueue = hand_to_publication;
  return generation::recovery_download_main(std::move(arguments), std::move(defaults));
}

constexpr Mode modes[] = {
    {"--worker", worker_mode},
    {"--tiktok-publish", publication::publication_process_main},
    {"--profile-login", profile_login_main},
    {"--doubao-download-test", generation::download_test_main},
    {"--doubao-recovery-download", recovery_download_mode},
};

const Mode* find_mode(std::string_view first_argument) {
  for (const auto& mode : modes) {
    if (mode.word == first_argument) return &mode;
  }
  return nullptr;
}

// ---- port ------------------------------------------------------------------------------------

std::optional<long long> parse_whole_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 12) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

struct ConsoleOptions {
  std::optional<std::string> port_text;
  bool port_given = false;
  bool no_browser = false;
  bool no_worker = false;
};

// Options may stand anywhere; arguments the console does not know are ignored.
ConsoleOptions parse_console_options(const std::vector<std::string>& arguments) {
  ConsoleOptions options;
  CLI::App parser{"Korvel console"};
  parser.set_help_flag();
  parser.allow_extras();
  std::string port_text;
  auto* port = parser.add_option("--port", port_text)->multi_option_policy(CLI::MultiOptionPolicy::TakeFirst);
  parser.add_flag("--no-browser", options.no_browser);
  parser.add_flag("--no-worker", options.no_worker);
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError&) {
    // "--port" with nothing usable behind it; any other complaint leaves the defaults.
    options.port_given = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
      return argument == "--port" || argument.rfind("--port=", 0) == 0;
    });
    return options;
  }
  options.port_given = port->count() > 0;
  if (options.port_given) options.port_text = port_text;
  return options;
}

// ---- welcome toast and browser tab -----------------------------------------------------------

void schedule_startup_toast(const std::filesystem::path& data_root) {
  std::error_code error;
  if (std::filesystem::exists(startup_toast_marker(data_root), error)) return;
  std::thread([data_root] {
    std::this_thread::sleep_for(STARTUP_TOAST_DELAY);
    send_startup_toast(data_root);
  }).detach();
}

void schedule_console_open(int port) { std::thread([port] { open_console_when_ready(port); }).detach(); }

// The tray's open action: an existing console window comes forward, else a new one opens.
void open_console(int port) {
  if (!process_utils::focus_existing_console_window()) platform::open_in_system_browser(console_url(port));
}

// ---- stop signals ----------------------------------------------------------------------------

// SIGINT and SIGTERM only set the exit flag, so the ordered shutdown runs and the lock is
// released. The handler may only write to a pipe; a thread turns that into the flag.
int signal_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char byte = 's';
  [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

void install_stop_signals(ConsoleApp& app) {
  // A client that goes away mid-answer must not end the console.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([&app] {
    char byte;
    for (;;) {
      const auto got = ::read(signal_pipe[0], &byte, 1);
      if (got == 1) {
        app.request_shutdown();
        return;
      }
      if (got < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// ---- the console -----------------------------------------------------------------------------

int run_console(const std::vector<std::string>& arguments) {
  // 1. Port.
  const char* variable = std::getenv(DEFAULT_PORT_VARIABLE);
  int port = 0;
  try {
    port = read_port(arguments, variable ? std::optional<std::string>(variable) : std::nullopt);
  } catch (const PortRefused& refused) {
    platform::log_error("desktop", refused.message);
    return 1;
  }
  const ConsoleOptions options = parse_console_options(arguments);

  // 2. Data root.
  const std::filesystem::path root = runtime_paths::data_root();

  // 3. One console per data root; a second start shows the first one and ends.
  process_utils::DesktopInstanceLock lock(root);
  if (!lock.acquire()) {
    // Without a tray or a window to bring forward, the terminal is where the operator looks.
    if (process_utils::focus_existing_console_window()) {
      std::cout << "Korvel 已在运行，已切换到其控制台窗口。" << std::endl;
    } else {
      platform::open_in_system_browser(console_url(port));
      std::cout << "Korvel 已在运行，已在浏览器中打开其控制台：" << console_url(port) << std::endl;
    }
    return 0;
  }

  // 4. Bind address (opens the store and runs its schema set-up).
  const std::string host = web_bind_host(root);
  // 5, 6. Welcome toast and browser tab.
  schedule_startup_toast(root);
  if (!options.no_browser) schedule_console_open(port);

  // 7, 8. The application; from here the lock is released on every way out.
  int status = 0;
  try {
    AppOptions app_options;
    app_options.start_worker = !options.no_worker;
    app_options.lan_bound = host == "0.0.0.0";
    app_options.exclusive_worker_handoff = true;
    auto app = create_app(std::move(app_options));
    install_stop_signals(*app);

    // 9. Tray.
    ConsoleApp* app_pointer = app.get();
    auto tray = start_desktop_tray([port] { open_console(port); }, [app_pointer] { app_pointer->request_shutdown(); },
                                   runtime_paths::resource_root(), TRAY_READY_TIMEOUT);

    // 10. Serve until the exit flag is set.
    if (port < 1 || port > 65535 || !app->bind(host, port)) {
      platform::log_error("desktop", "cannot listen on " + host + ":" + std::to_string(port));
      status = 1;
    } else {
      // Linux has no tray icon to find the console by: the terminal names its address.
      std::cout << "Korvel 控制台：" << console_url(port) << std::endl;
      if (!app->serve()) status = 1;
    }
    // 11. Tray.
    stop_desktop_tray(tray.get());
  } catch (...) {
    lock.release();
    throw;
  }
  // 12. Lock.
  lock.release();
  return status;
}

}  // namespace

int read_port(const std::vector<std::string>& arguments, const std::optional<std::string>& default_port_variable) {
  const ConsoleOptions options = parse_console_options(arguments);
  if (!options.port_given) {
    if (!default_port_variable) return DEFAULT_CONSOLE_PORT;
    const auto value = parse_whole_number(*default_port_variable);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
      throw std::invalid_argument(std::string(DEFAULT_PORT_VARIABLE) + " is not a whole number: " + *default_port_variable);
    }
    return static_cast<int>(*value);
  }
  const auto value = options.port_text ? parse_whole_number(*options.port_text) : std::nullopt;
  if (!value) throw PortRefused{PORT_REQUIRES_NUMBER};
  if (*value < 1024 || *value > 65535) throw PortRefused{PORT_OUT_OF_RANGE};
  return static_cast<int>(*value);
}

std::string console_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

std::filesystem::path startup_toast_marker(const std::filesystem::path& data_root) {
  return data_root / "data" / "app" / "startup-toast-shown";
}

bool console_server_is_ready(int port) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CONSOLE_READY_PROBE_TIMEOUT);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  long status = 0;
  const bool answered = curl_easy_perform(curl) == CURLE_OK &&
                        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  curl_easy_cleanup(curl);
  return answered && status == 200;
}

void open_console_when_ready(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!console_server_is_ready(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(CONSOLE_READY_POLL);
  }
  platform::open_in_system_browser(console_url(port));
}

void send_startup_toast(const std::filesystem::path& data_root) {
  const auto marker = startup_toast_marker(data_root);
  std::error_code error;
  if (std::filesystem::exists(marker, error)) return;
  try {
    process_utils::send_windows_toast(STARTUP_TOAST_TITLE, STARTUP_TOAST_BODY);
  } catch (...) {
    // Whether or not the toast could be raised, it is attempted once per data root.
  }
  try {
    atomic_write_file(marker, "shown\n");
  } catch (const std::exception& failure) {
    platform::log_error("desktop", "cannot write " + marker.string() + ": " + failure.what());
  }
}

int run_program(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const Mode* mode = arguments.empty() ? nullptr : find_mode(arguments.front());
  // Every line this process logs names its role: the mode word without its dashes, or "console".
  platform::set_log_role(mode != nullptr ? mode->word.substr(2) : std::string_view("console"));
  try {
    // The approved extension record is part of every mode: without a complete one nothing starts.
    approved_extension(runtime_paths::resource_root());

    if (mode != nullptr) {
      std::vector<std::string> child_arguments{argc > 0 ? argv[0] : "korvel"};
      child_arguments.insert(child_arguments.end(), arguments.begin() + 1, arguments.end());
      return mode->entry(std::move(child_arguments));
    }
    return run_console(arguments);
  } catch (const std::exception& error) {
    platform::log_error("desktop", error.what());
    return 1;
  }
}

}  // namespace korv::console
