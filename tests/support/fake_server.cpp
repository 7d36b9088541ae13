/*
 * Runs a test HTTP or HTTPS server on blocking sockets. The constructor makes a certificate if
 * asked, binds, and starts a thread that accepts connections and hands each to its own thread.
 * There serve() does the TLS handshake and exchange() loops over requests: it builds a
 * FakeRequest, has answer() record and route it, and writes the FakeResponse back. One mutex
 * guards the routes, the record, the open sockets and the stop flag; one condition variable
 * announces both new requests and the stop. Certificate and port are settled before the first
 * thread starts, so they are read without the lock.
 */
#include "support/fake_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/base/text.h"
#include "support/child_run.h"
#include "support/temp_dir.h"

namespace korv::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because this form of std::equal takes no end for b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_ipv4_literal(const std::string& name) {
  boost::system::error_code error;
  // The error_code overload reports a host name such as "localhost" through error instead of
  // throwing.
  const auto address = asio::ip::make_address(name, error);
  return !error && address.is_v4();
}

// The base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chrome's SPKI list takes it.
std::string spki_hash_of(const std::filesystem::path& certificate) {
  std::FILE* file = std::fopen(certificate.c_str(), "r");
  if (!file) throw std::runtime_error("cannot read " + certificate.string());
  X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!x509) throw std::runtime_error("not a PEM certificate: " + certificate.string());
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, so it has to be
  // released with OPENSSL_free. The key from X509_get0_pubkey is borrowed from the certificate and
  // is not freed separately.
  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(X509_get0_pubkey(x509), &der);
  X509_free(x509);
  if (der_length <= 0) throw std::runtime_error("certificate without a public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(der_length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) throw std::runtime_error("SHA-256 failed");
  // Base64 turns 3 bytes into 4 characters, rounded up, and EVP_EncodeBlock adds a terminating
  // NUL. For the 32-byte digest that is 4 * 11 + 1 = 45 bytes; the call returns 44, and the resize
  // drops the NUL.
  std::string encoded(4 * ((digest_length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_length));
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Returns nullopt when the name is absent. When the query repeats a name, find() may give any one
// of its values; a handler that cares about repeats has to read `query` itself.
std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
  const auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body); }

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
  FakeResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", std::move(content_type));
  return response;
}

FakeResponse FakeResponse::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

FakeResponse FakeResponse::json(const nlohmann::json& value, int status) {
  return text(value.dump(), status, "application/json");
}

// Appends without replacing, so a second Content-Type after text() or json() is sent as a second
// field. Returns the object itself so that calls can be chained.
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The state shared by the accept thread, the connection threads and the test's own thread. It
// lives on the heap at a fixed address, which the threads hold as a plain pointer, so it must
// outlive them; ~FakeServer joins them all first.
struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    FakeHandler handler;
  };

  explicit Impl(FakeServerOptions given) : options(std::move(given)), acceptor(io) {}

  FakeServerOptions options;
  std::optional<TempDir> key_dir;
  std::optional<ssl::context> tls_context;
  std::string spki;

  // Must stay declared before the acceptor, which is constructed from it.
  asio::io_context io;
  tcp::acceptor acceptor;
  int bound_port = 0;
  std::thread accept_thread;

  // Guards the members below it. It is never held while a handler runs or while bytes are read or
  // written, or one slow client would stall the others.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<FakeRequest> recorded;
  // Native handles of the connections being served, kept so that the destructor can wake threads
  // blocked on them. A handle is added before its thread starts and removed before the socket is
  // closed.
  std::set<int> open_sockets;
  // Finished threads stay in the list until the destructor joins them.
  std::list<std::thread> connection_threads;
  std::size_t accepted = 0;

  void make_certificate();
  void accept_loop();
  void serve(tcp::socket socket);
  template <class Stream>
  void exchange(Stream& stream);
  FakeResponse answer(const FakeRequest& request);
  bool pause(std::chrono::milliseconds duration);
};

// Has openssl write a key and a self-signed certificate into a temporary directory, then loads
// both into tls_context. serve() takes the presence of tls_context as the sign to speak TLS, so
// this has to finish before the accept thread starts.
void FakeServer::Impl::make_certificate() {
  key_dir.emplace("korv-fake-server");
  const auto key = *key_dir / "key.pem";
  const auto certificate = *key_dir / "cert.pem";
  std::vector<std::string> names = options.host_names;
  // Added last so that names.front() is the first requested host, and still exists when none was
  // requested; the common name is then localhost.
  names.push_back("localhost");
  std::string alternative = "subjectAltName=IP:127.0.0.1";
  for (const auto& name : names) alternative += (is_ipv4_literal(name) ? ",IP:" : ",DNS:") + name;
  const auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes", "-days", "2", "-subj", "/CN=" + names.front(), "-addext", alternative,
                                 "-keyout", key.string(), "-out", certificate.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.output);
  tls_context.emplace(ssl::context::tls_server);
  tls_context->use_certificate_chain_file(certificate.string());
  tls_context->use_private_key_file(key.string(), ssl::context::pem);
  spki = spki_hash_of(certificate);
}

void FakeServer::Impl::accept_loop() {
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    // The stop flag is tested under the same lock that registers the connection. A connection is
    // therefore either in open_sockets when the destructor walks it, or dropped here, where the
    // local socket closes itself.
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (error) continue;
    ++accepted;
    open_sockets.insert(socket.native_handle());
    connection_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void FakeServer::Impl::serve(tcp::socket socket) {
  // Read before the socket may be moved into the TLS stream, since a moved-from socket no longer
  // has the handle.
  const int handle = socket.native_handle();
  // Declared outside the try block so that the socket it takes over can still be closed after an
  // exception.
  std::optional<ssl::stream<tcp::socket>> secure;
  try {
    if (tls_context) {
      secure.emplace(std::move(socket), *tls_context);
      boost::system::error_code error;
      secure->handshake(ssl::stream_base::server, error);
      // No TLS close: waiting for the peer's close_notify could hold the thread; the socket is
      // closed below.
      if (!error) exchange(*secure);
    } else {
      exchange(socket);
    }
  } catch (const std::exception&) {
    // A client that went away mid-answer; nothing to report.
  }
  tcp::socket& plain = secure ? secure->next_layer() : socket;
  // Erasing the handle and closing the socket happen under one lock. Otherwise the system could
  // give the closed number to another descriptor while it was still listed, and the destructor
  // would shut down the wrong one.
  std::lock_guard lock(mutex);
  open_sockets.erase(handle);
  boost::system::error_code ignored;
  plain.shutdown(tcp::socket::shutdown_both, ignored);
  plain.close(ignored);
}

// Returns true when the full time has passed and false when the server is stopping. The predicate
// keeps a notification about a newly recorded request from ending the wait early.
bool FakeServer::Impl::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex);
  return !changed.wait_for(lock, duration, [this] { return stopping; });
}

// Records the request, picks a route and runs its handler. Recording comes before the lookup, so
// requests that end in 404 are recorded too. A std::exception from the handler becomes a 500
// carrying its message, which lets the test see the cause.
FakeResponse FakeServer::Impl::answer(const FakeRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    changed.notify_all();
    // Walks backwards so that the latest registration wins.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != "*" && it->method != request.method) continue;
      const bool prefix = !it->path.empty() && it->path.back() == '*';
      const bool matches = prefix ? request.path.compare(0, it->path.size() - 1, it->path, 0, it->path.size() - 1) == 0
                                  : request.path == it->path;
      if (matches) {
        // Copied so that the handler runs after the lock is released. It may then block, or call
        // on() or requests() on this server, without a deadlock.
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) return FakeResponse::text("not found", 404);
  try {
    return handler(request);
  } catch (const std::exception& error) {
    return FakeResponse::text(std::string("fake handler failed: ") + error.what(), 500);
  }
}

template <class Stream>
void FakeServer::Impl::exchange(Stream& stream) {
  // Kept across the loop because a read can take in bytes of the next request; they wait here for
  // the next round. The parser, in contrast, handles one message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_body_bytes);
    boost::system::error_code error;
    http::read(stream, buffer, parser, error);
    // The rest of the oversized body is still unread and would be taken for the next request, so
    // the connection ends after the 413.
    if (error == http::error::body_limit) {
      http::response<http::string_body> refused{http::status::payload_too_large, 11, "body too large"};
      refused.set(http::field::connection, "close");
      refused.prepare_payload();
      http::write(stream, refused, error);
      return;
    }
    // Also the normal end of a kept-alive connection, when the client closes it between requests.
    if (error) return;
    const auto& in = parser.get();

    FakeRequest request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    // In "/api/echo?q=a%20b+c" the question mark is at index 9, so the path is "/api/echo" and the
    // query text "q=a%20b+c". Without one, find() gives npos and substr keeps the whole target.
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = text::parse_query(std::string_view(request.target).substr(question + 1));
    for (const auto& field : in) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = in.body();
    const bool keep_alive = in.keep_alive();
    const bool head = in.method() == http::verb::head;

    FakeResponse reply = answer(request);
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    if (reply.drop_connection) return;

    if (reply.stream) {
      http::response<http::empty_body> out{static_cast<http::status>(reply.status), 11};
      // insert() keeps repeated names as separate fields, as several Set-Cookie headers need;
      // set() would leave just the last.
      for (const auto& [name, value] : reply.headers) out.insert(name, value);
      out.chunked(true);
      out.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> serializer{out};
      http::write_header(stream, serializer, error);
      if (error) return;
      struct Writer final : FakeStream {
        Writer(Stream& s, Impl& i) : stream(s), impl(i) {}
        bool write(std::string_view chunk) override {
          // In chunked encoding a chunk of size zero marks the end of the body, so sending an
          // empty one would finish the answer early.
          if (chunk.empty()) return ok;
          boost::system::error_code e;
          asio::write(stream, http::make_chunk(asio::buffer(chunk.data(), chunk.size())), e);
          ok = ok && !e;
          return ok;
        }
        bool pause(std::chrono::milliseconds duration) override { return ok && impl.pause(duration); }
        void abort() override { ok = false; }
        Stream& stream;
        Impl& impl;
        bool ok = true;
      } writer(stream, *this);
      reply.stream(writer);
      // Leaving without the last chunk is what makes the client see a truncated body after abort()
      // or a failed write.
      if (!writer.ok) return;
      asio::write(stream, http::make_chunk_last(), error);
      if (error) return;
    } else {
      http::response<http::string_body> out{static_cast<http::status>(reply.status), 11};
      for (const auto& [name, value] : reply.headers) out.insert(name, value);
      out.body() = std::move(reply.body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      // An answer to HEAD carries the headers, including the Content-Length of the body that GET
      // would get, but no body. Sending one would garble the next answer on the connection.
      if (head) {
        http::response_serializer<http::string_body> serializer{out};
        http::write_header(stream, serializer, error);
      } else {
        http::write(stream, out, error);
      }
      if (error) return;
    }
    if (!keep_alive) return;
  }
}

// Returns with the socket already listening, so a client can connect at once; the system queues it
// until the accept loop gets there. With port 0 the system picks the port, which is why bound_port
// is read back after bind.
FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.tls) impl_->make_certificate();
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->options.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->bound_port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
    // Shutting a socket down wakes a thread blocked on it; the threads close their own sockets.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int handle : impl_->open_sockets) ::shutdown(handle, SHUT_RDWR);
  }
  // The lock has to be released by now, because the accept loop and the connection threads take it
  // on their way out.
  impl_->accept_thread.join();
  // No thread is added once the accept loop has seen the stop.
  for (auto& thread : impl_->connection_threads) thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

void FakeServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

int FakeServer::port() const { return impl_->bound_port; }

bool FakeServer::tls() const { return impl_->tls_context.has_value(); }

// Uses the address rather than a host name, which is why the certificate always lists 127.0.0.1.
std::string FakeServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::filesystem::path FakeServer::certificate_file() const {
  if (!impl_->key_dir) throw std::logic_error("the fake server does not speak HTTPS");
  return *impl_->key_dir / "cert.pem";
}

std::string FakeServer::spki_sha256() const {
  if (!impl_->key_dir) throw std::logic_error("the fake server does not speak HTTPS");
  return impl_->spki;
}

std::string FakeServer::spki_switch() const { return "--ignore-certificate-errors-spki-list=" + spki_sha256(); }

// Returns a copy, so the caller can go through it while further requests are being recorded.
std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Compares the whole path without the query; a '*' has no special meaning here.
std::vector<FakeRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FakeRequest> out;
  for (const auto& request : impl_->recorded) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Counts what is in the record now, so earlier requests count until clear_requests() removes them,
// and the call returns at once if there are enough.
bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// Counted at accept, before any handshake, so a client that rejects the certificate still counts.
std::size_t FakeServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace korv::test
