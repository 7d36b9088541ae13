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
// A media file's version text: its modification time in nanoseconds since the Unix epoch, "-", and
// its size in bytes; empty when the path is empty or names no regular file. Lets the console
// refresh cached media without learning the path.
std::string file_version_text(const std::filesystem::path& path);

// Whether `name` is a temporary sibling that atomic_write_file or platform::move_path makes
// (".<name>.<12 hex>.tmp", ".<name>.moving-<pid>-<n>").
bool is_temporary_sibling_name(std::string_view name);
// Removes, below `folder`, the temporary siblings last changed before `before`: what a process
// that ended mid-write leaves. Answers how many were removed. Throws std::filesystem's errors.
int remove_temporary_siblings(const std::filesystem::path& folder, std::filesystem::file_time_type before);

}  // namespace korv
