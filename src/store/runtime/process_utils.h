#pragma once
// What the application asks the system about processes: whether a recorded process id still
// runs, whether it is still the child we started, and the one-console-per-data-root lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korv::process_utils {

inline constexpr const char* DESKTOP_INSTANCE_LOCK_NAME = ".desktop-instance.lock";
inline constexpr const char* PRODUCT_FAMILY_NAME = "Korvel";

// Whether the process runs, without sending it anything: an id of 0 or less, or beyond the
// system's range, is false; a process of another user is true; an exited child that its
// parent has not reaped yet is false.
bool is_process_alive(std::int64_t pid);

// Whether the process's command line (arguments joined by blanks) contains every token as a
// plain, case-sensitive substring. No tokens, an empty token or an unreadable process: false.
bool process_command_line_contains(std::int64_t pid, const std::vector<std::string>& tokens);

// Bringing a running console's page to the front needs window activation, which this
// platform does not offer: always false, so the caller opens the console address instead.
bool focus_existing_console_window();

// One console per data root: an exclusive advisory lock on `data/app/.desktop-instance.lock`,
// held while the object holds the open file. The descriptor is never inherited by children,
// and the system drops the lock when the holding process ends, however it ends.
class DesktopInstanceLock {
 public:
  // `root` is resolved (absolute, symbolic links resolved) here, once.
  explicit DesktopInstanceLock(const std::filesystem::path& root);
  ~DesktopInstanceLock();
  DesktopInstanceLock(const DesktopInstanceLock&) = delete;
  DesktopInstanceLock& operator=(const DesktopInstanceLock&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path lock_file_path() const;
  bool held() const { return fd_ >= 0; }

  // True when this object now holds the lock (also when it already did), false when another
  // holder has it. Throws std::filesystem::filesystem_error / std::system_error when the
  // folder cannot be created or the file cannot be opened.
  bool acquire();
  // Does nothing when the lock is not held.
  void release();

 private:
  std::filesystem::path root_;
  int fd_ = -1;
};

}  // namespace korv::process_utils
