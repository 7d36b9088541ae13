#pragma once
// Operating-system side of child processes: start from an argument list (never a shell),
// liveness, process trees, and handing an address or folder to the desktop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korv::platform {

struct SpawnOptions {
  // argv[0] is the program; without a slash it is looked up on PATH.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the parent's.
  std::filesystem::path working_directory;
  // Standard output and error are appended here; without one they go to /dev/null.
  std::optional<std::filesystem::path> log_file;
  // Descriptors handed on: (descriptor in this process, number in the child). Every other
  // descriptor except 0, 1 and 2 is closed in the child, whatever its close-on-exec flag.
  std::vector<std::pair<int, int>> pass_fds;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> extra_env;
  // Each child leads a process group of its own unless told otherwise.
  bool new_process_group = true;
  // Text delivered on the child's standard input, which then ends; absent: /dev/null.
  std::optional<std::string> standard_input;
};

// A child run to its end with its output kept.
struct CapturedRun {
  // nullopt: the limit passed and the child's group and descendants were ended.
  std::optional<int> exit_code;
  std::string standard_output;  // bytes as written; not necessarily UTF-8
  std::string standard_error;
};

// A started child. The owner must wait for it (wait/try_wait) or hand it to reap_in_background;
// the destructor does neither, so a still-running child keeps running.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Exit status once the child has ended (128 + signal for a killed child), nullopt while running.
  // A child that someone else already reaped reports -1.
  std::optional<int> try_wait();
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Standard input is /dev/null unless `standard_input` is given. Throws std::system_error when the program cannot be started
// (not found, not executable, working directory missing, log file not writable).
ChildProcess spawn(const SpawnOptions& options);
// Runs the child to its end with standard output and error captured apart (`log_file` is not
// used). When `limit` passes first, the child's group and every descendant are ended. Throws as
// spawn does.
CapturedRun run_captured(const SpawnOptions& options, std::chrono::milliseconds limit);
// Starts a child that nobody waits for; it is reaped in the background so no zombie remains.
pid_t spawn_detached(const SpawnOptions& options);
// Hands an already started child to a background reaper.
void reap_in_background(ChildProcess child);

// The process and every descendant found by parent id, listed before any signal is sent.
std::vector<pid_t> process_tree(pid_t root);
// Terminates the child's group and every descendant (a descendant may lead a group of its own),
// waits up to `grace`, then kills what is left.
void end_process_tree(pid_t root, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Opens an address in the system browser / a folder in the file manager (xdg-open), detached.
// False when xdg-open cannot be started.
bool open_in_system_browser(const std::string& url);
bool open_folder(const std::filesystem::path& folder);

// Absolute path of a program on PATH, or nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

}  // namespace korv::platform
