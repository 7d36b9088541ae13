/*
 * Checks process liveness, command-line matching and the desktop instance lock against real
 * processes instead of fakes. Short-lived children come from start() and are ended with stop() or
 * wait(). The lock tests need holders in other processes, so they re-enter the test binary through
 * child roles, which take the data root from KORV_TEST_LOCK_ROOT and answer with their exit code.
 */
#include "store/runtime/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/proc.h"
#include "platform/process.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace korv::process_utils {
namespace {

namespace fs = std::filesystem;
using korv::test::run_child_role;
using korv::test::TempDataRoot;
using korv::test::wait_until;

platform::ChildProcess start(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  return platform::spawn(options);
}

// Ends the whole tree, because the sh child of the command-line test has a sleep of its own below
// it. wait() then reaps the child, which would otherwise stay a zombie of this process.
void stop(platform::ChildProcess& child) {
  platform::end_process_tree(child.pid(), std::chrono::milliseconds(500));
  child.wait();
}

TEST(IsProcessAlive, RunningExitedUnreapedAndInvalidIds) {
  platform::ChildProcess running = start({"sleep", "30"});
  platform::ChildProcess zombie = start({"true"});
  // `true` exits at an unknown moment, so poll until it is a zombie. Reading its state does not
  // reap it, and the pid stays taken until zombie.wait() below.
  ASSERT_TRUE(wait_until([&] {
    const auto stat = platform::read_proc_stat(zombie.pid());
    return stat && stat->state == 'Z';
  }));
  platform::ChildProcess reaped = start({"true"});
  reaped.wait();

  const struct {
    const char* what;
    // Wider than pid_t so that the last two rows reach the call unchanged. Cut to 32 bits,
    // 0xFFFFFFFF becomes -1, which kill() takes as all processes, and 2^32 + getpid() becomes our
    // own pid; both would look alive.
    std::int64_t pid;
    bool alive;
  } cases[] = {
      {"running child", running.pid(), true},
      {"this process", ::getpid(), true},
      {"exited child not yet reaped", zombie.pid(), false},
      {"reaped child", reaped.pid(), false},
      {"zero", 0, false},
      {"negative (would signal a group)", -1, false},
      {"beyond pid_t: would wrap to -1", 0xFFFFFFFFLL, false},
      {"beyond pid_t: would wrap to this process", (1LL << 32) + ::getpid(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_process_alive(c.pid), c.alive) << c.what;
  EXPECT_TRUE(is_process_alive(running.pid())) << "signal 0 sends nothing";
  stop(running);
  zombie.wait();
}

// Words after the -c script become $0, $1 and so on: "korvel" is $0 and "--worker" is $1. The
// script ignores them, but they stand in the command line of sh.
TEST(ProcessCommandLineContains, TokensAgainstTheRunningCommandLine) {
  // The trailing ":" keeps sh from replacing itself by sleep, so the arguments stay visible.
  platform::ChildProcess child =
      start({"sh", "-c", "sleep 30; :", "korvel", "--worker", "--root", "/tmp/数据 根", "--Mode"});
  platform::ChildProcess ended = start({"true"});
  ended.wait();
  const struct {
    std::int64_t pid;
    std::vector<std::string> tokens;
    bool expected;
  } cases[] = {
      {child.pid(), {"--worker"}, true},
      {child.pid(), {"--worker", "/tmp/数据 根"}, true},
      {child.pid(), {"--root /tmp/数据 根 --Mode"}, true},  // NUL separators read as blanks
      {child.pid(), {"--worker", "--publish"}, false},      // every token must occur
      {child.pid(), {"--mode"}, false},                     // case-sensitive
      {child.pid(), {"--worker", ""}, false},               // an empty token
      {child.pid(), {}, false},
      {ended.pid(), {"true"}, false},
      {0, {"sh"}, false},
      {-5, {"sh"}, false},
  };
  // Brackets keep an empty token visible as [] and tell one token with blanks from several tokens.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& t : c.tokens) joined += "[" + t + "]";
    EXPECT_EQ(process_command_line_contains(c.pid, c.tokens), c.expected) << c.pid << " " << joined;
  }
  stop(child);
}

// Exit codes of the lock roles: 0 acquired, 3 refused.
KORV_CHILD_ROLE(try_instance_lock) {
  DesktopInstanceLock lock(std::getenv("KORV_TEST_LOCK_ROOT"));
  return lock.acquire() ? 0 : 3;
}

// Takes the lock, starts a child the plain way (posix_spawn keeps every descriptor that is not
// close-on-exec), prints the child's pid and dies without releasing anything.
KORV_CHILD_ROLE(hold_instance_lock_spawn_and_die) {
  DesktopInstanceLock lock(std::getenv("KORV_TEST_LOCK_ROOT"));
  if (!lock.acquire()) return 3;
  pid_t pid = 0;
  // posix_spawnp takes pointers to non-const char, so the arguments are writable arrays, not
  // literals.
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 5;
  std::printf("%d\n", pid);
  // SIGKILL skips the flush at exit, so a pid still in the stdio buffer would be lost.
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 4;
}

// Returns after the role's process has ended, so a successful try leaves the lock free again.
int other_process_tries(const fs::path& root, const char* role = "try_instance_lock") {
  return run_child_role(role, {{"KORV_TEST_LOCK_ROOT", root.string()}}).exit_code;
}

TEST(DesktopInstanceLock, OneHolderPerDataRootAcrossProcesses) {
  TempDataRoot root;
  // With the folder gone, acquire() has to create data/app before it can place the lock file.
  fs::remove_all(root / "data");
  DesktopInstanceLock lock(root.path());
  EXPECT_TRUE(lock.acquire());
  EXPECT_TRUE(lock.acquire()) << "a second acquire of the holder";
  EXPECT_TRUE(fs::exists(root / "data" / "app" / ".desktop-instance.lock"));
  EXPECT_EQ(lock.lock_file_path(), root / "data" / "app" / ".desktop-instance.lock");

  EXPECT_EQ(other_process_tries(root.path()), 3);
  lock.release();
  lock.release();
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(other_process_tries(root.path()), 0);
  EXPECT_TRUE(lock.acquire()) << "the other process ended and its lock with it";
}

TEST(DesktopInstanceLock, AliasesOfOneRootShareTheLockAndOtherRootsDoNot) {
  TempDataRoot root;
  TempDataRoot other;
  const fs::path link = other / "link-to-root";
  fs::create_directory_symlink(root.path(), link);
  DesktopInstanceLock holder(root.path());
  ASSERT_TRUE(holder.acquire());
  for (const fs::path& alias : {link, root / "data" / ".." / ".", fs::path(root.path().string() + "/")}) {
    // A second object in the same process must be refused as well. Classic fcntl record locks
    // belong to the process and would let it through.
    DesktopInstanceLock second(alias);
    EXPECT_EQ(second.root(), root.path()) << alias;
    EXPECT_FALSE(second.acquire()) << alias;
  }
  DesktopInstanceLock elsewhere(other.path());
  EXPECT_TRUE(elsewhere.acquire());
}

TEST(DesktopInstanceLock, EndsWithItsHolderAndIsNeverInherited) {
  TempDataRoot root;
  const auto result = run_child_role("hold_instance_lock_spawn_and_die", {{"KORV_TEST_LOCK_ROOT", root.path().string()}});
  ASSERT_EQ(result.exit_code, 128 + SIGKILL) << result.output;
  const std::string& out = result.output;
  // Takes the last line. For "noise\n1234\n" the search starts at index 9, before the final
  // newline, finds the one at 5 and parses "1234". Without an earlier newline, npos + 1 is 0 and
  // the whole output is parsed.
  const pid_t grandchild = std::stoi(out.substr(out.find_last_of('\n', out.size() - 2) + 1));
  DesktopInstanceLock lock(root.path());
  EXPECT_TRUE(lock.acquire()) << "the holder's child, still running, must not hold it";
  // The grandchild is not ours to wait for, and its pid may be reused once sleep ends, so check
  // what runs there before killing it.
  if (process_command_line_contains(grandchild, {"sleep", "30"})) ::kill(grandchild, SIGKILL);
}

TEST(DesktopInstanceLock, UncreatableFolderRaises) {
  TempDataRoot root;
  fs::remove_all(root / "data");
  std::ofstream(root / "data") << "a file where the folder belongs";
  DesktopInstanceLock lock(root.path());
  // An exception keeps this failure apart from false, which means that somebody else holds the
  // lock.
  EXPECT_THROW(lock.acquire(), std::filesystem::filesystem_error);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace korv::process_utils
