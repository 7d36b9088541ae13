#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace korv::platform {

namespace {

// /proc files report a size of 0, so read until the end rather than by size.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto content = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!content) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": comm may hold blanks and ')', so fields start after the last ')'.
  const std::size_t close = content->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*content).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Relative to the state field: ppid 1, pgrp 2, starttime 19.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[2], stat.pgrp) ||
      !parse_number(fields[19], stat.start_time))
    return std::nullopt;
  return stat;
}

std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid)) continue;
    if (auto stat = read_proc_stat(pid)) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> read_proc_cmdline(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
}

std::optional<std::vector<std::string>> read_proc_arguments(pid_t pid) {
  const auto raw = read_proc_cmdline(pid);
  if (!raw) return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < raw->size()) {
    const auto end = raw->find('\0', start);
    const auto stop = end == std::string::npos ? raw->size() : end;
    arguments.push_back(raw->substr(start, stop - start));
    start = stop + 1;
  }
  return arguments;
}

bool is_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // When /proc cannot tell (the process vanished meanwhile), signal 0's answer stands.
  const auto stat = read_proc_stat(pid);
  return !stat || (stat->state != 'Z' && stat->state != 'X');
}

}  // namespace korv::platform
