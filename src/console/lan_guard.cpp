#include "console/lan_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>

#include "store/db/database.h"
#include "store/repository.h"
#include "store/settings/repository_settings.h"

namespace korv::console {

namespace {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
};

struct Network {
  bool v6;
  std::array<std::uint8_t, 16> bytes;
  int prefix;
};

std::optional<IpAddress> parse_address(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string value = *text;
  // A zone index ("fe80::1%eth0") names the interface, not the address.
  if (auto percent = value.find('%'); percent != std::string::npos) value.resize(percent);
  if (value.size() > 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, value.c_str(), &v4) == 1) {
    std::memcpy(address.bytes.data(), &v4, 4);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, value.c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&v6, kMappedPrefix, 12) == 0) {
    std::memcpy(address.bytes.data(), reinterpret_cast<const std::uint8_t*>(&v6) + 12, 4);
    return address;
  }
  address.v6 = true;
  std::memcpy(address.bytes.data(), &v6, 16);
  return address;
}

Network network(const char* text, int prefix) {
  auto parsed = parse_address(std::string(text));
  return Network{parsed->v6, parsed->bytes, prefix};
}

bool contains(const Network& net, const IpAddress& address) {
  if (net.v6 != address.v6) return false;
  int bits = net.prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

bool in_any(const std::vector<Network>& nets, const IpAddress& address) {
  return std::any_of(nets.begin(), nets.end(), [&](const Network& n) { return contains(n, address); });
}

// The blocks the IANA IPv4 and IPv6 special-purpose address registries mark as not globally
// reachable, and the globally reachable exceptions inside them.
const std::vector<Network>& not_global_networks() {
  static const std::vector<Network> nets = {
      network("0.0.0.0", 8),        network("10.0.0.0", 8),        network("127.0.0.0", 8),
      network("169.254.0.0", 16),   network("172.16.0.0", 12),     network("192.0.0.0", 24),
      network("192.0.0.170", 31),   network("192.0.2.0", 24),      network("192.168.0.0", 16),
      network("198.18.0.0", 15),    network("198.51.100.0", 24),   network("203.0.113.0", 24),
      network("240.0.0.0", 4),      network("255.255.255.255", 32),
      network("::1", 128),          network("::", 128),            network("64:ff9b:1::", 48),
      network("100::", 64),         network("2001::", 23),         network("2001:db8::", 32),
      network("2002::", 16),        network("3fff::", 20),         network("fc00::", 7),
      network("fe80::", 10),
  };
  return nets;
}

const std::vector<Network>& globally_reachable_exceptions() {
  static const std::vector<Network> nets = {
      network("192.0.0.9", 32),  network("192.0.0.10", 32),   network("2001:1::1", 128), network("2001:1::2", 128),
      network("2001:3::", 32),   network("2001:4:112::", 48), network("2001:20::", 28),  network("2001:30::", 28),
  };
  return nets;
}

bool is_private(const IpAddress& address) {
  return in_any(not_global_networks(), address) && !in_any(globally_reachable_exceptions(), address);
}

bool is_loopback(const IpAddress& address) {
  static const std::vector<Network> nets = {network("127.0.0.0", 8), network("::1", 128)};
  return in_any(nets, address);
}

const Network& shared_address_space() {
  static const Network net = network("100.64.0.0", 10);
  return net;
}

}  // namespace

bool is_loopback_client(const std::optional<std::string>& address) {
  auto parsed = parse_address(address);
  return parsed && is_loopback(*parsed);
}

bool is_private_address(const std::optional<std::string>& address) {
  auto parsed = parse_address(address);
  return parsed && is_private(*parsed);
}

bool is_shared_address_space(const std::optional<std::string>& address) {
  auto parsed = parse_address(address);
  return parsed && contains(shared_address_space(), *parsed);
}

bool in_local_segment(const std::optional<std::string>& address, const std::vector<std::string>& host_lan_addresses) {
  auto parsed = parse_address(address);
  if (!parsed) return false;
  if (contains(shared_address_space(), *parsed)) return true;
  if (parsed->v6) return false;
  for (const auto& host : host_lan_addresses) {
    auto host_address = parse_address(host);
    if (!host_address || host_address->v6) continue;
    if (contains(Network{false, host_address->bytes, 24}, *parsed)) return true;
  }
  return false;
}

bool admitted_from_lan(const std::optional<std::string>& address, const std::vector<std::string>& host_lan_addresses) {
  return (is_private_address(address) || is_shared_address_space(address)) &&
         in_local_segment(address, host_lan_addresses);
}

std::vector<std::string> filter_host_lan_addresses(const std::vector<std::string>& candidates) {
  std::set<std::string> kept;
  for (const auto& candidate : candidates) {
    auto parsed = parse_address(candidate);
    if (!parsed || parsed->v6 || !is_private(*parsed) || is_loopback(*parsed)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, parsed->bytes.data(), text, sizeof text);
    kept.insert(text);
  }
  return {kept.begin(), kept.end()};
}

std::vector<std::string> host_lan_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<std::string> candidates;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) candidates.emplace_back(text);
  }
  freeifaddrs(list);
  return filter_host_lan_addresses(candidates);
}

std::string machine_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool lan_access_enabled(const std::filesystem::path& root) {
  LocalDatabase database(root / "data" / "app" / "korvel.db");
  database.initialize();
  SchedulerRepository repository(database, root / "data" / "app" / "products", StoreOptions{.profiles_root = root / "profiles"});
  return repository.settings().get_settings().value("lan_access_enabled", false);
}

std::string web_bind_host(const std::filesystem::path& root) { return lan_access_enabled(root) ? "0.0.0.0" : "127.0.0.1"; }

}  // namespace korv::console
