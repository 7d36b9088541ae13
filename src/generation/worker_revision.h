#pragma once
// The worker revision: the text by which the console tells a running worker from the code it
// would start now ("1.21.4+" and the first 12 hexadecimal digits of a SHA-256 digest). No code
// files lie beside the executable, so the digest covers the executable itself, under the name
// "korvel"; with a resource root the page-selector file follows under "selectors.yaml". Nothing
// of the machine (no path, no profile) enters the digest.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::generation {

inline constexpr std::string_view REVISION_UNAVAILABLE = "<unavailable>";
inline constexpr std::string_view REVISION_EXECUTABLE_NAME = "korvel";
inline constexpr std::size_t REVISION_DIGEST_DIGITS = 12;

struct RevisionFile {
  std::string name;
  std::filesystem::path path;
};

// version + "+" + digest over each file's name (UTF-8) and then its bytes, or the bytes
// "<unavailable>" for a file that cannot be read.
std::string worker_revision_of(std::string_view version, const std::vector<RevisionFile>& files);

// The revision of the given executable (and, when given, the resource root's selector file).
std::string worker_revision_for(const std::filesystem::path& executable,
                                const std::optional<std::filesystem::path>& resource_root = std::nullopt);

// The revision of the running program: its own image (/proc/self/exe).
std::string current_worker_revision(const std::optional<std::filesystem::path>& resource_root = std::nullopt);

// The revision of an executable, computed again only when its inode, size or modification time
// changed: the console asks at every supervision tick.
class WorkerRevisionCache {
 public:
  explicit WorkerRevisionCache(std::filesystem::path executable) : executable_(std::move(executable)) {}
  std::string revision();

 private:
  struct Identity {
    ino_t inode = 0;
    dev_t device = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  std::filesystem::path executable_;
  std::mutex mutex_;
  std::optional<Identity> identity_;
  std::string revision_;
};

}  // namespace korv::generation
