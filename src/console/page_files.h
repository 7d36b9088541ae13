#pragma once
// The console page: the built page files of web-ui/dist under the resource root, answered for
// every GET that no route takes.
#include <filesystem>
#include <optional>
#include <string>

namespace korv::console {

inline constexpr const char* ASSET_CACHE_CONTROL = "public, max-age=31536000, immutable";
inline constexpr const char* PAGE_CACHE_CONTROL = "no-cache, no-store, must-revalidate";

struct PageFile {
  std::filesystem::path path;
  std::string cache_control;
};

// The fully resolved dist folder when it holds index.html, else nothing (no page route).
std::optional<std::filesystem::path> page_root(const std::filesystem::path& resource_root);

// The file that answers `request_path`: a regular file inside the page root (after resolving
// "..", links and absolute parts) with the one-year header, otherwise index.html, never cached.
PageFile resolve_page_file(const std::filesystem::path& page_root, const std::string& request_path);

}  // namespace korv::console
