// The console's HTTP transport under keep-alive load, against a minimal Beast hello-world server
// built here with the same flags and the same number of I/O threads (the baseline, BM_HelloWorld):
// /api/health and GET /api/products at 1 and 64 concurrent keep-alive clients, alone and while 200
// idle keep-alive connections and 40 connections that trickle a header are held open. Each run
// reports p50_us, p99_us and answers per second (rps) as counters. BM_ImageUploadMemory reports the
// console's resident set after five uploads of 3000x2000 PNGs against its idle figure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/app.h"
#include "console/context.h"
#include "platform/memory.h"
#include "store/db/database.h"
#include "support/http_client.h"
#include "support/pictures.h"
#include "support/temp_dir.h"
#include "load_context.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int IO_THREADS = 2;  // as the console's HTTP_IO_THREADS
constexpr int IDLE_CONNECTIONS = 200;
constexpr int SLOW_CONNECTIONS = 40;
// The total is split between the clients: 1 client sends 6400 requests, 64 clients send 100 each.
// A client count that does not divide it evenly sends fewer in all.
constexpr int REQUESTS_IN_ALL = 6400;
constexpr auto READY_DEADLINE = std::chrono::seconds(30);

// The baseline: accept, read a request, answer {"status":"ok"}, keep the connection.
class HelloWorldServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The first accept is queued
  // before the threads start, since run() returns at once when the context has no work.
  HelloWorldServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    for (int i = 0; i < IO_THREADS; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HelloWorldServer() {
    // An accept is always pending, so run() would not return by itself; stop() ends it without
    // waiting for open sessions. The joins must finish before the members the threads use are
    // destroyed.
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // No list of sessions is kept: each pending handler holds a shared pointer to its session. When
  // a read or write fails, no new operation is started, the last pointer goes, and the socket
  // closes with the session.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    void read() {
      // Clears the fields and body of the previous request. The buffer is kept, because it may
      // already hold the first bytes of the next one.
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->response = {http::status::ok, self->request.version()};
        self->response.set(http::field::content_type, "application/json");
        self->response.body() = R"({"status":"ok"})";
        self->response.keep_alive(self->request.keep_alive());
        // Sets Content-Length from the body, so a client on a kept connection knows where the
        // answer ends.
        self->response.prepare_payload();
        http::async_write(self->stream, self->response, [self](beast::error_code ec, std::size_t) {
          if (!ec) self->read();
        });
      });
    }
  };
  void accept() {
    // Each accepted socket gets its own strand, so handlers of one connection do not run at the
    // same time on the two I/O threads, while different connections still can.
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        // Turns off Nagle's algorithm, which could hold back small writes and distort the
        // latencies.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket))->read();
      }
      // Queues the next accept after a failure too, otherwise one failed accept would end the
      // listening.
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The console application in this process over a fresh data root with twenty products.
class ConsoleServer {
 public:
  ConsoleServer() : root_("korv-bench-http") {
    korv::console::AppOptions options;
    options.root = root_.path();
    options.start_worker = false;
    options.lan_bound = false;
    app_ = korv::console::create_app(std::move(options));
    // On failure no thread is started and ready_ stays false, which callers check before
    // measuring.
    if (!app_->bind("127.0.0.1", 0)) return;
    thread_ = std::thread([this] { app_->serve(); });
    korv::test::HttpClient client("127.0.0.1", app_->port());
    for (const auto start = Clock::now(); !ready_ && Clock::now() - start < READY_DEADLINE;) {
      auto answer = client.Get("/api/health");
      ready_ = answer && answer->status == 200;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready_) return;
    // Runs only once /api/health has answered 200. The ids run from product-0 to product-19; the
    // upload benchmark posts to the first five.
    app_->context().database().connect([](korv::RetryingConnection& conn) {
      for (int i = 0; i < 20; ++i) {
        conn.execute("INSERT INTO products (id, name, features, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                     {"product-" + std::to_string(i), "Bench kettle " + std::to_string(i), "1.7 L, steel",
                      "2026-12-01T08:00:00", "2026-12-01T08:00:00"});
      }
    });
  }
  ~ConsoleServer() {
    // The thread is joinable only if bind succeeded, so a console that never served is not asked
    // to shut down.
    if (thread_.joinable()) {
      app_->request_shutdown();
      thread_.join();
    }
  }
  bool ready() const { return ready_; }
  int port() const { return app_->port(); }

 private:
  korv::test::TempDir root_;
  std::unique_ptr<korv::console::ConsoleApp> app_;
  std::thread thread_;
  bool ready_ = false;
};

// Returns a connected blocking socket that the caller must close, or -1 if either the socket or
// the connection could not be made.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Idle keep-alive connections that each had one answer, and connections that send a header one
// byte at a time, held while the clients measure.
class HeldConnections {
 public:
  HeldConnections(int port, bool hold) {
    if (!hold) return;
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < IDLE_CONNECTIONS; ++i) {
      const int fd = connect_loopback(port);
      if (fd < 0) continue;
      fds_.push_back(fd);
      // Each connection is answered before the next is opened, so all of them are idle by the time
      // measuring starts. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
      // SIGPIPE that would end the process.
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        char answer[1024];
        (void)::recv(fd, answer, sizeof answer, 0);
      }
    }
    for (int i = 0; i < SLOW_CONNECTIONS; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0) slow_.push_back(fd);
    }
    // Started after slow_ is filled; the list does not change while the thread reads it.
    trickle_ = std::thread([this] {
      // There is no closing blank line, so the request stays incomplete. It is 4147 bytes long,
      // and at one byte per 250 ms it lasts about 17 minutes.
      const std::string header = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 's');
      for (std::size_t at = 0; !stop_ && at < header.size(); ++at) {
        for (const int fd : slow_) (void)::send(fd, header.data() + at, 1, MSG_NOSIGNAL);
        std::unique_lock lock(mutex_);
        stopped_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_.load(); });
      }
    });
  }
  ~HeldConnections() {
    if (trickle_.joinable()) {
      stop_ = true;
      stopped_.notify_all();
      // The thread must end before the sockets close, or it could write to a descriptor number
      // that has since been reused.
      trickle_.join();
    }
    for (const int fd : fds_) ::close(fd);
    for (const int fd : slow_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::vector<int> slow_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::thread trickle_;
};

// `clients` keep-alive clients at once, REQUESTS_IN_ALL requests between them.
void measure(benchmark::State& state, int port, const std::string& path) {
  const int clients = static_cast<int>(state.range(0));
  // Built before the clock starts and kept until the function returns, so the held connections
  // span the whole measurement.
  const HeldConnections held(port, state.range(1) != 0);
  std::vector<double> micros;
  std::mutex samples_mutex;
  std::atomic<int> failures = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        korv::test::HttpClient client("127.0.0.1", port);
        client.set_timeout(std::chrono::seconds(30));
        if (!client.Get(path)) ++failures;  // the connection is made before timing
        // Samples stay local to the thread and are merged once at the end, so waiting for the lock
        // does not enter the latencies.
        std::vector<double> own;
        for (int i = 0; i < REQUESTS_IN_ALL / clients; ++i) {
          const auto start = Clock::now();
          auto answer = client.Get(path);
          own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!answer || answer->status != 200) ++failures;
        }
        std::lock_guard lock(samples_mutex);
        micros.insert(micros.end(), own.begin(), own.end());
      });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    // Divides the timed requests by the whole wall time, including thread start and each client's
    // first request. micros is not cleared between iterations, so the figure relies on the single
    // iteration set in client_counts.
    state.counters["rps"] = static_cast<double>(micros.size()) / seconds;
  }
  if (failures > 0) state.SkipWithError("requests failed");
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  // With 6400 sorted samples the median is at index 3200 and p99 at index 6336.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_HelloWorld(benchmark::State& state) {
  // This server gives the same answer to every path; the path only keeps the request equal to the
  // console's.
  HelloWorldServer server;
  measure(state, server.port(), "/api/health");
}

void BM_ConsoleGet(benchmark::State& state, const char* path) {
  ConsoleServer server;
  if (!server.ready()) {
    state.SkipWithError("the console did not answer /api/health");
    return;
  }
  measure(state, server.port(), path);
}

// Arguments: clients, held connections (0 or 1).
void client_counts(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"clients", "held"})->Args({1, 0})->Args({64, 0})->Args({1, 1})->Args({64, 1});
  // Manual time takes the seconds set in measure, which leaves out opening the held connections.
  // One iteration is enough, as it already contains all the requests.
  bench->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false);
}

BENCHMARK(BM_HelloWorld)->Apply(client_counts);
BENCHMARK_CAPTURE(BM_ConsoleGet, health, "/api/health")->Apply(client_counts);
BENCHMARK_CAPTURE(BM_ConsoleGet, products, "/api/products")->Apply(client_counts);

// The console's resident set once idle (after a first answer) and after five product-image
// uploads of 3000x2000 PNGs, each decoded and re-encoded by the store.
void BM_ImageUploadMemory(benchmark::State& state) {
  ConsoleServer server;
  if (!server.ready()) {
    state.SkipWithError("the console did not answer /api/health");
    return;
  }
  korv::test::HttpClient client("127.0.0.1", server.port());
  // Made before the idle reading, so the memory of the encoded picture counts in both figures and
  // not as growth caused by the uploads.
  const std::string png = korv::testing::picture(3000, 2000);
  for (auto _ : state) {
    client.Get("/api/products");
    const double idle = static_cast<double>(korv::platform::resident_set_bytes());
    for (int i = 0; i < 5; ++i) {
      auto answer = client.Post("/api/products/product-" + std::to_string(i) + "/images",
                                korv::test::MultipartItems{{"image", png, "big.png", "image/png"}});
      if (!answer || answer->status != 201) {
        state.SkipWithError("an upload was refused");
        return;
      }
    }
    const double after = static_cast<double>(korv::platform::resident_set_bytes());
    state.counters["idle_mib"] = idle / (1 << 20);
    state.counters["after_mib"] = after / (1 << 20);
    // A ratio of 1.5, for example, means the resident set grew by half over the idle figure.
    state.counters["after_over_idle"] = after / idle;
  }
}
BENCHMARK(BM_ImageUploadMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
