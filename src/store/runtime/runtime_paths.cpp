/*
 * Works out where the program keeps its data. The per-user default root holds a small locator file
 * that may name another root; data_root follows it when it yields a usable absolute path and
 * otherwise answers the default. Reading the locator swallows every standard exception, while
 * writing it reports errors to the caller. The remaining functions supply the steps between: home
 * folder, "~" expansion, path resolution and decoding of the locator's bytes.
 */
#include "store/runtime/runtime_paths.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "store/base/errors.h"
#include "store/base/files.h"
#include "store/base/text.h"

namespace korv::runtime_paths {

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A null name asks for the user running the program. The found entry points into the local buffer,
// so the folder is copied into a path before returning.
std::optional<fs::path> password_database_home(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = name ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                      : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& code_set) {
  iconv_t cd = ::iconv_open("UTF-8", code_set.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A first estimate only; when it proves too small, the loop doubles it and goes on.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t done = 0;
  bool ok = true;
  // The last round (no input) flushes what a stateful code set still holds.
  for (bool flushed = false; ok && !flushed;) {
    // Recomputed each round because resize may move the buffer; done keeps the offset up to which
    // output is already written.
    char* out_ptr = out.data() + done;
    std::size_t out_left = out.size() - done;
    const bool flushing = in_left == 0;
    const std::size_t rc = flushing ? ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                    : ::iconv(cd, &in, &in_left, &out_ptr, &out_left);
    const int err = errno;
    done = out.size() - out_left;
    if (rc != static_cast<std::size_t>(-1)) {
      // Only a successful flush ends the loop. If the flush itself runs out of room, in_left is
      // still 0 and the next round flushes again.
      flushed = flushing;
    } else if (err == E2BIG) {
      out.resize(out.size() * 2);
    } else {
      ok = false;  // a byte sequence that the code set does not have, or one cut short
    }
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(done);
  return out;
}

// Bytes of the locator as text: UTF-8 (a byte-order mark allowed) first, then the code page.
std::string decode_locator(std::string bytes, const CodePageDecoder& decode_code_page) {
  std::string_view view(bytes);
  // If the bytes after the mark are not UTF-8, the mark is kept and the whole input goes on to the
  // code page.
  if (view.substr(0, 3) == "\xEF\xBB\xBF") {
    const std::string_view without_mark = view.substr(3);
    if (text::is_valid_utf8(without_mark)) return std::string(without_mark);
  }
  if (text::is_valid_utf8(view)) return bytes;
  if (decode_code_page) {
    if (auto decoded = decode_code_page(view); decoded && text::is_valid_utf8(*decoded)) return *decoded;
  }
  // Empty stands for undecodable, which read_configured_data_root treats like an empty locator.
  return {};
}

const std::string& read_app_data_directory_once() {
  static const std::string value = [] {
    // A variable set to nothing counts as unset.
    const std::string configured = environment(APP_DATA_DIRECTORY_VARIABLE);
    return configured.empty() ? std::string(DEFAULT_APP_DATA_DIRECTORY) : configured;
  }();
  return value;
}

// Read when the program loads, so a later change of the environment cannot move the folder.
[[maybe_unused]] const bool app_data_directory_read_at_load = (read_app_data_directory_once(), true);

}  // namespace

const std::string& app_data_directory() { return read_app_data_directory_once(); }

bool is_frozen() { return true; }

// Starts from the running executable, so the working directory plays no part.
fs::path resource_root() {
  return resolve_path(fs::read_symlink("/proc/self/exe").parent_path() / "resources");
}

// Makes the path absolute and resolves symbolic links; a tail that does not exist yet is allowed.
// "/srv/new/" becomes "/srv/new", while "/" keeps its separator because it has no relative part.
fs::path resolve_path(const fs::path& path) {
  // The system would read the text only up to the NUL and resolve another path.
  if (path.native().find('\0') != std::string::npos) {
    throw fs::filesystem_error("path contains a NUL character", std::make_error_code(std::errc::invalid_argument));
  }
  fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  // weakly_canonical keeps a trailing separator on the part that does not exist yet.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

fs::path home_folder() {
  const std::string home = environment("HOME");
  if (!home.empty()) return home;
  if (auto from_database = password_database_home(nullptr)) return *from_database;
  throw std::runtime_error("cannot determine the home folder");
}

// Handles "~", "~/x" and "~name/x". For "~ann/x" the slash is at 4, so the name is the 3
// characters "ann" and the rest is "x". An unknown user leaves the path unchanged, and it then
// fails the callers' is_absolute test.
fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t slash = text.find('/');
  const std::string name = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<fs::path> home;
  if (name.empty()) {
    home = home_folder();
  } else {
    home = password_database_home(name.c_str());
  }
  if (!home) return path;
  if (slash == std::string::npos) return *home;
  const std::string rest = text.substr(slash + 1);
  return rest.empty() ? *home : *home / rest;
}

fs::path local_app_data_folder() {
  // The XDG rules ignore an empty or relative value; honouring one would put the data root
  // wherever the program happened to be started.
  const fs::path configured = environment("XDG_DATA_HOME");
  if (configured.is_absolute()) return configured;
  return home_folder() / ".local" / "share";
}

fs::path default_data_root() { return resolve_path(local_app_data_folder() / app_data_directory()); }

// Lies in the default root and not in the configured one, since it has to be found before the
// configured root is known.
fs::path data_root_locator_path() { return default_data_root() / DATA_ROOT_LOCATOR_NAME; }

CodePageDecoder code_set_decoder(std::string code_set) {
  return [code_set = std::move(code_set)](std::string_view bytes) { return iconv_to_utf8(bytes, code_set); };
}

std::optional<std::string> decode_system_code_page(std::string_view bytes) {
  // Reads the locale named by the environment without changing the one the process is using.
  locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return std::nullopt;
  // Copied, because the text belongs to the locale freed next.
  const std::string code_set = ::nl_langinfo_l(CODESET, locale);
  ::freelocale(locale);
  std::string folded;
  for (char c : text::to_upper_ascii(code_set))
    if (c != '-' && c != '_') folded.push_back(c);
  // The folding makes "utf-8" and "UTF_8" both "UTF8". decode_locator has already tried UTF-8 by
  // the time it asks a decoder, so a second attempt would gain nothing.
  if (folded == "UTF8" || code_set.empty()) return std::nullopt;
  return iconv_to_utf8(bytes, code_set);
}

std::optional<fs::path> read_configured_data_root(const CodePageDecoder& decode_code_page) {
  try {
    const std::string decoded = decode_locator(read_file_bytes(data_root_locator_path()), decode_code_page);
    // Trimming lets the locator end in a line break, as a file edited by hand often does.
    const std::string text = text::trim(decoded);
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    const fs::path path = expand_user(text);
    // A relative path would depend on the working directory, so it counts as no configuration.
    if (!path.is_absolute()) return std::nullopt;
    return resolve_path(path);
  } catch (const std::exception&) {
    // The start never fails for the locator's sake: the per-user data folder is used instead.
    return std::nullopt;
  }
}

// Unlike reading, a bad path is an error here. The stored text is the expanded and resolved path,
// so a "~" is settled at writing time. Only the default root is created, as the locator's home;
// the chosen folder is not created here.
fs::path write_configured_data_root(const fs::path& path) {
  const fs::path expanded = expand_user(path);
  if (!expanded.is_absolute()) throw ValidationError("数据目录必须是绝对路径");
  const fs::path resolved = resolve_path(expanded);
  fs::create_directories(default_data_root());
  atomic_write_file(data_root_locator_path(), resolved.string());
  return resolved;
}

// The locator is read on every call, so a root just written is seen by the next call; callers that
// need one steady root must keep the answer.
fs::path data_root() {
  if (auto configured = read_configured_data_root()) return *configured;
  return default_data_root();
}

}  // namespace korv::runtime_paths
