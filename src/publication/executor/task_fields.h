#pragma once
// Reading a task record's fields as texts: absent and null are empty, numbers their written form.
#include <nlohmann/json.hpp>

#include <string>

namespace korv::publication {

inline std::string task_text(const nlohmann::ordered_json& task, const char* key, const std::string& fallback = "") {
  auto it = task.find(key);
  if (it == task.end() || it->is_null()) return fallback;
  std::string value = it->is_string() ? it->get<std::string>() : it->dump();
  return value.empty() ? fallback : value;
}

}  // namespace korv::publication
