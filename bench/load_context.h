#pragma once
// The machine's load average at the start of a benchmark program, in its context ("loadavg"):
// figures taken while other work shares the machine say so.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

namespace korv::bench {

[[maybe_unused]] inline const bool LOAD_AVERAGE_RECORDED = [] {
  std::ifstream in("/proc/loadavg");
  std::string load;
  std::getline(in, load);
  benchmark::AddCustomContext("loadavg", load);
  return true;
}();

}  // namespace korv::bench
