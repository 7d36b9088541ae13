#pragma once
// YAML files read as plain data: mappings, lists and scalars only (no tags, no objects), turned at
// once into ordered JSON so that readers meet one kind of value. Two readings of scalars:
// `text` keeps every scalar as written; `typed` gives plain (unquoted) booleans and integers
// their type, as a safe YAML loader does, while a quoted scalar always stays text.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace korv::yaml_data {

using Data = nlohmann::ordered_json;

enum class Scalars { text, typed };

// A document's text to data; an empty document is null. YAML syntax errors propagate
// (YAML::Exception).
Data parse(const std::string& yaml_text, Scalars scalars);
// The whole file, read as bytes; the caller checks that it exists.
Data load_file(const std::filesystem::path& path, Scalars scalars);

// The typed reading of one plain scalar: true/false in three letter cases and YAML 1.1
// yes/no/on/off are booleans, an optional sign and digits an integer, "~" and "null" null,
// anything else text.
Data plain_scalar(const std::string& written);

}  // namespace korv::yaml_data
