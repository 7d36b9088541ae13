#pragma once
// A stand-in for the publication process: a child role of the test program that the launchers
// start in place of "--tiktok-publish". It plays the child's side of the contract: it prints its
// command line and working directory (so they land in the run's log), appends them as one JSON
// line to the file named by KORV_TEST_PUBLICATION_RECORD, and then, by KORV_TEST_PUBLICATION_CHILD:
//   "exit:<n>"  ends with code n (default 0),
//   "hold"      starts a grandchild in a process group of its own (as Chrome runs), records its
//               pid as {"grandchild": pid} and waits to be ended.
// Register it in a test file: KORV_CHILD_ROLE(publication_child) { return test::publication_child(); }
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace korv::test {

inline std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string part;
  while (std::getline(in, part, '\0')) argv.push_back(part);
  return argv;
}

inline void append_publication_record(const nlohmann::json& record) {
  const char* path = std::getenv("KORV_TEST_PUBLICATION_RECORD");
  if (path == nullptr || *path == '\0') return;
  std::ofstream(path, std::ios::app) << record.dump() << '\n';
}

inline int publication_child() {
  const auto argv = own_command_line();
  const std::string cwd = std::filesystem::current_path().string();
  std::cout << "child argv:";
  for (std::size_t i = 1; i < argv.size(); ++i) std::cout << ' ' << argv[i];
  std::cout << "\nchild cwd: " << cwd << std::endl;
  append_publication_record({{"argv", std::vector<std::string>(argv.begin() + 1, argv.end())}, {"cwd", cwd}});
  const char* mode_text = std::getenv("KORV_TEST_PUBLICATION_CHILD");
  const std::string mode = mode_text ? mode_text : "";
  if (mode == "hold") {
    platform::SpawnOptions grandchild;
    grandchild.argv = {"sleep", "600"};
    const pid_t pid = platform::spawn_detached(grandchild);
    append_publication_record({{"grandchild", pid}});
    for (;;) ::pause();
  }
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  return 0;
}

// The records the children wrote, one JSON value per line.
inline std::vector<nlohmann::json> publication_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace korv::test
