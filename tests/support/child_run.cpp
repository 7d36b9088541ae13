#include "support/child_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "store/base/files.h"
#include "support/temp_dir.h"

namespace korv::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChildRoleVariable = "KORV_TEST_CHILD_ROLE";

std::map<std::string, ChildRoleBody>& child_roles() {
  static std::map<std::string, ChildRoleBody> roles;
  return roles;
}

// Runs before the first test of a program started as a child role, then ends the process.
class ChildRoleDispatch : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kChildRoleVariable);
    if (!role || !*role) return;
    const auto it = child_roles().find(role);
    int code = 125;
    if (it == child_roles().end()) {
      std::fprintf(stderr, "unknown child role %s\n", role);
    } else {
      code = it->second();
    }
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

}  // namespace

bool register_child_role(const char* name, ChildRoleBody body) {
  if (child_roles().empty()) ::testing::AddGlobalTestEnvironment(new ChildRoleDispatch);
  child_roles()[name] = body;
  return true;
}

ChildResult run_program(const std::vector<std::string>& argv, const Env& env, std::chrono::seconds timeout,
                        const fs::path& working_directory) {
  TempDir scratch("korv-child-output");
  platform::SpawnOptions options;
  options.argv = argv;
  options.extra_env = env;
  options.log_file = scratch / "output.log";
  options.working_directory = working_directory;
  platform::ChildProcess child = platform::spawn(options);
  ChildResult result;
  if (auto status = child.wait_for(timeout)) {
    result.exit_code = *status;
  } else {
    platform::end_process_tree(child.pid(), std::chrono::seconds(2));
    child.wait();
  }
  result.output = read_file_bytes(*options.log_file);
  return result;
}

fs::path korvel_executable() { return KORV_EXECUTABLE; }

fs::path test_resource_root() { return fs::path(KORV_TEST_BINARY_DIR) / "resources"; }

ChildResult run_korvel(const std::vector<std::string>& args, const Env& env, std::chrono::seconds timeout) {
  std::vector<std::string> argv{korvel_executable().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, timeout);
}

ChildResult run_child_role(const std::string& name, const Env& env, std::chrono::seconds timeout) {
  Env with_role = env;
  with_role[kChildRoleVariable] = name;
  return run_program({fs::read_symlink("/proc/self/exe").string()}, with_role, timeout);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korv::test
