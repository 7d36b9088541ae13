#include "console/page_files.h"

#include "store/repository.h"

namespace korv::console {

std::optional<std::filesystem::path> page_root(const std::filesystem::path& resource_root) {
  std::error_code error;
  const auto dist = std::filesystem::canonical(resource_root / "web-ui" / "dist", error);
  if (error || !std::filesystem::is_regular_file(dist / "index.html", error)) return std::nullopt;
  return dist;
}

PageFile resolve_page_file(const std::filesystem::path& page_root, const std::string& request_path) {
  std::string relative = request_path;
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (!relative.empty()) {
    std::error_code error;
    // Joining an absolute remainder ("//etc/passwd") replaces the root; the containment test
    // below refuses it like any ".." or link that leads out.
    const auto candidate = std::filesystem::weakly_canonical(page_root / relative, error);
    if (!error && path_is_within(page_root, candidate) && candidate != page_root &&
        std::filesystem::is_regular_file(candidate, error)) {
      return {candidate, ASSET_CACHE_CONTROL};
    }
  }
  return {page_root / "index.html", PAGE_CACHE_CONTROL};
}

}  // namespace korv::console
