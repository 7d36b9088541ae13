/*
 * Finds a free loopback port, asks a port for its DevTools WebSocket address, and opens a message
 * transport to such an address. The two port helpers run on the caller's thread with an io_context
 * of their own. The transport connects on the caller's thread, then gives its stream to one
 * thread; send, receive and close post their work there and wait for the result. Once closed, it
 * stays closed.
 */
#include "browser/debugging_port.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "browser/errors.h"

namespace korv::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Binding to port 0 makes the system choose a free port, which is read back before the socket
// closes. The port is not held after the return.
int reserve_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  int port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

VersionProbe probe_json_version(int port, std::chrono::milliseconds timeout) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request{http::verb::get, "/json/version", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  // The handlers refer to these locals, which is valid because io.run() returns only after the
  // chain of connect, write and read has ended.
  beast::error_code outcome = asio::error::would_block;
  // One time limit covers the whole chain: with 500 ms, a connect that takes 200 ms leaves 300 ms
  // for the request and the answer.
  stream.expires_after(timeout);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      outcome = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        outcome = ec;
        return;
      }
      http::async_read(stream, buffer, response,
                       [&](beast::error_code ec, std::size_t) { outcome = ec; });
    });
  });
  io.run();
  VersionProbe probe;
  if (outcome) return probe;
  // Means that an HTTP response arrived, whatever its status or body. A body that is not a JSON
  // object leaves websocket_url unset.
  probe.answered = true;
  auto body = nlohmann::json::parse(response.body(), nullptr, false);
  if (body.is_object()) probe.websocket_url = body.value("webSocketDebuggerUrl", "");
  return probe;
}

namespace {

// Beast's WebSocket stream allows one read and one write in flight at once only through its
// asynchronous interface on one strand: the synchronous calls of the reader thread and of a
// sending caller would share the stream's state unguarded. So one thread of its own runs every
// operation, and `send` and `receive` wait for theirs.
class WebSocketTransport : public Transport {
 public:
  WebSocketTransport(const std::string& host, const std::string& port, const std::string& target,
                     std::chrono::milliseconds timeout)
      : ws_(io_) {
    tcp::resolver resolver(io_);
    auto results = resolver.resolve(host, port);
    beast::get_lowest_layer(ws_).expires_after(timeout);
    beast::get_lowest_layer(ws_).connect(results);
    beast::get_lowest_layer(ws_).expires_never();
    // Screenshots and page captures are large single messages.
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.handshake(host + ":" + port, target);
    ws_.text(true);
    // Started last, because the calls above use the stream directly from the constructing thread.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~WebSocketTransport() override {
    close();
    work_.reset();
    io_.stop();
    // A thread cannot join itself, and destroying a joinable std::thread terminates the program,
    // so on its own thread it is detached instead.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
  }

  void send(const std::string& message) override {
    std::promise<beast::error_code> done;
    auto written = done.get_future();
    // The lambdas capture message and done by reference; both stay alive because send waits for
    // the write to end.
    asio::post(io_, [&] {
      ws_.async_write(asio::buffer(message), [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    // The order matters: get() on a result that never arrives would block forever, so it is called
    // only once settled reports true.
    if (!settled(written) || written.get()) throw BrowserClosedError();
  }

  std::optional<std::string> receive() override {
    beast::flat_buffer buffer;
    std::promise<beast::error_code> done;
    auto read = done.get_future();
    asio::post(io_, [&] { ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done.set_value(ec); }); });
    // A failed read and a stopped thread look the same to the caller: an empty result, which ends
    // the reading.
    if (!settled(read) || read.get()) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  void close() override {
    {
      std::lock_guard<std::mutex> lock(close_mutex_);
      if (closed_) return;
      closed_ = true;
    }
    // On the stream's own thread, so that the operations in flight end with an error.
    std::promise<void> done;
    auto shut = done.get_future();
    asio::post(io_, [&] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      done.set_value();
    });
    // On the stream's own thread the posted handler can run only after this call returns, so
    // waiting for it here would never end.
    if (thread_.get_id() != std::this_thread::get_id()) settled(shut);
  }

 private:
  // Waits for an operation of the stream's thread; false once that thread has stopped.
  template <class Future>
  bool settled(Future& future) {
    // A stopped io_context runs no more handlers, so the promise might never be set. Checking
    // every 100 ms turns that into false.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (io_.stopped()) return false;
    }
    return true;
  }

  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  // Keeps io_.run() from returning while no read or write is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  websocket::stream<beast::tcp_stream> ws_;
  std::thread thread_;
  std::mutex close_mutex_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> make_websocket_transport(const std::string& websocket_url,
                                                    std::chrono::milliseconds timeout) {
  // Captures host, port and path, all required: localhost, 9222 and /devtools/browser/ab, for
  // example. Other schemes, or a missing port or path, are refused.
  static const std::regex pattern(R"(^ws://([^/:]+):(\d+)(/.*)$)");
  std::smatch match;
  if (!std::regex_match(websocket_url, match, pattern)) {
    throw BrowserError("Not a DevTools WebSocket address: " + websocket_url);
  }
  try {
    return std::make_unique<WebSocketTransport>(match[1], match[2], match[3], timeout);
  } catch (const beast::system_error& e) {
    throw BrowserError("Could not attach to " + websocket_url + ": " + e.code().message());
  }
}

}  // namespace korv::browser
