/*
 * Turns run events and DOM captures into single lines, appends them to the files of the evidence
 * folder and echoes capture summaries to the process output. RunEvidence::open must come first:
 * until then the paths are empty, and trace and inspection skip their files without an error. One
 * mutex guards the paths and the appends, so the main flow and its side tasks can share the
 * object. Only the trace file reports a failed write to its caller.
 */
#include "publication/executor/evidence_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "store/base/clock.h"

namespace korv::publication {

namespace {

// One write(2) of the whole line on an O_APPEND descriptor.
bool append_line(const std::filesystem::path& file, const std::string& line, std::string* error) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  std::string bytes = line + "\n";
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  // A short write goes on from where it stopped: if 60 of 100 bytes were taken, the next call
  // sends the other 40. An interrupted call is repeated with nothing moved.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = std::strerror(errno);
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string json_line(const EvidenceJson& value) {
  return value.dump(-1, ' ', false, EvidenceJson::error_handler_t::replace);
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The folder is created before any path is set, so a failure there leaves the object as it was. An
// empty Asia path means that log is off.
void RunEvidence::open(const std::filesystem::path& folder, bool asia_console) {
  std::filesystem::create_directories(folder);
  std::lock_guard<std::mutex> lock(m_);
  folder_ = folder;
  trace_file_ = folder / TRACE_FILE;
  inspection_file_ = folder / INSPECTION_FILE;
  asia_file_ = asia_console ? folder / ASIA_CONSOLE_FILE : std::filesystem::path();
}

bool RunEvidence::is_open() const {
  std::lock_guard<std::mutex> lock(m_);
  return !folder_.empty();
}

std::filesystem::path RunEvidence::folder() const {
  std::lock_guard<std::mutex> lock(m_);
  return folder_;
}

EvidenceJson RunEvidence::trace(const std::string& message, const EvidenceJson& details) {
  EvidenceJson record = EvidenceJson::object();
  // Taken before the lock, so two tasks that trace at the same moment may appear in the file
  // slightly out of time order.
  record["timestamp"] = monotonic_seconds();
  record["message"] = message;
  record["details"] = details.is_object() ? details : EvidenceJson::object();
  std::lock_guard<std::mutex> lock(m_);
  if (!trace_file_.empty()) {
    std::string error;
    if (!append_line(trace_file_, json_line(record), &error)) {
      // Leaving here also skips the Asia line for this record.
      throw std::runtime_error("无法写入自动化追踪记录：" + trace_file_.string() + "（" + error + "）");
    }
  }
  if (!asia_file_.empty()) {
    append_line(asia_file_, "[ASIA DIRECT] " + message + " " + json_line(record["details"]), nullptr);
  }
  return record;
}

void RunEvidence::inspection(const std::string& label, const EvidenceJson& records) {
  EvidenceJson record = EvidenceJson::object();
  record["label"] = label;
  record["timestamp"] = format_local_iso(system_clock()->now());
  record["records"] = records;
  EvidenceJson summary = EvidenceJson::array();
  // Each entry must be an object, as value throws on other types. The summary leaves out the
  // snippets, which go to the file only.
  for (const auto& entry : records) {
    EvidenceJson line = EvidenceJson::object();
    line["name"] = entry.value("name", "");
    line["selector"] = entry.value("selector", "");
    line["count"] = entry.value("count", 0);
    line["visible"] = entry.value("visible", 0);
    line["error"] = entry.value("error", "");
    summary.push_back(line);
  }
  std::lock_guard<std::mutex> lock(m_);
  if (!inspection_file_.empty()) append_line(inspection_file_, json_line(record), nullptr);
  std::string line = "[DOM-INSPECT] " + label + " " + json_line(summary) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Takes no lock, being static; the text and its newline go out in one fwrite call to keep the line
// whole.
void RunEvidence::print_line(const std::string& line) {
  std::string bytes = line + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

}  // namespace korv::publication
