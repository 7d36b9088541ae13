#include "console/multipart.h"

#include <algorithm>
#include <cctype>

namespace korv::console {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="a"; filename="b.png"`, keys
// lower-cased; quoted values unquoted (backslash escapes undone).
std::vector<std::pair<std::string, std::string>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    const std::size_t semi = value.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string key = lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text += value[j++];
      }
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      text = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(text));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// filename*=UTF-8''%E5%9B%BE.png (RFC 5987); nullopt for another charset or bad escapes.
std::optional<std::string> extended_value(const std::string& value) {
  const std::size_t quote = value.find("''");
  if (quote == std::string::npos || lower(value.substr(0, quote)) != "utf-8") return std::nullopt;
  std::string out;
  for (std::size_t i = quote + 2; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size() || hex_value(value[i + 1]) < 0 || hex_value(value[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

bool is_multipart_form(std::string_view content_type) {
  const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
  return type == "multipart/form-data";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  if (!is_multipart_form(content_type)) return std::nullopt;
  for (const auto& [key, value] : header_parameters(content_type)) {
    // RFC 2046: 1 to 70 characters.
    if (key == "boundary" && !value.empty() && value.size() <= 70) return value;
  }
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, PartStart on_part, PartBytes on_bytes)
    : delimiter_("\r\n--" + boundary), on_part_(std::move(on_part)), on_bytes_(std::move(on_bytes)) {
  // The first boundary may open the body without a line break before it.
  pending_ = "\r\n";
}

void MultipartParser::parse_headers(std::string_view block) {
  UploadPart part;
  bool disposition = false;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("a part header without a colon");
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      disposition = true;
      std::optional<std::string> extended;
      for (const auto& [key, text] : header_parameters(value)) {
        if (key == "name") part.name = text;
        if (key == "filename") part.filename = text;
        if (key == "filename*") extended = extended_value(text);
      }
      if (extended) part.filename = *extended;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) throw MultipartError("a part without Content-Disposition");
  on_part_(part);
}

void MultipartParser::feed(std::string_view data) {
  pending_.append(data);
  for (;;) {
    switch (state_) {
      case State::preamble: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of the delimiter.
          if (pending_.size() > delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size());
          return;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::epilogue;
          pending_.clear();
          return;
        }
        // Transport padding (spaces, tabs) may follow a delimiter before its line break.
        const std::size_t line_end = pending_.find("\r\n");
        if (line_end == std::string::npos) {
          if (pending_.find_first_not_of(" \t") != std::string::npos) throw MultipartError("text after a boundary");
          return;
        }
        if (pending_.find_first_not_of(" \t") < line_end) throw MultipartError("text after a boundary");
        pending_.erase(0, line_end + 2);
        state_ = State::headers;
        break;
      }
      case State::headers: {
        const std::size_t end = pending_.find("\r\n\r\n");
        const bool empty_block = pending_.compare(0, 2, "\r\n") == 0;
        if (end == std::string::npos && !empty_block) {
          if (pending_.size() > PART_HEADER_MAX_BYTES) throw MultipartError("a part header over the limit");
          return;
        }
        if (empty_block) throw MultipartError("a part without Content-Disposition");
        if (end > PART_HEADER_MAX_BYTES) throw MultipartError("a part header over the limit");
        parse_headers(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 4);
        state_ = State::data;
        break;
      }
      case State::data: {
        const std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Everything but a possible beginning of the delimiter is the part's.
          if (pending_.size() > delimiter_.size()) {
            const std::size_t keep = delimiter_.size() - 1;
            const std::size_t give = pending_.size() - keep;
            on_bytes_(std::string_view(pending_).substr(0, give));
            pending_.erase(0, give);
          }
          return;
        }
        if (at > 0) on_bytes_(std::string_view(pending_).substr(0, at));
        pending_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::epilogue:
        pending_.clear();
        return;
    }
  }
}

void MultipartParser::finish() const {
  if (state_ != State::epilogue) throw MultipartError("the body ends before the closing boundary");
}

}  // namespace korv::console
