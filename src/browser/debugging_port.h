#pragma once
// The port-based way to reach a Chrome: a DevTools port on the loopback interface, its
// "/json/version" probe and a WebSocket attachment. Used only where Chrome cannot be started
// with the pipe; the normal launch opens no port.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "browser/transport.h"

namespace korv::browser {

// A port the system had free a moment ago on 127.0.0.1 (not held: another program may take it).
int reserve_loopback_port();

struct VersionProbe {
  bool answered = false;          // false: connection or network error
  std::string websocket_url;      // "webSocketDebuggerUrl" of the answer
};
// GET "/json/version" of http://127.0.0.1:<port> with a time-out.
VersionProbe probe_json_version(int port, std::chrono::milliseconds timeout);

// A WebSocket connection to a DevTools address ("ws://127.0.0.1:<port>/devtools/browser/<id>"),
// without an Origin header, which Chrome would refuse.
std::unique_ptr<Transport> make_websocket_transport(const std::string& websocket_url,
                                                    std::chrono::milliseconds timeout);

}  // namespace korv::browser
