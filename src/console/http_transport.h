#pragma once
// The one check every request passes before any route, page files included: the Host name of
// loopback requests (against DNS rebinding), the LAN access guard for remote peers, and the
// Origin of state-changing requests (against cross-site forgery from any page the operator's
// browser shows).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korv::console {

inline constexpr const char* LAN_SESSION_COOKIE = "korvel_lan_session";
inline constexpr long long LAN_SESSION_COOKIE_MAX_AGE = 315360000;

inline constexpr const char* LAN_SEGMENT_REFUSED = "仅允许与主机处于同一局域网网段的设备访问";
inline constexpr const char* LAN_PASSWORD_NEEDED = "请先输入局域网访问密码";
inline constexpr const char* FOREIGN_SITE_REFUSED = "拒绝来自其他网站的请求";

// What the transport knows of one request before routing.
struct RequestFacts {
  std::optional<std::string> peer_address;
  std::optional<std::string> host;    // the Host header as sent
  std::optional<std::string> origin;  // the Origin header as sent
  std::string method;
  std::string path;
  std::optional<std::string> session_token;  // the LAN session cookie
};

// What the check consults; the two lookups run only when a step needs them.
struct GuardContext {
  bool lan_bound = false;
  std::function<std::vector<std::string>()> host_lan_addresses;
  std::function<bool(const std::string& token)> session_known;
  std::string machine_host_name;
};

struct GuardRefusal {
  int status;
  std::string detail;
};

// Nothing when the request may reach the routes; otherwise the answer {"detail": ...}.
std::optional<GuardRefusal> check_request(const RequestFacts& request, const GuardContext& context);

// The cookie's token is a known session; an empty or missing token never is.
bool session_is_valid(const std::optional<std::string>& token, const std::function<bool(const std::string&)>& session_known);

// The name part of a Host value (port removed, brackets of an IPv6 literal kept), lower-cased.
std::string host_name_of(const std::string& host);

}  // namespace korv::console
