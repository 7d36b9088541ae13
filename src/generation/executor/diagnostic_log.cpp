/*
 * Formats one-line diagnostic records, appends them to a log file, and turns exceptions into short
 * texts and kind names fit for such records. `write` is `write_raw` with an empty tail, and
 * `write_raw` does all the formatting. The object holds only the path: the file is opened and
 * closed again for each line, so no descriptor is kept between calls.
 */
#include "generation/executor/diagnostic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "browser/errors.h"
#include "generation/executor/errors.h"
#include "store/base/clock.h"
#include "store/base/text.h"

namespace korv::generation {

namespace {

constexpr std::size_t ERROR_TEXT_LIMIT = 300;

std::string one_line(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string local_time_millis() {
  auto now = system_clock()->now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the part below one second: a count ending in ...45123 ms gives 123,
  // printed as ".123".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

}  // namespace

DiagnosticLog::DiagnosticLog(std::filesystem::path file) : file_(std::move(file)) {}

void DiagnosticLog::write(const std::string& key, const LogFields& fields) const {
  write_raw(key, fields, "");
}

void DiagnosticLog::write_raw(const std::string& key, const LogFields& fields,
                              const std::string& tail) const {
  std::string line = local_time_millis() + " pid=" + std::to_string(::getpid()) + " " + key;
  // Only values and the tail are flattened to one line. The key and the field names go in as
  // given, so they must hold no line break.
  for (const auto& [name, value] : fields) line += " " + name + "=" + one_line(value);
  if (!tail.empty()) line += " " + one_line(tail);
  line += "\n";
  std::error_code error;
  // With the error code this does not throw. If the folder can't be made, the open below fails and
  // the line is dropped.
  std::filesystem::create_directories(file_.parent_path(), error);
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::string error_text(const std::string& text) { return text::cut(text::sanitize_utf8(text), ERROR_TEXT_LIMIT); }

std::string error_text(const std::exception& error) { return error_text(std::string(error.what())); }

std::string error_kind(const std::exception& error) {
  // The first match names the error, so a type must be tested ahead of any base of it in this
  // list.
  if (auto* known = dynamic_cast<const DoubaoExecutionError*>(&error)) return known->kind();
  if (dynamic_cast<const browser::BrowserClosedError*>(&error)) return "BrowserClosedError";
  if (dynamic_cast<const browser::AutomationTimeoutError*>(&error)) return "AutomationTimeoutError";
  if (dynamic_cast<const browser::BrowserError*>(&error)) return "BrowserError";
  if (dynamic_cast<const SelectorKeyError*>(&error)) return "SelectorKeyError";
  return "Error";
}

std::string kind_and_text(const std::exception& error) { return error_kind(error) + ":" + error_text(error); }

}  // namespace korv::generation
