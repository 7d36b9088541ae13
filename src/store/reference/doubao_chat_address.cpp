#include "store/reference/doubao_chat_address.h"

#include <string>

namespace korv {

namespace {

constexpr std::string_view SCHEME = "https://";
constexpr std::string_view CHAT_PATH = "/chat/";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-';
}

}  // namespace

bool is_canonical_doubao_chat_address(std::string_view address) {
  // Browsers treat a backslash like a slash and drop white space and control characters, so the
  // host they open could differ from the one read here: such addresses are refused outright.
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\') return false;
  }
  if (address.size() < SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i)
    if (lower(address[i]) != SCHEME[i]) return false;
  std::string_view rest = address.substr(SCHEME.size());

  const std::size_t host_end = rest.find_first_of("/?#");
  std::string host;
  for (char c : rest.substr(0, host_end)) {
    const char l = lower(c);
    // User information ("@"), a port (":") and percent-encoding all fail here.
    if (!is_host_character(l)) return false;
    host.push_back(l);
  }
  const std::string_view web_host = DOUBAO_WEB_HOST;
  const bool host_ok = host == web_host || (host.size() > web_host.size() + 1 && host.ends_with(web_host) &&
                                            host[host.size() - web_host.size() - 1] == '.');
  if (!host_ok || host_end == std::string_view::npos) return false;

  rest = rest.substr(host_end);
  const std::size_t path_end = rest.find_first_of("?#");
  const std::string_view path = rest.substr(0, path_end);
  if (!path.starts_with(CHAT_PATH)) return false;
  const std::string_view number = path.substr(CHAT_PATH.size());
  if (number.empty()) return false;
  for (char c : number)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace korv
