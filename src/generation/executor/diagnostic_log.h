#pragma once
// The executor's diagnostic lines in data/app/logs/worker.log, shared with the worker's own
// output and the child processes: each line goes out in one write on a descriptor opened for
// appending, so lines of several processes never interleave. A write that fails is dropped.
// Callable from any thread (DOM probe lines arrive on the browser's event thread).
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korv::generation {

using LogFields = std::vector<std::pair<std::string, std::string>>;

class DiagnosticLog {
 public:
  explicit DiagnosticLog(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }

  // "key name=value ..." after the local time with milliseconds and " pid=<pid>". CR and LF in
  // values become blanks; prompts and editor texts must never be passed, only their lengths.
  void write(const std::string& key, const LogFields& fields = {}) const;
  // A line whose rest is already formed (the DOM probe's JSON report).
  void write_raw(const std::string& key, const LogFields& fields, const std::string& tail) const;

 private:
  std::filesystem::path file_;
};

// An error's text for a log field: its first 300 characters.
std::string error_text(const std::exception& error);
std::string error_text(const std::string& text);

}  // namespace korv::generation

namespace korv::generation {
// The error's kind as the log names it ("CaptchaRestRequired", "AutomationTimeoutError", ...).
std::string error_kind(const std::exception& error);
// "kind:text", for the fields that carry both.
std::string kind_and_text(const std::exception& error);
}  // namespace korv::generation
