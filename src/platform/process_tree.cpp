#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "platform/proc.h"
#include "platform/process.h"

namespace korv::platform {

namespace {

// Every process of `roots` and below them by parent id, in breadth-first order.
std::vector<ProcStat> descendants_of(const std::vector<ProcStat>& all, std::vector<pid_t> roots) {
  std::multimap<pid_t, const ProcStat*> children;
  std::map<pid_t, const ProcStat*> by_pid;
  for (const auto& p : all) {
    children.emplace(p.ppid, &p);
    by_pid.emplace(p.pid, &p);
  }
  std::vector<ProcStat> out;
  std::set<pid_t> seen;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const pid_t pid = roots[i];
    if (!seen.insert(pid).second) continue;
    if (const auto it = by_pid.find(pid); it != by_pid.end()) out.push_back(*it->second);
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) roots.push_back(it->second->pid);
  }
  return out;
}

// The same process as when it was listed: a pid reused meanwhile has another start time.
bool still_running(const ProcStat& listed) {
  const auto now = read_proc_stat(listed.pid);
  return now && now->start_time == listed.start_time && now->state != 'Z' && now->state != 'X';
}

// The root's group, when the root leads one, and every descendant of the root or of a group member.
std::vector<ProcStat> list_tree(pid_t root) {
  const auto all = list_processes();
  std::vector<pid_t> roots{root};
  for (const auto& p : all)
    if (p.pgrp == root && p.pid != root) roots.push_back(p.pid);
  return descendants_of(all, roots);
}

void signal_all(const std::vector<ProcStat>& procs, int sig) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  // Groups first: a member whose parent died was reparented and is reachable only by its group.
  for (const auto& p : procs)
    if (p.pgrp == p.pid && p.pid != own_group && p.pid > 1 && still_running(p)) ::kill(-p.pid, sig);
  for (const auto& p : procs)
    if (p.pid != self && p.pid > 1 && still_running(p)) ::kill(p.pid, sig);
}

bool wait_until_gone(const std::vector<ProcStat>& procs, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any = false;
    for (const auto& p : procs) any = any || still_running(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out;
  if (root <= 0) return out;
  for (const auto& p : descendants_of(list_processes(), {root})) out.push_back(p.pid);
  return out;
}

void end_process_tree(pid_t root, std::chrono::milliseconds grace) {
  if (root <= 1 || root == ::getpid()) return;
  // Listed before any signal: once a parent dies its children move to another parent and
  // can no longer be found from the root.
  const auto listed = list_tree(root);
  if (listed.empty()) return;
  signal_all(listed, SIGTERM);
  if (wait_until_gone(listed, grace)) return;
  // What the survivors started during the grace period goes too.
  std::vector<pid_t> survivors;
  for (const auto& p : listed)
    if (still_running(p)) survivors.push_back(p.pid);
  const auto remaining = descendants_of(list_processes(), survivors);
  signal_all(remaining, SIGKILL);
  wait_until_gone(remaining, std::chrono::seconds(2));
}

}  // namespace korv::platform
