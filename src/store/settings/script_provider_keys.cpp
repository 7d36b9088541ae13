#include "store/settings/script_provider_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "store/base/files.h"
#include "store/repository.h"
#include "store/base/text.h"

namespace korv {

namespace fs = std::filesystem;

namespace {

// The file's top-level object; a missing, unreadable or damaged file, or one whose top level is
// not an object, counts as empty.
nlohmann::ordered_json read_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nlohmann::ordered_json::object();
  try {
    auto parsed = nlohmann::ordered_json::parse(read_file_bytes(path));
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
    // Damaged or unreadable: the keys read as not configured and the next write replaces it.
  }
  return nlohmann::ordered_json::object();
}

// Read, change and rename must not interleave, or two saves that set different keys would each
// write the file without the other's key: one lock for the threads of this process, and an
// advisory lock on a sibling file for other processes of the same data root.
class KeyFileWriteLock {
 public:
  explicit KeyFileWriteLock(const fs::path& lock_file) : guard_(process_mutex()) {
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lock_file.string());
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot lock " + lock_file.string());
      }
    }
  }
  ~KeyFileWriteLock() { ::close(fd_); }
  KeyFileWriteLock(const KeyFileWriteLock&) = delete;
  KeyFileWriteLock& operator=(const KeyFileWriteLock&) = delete;

 private:
  static std::mutex& process_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

ScriptProviderKeyFile::ScriptProviderKeyFile(fs::path app_root)
    : app_root_(std::move(app_root)), path_(app_root_ / std::string(SCRIPT_PROVIDER_KEY_FILE_NAME)) {}

std::string ScriptProviderKeyFile::read(std::string_view key) const {
  const auto object = read_object(path_);
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return {};
  return text::trim(found->get<std::string>());
}

void ScriptProviderKeyFile::write(std::string_view key, std::string_view value) const {
  fs::create_directories(app_root_);
  const KeyFileWriteLock lock(app_root_ / (std::string(".") + std::string(SCRIPT_PROVIDER_KEY_FILE_NAME) + ".lock"));
  auto object = read_object(path_);
  object[std::string(key)] = std::string(value);
  // Owner-only from the first byte: the temporary sibling is created 0600, so the key is never
  // readable by others, not even between the write and the rename.
  atomic_write_file(path_, object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    FileSecrecy::owner_only);
}

ScriptProviderKeyFile StoreContext::script_provider_keys() const { return ScriptProviderKeyFile(app_root_); }

}  // namespace korv
