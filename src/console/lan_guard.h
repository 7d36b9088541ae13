#pragma once
// Which clients may use a LAN-bound console: the classes of a peer address, the host's own
// LAN addresses, and the bind decision read once at console start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::console {

// Every class is false for an absent or unparsable address. An IPv4 address written in the
// IPv4-mapped IPv6 form (::ffff:a.b.c.d) is judged as the IPv4 address it carries.

// 127.0.0.0/8 or ::1. Also the test of every host-only endpoint.
bool is_loopback_client(const std::optional<std::string>& address);
// Not globally reachable by the IANA special-purpose registries (RFC 1918 blocks, loopback,
// link-local, documentation, benchmarking, reserved...); 100.64.0.0/10 is not among them.
bool is_private_address(const std::optional<std::string>& address);
// 100.64.0.0/10.
bool is_shared_address_space(const std::optional<std::string>& address);
// In 100.64.0.0/10, or in the /24 network of one of the host LAN addresses.
bool in_local_segment(const std::optional<std::string>& address, const std::vector<std::string>& host_lan_addresses);
// (private or shared address space) and in a local segment.
bool admitted_from_lan(const std::optional<std::string>& address, const std::vector<std::string>& host_lan_addresses);

// Keeps the IPv4 addresses that are private and not loopback, without duplicates, sorted as text.
std::vector<std::string> filter_host_lan_addresses(const std::vector<std::string>& candidates);
// The host's own LAN addresses, read from its network interfaces (resolving the host name
// gives only 127.0.1.1 on Debian). Empty when the interfaces cannot be read.
std::vector<std::string> host_lan_addresses();
// The machine's own host name ("" when unknown).
std::string machine_host_name();

// Whether the `lan_access_enabled` setting of the data root's store is on; opens the store and
// runs its schema set-up first.
bool lan_access_enabled(const std::filesystem::path& root);
// "0.0.0.0" when LAN access is on, else "127.0.0.1".
std::string web_bind_host(const std::filesystem::path& root);

}  // namespace korv::console
