#pragma once
// The status files the download-test and recovery-download children share with the console:
// one JSON object per file, always rewritten whole (a reader never sees half a write), indented
// by 2 with non-ASCII characters kept.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace korv::generation {

// Writes `record` whole; the folder is created. A text that still carries a broken UTF-8
// sequence is mended in the file, never refused.
void write_status_object(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// A child's write: the `kept` fields of the file as it stands (when it parses as an object),
// then {status, message, updated_at (UTC, "+00:00")} and the extra fields, which may replace
// kept ones. State and message are made valid UTF-8 first.
void write_child_status(const std::filesystem::path& path, const std::string& state, const std::string& message,
                        const nlohmann::json& extra, std::initializer_list<const char*> kept = {});

}  // namespace korv::generation
