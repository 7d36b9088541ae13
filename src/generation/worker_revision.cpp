#include "generation/worker_revision.h"

#include <sys/stat.h>

#include <fstream>

#include "store/base/crypto.h"
#include "store/base/program_version.h"

namespace korv::generation {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 1 << 20;

// Feeds the file's bytes; false (and nothing fed) when it cannot be opened. A read that fails
// midway feeds what came before, which still differs from any readable version of the file.
bool feed_file(Sha256Stream& digest, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string chunk(READ_CHUNK_BYTES, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got > 0) digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  return true;
}

}  // namespace

std::string worker_revision_of(std::string_view version, const std::vector<RevisionFile>& files) {
  Sha256Stream digest;
  for (const auto& file : files) {
    digest.update(file.name);
    std::error_code error;
    if (!std::filesystem::is_regular_file(file.path, error) || !feed_file(digest, file.path)) {
      digest.update(REVISION_UNAVAILABLE);
    }
  }
  return std::string(version) + "+" + digest.finish().substr(0, REVISION_DIGEST_DIGITS);
}

std::string worker_revision_for(const std::filesystem::path& executable,
                                const std::optional<std::filesystem::path>& resource_root) {
  std::vector<RevisionFile> files{{std::string(REVISION_EXECUTABLE_NAME), executable}};
  if (resource_root) files.push_back({"selectors.yaml", *resource_root / "config" / "selectors.yaml"});
  return worker_revision_of(PROGRAM_VERSION, files);
}

std::string current_worker_revision(const std::optional<std::filesystem::path>& resource_root) {
  return worker_revision_for("/proc/self/exe", resource_root);
}

std::string WorkerRevisionCache::revision() {
  std::lock_guard lock(mutex_);
  struct stat info {};
  std::optional<Identity> now;
  if (::stat(executable_.c_str(), &info) == 0) {
    now = Identity{info.st_ino, info.st_dev, info.st_size,
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  }
  if (!now || !identity_ || !(*now == *identity_) || revision_.empty()) {
    revision_ = worker_revision_for(executable_);
    identity_ = now;
  }
  return revision_;
}

}  // namespace korv::generation
