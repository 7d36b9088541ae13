/*
 * Runs real programs such as sh, sleep and cat to check how children are started, fed, captured
 * and ended, and how programs are found on PATH and used to open links and folders. What a child
 * does is observed from outside, through /proc, its exit code or the files it writes. Those
 * effects appear with a delay, so checks on a live or dying process poll with wait_until. A
 * long-running child goes through end_process_tree before wait(), which would otherwise block
 * until its sleep ran out.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/proc.h"
#include "store/base/files.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::platform {
namespace {

namespace fs = std::filesystem;
using korv::test::TempDir;
using korv::test::wait_until;

SpawnOptions options_for(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  return options;
}

// Descriptor number -> what it points at, read from outside the child.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  // The child may open or close a descriptor between the listing and the link read (sleep opens
  // its locale files while it starts): a vanished entry is skipped, the caller polls again.
  std::error_code ec;
  // Uses the error-code forms throughout, so a process that has already gone gives an empty or
  // partial map instead of an exception.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec) out[std::stoi(it->path().filename().string())] = target.string();
  }
  return out;
}

// A pipe has no path; its link reads as "pipe:[number]", the same text in each process that holds
// it, so the parent's value can be compared with the child's.
std::string descriptor_target(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

TEST(Spawn, ChildGetsOnlyTheChosenDescriptorsAtTheirNumbers) {
  TempDir dir;
  // If 3 is the lowest free number, the read end becomes 3, which is also the number that the
  // passed file must have in the child.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Opened without close-on-exec: spawn must close it all the same.
  const int stray = ::open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0644);
  // Opened close-on-exec, yet it must reach the child as 3, so the flag must not carry over to the
  // descriptor handed on.
  const int passed = ::open((dir / "passed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(stray, 0);
  ASSERT_GE(passed, 0);
  const std::string pipe_target = descriptor_target(pipe_fds[0]);

  SpawnOptions options = options_for({"sleep", "30"});
  options.log_file = dir / "child.log";
  // Crossed on purpose: the source of one is the target of the other.
  options.pass_fds = {{pipe_fds[0], 4}, {passed, 3}};
  ChildProcess child = spawn(options);
  // The maps are compared whole, so one extra descriptor, such as the stray file, fails the test.
  // Without standard input text the child reads /dev/null, and both outputs share the log.
  const std::map<int, std::string> expected{{0, "/dev/null"},
                                            {1, (dir / "child.log").string()},
                                            {2, (dir / "child.log").string()},
                                            {3, (dir / "passed").string()},
                                            {4, pipe_target}};
  // sleep may open a locale file for a moment while it starts.
  std::map<int, std::string> fds;
  // The predicate stores each snapshot in fds, so after a time-out the comparison below prints the
  // last one seen.
  EXPECT_TRUE(wait_until([&] { return (fds = open_descriptors(child.pid())) == expected; }));
  EXPECT_EQ(fds, expected);
  end_process_tree(child.pid(), std::chrono::milliseconds(500));
  child.wait();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(stray);
  ::close(passed);
}

TEST(Spawn, WorkingDirectoryEnvironmentAndAppendedLog) {
  TempDir dir;
  fs::create_directory(dir / "work 目录");
  // The trailing "sh" becomes $0 of the script. The value is expanded inside double quotes, so the
  // shell prints its blanks, semicolon and $(...) literally.
  SpawnOptions options = options_for({"sh", "-c", "pwd; printf '%s\\n' \"$KORV_SPAWN_VALUE\"; echo err >&2", "sh"});
  options.working_directory = dir / "work 目录";
  options.extra_env = {{"KORV_SPAWN_VALUE", "a b;$(echo no)"}};
  // The logs folder does not exist yet, so spawn has to create it. The same options are run twice
  // to show that the second run appends.
  options.log_file = dir / "logs" / "child.log";
  EXPECT_EQ(spawn(options).wait(), 0);
  EXPECT_EQ(spawn(options).wait(), 0);
  const std::string once = (dir / "work 目录").string() + "\na b;$(echo no)\nerr\n";
  EXPECT_EQ(read_file_bytes(*options.log_file), once + once);
}

TEST(Spawn, StandardInputTextReachesTheChildAndThenEnds) {
  TempDir dir;
  // More than the 64 KiB a Linux pipe holds by default, so the text cannot be handed over in one
  // write before the child starts reading. cat exits only at end of input, so wait() returning 0
  // also shows that the input was closed.
  const std::string text = std::string(300000, 'a') + "\n结束\n";
  SpawnOptions options;
  options.argv = {"cat"};
  options.log_file = dir / "out.log";
  options.standard_input = text;
  ChildProcess child = spawn(options);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file_bytes(dir / "out.log"), text);
}

TEST(RunCaptured, KeepsOutputAndErrorApartWithTheExitCode) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "cat; echo problem >&2; exit 3"};
  options.standard_input = "输入\n";
  const auto run = run_captured(options, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.standard_output, "输入\n");
  EXPECT_EQ(run.standard_error, "problem\n");

  // A child that never reads its input still ends normally.
  options.argv = {"true"};
  // 1 << 20 is 1,048,576 bytes, offered to a program that exits without reading. If the text goes
  // through a pipe, the broken pipe must neither kill this process nor turn into an error.
  options.standard_input = std::string(1 << 20, 'x');
  EXPECT_EQ(run_captured(options, std::chrono::seconds(30)).exit_code, 0);
}

TEST(RunCaptured, TheLimitEndsTheGroupWithItsDescendants) {
  TempDir dir;
  SpawnOptions options;
  // The argument after the script becomes $0, which hands over the file name without quoting it
  // into the script. $! is the pid of the background sleep; both sleeps far outlast the 800 ms
  // limit.
  options.argv = {"sh", "-c", "sleep 60 & echo $! > \"$0\"; sleep 60", (dir / "pid").string()};
  const auto run = run_captured(options, std::chrono::milliseconds(800));
  // No exit code is how the caller learns that the limit ended the run.
  EXPECT_FALSE(run.exit_code);
  const pid_t descendant = std::stoi(read_file_bytes(dir / "pid"));
  // The background sleep is not a child of this process and cannot be waited for, so its end is
  // polled.
  EXPECT_TRUE(wait_until([&] { return !is_alive(descendant); }));
}

TEST(Spawn, InheritsTheEnvironmentAndKeepsOutputAwayWithoutLog) {
  korv::test::ScopedEnv inherited("KORV_SPAWN_INHERITED", "from parent");
  TempDir dir;
  SpawnOptions options = options_for({"sh", "-c", "[ \"$KORV_SPAWN_INHERITED\" = 'from parent' ]"});
  EXPECT_EQ(spawn(options).wait(), 0);
  options.argv = {"sh", "-c", "exit 7"};
  EXPECT_EQ(spawn(options).wait(), 7);
  // The shell signals itself through $$. A death by signal is reported as 128 plus the signal
  // number, here 128 + 15 = 143, as shells do.
  options.argv = {"sh", "-c", "kill -TERM $$"};
  EXPECT_EQ(spawn(options).wait(), 128 + SIGTERM);
}

TEST(Spawn, FailuresToStartAreThrown) {
  TempDir dir;
  // A bare name is searched on PATH while one with a slash is taken as a path; both failures must
  // reach the caller as an exception, not as an exit code of the child.
  EXPECT_THROW(spawn(options_for({"korv-no-such-program"})), std::system_error);
  EXPECT_THROW(spawn(options_for({(dir / "missing").string()})), std::system_error);
  SpawnOptions bad_dir = options_for({"true"});
  bad_dir.working_directory = dir / "missing";
  EXPECT_THROW(spawn(bad_dir), std::system_error);
}

TEST(Spawn, ChildLeadsItsOwnProcessGroup) {
  ChildProcess child = spawn(options_for({"sleep", "30"}));
  const auto stat = read_proc_stat(child.pid());
  ASSERT_TRUE(stat);
  // A group id equal to the pid marks the leader. Signalling that group then leaves the test's own
  // group alone.
  EXPECT_EQ(stat->pgrp, child.pid());
  end_process_tree(child.pid(), std::chrono::milliseconds(500));
  child.wait();
}

TEST(Spawn, DetachedChildIsReapedSoNoZombieRemains) {
  const pid_t pid = spawn_detached(options_for({"true"}));
  // A dead but unreaped child keeps its /proc entry, so the entry vanishing shows that somebody
  // collected it.
  EXPECT_TRUE(wait_until([&] { return !read_proc_stat(pid); }));
}

// A shell that starts one grandchild in its group and one in a session (and group) of its own,
// as a child that starts Chrome does; `ignore_term` makes the whole tree ignore SIGTERM.
struct TreeCase {
  const char* name;
  bool ignore_term;
  std::chrono::milliseconds grace;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class EndProcessTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(EndProcessTree, ReachesTheGroupAndEveryDescendant) {
  // An ignored signal stays ignored across fork and exec, so setting the trap before the sleeps
  // start makes them ignore SIGTERM too.
  const std::string trap = GetParam().ignore_term ? "trap '' TERM; " : "";
  ChildProcess child = spawn(options_for({"sh", "-c", trap + "sleep 300 & setsid sleep 300 & wait"}));
  std::vector<pid_t> tree;
  // Right after the fork a child still shows the command line of sh or setsid. Waiting until both
  // read "sleep" makes sure that setsid has already changed the session before groups are counted.
  // The size test comes first, since begin() + 1 needs a non-empty vector; that first entry is the
  // shell and is left out.
  ASSERT_TRUE(wait_until([&] {
    tree = process_tree(child.pid());
    return tree.size() == 3 && std::all_of(tree.begin() + 1, tree.end(), [](pid_t pid) {
             const auto cmd = read_proc_cmdline(pid);
             return cmd && cmd->rfind("sleep", 0) == 0;
           });
  }));
  // Counts group leaders other than the shell. The plain background sleep shares the shell's
  // group, so exactly one is expected.
  const auto own_group = std::count_if(tree.begin(), tree.end(), [&](pid_t pid) {
    const auto stat = read_proc_stat(pid);
    return stat && stat->pgrp == pid && pid != child.pid();
  });
  ASSERT_EQ(own_group, 1) << "the setsid grandchild leads a group of its own";

  end_process_tree(child.pid(), GetParam().grace);
  child.wait();
  // Uses the pids collected before the end; once the shell is gone, its descendants could no
  // longer be found through it.
  for (pid_t pid : tree) EXPECT_TRUE(wait_until([&] { return !is_alive(pid); })) << pid;
}

// The last argument builds test name suffixes, where googletest accepts only letters, digits and
// underscores, so the case names keep to those.
INSTANTIATE_TEST_SUITE_P(Cases, EndProcessTree,
                         ::testing::Values(TreeCase{"terminated", false, std::chrono::seconds(10)},
                                           TreeCase{"killed_after_grace", true, std::chrono::milliseconds(300)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The values matter because kill() gives them a wide meaning: pid 0 addresses the caller's whole
// group and -1 every process it may signal. A pid already waited for may belong to somebody else.
TEST(EndProcessTreeRoot, NeverSignalsForAnEndedOrInvalidRoot) {
  ChildProcess child = spawn(options_for({"true"}));
  const pid_t pid = child.pid();
  child.wait();
  end_process_tree(pid);
  end_process_tree(0);
  end_process_tree(-1);
  end_process_tree(::getpid());
  SUCCEED() << "this process is still here";
}

TEST(FindOnPath, FindsExecutablesOnlyOnPath) {
  TempDir dir;
  fs::create_directory(dir / "bin");
  atomic_write_file(dir / "bin" / "korv-tool", "#!/bin/sh\n");
  fs::permissions(dir / "bin" / "korv-tool", fs::perms::owner_all);
  atomic_write_file(dir / "bin" / "korv-plain", "not executable");
  // The first PATH entry does not exist, so the search has to go on to the next one. sh lies in
  // neither folder, hence the empty result for it below.
  korv::test::ScopedEnv path("PATH", (dir / "none").string() + ":" + (dir / "bin").string());
  EXPECT_EQ(find_on_path("korv-tool"), dir / "bin" / "korv-tool");
  EXPECT_EQ(find_on_path("korv-plain"), std::nullopt);
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  // A name with a slash is taken as it is, without consulting PATH.
  EXPECT_EQ(find_on_path("/bin/sh"), fs::path("/bin/sh"));
}

// A recording xdg-open first on PATH: each argument on a line of its own.
TEST(DesktopOpen, HandsTheTargetToXdgOpenAsOneArgument) {
  TempDir dir;
  fs::create_directory(dir / "bin");
  const fs::path record = dir / "record.txt";
  // Prints the argument count, then each argument. Writing to a .part file and renaming it means
  // the record appears complete, so the poll below cannot read half of it.
  atomic_write_file(dir / "bin" / "xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".part'\nmv '" +
                        record.string() + ".part' '" + record.string() + "'\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The old PATH stays behind the new folder because the script needs mv.
  korv::test::ScopedEnv path("PATH", (dir / "bin").string() + ":" + (old_path ? old_path : ""));

  const struct {
    bool folder;
    std::string target;
  } cases[] = {
      {false, "http://127.0.0.1:8766/?a=1&b=2;touch x $(id)"},
      {true, (dir / "文件夹 with blanks").string()},
  };
  for (const auto& c : cases) {
    // Without this the second case would find the first one's record and stop waiting too early.
    fs::remove(record);
    EXPECT_TRUE(c.folder ? open_folder(c.target) : open_in_system_browser(c.target));
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); })) << c.target;
    // The leading 1 is the argument count: blanks, semicolons and $(...) must not split the target
    // or be interpreted.
    EXPECT_EQ(read_file_bytes(record), "1\n" + c.target + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(DesktopOpen, FalseWithoutXdgOpen) {
  TempDir dir;
  // The folder is empty, so no xdg-open can be found whatever the machine has installed.
  korv::test::ScopedEnv path("PATH", dir.path().string());
  EXPECT_FALSE(open_in_system_browser("http://127.0.0.1:8766/"));
}

}  // namespace
}  // namespace korv::platform
