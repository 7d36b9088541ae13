#pragma once
// The one diagnostic line of every process: local time, level, process role, subsystem tag and
// the message, written whole in one write so lines of threads and processes never interleave.
//   2026-12-26 20:03:50.123 ERROR console supervisor: publication cycle failed: ...
// Lines go to standard error unless a log file is named. Files whose line form is fixed by
// their own format (the runner log, the executor's diagnostic lines) do not go through here.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace korv::platform {

enum class LogLevel { info, warning, error };

// The role every line names ("console", "worker", "tiktok-publish", ...); set once at start.
// Until then lines name "korvel".
void set_log_role(std::string_view role);
// Appends the lines to this file from now on (created when missing); an empty path returns to
// standard error. Throws std::filesystem::filesystem_error when the file cannot be opened.
void set_log_file(const std::filesystem::path& file);

void log(LogLevel level, std::string_view subsystem, std::string_view message);
inline void log_info(std::string_view subsystem, std::string_view message) {
  log(LogLevel::info, subsystem, message);
}
inline void log_warning(std::string_view subsystem, std::string_view message) {
  log(LogLevel::warning, subsystem, message);
}
inline void log_error(std::string_view subsystem, std::string_view message) {
  log(LogLevel::error, subsystem, message);
}

// The line as written (without its newline): line breaks of the message become spaces.
std::string format_log_line(LogLevel level, std::string_view role, std::string_view subsystem,
                            std::string_view message, std::chrono::system_clock::time_point when);

}  // namespace korv::platform
