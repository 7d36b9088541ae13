/*
 * Gives routes their lookups over a request and their ways to fill an answer, and turns route
 * patterns into regular expressions. The lookups search what has already been put into the
 * request's fields and report a missing item as nullopt, nullptr or an empty list, except
 * path_param, which throws. The answer methods only set fields: nothing is opened or sent here,
 * and the server reads those fields once the handler has returned.
 */
#include "console/http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "store/base/text.h"

namespace korv::console {

namespace {

// The casts are needed because std::tolower is undefined for negative values, which bytes above
// 127 become where char is signed.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Indent -1 gives one compact line, and the false leaves non-ASCII text as UTF-8 rather than
// escape sequences.
std::string dump_json(const auto& value) {
  // Outside text may hold invalid UTF-8; it is replaced rather than failing the answer.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
  std::vector<std::string> values;
  auto [first, last] = query.equal_range(std::string(name));
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

const std::string& Request::path_param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  if (it == path_params.end()) throw std::out_of_range("route has no parameter " + std::string(name));
  return it->second;
}

// Returns the first pair whose name matches exactly, case included. With `a=1; b="x"` a lookup of
// b cuts off a=1 at the semicolon, trims the space before b and returns x without its quotes.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view pair = trim_ascii(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const std::size_t eq = pair.find('=');
      // A piece without '=' is passed over, including the empty one between two semicolons.
      if (eq == std::string_view::npos) continue;
      if (trim_ascii(pair.substr(0, eq)) == name) {
        std::string_view cookie_value = trim_ascii(pair.substr(eq + 1));
        // The length check keeps a value that is one lone quote from being taken as both the
        // opening and the closing one.
        if (cookie_value.size() >= 2 && cookie_value.front() == '"' && cookie_value.back() == '"') {
          cookie_value = cookie_value.substr(1, cookie_value.size() - 2);
        }
        return std::string(cookie_value);
      }
    }
  }
  return std::nullopt;
}

const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& f : files) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

void Response::json(const nlohmann::json& value, int status_code) {
  status = status_code;
  body = dump_json(value);
  content_type = "application/json";
}

void Response::json(const nlohmann::ordered_json& value, int status_code) {
  status = status_code;
  body = dump_json(value);
  content_type = "application/json";
}

void Response::text(std::string content, std::string type, int status_code) {
  status = status_code;
  body = std::move(content);
  content_type = std::move(type);
}

// The content type is emptied too, because serialize_head writes that header whenever the field is
// not empty.
void Response::no_content() {
  status = 204;
  body.clear();
  content_type.clear();
}

// Keeps the spelling of the entry it replaces. Repeated calls for one name leave one header, so a
// header that has to appear twice must be appended to headers directly.
void Response::set_header(std::string name, std::string value) {
  for (auto& header : headers) {
    if (iequals(header.first, name)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::send_file(std::filesystem::path path, std::string type) {
  status = 200;
  // Must come before path is moved from on the next line, since content_type_for reads it.
  content_type = type.empty() ? content_type_for(path) : std::move(type);
  file = std::move(path);
  body.clear();
}

// Turns "/files/{id}.json" into "/files/([^/]+)\.json" with the single name id. Literal
// parentheses are escaped and open no group, so capture group n belongs to names[n - 1].
std::pair<std::string, std::vector<std::string>> compile_route_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /: " + pattern);
  std::string regex;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      if (close == std::string::npos) throw std::invalid_argument("unclosed parameter in route pattern: " + pattern);
      std::string name = pattern.substr(i + 1, close - i - 1);
      const bool valid = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                         std::all_of(name.begin(), name.end(), [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                         });
      if (!valid) throw std::invalid_argument("bad parameter name in route pattern: " + pattern);
      names.push_back(std::move(name));
      regex += "([^/]+)";
      // Lands on the closing brace, which the loop's ++i then steps past.
      i = close;
    } else if (c == '}') {
      throw std::invalid_argument("stray } in route pattern: " + pattern);
    } else if (std::string_view("\\^$.|?*+()[]").find(c) != std::string_view::npos) {
      regex += '\\';
      regex += c;
    } else {
      regex += c;
    }
  }
  return {regex, names};
}

std::string content_type_for(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  // Only the last extension counts, so "a.tar.zip" is looked up as ".zip". A bare ".html" has no
  // extension for std::filesystem and gets the fallback.
  auto it = types.find(text::to_lower_ascii(path.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace korv::console
