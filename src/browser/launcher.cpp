// Starting Chrome on a profile folder with the DevTools pipe on descriptors 3 (Chrome reads our
// commands) and 4 (Chrome writes its messages), so that no port is ever opened.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "browser/context_core.h"
#include "browser/debugging_port.h"

namespace korv::browser {

std::optional<std::filesystem::path> find_chrome_executable() {
  for (const char* name : {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"}) {
    auto found = platform::find_on_path(name);
    std::error_code ec;
    if (found && std::filesystem::is_regular_file(*found, ec)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> test_browser_arguments() {
  const char* raw = std::getenv(kTestBrowserArgsVariable);
  std::vector<std::string> out;
  if (!raw) return out;
  std::string text = raw;
  auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    Json list = Json::parse(text, nullptr, false);
    if (list.is_array()) {
      for (const auto& entry : list) {
        if (entry.is_string()) out.push_back(entry.get<std::string>());
      }
      return out;
    }
  }
  std::istringstream words(text);
  std::string word;
  while (words >> word) out.push_back(word);
  return out;
}

std::vector<std::string> launch_arguments(const LaunchOptions& options,
                                          const std::filesystem::path& user_data_dir) {
  std::vector<std::string> args = {
      "--user-data-dir=" + user_data_dir.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      kPasswordStoreArgument,
  };
  if (options.headless) args.push_back("--headless=new");
  if (!options.sandbox) args.push_back("--no-sandbox");
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto test_args = test_browser_arguments();
  args.insert(args.end(), test_args.begin(), test_args.end());
  args.push_back("about:blank");
  return args;
}

namespace {

std::filesystem::path temporary_downloads_folder() {
  std::random_device random;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = base / ("korv-downloads-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  throw BrowserError("Could not create a temporary downloads folder");
}

void prepare_downloads(detail::ContextCore& core) {
  if (core.options.downloads_path) {
    std::filesystem::create_directories(*core.options.downloads_path);
    core.downloads_dir = std::filesystem::canonical(*core.options.downloads_path);
  } else if (core.options.accept_downloads) {
    core.downloads_dir = temporary_downloads_folder();
    core.temporary_downloads = true;
  }
}

struct SocketPair {
  int ours = -1;
  int theirs = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw BrowserError("Could not create the DevTools pipe");
    }
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

}  // namespace

std::unique_ptr<Context> Context::launch(const LaunchOptions& options) {
  if (options.user_data_dir.empty()) throw BrowserError("A persistent context needs a user data folder");
  auto deadline = detail::deadline_after(options.launch_timeout);
  std::filesystem::path executable;
  if (options.executable_path) {
    executable = *options.executable_path;
  } else {
    auto found = find_chrome_executable();
    if (!found) throw BrowserError("未找到 Google Chrome。请安装 Chrome 后重试。");
    executable = *found;
  }
  std::filesystem::create_directories(options.user_data_dir);
  // The folder's resolved form is what Chrome's command line names, so that a later search for
  // the profile's processes can compare it exactly.
  auto user_data_dir = std::filesystem::canonical(options.user_data_dir);

  auto core = std::make_shared<detail::ContextCore>();
  core->options = options;
  core->options.user_data_dir = user_data_dir;
  prepare_downloads(*core);

  SocketPair commands;  // Chrome reads descriptor 3
  SocketPair messages;  // Chrome writes descriptor 4
  platform::SpawnOptions spawn;
  spawn.argv.push_back(executable.string());
  for (auto& arg : launch_arguments(core->options, user_data_dir)) spawn.argv.push_back(arg);
  spawn.pass_fds = {{commands.theirs, 3}, {messages.theirs, 4}};
  spawn.log_file = options.log_file;
  try {
    core->process = platform::spawn(spawn);
  } catch (const std::exception& e) {
    throw BrowserError(std::string("Could not start Chrome: ") + e.what());
  }
  ::close(commands.theirs);
  commands.theirs = -1;
  ::close(messages.theirs);
  messages.theirs = -1;
  core->connection = std::make_unique<Connection>(make_pipe_transport(commands.ours, messages.ours));
  commands.ours = -1;
  messages.ours = -1;

  try {
    core->start(deadline);
  } catch (const BrowserError& e) {
    std::string detail = e.what();
    if (core->process) {
      if (auto status = core->process->wait_for(Milliseconds(500))) {
        detail = "Chrome exited with status " + std::to_string(*status) + " before it was ready";
      }
    }
    core->close(Milliseconds(2000));
    throw BrowserError("Could not launch Chrome on " + user_data_dir.string() + ": " + detail);
  } catch (...) {
    // Any failure at start closes what was started, so no thread outlives the context.
    core->close(Milliseconds(2000));
    throw;
  }
  return std::unique_ptr<Context>(new Context(std::move(core)));
}

}  // namespace korv::browser

namespace korv::browser {

std::unique_ptr<Context> Context::connect(const std::string& websocket_url,
                                          const LaunchOptions& options) {
  auto deadline = detail::deadline_after(options.launch_timeout);
  auto core = std::make_shared<detail::ContextCore>();
  core->options = options;
  prepare_downloads(*core);
  core->connection = std::make_unique<Connection>(
      make_websocket_transport(websocket_url, options.launch_timeout));
  try {
    core->start(deadline);
  } catch (...) {
    core->close(Milliseconds(2000));
    throw;
  }
  return std::unique_ptr<Context>(new Context(std::move(core)));
}

}  // namespace korv::browser
