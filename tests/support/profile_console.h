#pragma once
// The real korvel console of a private installation on an ephemeral port, for the profile routes
// and their login windows: the windows are children of the console's own executable, so they
// can only be tested from a console that is korvel. Leases are read straight from its store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/console_install.h"
#include "support/loopback_port.h"
#include "store/db/database.h"

namespace korv::test {

struct LeaseRow {
  std::string resource_kind;
  std::string owner_id;
  std::string purpose;
};

// A stub browser first on PATH: its arguments and its parent's, then it stays open until told.
inline void install_stub_browser(const ConsoleInstall& install) {
  const std::filesystem::path stub = install.stubs / "google-chrome-stable";
  write_file(stub, "#!/bin/sh\n"
                         "cd '" + install.records.string() + "'\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > browser-args.tmp\n"
                         "tr '\\000' '\\n' < /proc/$PPID/cmdline > parent-args.log\n"
                         "mv browser-args.tmp browser-args.log\n"
                         "while [ ! -e close-browser ]; do sleep 0.1; done\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
}

class ProfileConsole {
 public:
  explicit ProfileConsole(const ConsoleInstall& install, Env extra = {})
      : install_(install), port_(free_loopback_port()) {
    console_ = std::make_unique<RunningConsole>(
        install, std::vector<std::string>{"--port", std::to_string(port_), "--no-browser", "--no-worker"}, std::move(extra));
    ready_ = console_->wait_ready(port_);
  }

  bool ready() const { return ready_; }
  std::string output() const { return console_->output(); }
  test::HttpClient client() const { return test::HttpClient("127.0.0.1", port_); }
  std::filesystem::path profiles_root() const { return install_.data_root / "profiles"; }
  LocalDatabase database() const { return LocalDatabase(install_.data_root / "data" / "app" / "korvel.db"); }

  std::optional<LeaseRow> lease(const std::string& profile_id) const {
    auto rows = database().connect([&](RetryingConnection& conn) {
      return conn.execute("SELECT resource_kind, owner_id, purpose FROM profile_session_locks WHERE resource_id = ?", {profile_id})
          .fetchall();
    });
    if (rows.empty()) return std::nullopt;
    return LeaseRow{rows[0].text("resource_kind"), rows[0].text("owner_id"), rows[0].text("purpose")};
  }

  // Creates a profile through the API and answers it.
  nlohmann::json create(const std::string& path, const nlohmann::json& body) const {
    auto answer = client().Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 201) << (answer ? answer->body : "no answer");
    return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
  }

 private:
  const ConsoleInstall& install_;
  int port_;
  std::unique_ptr<RunningConsole> console_;
  bool ready_ = false;
};

}  // namespace korv::test
