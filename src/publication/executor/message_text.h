#pragma once
// Small text helpers of the executor's messages and traces.
#include <exception>
#include <string>
#include <vector>

#include "store/base/text.h"

namespace korv::publication {

// An error's text for a message or trace: valid UTF-8, at most `limit` code points.
inline std::string cut_error(const std::exception& e, std::size_t limit = 200) {
  return text::cut(text::sanitize_utf8(e.what()), limit);
}

inline std::string joined(const std::vector<std::string>& values, const std::string& separator = ", ") {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += separator;
    out += value;
  }
  return out;
}

// Every Unicode white-space character removed.
inline std::string without_whitespace(const std::string& value) {
  std::string valid = text::sanitize_utf8(value);
  std::string out;
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t c = text::decode_at(valid, pos);
    if (!text::is_unicode_space(c)) out.append(valid, start, pos - start);
  }
  return out;
}

}  // namespace korv::publication
