#pragma once
// A private installation of the real korvel for one test: the executable linked into a
// temporary folder beside a resource root of its own (the approved extension record and,
// optionally, built page files), a per-user data folder in the same folder, and recording stubs
// of xdg-open and notify-send first on PATH.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/loopback_port.h"
#include "platform/process.h"
#include "store/base/files.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace korv::test {

class ConsoleInstall {
 public:
  static constexpr const char* kIndexHtml = "<!doctype html><title>Korvel</title><div id=app></div>";
  static constexpr const char* kAppJs = "console.log('korvel');";

  explicit ConsoleInstall(bool with_page_files = true) : dir_("korv-console-install") {
    namespace fs = std::filesystem;
    executable = dir_ / "korvel";
    std::error_code error;
    fs::create_hard_link(korvel_executable(), executable, error);
    if (error) fs::copy_file(korvel_executable(), executable);
    resources = dir_ / "resources";
    fs::create_directories(resources / "config");
    fs::copy_file(fs::path(KORV_TEST_SOURCE_DIR) / "resources" / "config" / "doubao_watermark_extension.json",
                  resources / "config" / "doubao_watermark_extension.json");
    if (with_page_files) {
      write_file(resources / "web-ui" / "dist" / "index.html", kIndexHtml);
      write_file(resources / "web-ui" / "dist" / "assets" / "app.js", kAppJs);
    }
    stubs = dir_ / "stubs";
    records = dir_ / "records";
    fs::create_directories(stubs);
    fs::create_directories(records);
    for (const char* program : {"xdg-open", "notify-send"}) {
      const auto stub = stubs / program;
      // One argument per line, then an end line: each call is one record.
      write_file(stub, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf -- '--end--\\n'; } >> '" +
                           (records / (std::string(program) + ".log")).string() + "'\n");
      fs::permissions(stub, fs::perms::owner_all);
    }
    user_data_home = dir_ / "xdg";
    data_root = user_data_home / "Korvel-test";
  }

  Env env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", stubs.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_DATA_HOME", user_data_home.string()},
            {"KORV_APP_DATA_DIRECTORY", "Korvel-test"},
            {"KORV_DESKTOP_TRAY", "off"}};
  }

  // The calls a stub received, each as its argument list.
  std::vector<std::vector<std::string>> calls(const std::string& program) const {
    std::vector<std::vector<std::string>> result(1);
    std::istringstream in(read_file(records / (program + ".log")));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        result.emplace_back();
      } else {
        result.back().push_back(line);
      }
    }
    result.pop_back();
    return result;
  }

  ChildResult run(const std::vector<std::string>& args, Env extra = {}) const {
    Env all = env();
    all.insert(extra.begin(), extra.end());
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, all, std::chrono::seconds(60));
  }

  std::filesystem::path executable, resources, stubs, records, user_data_home, data_root;

 private:
  TempDir dir_;
};

// A console process of the installation, ended with its tree when the test leaves it running.
class RunningConsole {
 public:
  RunningConsole(const ConsoleInstall& install, std::vector<std::string> args, Env extra = {}) {
    platform::SpawnOptions options;
    options.argv = {install.executable.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.extra_env = install.env();
    for (auto& [name, value] : extra) options.extra_env[name] = value;
    log_ = std::make_unique<TempDir>("korv-console-log");
    options.log_file = *log_ / "console.log";
    child_ = platform::spawn(options);
  }
  ~RunningConsole() {
    if (!exit_status_ && child_.running()) {
      platform::end_process_tree(child_.pid(), std::chrono::seconds(2));
      child_.wait();
    }
  }

  pid_t pid() const { return child_.pid(); }
  std::string output() const { return read_file(*log_ / "console.log"); }

  // Waits for /api/health to answer 200 (false when the process ended first or time ran out).
  bool wait_ready(int port, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
          if (!child_.running()) return true;
          test::HttpClient client("127.0.0.1", port);
          client.set_timeout(std::chrono::milliseconds(500));
          auto answer = client.Get("/api/health");
          ready_ = answer && answer->status == 200;
          return ready_;
        },
        timeout) &&
           ready_;
  }

  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (!exit_status_) exit_status_ = child_.wait_for(timeout);
    return exit_status_;
  }

  void signal(int number) { ::kill(child_.pid(), number); }

 private:
  std::unique_ptr<TempDir> log_;
  platform::ChildProcess child_;
  std::optional<int> exit_status_;
  bool ready_ = false;
};

}  // namespace korv::test
