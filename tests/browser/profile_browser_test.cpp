// Opening and closing profiles through the store's entry points, and telling from Chrome's lock
// files whether a profile is held: fake lock files for the edge cases, a real headless chromium
// for the live ones (once over the pipe, once over the port-based fallback).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_server.h"
#include "browser/browser.h"
#include "support/browser_env.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "support/child_run.h"
#include "browser/browser_compat.h"
#include "store/runtime/profile_browser.h"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using profile_browser::close_profile_browsers;
using profile_browser::profile_browser_in_use;
using profile_browser::profile_browser_pids;

// Tests work inside a private folder that is wiped both before and after the body, so lock files
// left by one run can't decide the outcome of another.
class ProfileBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name does the
    // same for tests within one program.
    root_ = fs::temp_directory_path() /
            ("korv-profile-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder of this name may be left from an earlier run. A failed
    // assertion here makes gtest skip the test body.
    ASSERT_TRUE(korv::test::remove_profile_folder(root_)) << root_;
    fs::create_directories(root_);
    korv::test::set_test_browser_env();
  }
  void TearDown() override { EXPECT_TRUE(korv::test::remove_profile_folder(root_)) << root_; }

  // The link's text is the data: the target, such as "host-123", doesn't have to exist, and the
  // link is left dangling. create_symlink throws if the link is already there, so use a name once
  // per test.
  fs::path folder_with_lock(const std::string& name, const std::string& target) {
    fs::path folder = root_ / name;
    fs::create_directories(folder);
    fs::create_symlink(target, folder / profile_browser::SINGLETON_LOCK_NAME);
    return folder;
  }

  // Waiting reaps the child, so the returned number no longer belongs to a process. The system may
  // hand it out again later, so use it soon.
  static pid_t dead_pid() {
    platform::SpawnOptions options;
    options.argv = {"true"};
    platform::ChildProcess child = platform::spawn(options);
    child.wait();
    return child.pid();
  }

  // A child that has exited but is not reaped until the caller waits for it.
  static platform::ChildProcess zombie() {
    platform::SpawnOptions options;
    options.argv = {"true"};
    platform::ChildProcess child = platform::spawn(options);
    // The exit happens in its own time, so the state is polled from the process table. The child
    // is returned even if polling fails, which lets the caller reap it either way.
    if (!test::wait_until([&] {
          auto stat = platform::read_proc_stat(child.pid());
          return stat && stat->state == 'Z';
        })) {
      ADD_FAILURE() << "the child never became a zombie";
    }
    return child;
  }

  // Signal 0 delivers nothing and just tests that the pid exists. A zombie still exists for kill,
  // so true means the process has been reaped as well as ended.
  static bool wait_until_dead(pid_t pid) {
    return test::wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }

  fs::path root_;
};

TEST_F(ProfileBrowser, LockFilesDecideInUse) {
  std::string own = "host-" + std::to_string(::getpid());
  // An unreaped child still answers kill(pid, 0), so a bare existence probe would take it for a
  // live owner. The table expects it to count as gone.
  platform::ChildProcess unreaped = zombie();
  // A folder is free if it has no lock, or if the link names a process that has ended. Links that
  // name no usable pid ("host-abc", "justtext", "host-0") count as held, so doubt falls on the
  // side of leaving the profile alone.
  struct Case {
    std::string name;
    std::optional<std::string> link;  // SingletonLock target
    bool expected;
  } cases[] = {
      {"dead-owner", "host-" + std::to_string(dead_pid()), false},
      {"unreaped-owner", "host-" + std::to_string(unreaped.pid()), false},
      {"live-owner", own, true},
      {"not-a-number", "host-abc", true},
      {"no-hyphen", "justtext", true},
      {"zero-pid", "host-0", true},
      {"no-lock-files", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The row without a link gets a plain empty folder, created on the next line. For the other
    // rows that call finds the folder in place and does nothing.
    fs::path folder = c.link ? folder_with_lock(c.name, *c.link) : root_ / c.name;
    fs::create_directories(folder);
    EXPECT_EQ(profile_browser_in_use(folder), c.expected) << c.name;
  }
  // Reaping waits until the table is done, because the unreaped-owner row needs the child to stay
  // a zombie.
  unreaped.wait();
  EXPECT_FALSE(profile_browser_in_use(root_ / "missing"));
  EXPECT_FALSE(profile_browser_in_use(root_ / "missing" / "deeper"));
}

TEST_F(ProfileBrowser, HeldLockFileMeansInUse) {
  fs::path folder = root_ / "locked";
  fs::create_directories(folder);
  fs::path lock_file = folder / profile_browser::LOCK_FILE_NAME;
  // The temporary stream closes at the end of the statement, leaving an empty, unlocked file. The
  // file's mere presence must not count as in use.
  std::ofstream(lock_file) << "";
  EXPECT_FALSE(profile_browser_in_use(folder));
  // A flock lock belongs to the open file description, so a separate open of the same file
  // conflicts with it even inside this one process.
  int fd = ::open(lock_file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(profile_browser_in_use(folder));
  ::close(fd);
  // The file is still there and just the lock has gone with the descriptor, so this check
  // separates the two.
  EXPECT_FALSE(profile_browser_in_use(folder));
}

TEST_F(ProfileBrowser, ProcessesAreSignalledOnlyWhenTheyHoldTheFolder) {
  // A lock link outlives Chrome: its pid may now be any program, here this test itself.
  fs::path stale = folder_with_lock("stale", "host-" + std::to_string(::getpid()));
  // A link like this counts as in use in LockFilesDecideInUse, yet it must yield no pid here: a
  // signal sent on its word would hit the test process.
  EXPECT_TRUE(profile_browser_pids(stale).empty());
  EXPECT_EQ(close_profile_browsers(stale), 0);
  EXPECT_TRUE(profile_browser_pids(root_ / "missing").empty());
  EXPECT_EQ(close_profile_browsers(root_ / "missing"), 0);

  // Arguments are separated by NUL bytes, so the strings need explicit lengths; a plain literal
  // would end at the first NUL. The second row is 6 + 1 + 16 + 4 = 27 bytes and so lacks a final
  // NUL. The flag's whole value has to match: "/p/a" is not found in "/p/ab" or "/p/a b", nor as a
  // bare argument without the flag.
  struct Case {
    std::string cmdline;
    std::string folder;
    bool expected;
  } cases[] = {
      {std::string("chrome\0--user-data-dir=/p/a\0--x", 32), "/p/a", true},
      {std::string("chrome\0--user-data-dir=/p/a", 27), "/p/a", true},
      {std::string("chrome\0--user-data-dir=/p/ab\0", 29), "/p/a", false},
      {std::string("chrome\0--user-data-dir=/p/a b\0", 30), "/p/a", false},
      {std::string("chrome\0--user-data-dir=/p/a b\0", 30), "/p/a b", true},
      {std::string("chrome\0/p/a\0", 12), "/p/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_browser::command_line_names_profile(c.cmdline, c.folder), c.expected)
        << c.folder << " in " << c.cmdline.size() << " bytes";
  }
}

TEST_F(ProfileBrowser, WindowsSpawnFailureDecidesTheFallback) {
  // Both conditions are needed: the spawn text, matched without regard to case, and running on
  // Windows. Another failure on Windows, such as an early exit, does not lead to the fallback.
  struct Case {
    std::string text;
    bool on_windows;
    bool expected;
  } cases[] = {
      {"Error: spawn UNKNOWN", true, true},
      {"browserType.launchPersistentContext: Spawn Unknown", true, true},
      {"Error: spawn UNKNOWN", false, false},
      {"Chrome exited with status 1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_compat::is_windows_spawn_failure(c.text, c.on_windows), c.expected) << c.text;
  }
}

TEST_F(ProfileBrowser, LaunchedProfileIsInUseUntilClosed) {
  browser::LaunchOptions options;
  options.user_data_dir = root_ / "doubao-1";
  auto context = browser_compat::launch_persistent_context(options);
  // canonical throws for a path that doesn't exist, so it has to follow the launch, which creates
  // the folder.
  fs::path folder = fs::canonical(options.user_data_dir);
  EXPECT_TRUE(profile_browser_in_use(folder));
  // Chrome runs helper processes too, but exactly one pid is expected, the one the context was
  // launched with.
  EXPECT_EQ(profile_browser_pids(folder), std::vector<pid_t>{context->pid()});
  EXPECT_FALSE(browser_compat::fallback_process(*context));
  // A folder whose name extends the profile's, given the same lock, names no process of ours.
  fs::path longer = folder_with_lock("doubao-10", fs::read_symlink(folder / "SingletonLock").string());
  EXPECT_TRUE(profile_browser_pids(longer).empty());

  pid_t pid = context->pid();
  browser_compat::close_persistent_context(*context);
  EXPECT_TRUE(context->is_closed());
  EXPECT_TRUE(wait_until_dead(pid));
  EXPECT_FALSE(profile_browser_in_use(folder));
}

TEST_F(ProfileBrowser, FallbackOverDebuggingPortAttachesAndStopsItsChrome) {
  korv::test::FakeServer server;
  server.on("GET", "/", [](const korv::test::FakeRequest&) {
    return korv::test::FakeResponse::html("<title>port</title><p id=p>over the port</p>");
  });
  const int port = server.port();

  browser::LaunchOptions options;
  options.user_data_dir = root_ / "enterprise-1";
  options.downloads_path = root_ / "enterprise-1" / "downloads";
  auto context = browser_compat::launch_over_debugging_port(options);
  // This is a copy of the pid, so it can still be checked after the close has dropped the
  // context's own record of the process.
  auto chrome = browser_compat::fallback_process(*context);
  ASSERT_TRUE(chrome);
  EXPECT_EQ(context->pid(), -1);  // attached, not launched
  // A fatal check, because front() on an empty list is undefined.
  ASSERT_FALSE(context->pages().empty());
  browser::Page page = context->pages().front();
  page.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(page.locator("#p").inner_text(), "over the port");

  // The orphan clean-up finds and signals that Chrome by its folder.
  fs::path folder = fs::canonical(options.user_data_dir);
  EXPECT_EQ(profile_browser_pids(folder), std::vector<pid_t>{*chrome});
  browser_compat::close_persistent_context(*context);
  EXPECT_FALSE(browser_compat::fallback_process(*context));
  EXPECT_TRUE(wait_until_dead(*chrome));
  EXPECT_FALSE(profile_browser_in_use(folder));
}

TEST_F(ProfileBrowser, FallbackChromeThatExitsAtOnceIsReported) {
  fs::path stub = root_ / "chrome-stub";
  // The stream must be closed before the launch, since Linux refuses to execute a file that is
  // open for writing. The temporary sees to that.
  std::ofstream(stub) << "#!/bin/sh\nexit 3\n";
  fs::permissions(stub, fs::perms::owner_all);
  browser::LaunchOptions options;
  options.user_data_dir = root_ / "p";
  options.executable_path = stub;
  try {
    browser_compat::launch_over_debugging_port(options);
    FAIL() << "the stub never listens";
  } catch (const browser::BrowserError& e) {
    // The code 3 comes from the stub's own exit, so the launcher has to notice that the process
    // ended and not just wait for a port that never opens.
    EXPECT_EQ(std::string(e.what()), "Chrome 在 CDP 调试连接建立前退出（退出码 3）");
  }
  // The test never creates this folder, so its presence shows that the launcher made it before the
  // process failed.
  EXPECT_TRUE(fs::is_directory(root_ / "p"));
}

TEST_F(ProfileBrowser, CloseProfileBrowsersEndsARunningChrome) {
  browser::LaunchOptions options;
  options.user_data_dir = root_ / "orphan";
  auto context = browser::Context::launch(options);
  pid_t pid = context->pid();
  // The result counts the processes dealt with: 1 here, against 0 for the stale and missing
  // folders above.
  EXPECT_EQ(close_profile_browsers(options.user_data_dir), 1);
  // Nobody has called close on the context yet; it has to find out by itself that its browser went
  // away.
  EXPECT_TRUE(test::wait_until([&] { return context->is_closed(); }));
  // Without this the ended Chrome would stay a zombie child, and wait_until_dead would keep
  // finding its pid.
  context->close();  // reaps it
  EXPECT_TRUE(wait_until_dead(pid));
}

}  // namespace
}  // namespace korv
