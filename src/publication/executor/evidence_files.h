#pragma once
// The files of a run's evidence folder that several tasks append to: the trace
// ("automation-trace.jsonl"), the DOM inspection log ("dom-inspection.log") and, on the Asia
// route, "asia-direct-console.log". Each record is one locked append of one line, so lines of
// the main flow and its side tasks never interleave. "[DOM-INSPECT]" summaries go to the
// process output and are flushed at once: the console ends publication processes by killing
// their tree, and a buffered line would be lost.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

namespace korv::publication {

using EvidenceJson = nlohmann::ordered_json;

inline constexpr const char* TRACE_FILE = "automation-trace.jsonl";
inline constexpr const char* INSPECTION_FILE = "dom-inspection.log";
inline constexpr const char* ASIA_CONSOLE_FILE = "asia-direct-console.log";

// One JSON line: ordered keys, non-ASCII as it is, bad UTF-8 replaced.
std::string json_line(const EvidenceJson& value);
// Seconds of the monotonic clock (only differences mean anything).
double monotonic_seconds();

class RunEvidence {
 public:
  // Sets the run's folder (created with its parents) and its files; the Asia log only when asked.
  void open(const std::filesystem::path& folder, bool asia_console);
  bool is_open() const;
  std::filesystem::path folder() const;

  // The trace record; a failing write raises (std::runtime_error). The Asia line, when that log
  // is set, ignores its own failures. Answers the record written.
  EvidenceJson trace(const std::string& message, const EvidenceJson& details);
  // One capture record (write failures ignored) and its summary line on the process output.
  void inspection(const std::string& label, const EvidenceJson& records);
  // A line on the process output, flushed.
  static void print_line(const std::string& line);

 private:
  mutable std::mutex m_;
  std::filesystem::path folder_;
  std::filesystem::path trace_file_;
  std::filesystem::path inspection_file_;
  std::filesystem::path asia_file_;
};

}  // namespace korv::publication
