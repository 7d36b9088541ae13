#pragma once
// The status files children write in data/app (download tests, recovery downloads) as the
// console reads them: only a record id (32 lower-case hexadecimal digits, the form of every id
// the console makes) ever names a file, so no request value reaches another path.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace korv::console {

bool is_record_id(std::string_view id);

// The file's JSON value; nullopt when there is no such file. Throws std::runtime_error with the
// reason when it cannot be read or is not JSON.
std::optional<nlohmann::ordered_json> read_status_json(const std::filesystem::path& path);

}  // namespace korv::console
