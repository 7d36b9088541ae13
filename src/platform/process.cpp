#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <memory>
#include <thread>
#include <tuple>

extern char** environ;

namespace korv::platform {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

Fd open_or_throw(const fs::path& path, int flags, const std::string& what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, what + " " + path.string());
  return Fd(fd);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search_path_list(const std::string& program, std::string_view path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (!is_executable_file(program)) return std::nullopt;
    return fs::absolute(program);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', start);
    std::string_view dir = path_list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry means the current folder, as the shell reads PATH.
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    if (is_executable_file(candidate)) return fs::absolute(candidate);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string_view environment_value(const SpawnOptions& options, const std::string& name) {
  if (const auto it = options.extra_env.find(name); it != options.extra_env.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view kv(*entry);
    const std::string name(kv.substr(0, kv.find('=')));
    if (!options.extra_env.count(name)) env.emplace_back(kv);
  }
  for (const auto& [name, value] : options.extra_env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from `low` up, except the sorted `keep` list. Runs in the forked
// child, so only async-signal-safe calls.
void close_all_except(int low, const int* keep, std::size_t keep_count, int open_max) {
  unsigned int from = static_cast<unsigned int>(low);
  for (std::size_t i = 0; i <= keep_count; ++i) {
    const unsigned int to = i < keep_count ? static_cast<unsigned int>(keep[i]) : ~0U;
    if (to > from) {
      const unsigned int last = to - 1;
      if (::syscall(SYS_close_range, from, last, 0) != 0) {
        // Kernels before 5.9: close one by one up to the descriptor limit.
        const unsigned int limit = std::min(last, static_cast<unsigned int>(open_max));
        for (unsigned int fd = from; fd <= limit; ++fd) ::close(static_cast<int>(fd));
      }
    }
    if (i < keep_count) from = static_cast<unsigned int>(keep[i]) + 1;
  }
}

[[noreturn]] void child_fail(int report_fd) {
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::optional<fs::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  return search_path_list(program, path ? path : "");
}

// Starts the child with the given descriptors as its standard input, output and error; the
// caller keeps ownership of them.
static ChildProcess start_child(const SpawnOptions& options, int stdin_source, int stdout_source, int stderr_source) {
  if (options.argv.empty() || options.argv[0].empty())
    throw std::invalid_argument("spawn needs a program");

  // Everything that allocates happens before fork: the child of a threaded parent may only
  // make async-signal-safe calls until exec.
  const auto program = search_path_list(options.argv[0], environment_value(options, "PATH"));
  if (!program) throw_errno(ENOENT, "cannot start " + options.argv[0]);
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  const std::string program_text = program->string();
  const std::string working_directory = options.working_directory.string();

  std::vector<int> sources, targets;
  for (const auto& [source, target] : options.pass_fds) {
    if (source < 0 || target < 0) throw std::invalid_argument("spawn: negative descriptor");
    sources.push_back(source);
    targets.push_back(target);
  }
  std::vector<int> keep = targets;
  std::sort(keep.begin(), keep.end());
  if (std::adjacent_find(keep.begin(), keep.end()) != keep.end())
    throw std::invalid_argument("spawn: a descriptor number is given twice");
  keep.erase(keep.begin(), std::lower_bound(keep.begin(), keep.end(), 3));
  // Descriptors are first moved above every target so that no dup2 overwrites a source.
  const int high = std::max(3, keep.empty() ? 3 : keep.back() + 1);
  keep.push_back(-1);  // slot for the report pipe, which lies above `high`
  std::vector<int> moved(sources.size(), -1);
  rlimit limit{};
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                           ? static_cast<int>(limit.rlim_cur)
                           : (1 << 20);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno(errno, "cannot create pipe");
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) throw_errno(errno, "cannot fork");
  if (pid == 0) {
    const int reporter = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, high);
    if (reporter < 0) child_fail(report_write.get());
    const int in = ::fcntl(stdin_source, F_DUPFD_CLOEXEC, high);
    const int out = ::fcntl(stdout_source, F_DUPFD_CLOEXEC, high);
    const int err = ::fcntl(stderr_source, F_DUPFD_CLOEXEC, high);
    if (in < 0 || out < 0 || err < 0) child_fail(reporter);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, high);
      if (moved[i] < 0) child_fail(reporter);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(reporter);
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (::dup2(moved[i], targets[i]) < 0) child_fail(reporter);
    keep.back() = reporter;
    close_all_except(3, keep.data(), keep.size(), open_max);

    // Ignored signals and the blocked mask survive exec; children start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);

    if (options.new_process_group && ::setpgid(0, 0) != 0) child_fail(reporter);
    if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) child_fail(reporter);
    ::execve(program_text.c_str(), argv.data(), envp.data());
    child_fail(reporter);
  }

  // Also set from this side, so the group exists before anyone signals it.
  if (options.new_process_group) ::setpgid(pid, pid);
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ChildProcess child(pid);
  if (n > 0) {
    child.wait();
    throw_errno(child_errno, "cannot start " + options.argv[0]);
  }
  return child;
}

// The read end of a socket pair that delivers `text` to the child and then ends; a socket
// rather than a pipe, so a child that stops reading early costs no SIGPIPE here.
static std::pair<Fd, Fd> standard_input_pair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_errno(errno, "cannot create socket pair");
  ::shutdown(pair[0], SHUT_WR);
  ::shutdown(pair[1], SHUT_RD);
  return {Fd(pair[0]), Fd(pair[1])};
}

// Writes what it can without blocking; false once the child closed its end or all is written.
static bool send_some(int fd, std::string_view text, std::size_t& sent) {
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return false;
}

ChildProcess spawn(const SpawnOptions& options) {
  Fd output_fd;
  if (options.log_file) {
    if (options.log_file->has_parent_path()) fs::create_directories(options.log_file->parent_path());
    output_fd = open_or_throw(*options.log_file, O_WRONLY | O_CREAT | O_APPEND, "cannot open log file");
  } else {
    output_fd = open_or_throw("/dev/null", O_WRONLY, "cannot open");
  }
  if (!options.standard_input) {
    Fd stdin_fd = open_or_throw("/dev/null", O_RDONLY, "cannot open");
    return start_child(options, stdin_fd.get(), output_fd.get(), output_fd.get());
  }
  auto [child_end, our_end] = standard_input_pair();
  ChildProcess child = start_child(options, child_end.get(), output_fd.get(), output_fd.get());
  // The text goes out beside the child's life, so a large input never holds the caller.
  std::thread([fd = std::make_shared<Fd>(std::move(our_end)), text = *options.standard_input] {
    std::size_t sent = 0;
    while (true) {
      pollfd writable{fd->get(), POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
      if (!send_some(fd->get(), text, sent)) return;
    }
  }).detach();
  return child;
}

CapturedRun run_captured(const SpawnOptions& options, std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno(errno, "cannot create pipe");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno(errno, "cannot create pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd in_child, in_ours;
  if (options.standard_input) {
    std::tie(in_child, in_ours) = standard_input_pair();
  } else {
    in_child = open_or_throw("/dev/null", O_RDONLY, "cannot open");
  }
  ChildProcess child = start_child(options, in_child.get(), out_write.get(), err_write.get());
  in_child.reset();
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  const std::string_view input = options.standard_input ? std::string_view(*options.standard_input) : std::string_view();
  std::size_t sent = 0;
  if (in_ours.get() >= 0 && !send_some(in_ours.get(), input, sent)) in_ours.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[64 * 1024];
  // Until both outputs reach their end; a descendant that keeps them open holds the run until
  // the limit, which then ends it with the rest of the tree.
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {in_ours.get(), POLLOUT, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) throw_errno(errno, "cannot wait for the child's output");
    if (ready <= 0) continue;
    if (fds[2].revents != 0 && !send_some(in_ours.get(), input, sent)) in_ours.reset();
    Fd* sources[2] = {&out_read, &err_read};
    std::string* targets[2] = {&run.standard_output, &run.standard_error};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(sources[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        sources[i]->reset();
      }
    }
  }
  in_ours.reset();
  if (out_read.get() >= 0 || err_read.get() >= 0) {
    end_process_tree(child.pid(), std::chrono::seconds(2));
    child.wait();
    return run;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
    run.exit_code = *status;
    return run;
  }
  end_process_tree(child.pid(), std::chrono::seconds(2));
  child.wait();
  return run;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) {
    status_ = -1;
  } else {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return status_;
}

int ChildProcess::wait() {
  if (pid_ <= 0) throw std::logic_error("wait on a child that was never started");
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r < 0 ? -1 : (WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  return *status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = try_wait()) return status;
    if (pid_ <= 0) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

bool ChildProcess::running() { return pid_ > 0 && !try_wait(); }

void reap_in_background(ChildProcess child) {
  if (child.pid() <= 0 || child.try_wait()) return;
  std::thread([child]() mutable { child.wait(); }).detach();
}

pid_t spawn_detached(const SpawnOptions& options) {
  ChildProcess child = spawn(options);
  const pid_t pid = child.pid();
  reap_in_background(child);
  return pid;
}

}  // namespace korv::platform
