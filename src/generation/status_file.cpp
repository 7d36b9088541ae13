#include "generation/status_file.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "store/base/clock.h"
#include "store/base/files.h"
#include "store/base/text.h"

namespace korv::generation {

namespace fs = std::filesystem;

void write_status_object(const fs::path& path, const nlohmann::ordered_json& record) {
  fs::create_directories(path.parent_path());
  atomic_write_file(path, record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace {

nlohmann::ordered_json existing_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto record = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  return record.is_object() ? record : nlohmann::ordered_json::object();
}

}  // namespace

void write_child_status(const fs::path& path, const std::string& state, const std::string& message,
                        const nlohmann::json& extra, std::initializer_list<const char*> kept) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  if (kept.size() > 0) {
    const auto existing = existing_object(path);
    for (const char* key : kept) {
      if (const auto found = existing.find(key); found != existing.end()) record[key] = *found;
    }
  }
  record["status"] = text::sanitize_utf8(state);
  record["message"] = text::sanitize_utf8(message);
  record["updated_at"] = format_utc_offset(system_clock()->now());
  if (extra.is_object()) {
    for (const auto& item : extra.items()) record[item.key()] = item.value();
  }
  write_status_object(path, record);
}

}  // namespace korv::generation
