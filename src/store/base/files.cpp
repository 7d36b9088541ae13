/*
 * Replaces files as a whole, reads them back, stamps them with a version text and sweeps up
 * temporaries left behind. A write goes to a hidden sibling with a random name, is synced, and
 * only then renamed over the target. The sweep finds leftovers purely by the name test, so the
 * naming in the write and the pattern in the test must change together.
 */
#include "store/base/files.h"

#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "store/base/ids.h"

namespace korv {

void atomic_write_file(const std::filesystem::path& target, std::string_view data, FileSecrecy secrecy) {
  namespace fs = std::filesystem;
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // The sibling sits in the target's own folder so that the rename stays within one file system,
  // where it is atomic. random_hex(6) gives 12 digits, the count the name test expects.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + random_hex(6) + ".tmp");
  const mode_t mode = secrecy == FileSecrecy::owner_only ? 0600 : 0644;
  // O_EXCL refuses an existing file, so two writers never share a temporary. The mode applies at
  // creation, leaving no moment when an owner-only file is open to others.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + temp.string());
    }
    // write may take fewer bytes than it was offered; the loop then goes on from the first
    // unwritten one.
    written += static_cast<std::size_t>(n);
  }
  // Closed whether or not the sync worked, so a failing disk does not leak descriptors.
  const int sync_err = ::fsync(fd) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (sync_err != 0 || close_err != 0) {
    ::unlink(temp.c_str());
    throw std::system_error(sync_err ? sync_err : close_err, std::generic_category(), "cannot write " + temp.string());
  }
  std::error_code ec;
  // Runs only once the data is synced and closed. Until then readers see the old target, and a
  // failure leaves it untouched.
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::system_error(ec, "cannot replace " + target.string());
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string file_version_text(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return {};
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  const auto written = fs::last_write_time(path, ec);
  if (ec) return {};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  // A file of 10 bytes last changed one second after the epoch gives 1000000000-10.
  return std::to_string(since_epoch.count()) + "-" + std::to_string(size);
}

bool is_temporary_sibling_name(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  constexpr std::string_view TMP = ".tmp";
  // The shortest match has 19 characters, such as .a.0123456789ab.tmp: a dot, one name character,
  // a dot, 12 digits and the 4 of the suffix.
  if (name.size() > 1 + 1 + 12 + TMP.size() && name.substr(name.size() - TMP.size()) == TMP) {
    const std::string_view hex = name.substr(name.size() - TMP.size() - 12, 12);
    if (name[name.size() - TMP.size() - 13] == '.' &&
        hex.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      return true;
    }
  }
  // The last marker counts, so an original name that itself contains .moving- still parses. From
  // .a.moving-12-3 the rest is 12-3, with digits on both sides of the dash.
  const std::size_t moving = name.rfind(".moving-");
  if (moving == std::string_view::npos || moving == 0) return false;
  const std::string_view numbers = name.substr(moving + 8);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && dash > 0 && dash + 1 < numbers.size() &&
         numbers.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos &&
         numbers.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

int remove_temporary_siblings(const std::filesystem::path& folder, std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  // Paths are collected first and removed after the walk, so the iterator never steps through a
  // tree that is changing under it.
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !is_temporary_sibling_name(it->path().filename().string())) continue;
    // A matching folder is one entry, judged by its own time and removed whole; its contents are
    // not searched or counted.
    if (it->is_directory()) it.disable_recursion_pending();
    if (fs::last_write_time(it->path()) < before) found.push_back(it->path());
  }
  for (const auto& path : found) fs::remove_all(path);
  return static_cast<int>(found.size());
}

}  // namespace korv
