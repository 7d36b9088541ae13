#pragma once
// What Linux tells about processes through /proc: state, parent, group and command line.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace korv::platform {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // 'R', 'S', 'D', 'Z' (exited, not yet reaped), 'X' (dead), ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  // Clock ticks since boot at which the process started: with the pid it names one process,
  // so a pid reused by a newer process is told apart.
  unsigned long long start_time = 0;
};

// The process's /proc/<pid>/stat, or nullopt when it does not exist (any more).
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Every process visible in /proc.
std::vector<ProcStat> list_processes();
// The raw bytes of /proc/<pid>/cmdline (arguments separated by NUL), or nullopt when unreadable.
std::optional<std::string> read_proc_cmdline(pid_t pid);
// The same, split into its arguments (the program first); an empty argument stays.
std::optional<std::vector<std::string>> read_proc_arguments(pid_t pid);

// Whether the process runs: signal 0 reaches it (or it exists under another user) and it is
// not an exited child waiting to be reaped, which signal 0 still reaches.
bool is_alive(pid_t pid);

}  // namespace korv::platform
