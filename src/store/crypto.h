#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace korv {

std::string sha256_hex(std::string_view data);
// Streams the file; throws std::runtime_error when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace korv
