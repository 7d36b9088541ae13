#pragma once
// Files that must never be half-written go to a temporary sibling and one rename.
#include <filesystem>
#include <string>
#include <string_view>

namespace korv {

enum class FileSecrecy { normal, owner_only };

// Writes `data` to a temporary sibling of `target` and renames it over `target`.
// An owner-only file is created with mode 0600 from its first byte. Creates missing parents.
void atomic_write_file(const std::filesystem::path& target, std::string_view data,
                       FileSecrecy secrecy = FileSecrecy::normal);
// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace korv
