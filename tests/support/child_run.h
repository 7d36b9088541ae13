#pragma once
// Running real programs from tests: the korvel executable, any program on PATH, and this test
// program itself in a "child role" (a function that runs in a second process and exits).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korv::test {

using Env = std::map<std::string, std::string>;

struct ChildResult {
  int exit_code = -1;  // 128 + signal for a killed child; -1 when it outlived the time-out
  std::string output;  // standard output and error together
};

// Runs `argv` (no shell) to its end with `env` added to this process's environment. A child
// still running after `timeout` is ended with its process tree.
ChildResult run_program(const std::vector<std::string>& argv, const Env& env = {},
                        std::chrono::seconds timeout = std::chrono::seconds(60),
                        const std::filesystem::path& working_directory = {});
// The real korvel executable of this build.
ChildResult run_korvel(const std::vector<std::string>& args, const Env& env = {},
                       std::chrono::seconds timeout = std::chrono::seconds(60));
std::filesystem::path korvel_executable();
// The resource root that the build places beside korvel.
std::filesystem::path test_resource_root();

// Child roles: KORV_CHILD_ROLE(name) { ...; return exit_code; } in a test file; a test then
// runs it in a fresh process of the same test program with run_child_role("name", env).
// The role runs before any test, its exit code is the process's, and it must not use gtest
// assertions (print what the parent should see, return non-zero on failure).
using ChildRoleBody = int (*)();
bool register_child_role(const char* name, ChildRoleBody body);
ChildResult run_child_role(const std::string& name, const Env& env = {},
                           std::chrono::seconds timeout = std::chrono::seconds(60));

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korv::test

#define KORV_CHILD_ROLE(name)                                                  \
  static int korv_child_role_##name();                                         \
  [[maybe_unused]] static const bool korv_child_role_registered_##name =       \
      ::korv::test::register_child_role(#name, &korv_child_role_##name);       \
  static int korv_child_role_##name()
