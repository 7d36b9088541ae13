// Deciding which files on disk are this job's videos, and refusing anything that is not a
// finished, readable video before it reaches the library.
#include "generation/executor/downloads.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "generation/executor/errors.h"
#include "platform/process.h"
#include "store/base/clock.h"
#include "store/base/files.h"
#include "store/base/text.h"
#include "store/reference/doubao_chat_address.h"

namespace korv::generation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t HEADER_BYTES = 32;
// An MP4 normally starts with a 4-byte box size followed by "ftyp" at offset 4. The 16-byte window
// accepts the mark at any offset up to 12.
constexpr std::size_t FTYP_WINDOW = 16;
constexpr unsigned char EBML_MAGIC[] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr auto FFPROBE_LIMIT = 20s;
constexpr std::size_t FFPROBE_ERROR_KEPT = 500;
constexpr const char* VIDEO_EXTENSIONS[] = {".mov", ".webm", ".mp4"};
constexpr const char* PARTIAL_ENDINGS[] = {".part", ".crdownload"};
constexpr const char* HISTORY_PREFIX = "https://www.doubao.com/chat/";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Nothing is returned when the file can't be opened or read. A file shorter than 32 bytes is no
// failure: the result is cut to the bytes read, down to an empty string for an empty file.
std::optional<std::string> read_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(HEADER_BYTES, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool has_video_header(const std::string& header) {
  if (header.substr(0, FTYP_WINDOW).find("ftyp") != std::string::npos) return true;
  // The length test must come first, since the comparison reads four bytes from the header.
  return header.size() >= sizeof(EBML_MAGIC) &&
         std::equal(std::begin(EBML_MAGIC), std::end(EBML_MAGIC), header.begin(),
                    [](unsigned char m, char c) { return m == static_cast<unsigned char>(c); });
}

bool is_regular(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

// Gives 0 when the time can't be read. The file clock's epoch depends on the platform, so these
// values serve only for comparison with each other.
std::int64_t modified_ns(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Also works for a path whose last parts don't exist yet; on an error it falls back to tidying the
// path as text.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool is_excluded(const fs::path& file, const FileSet& excluded) {
  if (excluded.empty()) return false;
  // Both sides are resolved, so a link or another spelling of the same path still matches.
  fs::path r = resolved(file);
  for (const auto& e : excluded) {
    if (resolved(e) == r) return true;
  }
  return false;
}

// Compares path text only, so both arguments must already be canonical. Against "/a/b", "/a/b/c"
// gives "c" and lies inside, while "/a/x" gives "../x" and does not.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// `depth` is the level of `folder` below `start`: a limit of 0 takes only the files directly in
// `start`, a limit of 2 goes two levels down.
void scan_into(const fs::path& folder, const fs::path& start, int depth, int limit, std::set<fs::path>& seen,
               std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    const fs::path& path = it->path();
    if (it->is_regular_file(entry_ec)) {
      out.push_back(path);
    } else if (depth < limit && it->is_directory(entry_ec)) {
      std::error_code resolve_ec;
      fs::path real = fs::canonical(path, resolve_ec);
      // Skips folders that a link places outside `start`, and real folders already visited. The
      // latter keeps link loops from repeating and a folder from being listed twice.
      if (resolve_ec || !lies_inside(real, start) || !seen.insert(real).second) continue;
      scan_into(path, start, depth + 1, limit, seen, out);
    }
  }
}

// The newest entry of `files` that `accept` takes, by modification time.
std::optional<fs::path> newest(const std::vector<fs::path>& files, const std::function<bool(const fs::path&)>& accept) {
  std::optional<fs::path> best;
  std::int64_t best_time = 0;
  for (const auto& file : files) {
    if (!accept(file)) continue;
    std::int64_t t = modified_ns(file);
    // The `!best` test lets the first accepted file in even with time 0. On equal times the
    // earlier entry stays.
    if (!best || t > best_time) {
      best = file;
      best_time = t;
    }
  }
  return best;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// XDG_DOWNLOAD_DIR of user-dirs.dirs: a quoted value, "$HOME/..." or an absolute path.
std::optional<fs::path> xdg_download_folder() {
  std::string home = home_folder();
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME is treated like an unset one.
  fs::path config = config_home && *config_home ? fs::path(config_home) : fs::path(home) / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string t = text::trim(line);
    if (t.rfind("XDG_DOWNLOAD_DIR=", 0) != 0) continue;
    std::string value = t.substr(std::string_view("XDG_DOWNLOAD_DIR=").size());
    // With HOME=/home/u, the value "$HOME/Videos" in quotes becomes /home/u/Videos. A result that
    // is not absolute is passed over and the search goes on with later lines.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

// Makes a path fit for a SQLite file URI, where a raw "?", "#" or "%" would be read as syntax: "a
// b?" becomes "a%20b%3F". Bytes are taken as unsigned because `isalnum` requires it and "%02X"
// must print two digits.
std::string percent_encode_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace

// Pads but never shortens: 7 gives "007", 1234 gives "1234".
std::string three_digits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%03d", value);
  return buffer;
}

std::string staged_stem(int sequence, int output_index) {
  return "recovery-" + three_digits(sequence) + "-" + three_digits(output_index);
}

// Counts hex digits rather than checking the layout: exactly 32 are needed, dashes may stand
// anywhere or be absent, and one surrounding pair of braces is allowed.
bool is_uuid_name(const std::string& name) {
  std::string s = name;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  int digits = 0;
  for (char c : s) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits == 32;
}

bool is_video_candidate(const fs::path& file) {
  if (!is_regular(file)) return false;
  std::string name = text::to_lower_ascii(file.filename().string());
  for (const char* ending : PARTIAL_ENDINGS) {
    if (ends_with(name, ending)) return false;
  }
  // The header is read even when the extension will decide, so an unreadable file is refused. The
  // content of a file named ".mp4" is not judged here; that is left to `validate_video_file`.
  auto header = read_header(file);
  if (!header) return false;
  for (const char* extension : VIDEO_EXTENSIONS) {
    if (ends_with(name, extension)) return true;
  }
  return has_video_header(*header);
}

bool is_default_folder_candidate(const fs::path& file) {
  // A UUID name without an extension can't pass `is_video_candidate` by its ending, so such a file
  // got through by its header.
  return is_video_candidate(file) && !file.has_extension() && is_uuid_name(file.filename().string());
}

std::vector<fs::path> scan_folder(const fs::path& start, int depth) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The root is made canonical because `lies_inside` compares it with canonical subfolders.
  // Marking it as seen stops a link back to it from starting another scan. A missing folder gives
  // an empty list.
  fs::path root = fs::canonical(start, ec);
  if (ec || !fs::is_directory(root, ec)) return out;
  std::set<fs::path> seen{root};
  scan_into(root, root, 0, depth, seen, out);
  return out;
}

std::optional<fs::path> find_download_in_folder(const fs::path& folder, const FileSet& excluded) {
  return newest(scan_folder(folder, 0),
                [&](const fs::path& f) { return is_video_candidate(f) && !is_excluded(f, excluded); });
}

// Returns one folder or none. The source is chosen before the folder is checked: if Preferences
// names a folder that doesn't exist, the result is empty and the XDG folder is not tried.
std::vector<fs::path> default_download_folders(const fs::path& profile_dir, const fs::path& staging) {
  std::optional<fs::path> candidate;
  try {
    std::ifstream in(profile_dir / "Default" / "Preferences", std::ios::binary);
    if (in) {
      // Parsing without exceptions yields a discarded value for broken JSON, which fails the
      // `is_object` test and leads to the XDG lookup.
      auto prefs = nlohmann::json::parse(in, nullptr, false);
      if (prefs.is_object() && prefs.contains("download") && prefs["download"].is_object()) {
        const auto& value = prefs["download"].value("default_directory", nlohmann::json());
        if (value.is_string() && !text::is_blank(value.get<std::string>())) candidate = fs::path(value.get<std::string>());
      }
    }
  } catch (const std::exception&) {
  }
  if (!candidate) candidate = xdg_download_folder();
  if (!candidate && !home_folder().empty()) candidate = fs::path(home_folder()) / "Downloads";
  std::vector<fs::path> out;
  if (!candidate) return out;
  std::error_code ec;
  fs::path folder = fs::canonical(*candidate, ec);
  if (ec || !fs::is_directory(folder, ec)) return out;
  if (folder == resolved(staging)) return out;
  out.push_back(folder);
  return out;
}

// Pairs with `find_new_default_download`, which must get the same folders. Both use depth 2, the
// same candidate test and resolved paths, so an untouched file compares equal.
DownloadSnapshot snapshot_default_downloads(const std::vector<fs::path>& folders) {
  DownloadSnapshot snapshot;
  for (const auto& folder : folders) {
    for (const auto& file : scan_folder(folder, 2)) {
      if (!is_default_folder_candidate(file)) continue;
      std::error_code ec;
      auto size = fs::file_size(file, ec);
      if (ec) continue;
      snapshot[resolved(file)] = {size, modified_ns(file)};
    }
  }
  return snapshot;
}

std::optional<fs::path> find_new_default_download(const std::vector<fs::path>& folders,
                                                  const DownloadSnapshot& snapshot, const FileSet& excluded) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    auto found = scan_folder(folder, 2);
    files.insert(files.end(), found.begin(), found.end());
  }
  return newest(files, [&](const fs::path& file) {
    if (!is_default_folder_candidate(file) || is_excluded(file, excluded)) return false;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return false;
    auto it = snapshot.find(resolved(file));
    // New means absent from the snapshot or changed in size or time: a file recorded with 20480
    // bytes is refused while unchanged and taken once rewritten. A file that was not yet a
    // candidate at snapshot time counts as new too.
    return it == snapshot.end() || it->second != std::make_pair(size, modified_ns(file));
  });
}

void validate_video_container(const fs::path& file) {
  // An unreadable file is treated as an empty header and is refused by the second check.
  std::string header = read_header(file).value_or("");
  if (header.rfind("MZ", 0) == 0) throw DoubaoExecutionError("下载内容是 Windows 可执行文件，不是视频，已阻止归档。");
  if (!has_video_header(header)) throw DoubaoExecutionError("下载文件不是已识别的视频容器（仅接受 MP4/MOV 或 WebM）。");
}

// Runs the cheap checks first: container, then size, then ffprobe. Every refusal is a
// `DoubaoExecutionError`, including failures to start ffprobe or to parse its output, so callers
// handle one type.
void validate_video_file(const fs::path& file) {
  validate_video_container(file);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // 10239 bytes are refused and 10240 pass. A size that can't be read is refused as well.
  if (ec || size < static_cast<std::uintmax_t>(MINIMUM_VALID_VIDEO_BYTES)) {
    throw DoubaoExecutionError("下载视频文件过小，已拒绝归档。");
  }
  auto ffprobe = platform::find_on_path("ffprobe");
  // Where ffprobe isn't installed, the header and size checks alone decide.
  if (!ffprobe) return;
  platform::CapturedRun run;
  try {
    platform::SpawnOptions options;
    options.argv = {ffprobe->string(), "-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height",
                    "-of", "json", file.string()};
    run = platform::run_captured(options, FFPROBE_LIMIT);
  } catch (const std::exception& error) {
    throw DoubaoExecutionError(std::string("无法完成 ffprobe 视频校验：") + error.what());
  }
  // No exit code means the run did not end within FFPROBE_LIMIT; it must be ruled out before the
  // code is read below.
  if (!run.exit_code) throw DoubaoExecutionError("无法完成 ffprobe 视频校验：ffprobe 在 20 秒内未结束");
  if (*run.exit_code != 0) {
    throw DoubaoExecutionError("ffprobe 无法读取下载视频：" +
                               text::cut(text::trim(text::sanitize_utf8(run.standard_error)), FFPROBE_ERROR_KEPT));
  }
  const std::string refused = "下载视频校验未通过：";
  nlohmann::json probe;
  try {
    probe = nlohmann::json::parse(run.standard_output);
  } catch (const nlohmann::json::exception& error) {
    throw DoubaoExecutionError(refused + error.what());
  }
  double duration = 0;
  if (probe.is_object() && probe.contains("format") && probe["format"].is_object()) {
    const auto& value = probe["format"].value("duration", nlohmann::json());
    if (value.is_number()) {
      duration = value.get<double>();
    } else if (value.is_string()) {
      // ffprobe's JSON gives the duration as a string such as "12.5". Text that isn't a number
      // converts to 0 and is refused below.
      duration = std::strtod(value.get<std::string>().c_str(), nullptr);
    }
  }
  bool stream_ok = false;
  if (probe.is_object() && probe.contains("streams") && probe["streams"].is_array()) {
    for (const auto& stream : probe["streams"]) {
      if (!stream.is_object() || stream.value("codec_type", nlohmann::json()) != "video") continue;
      auto dimension = [&](const char* key) {
        const auto& v = stream.value(key, nlohmann::json());
        return v.is_number() ? v.get<double>() : 0.0;
      };
      // Only the first video stream decides, because of the break. A width or height that is
      // missing or not a number counts as 0 and fails.
      stream_ok = dimension("width") > 0 && dimension("height") > 0;
      break;
    }
  }
  // Written as a negation so that NaN is refused too.
  if (!(duration > 0) || !stream_ok) throw DoubaoExecutionError(refused + "缺少有效视频流、时长或分辨率");
}

std::string safe_download_name(const std::string& suggested, const std::string& fallback) {
  // Both separators count, so "..\\x\\clip.mp4" gives "clip.mp4". "videos/" leaves an empty name
  // and takes the fallback.
  std::size_t cut = suggested.find_last_of("/\\");
  std::string name = cut == std::string::npos ? suggested : suggested.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return fallback;
  return name;
}

// Rows are skipped only when the panel shows at least as many as were requested, so that the
// existing videos can be among them. With 3 requested and 1 existing, 3 ready rows give {1, 2} but
// 2 ready rows give {0, 2}. An `existing` of 5 is clamped to 3 and starts nothing.
RecoveryPlan recovery_download_plan(int requested, int existing, int ready_rows) {
  requested = std::max(1, requested);
  existing = std::clamp(existing, 0, requested);
  return {ready_rows >= requested ? existing : 0, requested - existing};
}

void write_json_file(const fs::path& file, const nlohmann::ordered_json& value) {
  fs::create_directories(file.parent_path());
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  atomic_write_file(file, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void append_download_timeline(const fs::path& file, const std::string& task_id, const std::string& phase,
                              const nlohmann::ordered_json& fields) {
  nlohmann::ordered_json attempts = nlohmann::ordered_json::array();
  try {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      // A missing or damaged timeline is not an error: the list starts again with the new entry
      // alone.
      auto old = nlohmann::ordered_json::parse(in, nullptr, false);
      if (old.is_object() && old.contains("attempts") && old["attempts"].is_array()) {
        const auto& list = old["attempts"];
        // Leaves room for the new entry. Of 25 old entries the first 6 are skipped and 19 kept,
        // which makes 20 with the new one.
        std::size_t skip = list.size() > TIMELINE_ENTRIES_KEPT - 1 ? list.size() - (TIMELINE_ENTRIES_KEPT - 1) : 0;
        for (std::size_t i = skip; i < list.size(); ++i) attempts.push_back(list[i]);
      }
    }
  } catch (const std::exception&) {
  }
  nlohmann::ordered_json entry = {{"at", format_local_iso(system_clock()->now())}, {"phase", phase}};
  // A field named "at" or "phase" replaces the value set above.
  for (const auto& [key, value] : fields.items()) entry[key] = value;
  attempts.push_back(std::move(entry));
  write_json_file(file, {{"task_id", task_id}, {"attempts", attempts}});
}

std::vector<std::string> history_chat_addresses(const fs::path& profile_dir) {
  std::vector<std::string> out;
  fs::path file = profile_dir / "Default" / "History";
  if (!is_regular(file)) return out;
  // With immutable=1 SQLite takes no locks, so a lock held by a running browser doesn't block the
  // read.
  std::string uri = "file:" + percent_encode_path(fs::absolute(file).string()) + "?immutable=1";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle that has to be closed; closing a null one does
    // nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* statement = nullptr;
  // Comparing with `substr` is exact in case and knows no wildcards, unlike LIKE.
  const char* sql =
      "SELECT url FROM urls WHERE substr(url, 1, length(?1)) = ?1 ORDER BY last_visit_time DESC LIMIT ?2";
  std::vector<std::string> rows;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_text(statement, 1, HISTORY_PREFIX, -1, SQLITE_STATIC);
    // The limit applies before the canonical check below, so fewer than 30 addresses may come back
    // even when more are stored.
    sqlite3_bind_int(statement, 2, HISTORY_ADDRESS_ROWS);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* url = sqlite3_column_text(statement, 0);
      if (url) rows.emplace_back(reinterpret_cast<const char*>(url));
    }
    // Any end of the loop other than SQLITE_DONE is an error, and the rows read so far are then
    // dropped.
    ok = step == SQLITE_DONE;
  }
  // Finalizing comes before closing, since `sqlite3_close` refuses a connection with an open
  // statement. A null statement is allowed.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (!ok) return out;
  for (auto& url : rows) {
    if (is_canonical_doubao_chat_address(url)) out.push_back(std::move(url));
  }
  return out;
}

}  // namespace korv::generation
