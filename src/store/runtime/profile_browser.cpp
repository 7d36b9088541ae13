/*
 * Decides from two lock files whether a Chrome profile folder is in use, and finds and ends the
 * process that holds it. The in-use question leans towards "held" when an existing lock cannot be
 * read. Finding a process to signal leans the other way: the pid from the link counts only if its
 * command line names this very folder.
 */
#include "store/runtime/profile_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/proc.h"

namespace korv::profile_browser {
namespace {

namespace fs = std::filesystem;

// Three answers: nullopt when there is no such link, an empty string when the link cannot be read,
// otherwise its text.
std::optional<std::string> lock_target(const fs::path& folder) {
  std::error_code ec;
  fs::path link = folder / SINGLETON_LOCK_NAME;
  // symlink_status does not follow the link, whose target "<host>-<pid>" is a piece of text and
  // normally no existing file.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::string();  // exists but unreadable
  return target.string();
}

// The process id after the last hyphen of "<host>-<pid>", or 0.
pid_t pid_of(const std::string& target) {
  // The last hyphen counts because host names may contain hyphens: "my-host-4321" gives 4321.
  auto dash = target.rfind('-');
  if (dash == std::string::npos || dash + 1 >= target.size()) return 0;
  long long value = 0;
  for (std::size_t i = dash + 1; i < target.size(); ++i) {
    char c = target[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops before value can overflow.
    if (value > 0x7fffffff) return 0;
  }
  return static_cast<pid_t>(value);
}

bool singleton_owner_alive(const std::string& target) {
  pid_t pid = pid_of(target);
  if (pid <= 0) return true;  // unreadable or not ending in a positive number: assume held
  // Signal 0 delivers nothing and only tests for existence. An error other than ESRCH, such as
  // EPERM for another user's process, means that the process exists.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  // A Chrome that crashed and that its parent has not reaped yet still answers signal 0, but it
  // holds the folder no more than a dead one.
  const auto stat = platform::read_proc_stat(pid);
  return !stat || (stat->state != 'Z' && stat->state != 'X');
}

bool lock_file_held(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // The only way to ask is to try for the lock; when that succeeds it is given back at once.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace

bool profile_browser_in_use(const fs::path& profile_dir) {
  try {
    std::error_code ec;
    if (!fs::is_directory(profile_dir, ec)) return false;
    try {
      auto target = lock_target(profile_dir);
      // A dead owner does not settle the matter; the second lock file is still asked.
      if (target && singleton_owner_alive(*target)) return true;
    } catch (...) {
      // Go on with the other lock file.
    }
    fs::path lock_file = profile_dir / LOCK_FILE_NAME;
    if (fs::is_regular_file(fs::symlink_status(lock_file, ec))) return lock_file_held(lock_file);
    return false;
  } catch (...) {
    return false;
  }
}

bool command_line_names_profile(const std::string& cmdline, const fs::path& folder) {
  const std::string wanted = "--user-data-dir=" + folder.string();
  std::size_t start = 0;
  while (start <= cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    // Compares the whole argument, so the folder "/p/1" does not match "--user-data-dir=/p/10".
    if (cmdline.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<pid_t> profile_browser_pids(const fs::path& profile_dir) {
  std::vector<pid_t> out;
  try {
    std::error_code ec;
    // The command line is compared as text, so the folder must be in its resolved form first.
    fs::path folder = fs::weakly_canonical(profile_dir, ec);
    if (ec) return out;
    auto target = lock_target(folder);
    if (!target) return out;
    pid_t pid = pid_of(*target);
    if (pid <= 0) return out;
    auto cmdline = platform::read_proc_cmdline(pid);
    if (cmdline && command_line_names_profile(*cmdline, folder)) out.push_back(pid);
  } catch (...) {
  }
  return out;
}

// Counts signals that were accepted and does not wait, so the processes may still be running on
// return.
int close_profile_browsers(const fs::path& profile_dir) {
  int count = 0;
  for (pid_t pid : profile_browser_pids(profile_dir)) {
    if (::kill(pid, SIGTERM) == 0) ++count;
  }
  return count;
}

bool has_chrome_local_state(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(profile_dir / "Local State", ec);
}

}  // namespace korv::profile_browser
