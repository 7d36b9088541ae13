// The request check before any route: client classes, the LAN guard, and the Host and Origin
// rules, as tables. Peer and host addresses are injected; nothing reaches the network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/http_transport.h"
#include "console/lan_guard.h"

namespace korv::console {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct ClassCase {
  Opt address;
  bool loopback;
  bool is_private;
  bool shared;
};

TEST(ClientClasses, FollowTheSpecialPurposeRegistries) {
  const std::vector<ClassCase> cases = {
      {"127.0.0.1", true, true, false},
      {"127.8.9.10", true, true, false},
      {"::1", true, true, false},
      {"::ffff:127.0.0.1", true, true, false},
      {"10.1.2.3", false, true, false},
      {"172.16.0.1", false, true, false},
      {"172.31.255.255", false, true, false},
      {"172.32.0.1", false, false, false},
      {"192.168.1.77", false, true, false},
      {"169.254.10.10", false, true, false},
      {"0.1.2.3", false, true, false},
      {"192.0.0.8", false, true, false},
      {"192.0.0.9", false, false, false},  // globally reachable exception
      {"192.0.2.5", false, true, false},
      {"198.18.3.4", false, true, false},
      {"198.51.100.7", false, true, false},
      {"203.0.113.9", false, true, false},
      {"240.1.1.1", false, true, false},
      {"255.255.255.255", false, true, false},
      {"100.64.0.1", false, false, true},
      {"100.127.255.255", false, false, true},
      {"100.128.0.1", false, false, false},
      {"8.8.8.8", false, false, false},
      {"fc00::1", false, true, false},
      {"fd12:3456::1", false, true, false},
      {"fe80::1%eth0", false, true, false},
      {"2001:db8::1", false, true, false},
      {"2001:4860::8888", false, false, false},
      {"2606:4700::1111", false, false, false},
      {"::ffff:192.168.1.5", false, true, false},
      {"not-an-address", false, false, false},
      {"", false, false, false},
      {nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("<absent>"));
    EXPECT_EQ(is_loopback_client(c.address), c.loopback);
    EXPECT_EQ(is_private_address(c.address), c.is_private);
    EXPECT_EQ(is_shared_address_space(c.address), c.shared);
  }
}

TEST(ClientClasses, LocalSegmentIsTheSharedSpaceOrASlash24OfTheHost) {
  const std::vector<std::string> host = {"192.168.1.20", "10.0.5.3"};
  struct Case {
    Opt address;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"192.168.1.77", true},  {"192.168.1.255", true}, {"192.168.2.5", false}, {"10.0.5.200", true},
      {"10.0.6.1", false},     {"100.100.1.1", true},   {"8.8.8.8", false},     {"fd00::5", false},
      {"::ffff:192.168.1.9", true}, {nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("<absent>"));
    EXPECT_EQ(admitted_from_lan(c.address, host), c.admitted);
  }
  // No host addresses (the interfaces could not be read): only the shared address space.
  EXPECT_FALSE(admitted_from_lan(std::string("192.168.1.77"), {}));
  EXPECT_TRUE(admitted_from_lan(std::string("100.64.1.1"), {}));
}

TEST(HostLanAddresses, KeepPrivateNonLoopbackIpv4OnceSortedAsText) {
  EXPECT_EQ(filter_host_lan_addresses({"192.168.1.20", "127.0.1.1", "8.8.8.8", "10.0.0.2", "192.168.1.20", "fe80::1",
                                       "100.64.0.7", "172.20.0.1"}),
            (std::vector<std::string>{"10.0.0.2", "172.20.0.1", "192.168.1.20"}));
  for (const auto& address : host_lan_addresses()) {
    EXPECT_TRUE(is_private_address(address)) << address;
    EXPECT_FALSE(is_loopback_client(address)) << address;
  }
}

TEST(HostHeader, NameWithoutPort) {
  EXPECT_EQ(host_name_of("127.0.0.1:8766"), "127.0.0.1");
  EXPECT_EQ(host_name_of("LocalHost:1"), "localhost");
  EXPECT_EQ(host_name_of("[::1]:8766"), "[::1]");
  EXPECT_EQ(host_name_of("[::1]"), "[::1]");
  EXPECT_EQ(host_name_of("example.test"), "example.test");
}

enum class Peer { loopback, loopback_v6, lan, lan_shared, other_segment, public_v4, lan_v6, absent };
enum class Cookie { none, valid, stale };
enum class Outcome { pass, lan_refused, password_needed, foreign_site };

Opt peer_address(Peer peer) {
  switch (peer) {
    case Peer::loopback: return "127.0.0.1";
    case Peer::loopback_v6: return "::1";
    case Peer::lan: return "192.168.1.77";
    case Peer::lan_shared: return "100.100.1.1";
    case Peer::other_segment: return "192.168.2.5";
    case Peer::public_v4: return "8.8.8.8";
    case Peer::lan_v6: return "fd00::77";
    case Peer::absent: return nullopt;
  }
  return nullopt;
}

Outcome outcome_of(const std::optional<GuardRefusal>& refusal) {
  if (!refusal) return Outcome::pass;
  if (refusal->status == 401 && refusal->detail == LAN_PASSWORD_NEEDED) return Outcome::password_needed;
  if (refusal->status == 403 && refusal->detail == LAN_SEGMENT_REFUSED) return Outcome::lan_refused;
  if (refusal->status == 403 && refusal->detail == FOREIGN_SITE_REFUSED) return Outcome::foreign_site;
  ADD_FAILURE() << "unexpected refusal " << refusal->status << " " << refusal->detail;
  return Outcome::pass;
}

struct GuardCase {
  bool lan_bound;
  Peer peer;
  Opt host;
  Opt origin;
  std::string method;
  std::string path;
  Cookie cookie;
  Outcome expected;
};

TEST(RequestGuard, Table) {
  using enum Outcome;
  using enum Cookie;
  const Opt own = "127.0.0.1:8766";
  const Opt lan_host = "192.168.1.20:8766";
  const std::vector<GuardCase> cases = {
      // Loopback-bound console: every loopback request with a console name passes.
      {false, Peer::loopback, own, nullopt, "GET", "/api/settings", none, pass},
      {false, Peer::loopback, "localhost:8766", nullopt, "GET", "/", none, pass},
      {false, Peer::loopback, "LOCALHOST", nullopt, "GET", "/", none, pass},
      {false, Peer::loopback_v6, "[::1]:8766", nullopt, "GET", "/api/health", none, pass},
      {false, Peer::loopback, "korvel-host:8766", nullopt, "GET", "/", none, pass},  // machine's own name
      {false, Peer::loopback, "KORVEL-HOST", nullopt, "GET", "/", none, pass},
      {false, Peer::loopback, nullopt, nullopt, "POST", "/api/application/exit", none, pass},
      // DNS rebinding: the attacker's name reaches the loopback peer.
      {false, Peer::loopback, "evil.example:8766", nullopt, "GET", "/api/settings", none, foreign_site},
      {false, Peer::loopback, "evil.example", nullopt, "GET", "/", none, foreign_site},
      {false, Peer::loopback, "127.0.0.1.evil.example", nullopt, "GET", "/", none, foreign_site},
      {false, Peer::loopback, "", nullopt, "GET", "/", none, foreign_site},
      {true, Peer::loopback, "evil.example", nullopt, "GET", "/api/health", none, foreign_site},
      // Cross-site forgery: state changes must come from the console's own page.
      {false, Peer::loopback, own, "http://127.0.0.1:8766", "POST", "/api/application/exit", none, pass},
      {false, Peer::loopback, own, "http://evil.example", "POST", "/api/application/exit", none, foreign_site},
      {false, Peer::loopback, own, "null", "POST", "/api/application/exit", none, foreign_site},
      {false, Peer::loopback, own, "http://localhost:8766", "POST", "/api/backups/restore", none, foreign_site},
      {false, Peer::loopback, own, "https://127.0.0.1:8766", "PUT", "/api/settings", none, foreign_site},
      {false, Peer::loopback, own, "http://127.0.0.1:8767", "DELETE", "/api/products/x", none, foreign_site},
      {false, Peer::loopback, own, "http://127.0.0.1:8766", "PATCH", "/api/products/x", none, pass},
      {false, Peer::loopback, nullopt, "http://127.0.0.1:8766", "POST", "/api/application/exit", none, foreign_site},
      {false, Peer::loopback, own, "http://evil.example", "GET", "/api/settings", none, pass},
      {false, Peer::loopback, own, "http://evil.example", "HEAD", "/", none, pass},
      {false, Peer::loopback, own, "null", "OPTIONS", "/api/settings", none, pass},
      // Loopback-bound, the peer never is remote; the guard still lets the request on.
      {false, Peer::public_v4, "example", nullopt, "GET", "/", none, pass},
      // LAN-bound: loopback is the host itself.
      {true, Peer::loopback, own, nullopt, "GET", "/api/settings", none, pass},
      {true, Peer::loopback, own, "http://127.0.0.1:8766", "POST", "/api/lan-access/logout", none, pass},
      // LAN-bound: clients of the host's segment.
      {true, Peer::lan, lan_host, nullopt, "GET", "/", none, pass},
      {true, Peer::lan, lan_host, nullopt, "GET", "/assets/app.js", none, pass},
      {true, Peer::lan, lan_host, nullopt, "GET", "/api/health", none, pass},
      {true, Peer::lan, lan_host, "http://192.168.1.20:8766", "POST",
       "/api/lan-access/login", none, pass},
      {true, Peer::lan, lan_host, nullopt, "GET", "/api/settings", none, password_needed},
      {true, Peer::lan, lan_host, nullopt, "GET", "/api/settings", stale, password_needed},
      {true, Peer::lan, lan_host, nullopt, "POST", "/api/lan-access/logout", none, password_needed},
      {true, Peer::lan, lan_host, nullopt, "GET", "/apiary", none, password_needed},
      {true, Peer::lan, lan_host, nullopt, "GET", "/api/settings", valid, pass},
      {true, Peer::lan, lan_host, "http://192.168.1.20:8766", "PUT", "/api/settings", valid, pass},
      {true, Peer::lan, lan_host, "http://evil.example", "PUT", "/api/settings", valid, foreign_site},
      {true, Peer::lan, lan_host, "null", "POST", "/api/lan-access/login", none, foreign_site},
      // Any Host is fine for a LAN peer: the guard and the cookie protect it.
      {true, Peer::lan, "anything.example", nullopt, "GET", "/api/settings", valid, pass},
      {true, Peer::lan_shared, "100.64.0.1:8766", nullopt, "GET", "/api/health", none, pass},
      {true, Peer::lan_shared, "100.64.0.1:8766", nullopt, "GET", "/api/settings", none, password_needed},
      // LAN-bound: everyone else, for every path.
      {true, Peer::other_segment, lan_host, nullopt, "GET", "/", none, lan_refused},
      {true, Peer::other_segment, lan_host, nullopt, "GET", "/api/health", none, lan_refused},
      {true, Peer::other_segment, lan_host, nullopt, "POST", "/api/lan-access/login", valid, lan_refused},
      {true, Peer::public_v4, lan_host, nullopt, "GET", "/", valid, lan_refused},
      {true, Peer::lan_v6, lan_host, nullopt, "GET", "/", none, lan_refused},
      {true, Peer::absent, lan_host, nullopt, "GET", "/", none, lan_refused},
  };

  int host_lookups = 0;
  GuardContext context;
  context.host_lan_addresses = [&] {
    ++host_lookups;
    return std::vector<std::string>{"192.168.1.20"};
  };
  context.session_known = [](const std::string& token) { return token == "valid-token"; };
  context.machine_host_name = "korvel-host";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.method + " " + c.path + " Host=" + c.host.value_or("<none>") +
                 " Origin=" + c.origin.value_or("<none>"));
    context.lan_bound = c.lan_bound;
    RequestFacts request;
    request.peer_address = peer_address(c.peer);
    request.host = c.host;
    request.origin = c.origin;
    request.method = c.method;
    request.path = c.path;
    if (c.cookie == Cookie::valid) request.session_token = "valid-token";
    if (c.cookie == Cookie::stale) request.session_token = "deleted-token";
    EXPECT_EQ(outcome_of(check_request(request, context)), c.expected);
  }
  EXPECT_GT(host_lookups, 0);
}

TEST(RequestGuard, LoopbackAndLocalRequestsNeverLookUpTheHostOrTheStore) {
  GuardContext context;
  context.lan_bound = true;
  context.host_lan_addresses = []() -> std::vector<std::string> {
    ADD_FAILURE() << "host addresses looked up for loopback";
    return {};
  };
  context.session_known = [](const std::string&) {
    ADD_FAILURE() << "session looked up for loopback";
    return false;
  };
  RequestFacts request{std::string("127.0.0.1"), std::string("127.0.0.1:1"), nullopt, "GET", "/api/settings", nullopt};
  EXPECT_FALSE(check_request(request, context));
}

TEST(RequestGuard, EmptySessionTokenIsNeverKnown) {
  const auto anything = [](const std::string&) { return true; };
  EXPECT_FALSE(session_is_valid(std::string(""), anything));
  EXPECT_FALSE(session_is_valid(nullopt, anything));
  EXPECT_TRUE(session_is_valid(std::string("t"), anything));
}

}  // namespace
}  // namespace korv::console
