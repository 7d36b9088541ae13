#include "platform/move.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

namespace korv::platform {

namespace fs = std::filesystem;

namespace {

fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::string name = "." + target.filename().string() + ".moving-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

void move_path(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", source, target, ec);

  const fs::path temporary = temporary_sibling(target);
  try {
    fs::copy(source, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::rename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    throw;
  }
  fs::remove_all(source);
}

}  // namespace korv::platform
