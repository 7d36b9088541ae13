#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace korv::platform {

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "ERROR";
}

struct LogTarget {
  std::mutex m;
  std::string role = "korvel";
  int fd = -1;  // -1: standard error
};

LogTarget& target() {
  // Never destroyed: threads and static destructors may still log while the process ends.
  static LogTarget* const TARGET = new LogTarget;
  return *TARGET;
}

void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void set_log_role(std::string_view role) {
  LogTarget& t = target();
  std::lock_guard<std::mutex> lock(t.m);
  t.role = std::string(role);
}

void set_log_file(const std::filesystem::path& file) {
  int fd = -1;
  if (!file.empty()) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::filesystem::filesystem_error("cannot open the log file", file,
                                              std::error_code(errno, std::generic_category()));
    }
  }
  LogTarget& t = target();
  std::lock_guard<std::mutex> lock(t.m);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = fd;
}

std::string format_log_line(LogLevel level, std::string_view role, std::string_view subsystem,
                            std::string_view message, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));

  std::string line(stamp, length);
  line += fraction;
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += role;
  line += ' ';
  line += subsystem;
  line += ": ";
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

void log(LogLevel level, std::string_view subsystem, std::string_view message) {
  LogTarget& t = target();
  std::lock_guard<std::mutex> lock(t.m);
  std::string line = format_log_line(level, t.role, subsystem, message, std::chrono::system_clock::now());
  line.push_back('\n');
  write_all(t.fd >= 0 ? t.fd : STDERR_FILENO, line);
}

}  // namespace korv::platform
