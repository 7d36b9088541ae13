#include "console/http_transport.h"

#include "console/lan_guard.h"
#include "store/base/text.h"

namespace korv::console {

namespace {

// A page on another site may make the operator's browser send requests to the console, and a
// DNS-rebinding page may even read the answers: its requests reach the loopback peer with the
// attacker's host name. Only the console's own names are accepted from loopback.
bool loopback_host_allowed(const std::optional<std::string>& host, const std::string& own_host_name) {
  if (!host) return true;
  const std::string name = host_name_of(*host);
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
  return !own_host_name.empty() && name == text::to_lower_ascii(own_host_name);
}

bool is_safe_method(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A state-changing request that names its origin must come from the console's own page,
// whose origin is the address it was loaded from.
bool origin_allowed(const RequestFacts& request) {
  if (is_safe_method(request.method) || !request.origin) return true;
  if (!request.host) return false;
  return text::to_lower_ascii(*request.origin) == "http://" + text::to_lower_ascii(*request.host);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string host_name_of(const std::string& host) {
  std::string value = host;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close != std::string::npos) value.resize(close + 1);
  } else if (const std::size_t colon = value.rfind(':'); colon != std::string::npos) {
    value.resize(colon);
  }
  return text::to_lower_ascii(value);
}

bool session_is_valid(const std::optional<std::string>& token, const std::function<bool(const std::string&)>& session_known) {
  if (!token || token->empty() || !session_known) return false;
  return session_known(*token);
}

std::optional<GuardRefusal> check_request(const RequestFacts& request, const GuardContext& context) {
  const bool loopback = is_loopback_client(request.peer_address);
  if (!context.lan_bound || loopback) {
    if (loopback && !loopback_host_allowed(request.host, context.machine_host_name)) {
      return GuardRefusal{403, FOREIGN_SITE_REFUSED};
    }
  } else {
    const std::vector<std::string> host_addresses =
        context.host_lan_addresses ? context.host_lan_addresses() : std::vector<std::string>{};
    if (!admitted_from_lan(request.peer_address, host_addresses)) return GuardRefusal{403, LAN_SEGMENT_REFUSED};
    const bool open_api_path = request.path == "/api/health" || request.path == "/api/lan-access/login";
    if (starts_with(request.path, "/api") && !open_api_path &&
        !session_is_valid(request.session_token, context.session_known)) {
      return GuardRefusal{401, LAN_PASSWORD_NEEDED};
    }
  }
  if (!origin_allowed(request)) return GuardRefusal{403, FOREIGN_SITE_REFUSED};
  return std::nullopt;
}

}  // namespace korv::console
