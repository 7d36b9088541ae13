#include "console/byte_ranges.h"

#include <cctype>
#include <string_view>

namespace korv::console {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; nullopt for anything else, an empty text or an overflow.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool unit_is_bytes(std::string_view unit) {
  if (unit.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(unit[i])) != "bytes"[i]) return false;
  }
  return true;
}

}  // namespace

ByteRange choose_byte_range(const std::optional<std::string>& range_header, std::uint64_t size) {
  const ByteRange whole{ByteRange::Kind::whole, 0, size};
  if (!range_header) return whole;
  std::string_view header = trim(*range_header);
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !unit_is_bytes(trim(header.substr(0, equals)))) return whole;
  const std::string_view spec = trim(header.substr(equals + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));

  if (first_text.empty()) {
    // The final n bytes.
    const auto suffix = parse_position(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
    const std::uint64_t length = *suffix < size ? *suffix : size;
    return ByteRange{ByteRange::Kind::partial, size - length, length};
  }
  const auto first = parse_position(first_text);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_position(last_text);
    if (!given || *given < *first) return whole;
    if (*given < last) last = *given;
  }
  if (*first >= size) return ByteRange{ByteRange::Kind::unsatisfiable, 0, 0};
  return ByteRange{ByteRange::Kind::partial, *first, last - *first + 1};
}

std::string content_range_header(const ByteRange& range, std::uint64_t size) {
  if (range.kind != ByteRange::Kind::partial) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace korv::console
