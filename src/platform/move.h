#pragma once
// Moving a file or folder to its final name without ever leaving a partial one there.
#include <filesystem>

namespace korv::platform {

// Renames source onto target (replacing a file already there). When the two lie on different
// file systems it copies source (recursively, links as links) to a temporary sibling of target,
// renames that onto target and only then removes source; a failed copy removes the sibling and
// leaves source as it was. Throws std::filesystem::filesystem_error.
void move_path(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace korv::platform
