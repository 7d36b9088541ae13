/*
 * Answers questions about recorded process ids and keeps a single console per data root. The id
 * functions take 64-bit numbers and check the range before narrowing them to pid_t. The instance
 * lock is an flock on a file below the root, and its whole state is fd_, which is -1 while nothing
 * is held.
 */
#include "store/runtime/process_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/proc.h"
#include "store/runtime/runtime_paths.h"
#include "store/base/text.h"

namespace korv::process_utils {

namespace fs = std::filesystem;

namespace {

// A pid that does not fit pid_t must not be cut down to one that does (-1 signals everything).
bool fits_pid(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

}  // namespace

bool is_process_alive(std::int64_t pid) {
  return fits_pid(pid) && platform::is_alive(static_cast<pid_t>(pid));
}

bool process_command_line_contains(std::int64_t pid, const std::vector<std::string>& tokens) {
  if (!fits_pid(pid) || tokens.empty()) return false;
  // find reports an empty string as present in any text, so an empty token would match every
  // process.
  if (std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); })) return false;
  const auto raw = platform::read_proc_cmdline(static_cast<pid_t>(pid));
  if (!raw) return false;
  std::string command_line = text::sanitize_utf8(*raw);
  // Arguments arrive separated by NUL; with blanks in between, a token such as "-m app" can match
  // across two arguments.
  std::replace(command_line.begin(), command_line.end(), '\0', ' ');
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return command_line.find(t) != std::string::npos; });
}

bool focus_existing_console_window() { return false; }

DesktopInstanceLock::DesktopInstanceLock(const fs::path& root) : root_(runtime_paths::resolve_path(root)) {}

DesktopInstanceLock::~DesktopInstanceLock() { release(); }

fs::path DesktopInstanceLock::lock_file_path() const { return root_ / "data" / "app" / DESKTOP_INSTANCE_LOCK_NAME; }

bool DesktopInstanceLock::acquire() {
  // flock treats a second open of the file as another holder, even within one process, so trying
  // again would be refused by our own lock.
  if (fd_ >= 0) return true;
  const fs::path path = lock_file_path();
  fs::create_directories(path.parent_path());
  // Close-on-exec: a child that kept the descriptor would keep the console's lock after it ended.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
  }
  fd_ = fd;
  return true;
}

void DesktopInstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second release, such as the destructor's after an explicit one, do nothing.
  fd_ = -1;
}

}  // namespace korv::process_utils
