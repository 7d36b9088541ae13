/*
 * Serves HTTP/1.1 with Asio and Beast: I/O threads do the socket work, and a thread pool runs the
 * application's slower calls. After the header block, admit chooses between an answer at once, a
 * body read into memory and a body streamed to the handler. Pool jobs post their result back to
 * the connection's strand, which writes it and then waits for the next request or lingers and
 * closes. The server's mutex guards the set of connections and the stop flag. Call bind first,
 * then run, which blocks until stop is called from elsewhere.
 */
#include "console/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "console/byte_ranges.h"
#include "platform/log.h"

namespace korv::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// These texts go to the client. The English reasons passed to refuse go to the application's
// refused call instead.
constexpr const char* REQUEST_TOO_LARGE = "请求内容过大";
constexpr const char* HEADER_TOO_LARGE = "请求头过大";
constexpr const char* REQUEST_MALFORMED = "请求格式不正确";
constexpr const char* CONTENT_LENGTH_INVALID = "请求内容长度无效";
constexpr const char* CHUNKS_MALFORMED = "请求内容的分块格式不正确";
constexpr const char* REQUEST_TOO_SLOW = "请求发送过慢，连接已关闭";
constexpr const char* FILE_MISSING = "文件不存在";
constexpr const char* RANGE_NOT_SATISFIABLE = "请求的文件范围无法满足";
constexpr const char* INTERNAL_ERROR_TEXT = "Internal Server Error";

// Also the amount body_read_allowance grants time for in advance, so a change here shifts the
// slow-body limit as well.
constexpr std::size_t BODY_CHUNK_BYTES = 64 * 1024;
// Bounds the memory one file answer uses, whatever the size of the file.
constexpr std::size_t FILE_CHUNK_BYTES = 256 * 1024;
// What is read and thrown away after an answer that closes the connection, so that the
// client's unread body does not make the close a reset that destroys the answer.
constexpr std::size_t LINGER_BYTES = 1 << 20;
constexpr std::chrono::milliseconds LINGER_TIME{1000};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header values come from routes and may carry client text (a file name): no line breaks.
std::string header_safe(std::string_view value) {
  // With line breaks dropped, "a\r\nX: 1" becomes "aX: 1" and cannot begin a header line of its
  // own.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

Response plain_internal_error() {
  Response answer;
  answer.text(INTERNAL_ERROR_TEXT, "text/plain; charset=utf-8", 500);
  return answer;
}

// One answer ready to go on the wire: the serialized head, then a body text or a file slice.
struct PreparedAnswer {
  std::string head;
  std::string body;
  int file = -1;  // owned; closed once written
  std::uint64_t file_offset = 0;
  // Bytes still to send; write_file_piece counts it down, and zero means the file part is
  // finished.
  std::uint64_t file_length = 0;
  bool keep_alive = true;
  // Handed to the application after the last byte is written; a connection that fails midway
  // closes without reaching it.
  std::function<void()> after;

  PreparedAnswer() = default;
  // The member initializers run first, so file is -1 when the assignment swaps it, and the
  // moved-from object is left with nothing to close.
  PreparedAnswer(PreparedAnswer&& other) noexcept { *this = std::move(other); }
  PreparedAnswer& operator=(PreparedAnswer&& other) noexcept {
    head = std::move(other.head);
    body = std::move(other.body);
    // Swapped rather than copied: each descriptor keeps one owner, and the one held before is
    // closed by the other object's destructor. This is how assigning an empty PreparedAnswer
    // releases a file.
    std::swap(file, other.file);
    file_offset = other.file_offset;
    file_length = other.file_length;
    keep_alive = other.keep_alive;
    after = std::move(other.after);
    return *this;
  }
  ~PreparedAnswer() {
    if (file >= 0) ::close(file);
  }
};

// Without a length no Content-Length line is written, which prepare uses for statuses that have no
// body. The route's own headers come before the extra ones.
std::string serialize_head(int status, const Response& answer, std::optional<std::uint64_t> length, bool keep_alive,
                           unsigned version, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += std::string(http::obsolete_reason(static_cast<http::status>(status)));
  head += "\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + header_safe(answer.content_type) + "\r\n";
  for (const auto& list : {&answer.headers, &extra}) {
    for (const auto& [name, value] : *list) head += header_safe(name) + ": " + header_safe(value) + "\r\n";
  }
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (!keep_alive) {
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so only the departure
    // from each default is spelled out.
    head += "Connection: close\r\n";
  } else if (version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// Turns a route's answer into what is written, on the handler thread: a file answer is opened
// and its byte range chosen here, so that the I/O thread only copies bytes.
PreparedAnswer prepare(Response answer, const RequestHead& head, bool head_only, bool keep_alive, unsigned version) {
  PreparedAnswer out;
  out.keep_alive = keep_alive;
  // Taken out before the branches so that the file answers carry it too, including a refused
  // range.
  out.after = std::move(answer.after_answer);
  const bool no_body_status = answer.status == 204 || answer.status == 304 || answer.status < 200;
  if (answer.file) {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    const int fd = ::open(answer.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Opening a directory read-only succeeds, so the S_ISREG test is what turns it into a 404.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      Response missing = detail_answer(404, FILE_MISSING);
      // The work was moved into out above; without handing it back, the 404 would drop it. The new
      // answer has no file, so the recursion goes one level deep.
      missing.after_answer = std::move(out.after);
      return prepare(std::move(missing), head, head_only, keep_alive, version);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::vector<std::pair<std::string, std::string>> extra{{"Accept-Ranges", "bytes"}};
    ByteRange range{ByteRange::Kind::whole, 0, size};
    // Ranges apply to a plain 200 only; a file sent with another status goes out whole.
    if (answer.status == 200) range = choose_byte_range(head.header("Range"), size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      ::close(fd);
      Response refused = detail_answer(416, RANGE_NOT_SATISFIABLE);
      extra.emplace_back("Content-Range", content_range_header(range, size));
      out.head = serialize_head(416, refused, refused.body.size(), keep_alive, version, extra);
      if (!head_only) out.body = std::move(refused.body);
      return out;
    }
    int status = answer.status;
    // A slice of 100 bytes at offset 200 in a 1000-byte file gives status 206 and Content-Length
    // 100, with file_offset 200 and file_length 100 for the writer.
    if (range.kind == ByteRange::Kind::partial) {
      status = 206;
      extra.emplace_back("Content-Range", content_range_header(range, size));
    }
    out.head = serialize_head(status, answer, range.length, keep_alive, version, extra);
    // HEAD gets the same headers as GET, length included, but needs no descriptor.
    if (head_only) {
      ::close(fd);
      return out;
    }
    // From here out owns the descriptor, and its destructor closes it on each later path.
    out.file = fd;
    out.file_offset = range.offset;
    out.file_length = range.length;
    return out;
  }
  const std::optional<std::uint64_t> length =
      no_body_status ? std::nullopt : std::optional<std::uint64_t>(answer.body.size());
  out.head = serialize_head(answer.status, answer, length, keep_alive, version, {});
  if (!head_only && !no_body_status) out.body = std::move(answer.body);
  return out;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// For "/a?b=1" this gives "/a"; without a question mark find returns npos and the whole target is
// kept. The view points into target, so it must not outlive the head.
std::string_view RequestHead::raw_path() const {
  const std::string_view view(target);
  return view.substr(0, view.find('?'));
}

Response detail_answer(int status, const std::string& detail) {
  Response answer;
  answer.json(nlohmann::json{{"detail", detail}}, status);
  return answer;
}

struct HttpServer::Impl {
  // The acceptor has a strand of its own, so accepting, the retry timer and the close in run do
  // not overlap even with several I/O threads.
  Impl(HttpApplication& app, ServerLimits given)
      : application(app), limits(given), acceptor(asio::make_strand(io)), pool(static_cast<std::size_t>(given.handler_threads)) {}

  class Connection;

  // Held by reference, so the application must outlive the server.
  HttpApplication& application;
  ServerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::thread_pool pool;
  std::optional<asio::steady_timer> accept_retry;

  std::mutex mutex;
  // Signalled both when a stop is requested and when a connection is forgotten; run waits on it
  // for each in turn.
  std::condition_variable changed;
  bool stop_requested = false;
  // These pointers keep a connection alive while no callback of its own does, until forget erases
  // it.
  std::set<std::shared_ptr<Connection>> connections;

  void accept();
  void forget(const std::shared_ptr<Connection>& connection);
};

// Handles one client, request after request, with its callbacks on one strand so that its fields
// need no lock. Pool jobs read head_ and take body_ while the strand leaves both unchanged. The
// callbacks hold a shared pointer to the object, so it outlives any operation still pending.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

  void start() {
    error_code ignored;
    const auto remote = stream_.socket().remote_endpoint(ignored);
    if (!ignored) {
      auto address = remote.address();
      // A dual-stack IPv6 socket reports IPv4 clients in mapped form; converting it gives the
      // application the plain IPv4 text.
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      peer_ = address.to_string();
    }
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    wait_for_request();
  }

  // From the server's stop, on any thread.
  void stop() {
    // Posting is essential: run calls this with the server's mutex held, and close reaches forget,
    // which locks the same mutex.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      // In the other states the work goes on, and stopping_ is looked at again once the answer is
      // written.
      if (self->state_ == State::idle || self->state_ == State::header) self->close();
    });
  }

 private:
  // linger sets closed while the socket is still being drained, so this state means that no more
  // answers will be written. closed_ tells whether the socket itself has been closed.
  enum class State { idle, header, body, handling, writing, closed };

  // A streamed body as the handler thread sees it: each read is done on the connection's
  // strand, and the handler waits for it.
  class Stream final : public BodyStream {
   public:
    explicit Stream(std::shared_ptr<Connection> owner) : owner_(std::move(owner)) {}
    // Blocks a pool thread until the strand delivers, so it must not be called on that strand. The
    // returned view points into piece_ and is valid until the next read; an empty view means the
    // end of the body, also on later calls.
    std::string_view read() override {
      if (done_) return {};
      // Shared because this call may give up while the posted read still holds the promise, and
      // because send_continue_then needs a copyable callback.
      auto outcome = std::make_shared<std::promise<StreamRead>>();
      auto result = outcome->get_future();
      asio::post(owner_->stream_.get_executor(), [owner = owner_, outcome] { owner->read_stream_piece(outcome); });
      // Once the loop has stopped (shutdown after its grace), no read will ever complete.
      while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (owner_->server_.io.stopped()) throw BodyStreamClosed();
      }
      StreamRead got = result.get();
      if (got.failure) std::rethrow_exception(got.failure);
      piece_ = std::move(got.bytes);
      if (piece_.empty()) done_ = true;
      return piece_;
    }

   private:
    std::shared_ptr<Connection> owner_;
    std::string piece_;
    bool done_ = false;
  };

  // Both members empty means the end of the body; a set failure is rethrown on the handler's
  // thread.
  struct StreamRead {
    std::string bytes;
    std::exception_ptr failure;
  };

  void arm(std::chrono::milliseconds duration) {
    timed_out_ = false;
    timer_.expires_after(duration);
    // Cancelling cannot recall a callback that is already queued. If this wait is generation 5 and
    // disarm raises the counter to 6, a late callback of 5 sees the difference and leaves the
    // socket alone.
    timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->timed_out_ = true;
      error_code ignored;
      // Makes the pending read finish with an error; its callback then finds timed_out_ set and
      // treats it as a time-out.
      self->stream_.socket().cancel(ignored);
    });
  }
  // Leaves timed_out_ as it is, so callbacks can disarm first and test the flag afterwards.
  void disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void wait_for_request() {
    state_ = State::idle;
    if (stopping_) return close();
    // The wait below watches the socket only and would not notice bytes that are already in
    // buffer_.
    if (buffer_.size() > 0) return read_header();  // a pipelined request is already here
    arm(server_.limits.idle_timeout);
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->disarm();
      if (ec || self->timed_out_ || self->stopping_) return self->close();
      self->read_header();
    });
  }

  void read_header() {
    state_ = State::header;
    // A Beast parser handles one message, so each request gets a fresh one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    // The real limit is known only after admit, and Beast's default would otherwise apply before
    // that; start_body sets the chosen one.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    head_ = RequestHead{};
    head_.peer_address = peer_;
    arm(server_.limits.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->disarm();
      self->on_header(ec);
    });
  }

  // Also called after a failed parse, so that the application's refused call gets whatever was
  // understood of the request.
  void fill_head() {
    const auto& message = parser_->get();
    head_.method = std::string(message.method_string());
    head_.target = std::string(message.target());
    head_.headers.clear();
    for (const auto& field : message) head_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  void on_header(error_code ec) {
    if (stopping_ && ec) return close();
    // Checked before the error code, because a time-out arrives here as operation_aborted and
    // would otherwise close without an answer.
    if (timed_out_) {
      // No byte of a request came, so there is nothing to answer.
      if (!parser_->got_some()) return close();
      fill_head();
      return refuse(408, REQUEST_TOO_SLOW, "header block too slow");
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec) {
      fill_head();
      if (ec == http::error::header_limit) return refuse(431, HEADER_TOO_LARGE, "header block over the limit");
      if (ec == http::error::bad_content_length) return refuse(400, CONTENT_LENGTH_INVALID, "malformed Content-Length");
      return refuse(400, REQUEST_MALFORMED, "malformed request: " + ec.message());
    }
    fill_head();
    const auto& message = parser_->get();
    version_ = message.version();
    keep_alive_ = message.keep_alive() && !stopping_;
    head_only_ = message.method() == http::verb::head;
    head_.chunked = parser_->chunked();
    // Zero stands for a request without a body; a chunked one leaves the length unset because it
    // is not known yet.
    if (!head_.chunked) head_.content_length = parser_->content_length().value_or(0);

    try {
      // Runs on the connection's strand and holds up an I/O thread; slower checks belong in check,
      // which run_check sends to the pool.
      admission_ = server_.application.admit(head_);
    } catch (const std::exception& error) {
      platform::log_error("transport", std::string("request check failed: ") + error.what());
      admission_ = Admission{};
      admission_.next = Admission::Next::answer;
      admission_.answer = plain_internal_error();
    }
    switch (admission_.next) {
      case Admission::Next::answer:
        if (!admission_.refusal_reason.empty()) {
          server_.application.refused(head_, admission_.answer.status, admission_.refusal_reason);
        }
        // Left on an open connection, the unread body would be parsed as the next request.
        if (head_.has_body()) keep_alive_ = false;  // the body is not read
        return write(prepare(std::move(admission_.answer), head_, head_only_, keep_alive_, version_));
      case Admission::Next::read_body:
        // A declared length over the limit is refused before 100 Continue or any reading. Chunked
        // bodies declare none and meet the limit in piece_failure.
        if (head_.content_length && *head_.content_length > admission_.body_limit) {
          return refuse(413, REQUEST_TOO_LARGE, "body over the limit of " + std::to_string(admission_.body_limit) + " bytes");
        }
        if (admission_.check_first) return run_check();
        return start_body();
      case Admission::Next::stream_body:
        return run_handler(true);
    }
  }

  // Closes the connection after the answer, since the rest of the request is unread or could not
  // be parsed.
  void refuse(int status, const std::string& detail, const std::string& reason) {
    server_.application.refused(head_, status, reason);
    keep_alive_ = false;
    write(prepare(detail_answer(status, detail), head_, false, false, version_));
  }

  void run_check() {
    // Outside the idle and header states, so a stop does not cut off a request whose check is
    // running.
    state_ = State::handling;
    asio::post(server_.pool, [self = shared_from_this()] {
      std::optional<std::pair<Response, std::string>> refusal;
      try {
        refusal = self->server_.application.check(self->head_);
      } catch (const std::exception& error) {
        platform::log_error("transport", std::string("request check failed: ") + error.what());
        refusal.emplace(plain_internal_error(), "request check failed");
      }
      asio::post(self->stream_.get_executor(), [self, refusal = std::move(refusal)]() mutable {
        if (!refusal) return self->start_body();
        self->server_.application.refused(self->head_, refusal->first.status, refusal->second);
        if (self->head_.has_body()) self->keep_alive_ = false;
        self->write(prepare(std::move(refusal->first), self->head_, self->head_only_, self->keep_alive_, self->version_));
      });
    });
  }

  // The time the next piece of a body may take: at most the stall time-out, and no more than
  // keeps the average at the minimum rate after the grace.
  std::chrono::milliseconds body_read_allowance() const {
    const auto& limits = server_.limits;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - body_started_);
    // At 1000 bytes a second with nothing received, a 65536-byte piece earns 65.5 s. With a stall
    // time-out of 30 s the budget after 90 s is 30 + 65.5 - 90, about 5.5 s; after 100 s it is
    // negative and the clamp makes it 1 ms.
    const auto earned = std::chrono::milliseconds(
        limits.min_body_bytes_per_second == 0 ? limits.body_stall_timeout.count()
                                              : static_cast<long long>((body_received_ + BODY_CHUNK_BYTES) * 1000 /
                                                                       limits.min_body_bytes_per_second));
    const auto budget = limits.body_stall_timeout + earned - elapsed;
    // std::clamp needs its bounds in order, so the stall time-out must be at least 1 ms.
    return std::clamp(budget, std::chrono::milliseconds(1), limits.body_stall_timeout);
  }

  void send_continue_then(std::function<void()> next) {
    const auto expect = head_.header("Expect");
    // An HTTP/1.0 client does not know interim answers, so it gets none even if it asks.
    if (!expect || !iequals(*expect, "100-continue") || version_ < 11) return next();
    // Static because asio::buffer only points at the text, which must exist until the write
    // completes.
    static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(server_.limits.write_timeout);
    asio::async_write(stream_, asio::buffer(CONTINUE), [self = shared_from_this(), next = std::move(next)](error_code ec, std::size_t) {
      // Clears the write deadline so that it cannot strike the body reads that follow, which
      // timer_ limits.
      self->stream_.expires_never();
      if (ec) return self->close();
      next();
    });
  }

  void start_body() {
    state_ = State::body;
    parser_->body_limit(admission_.body_limit);
    body_.clear();
    body_started_ = std::chrono::steady_clock::now();
    body_received_ = 0;
    // A request without a body goes straight to its handler and gets no 100 Continue.
    if (parser_->is_done()) return run_handler(false);
    send_continue_then([self = shared_from_this()] { self->read_body_piece(); });
  }

  // Reads one piece of the body into `chunk_`; `then` gets the error kind (none, or an answer
  // already given / connection closed).
  template <class Then>
  void read_piece(Then then) {
    auto& body = parser_->get().body();
    chunk_.resize(BODY_CHUNK_BYTES);
    // Beast writes into this memory and lowers body.size to the room left, which is how the
    // callback learns the amount read.
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
    arm(body_read_allowance());
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), then = std::move(then)](error_code ec, std::size_t) mutable {
      self->disarm();
      // need_buffer only says that chunk_ is full. A piece thus ends when 64 KiB have come or the
      // body is over.
      if (ec == http::error::need_buffer) ec = {};
      // With 15536 bytes of room left out of 65536, the piece holds 50000.
      const std::size_t got = self->chunk_.size() - self->parser_->get().body().size;
      self->chunk_.resize(got);
      self->body_received_ += got;
      then(self->piece_failure(ec));
    });
  }

  // Nothing for a piece read well; otherwise the answer or close has been started and the
  // description of what went wrong is returned.
  std::optional<std::string> piece_failure(error_code ec) {
    if (timed_out_) {
      refuse(408, REQUEST_TOO_SLOW, "body too slow");
      return "the client sent its body too slowly";
    }
    if (!ec) return std::nullopt;
    if (ec == http::error::body_limit) {
      refuse(413, REQUEST_TOO_LARGE, "body over the limit of " + std::to_string(admission_.body_limit) + " bytes");
      return std::string(REQUEST_TOO_LARGE);
    }
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      refuse(400, CHUNKS_MALFORMED, "malformed chunked body");
      return std::string(CHUNKS_MALFORMED);
    }
    // Other errors, such as a client that has gone, get no answer.
    close();
    return std::string("the connection closed during the body");
  }

  void read_body_piece() {
    read_piece([self = shared_from_this()](std::optional<std::string> failure) {
      // The refusal or close has already been started, so reading just ends here.
      if (failure) return;
      self->body_.append(self->chunk_);
      if (self->parser_->is_done()) return self->run_handler(false);
      self->read_body_piece();
    });
  }

  void read_stream_piece(std::shared_ptr<std::promise<StreamRead>> outcome) {
    // Covers a handler that reads again after a refusal has been sent or the connection has gone.
    if (closed_ || state_ == State::closed) {
      outcome->set_value({{}, std::make_exception_ptr(BodyStreamClosed())});
      return;
    }
    if (parser_->is_done()) {
      outcome->set_value({});
      return;
    }
    auto deliver = [self = shared_from_this(), outcome](std::optional<std::string> failure) {
      if (failure) {
        // Tells run_handler that the outcome is settled, so whatever the route still returns is
        // not written as a second answer.
        self->answered_early_ = true;
        outcome->set_value({{}, std::make_exception_ptr(BodyStreamClosed())});
        return;
      }
      // An empty piece means the end to the handler, so one that comes before the end is not
      // delivered; the read is repeated.
      if (self->chunk_.empty() && !self->parser_->is_done()) return self->read_stream_piece(outcome);
      outcome->set_value({std::move(self->chunk_), nullptr});
    };
    // The clock and 100 Continue wait for the handler's first read. A route that answers without
    // reading never invites the client to send its body.
    if (!started_stream_) {
      started_stream_ = true;
      body_started_ = std::chrono::steady_clock::now();
      body_received_ = 0;
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      return send_continue_then([self = shared_from_this(), deliver]() mutable { self->read_piece(std::move(deliver)); });
    }
    read_piece(std::move(deliver));
  }

  void run_handler(bool streamed) {
    state_ = State::handling;
    // Both flags belong to one request and must be cleared for the next on the same connection.
    started_stream_ = false;
    answered_early_ = false;
    asio::post(server_.pool, [self = shared_from_this(), streamed] {
      Response answer;
      try {
        if (streamed) {
          // Lives only as long as the call to handle, so a route must not keep a reference to it.
          Stream stream(self);
          self->server_.application.handle(self->head_, {}, &stream, answer);
        } else {
          self->server_.application.handle(self->head_, std::move(self->body_), nullptr, answer);
        }
      } catch (const BodyStreamClosed&) {
        // The connection is closed or its refusal is on its way.
        asio::post(self->stream_.get_executor(), [self] {
          // Posted because state_ and answered_early_ belong to the strand. It closes only when no
          // refusal is already being written.
          if (self->state_ != State::closed && !self->answered_early_) self->close();
        });
        return;
      } catch (const std::exception& error) {
        platform::log_error("transport", self->head_.method + " " + std::string(self->head_.raw_path()) + " failed: " + error.what());
        answer = plain_internal_error();
      }
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer), streamed]() mutable {
        if (self->state_ == State::closed || self->answered_early_) return;
        // A streamed body the route left unread is not read past: the connection closes after
        // the answer instead, so the rest is never taken for a next request.
        if (streamed && !self->parser_->is_done()) self->keep_alive_ = false;
        self->write(prepare(std::move(answer), self->head_, self->head_only_, self->keep_alive_, self->version_));
      });
    });
  }

  void write(PreparedAnswer answer) {
    state_ = State::writing;
    // The write refers to these bytes without copying them, so they stay in a member until it
    // completes.
    pending_ = std::move(answer);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(pending_.head), asio::buffer(pending_.body)};
    stream_.expires_after(server_.limits.write_timeout);
    asio::async_write(stream_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->write_file_piece();
    });
  }

  void write_file_piece() {
    if (pending_.file >= 0 && pending_.file_length > 0) {
      file_chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK_BYTES, pending_.file_length)));
      // pread takes its offset explicitly, so a partial range needs no seek beforehand.
      const ssize_t got = ::pread(pending_.file, file_chunk_.data(), file_chunk_.size(), static_cast<off_t>(pending_.file_offset));
      if (got <= 0) return close();  // the file shrank under the answer: the client sees a short body
      file_chunk_.resize(static_cast<std::size_t>(got));
      pending_.file_offset += static_cast<std::uint64_t>(got);
      pending_.file_length -= static_cast<std::uint64_t>(got);
      // The deadline is renewed for each piece, so a long file may take any total time as long as
      // each piece gets through.
      stream_.expires_after(server_.limits.write_timeout);
      asio::async_write(stream_, asio::buffer(file_chunk_), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->write_file_piece();
      });
      return;
    }
    stream_.expires_never();
    if (pending_.after) server_.application.after_answer(std::move(pending_.after));
    // Read before pending_ is reset, because an empty PreparedAnswer has keep_alive set to true.
    const bool keep = pending_.keep_alive && !stopping_;
    // Closes the file now instead of holding it open while the connection idles.
    pending_ = PreparedAnswer{};
    if (keep) return wait_for_request();
    linger();
  }

  // Half-closes and reads what the client still sends for a moment, then closes.
  void linger() {
    state_ = State::closed;
    error_code ignored;
    // The client sees the end of the answer while its own sending side stays open.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    // One deadline for the whole drain, not for each read.
    arm(LINGER_TIME);
    linger_read();
  }
  void linger_read() {
    chunk_.resize(BODY_CHUNK_BYTES);
    stream_.socket().async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->timed_out_ || self->lingered_ > LINGER_BYTES) {
        self->disarm();
        return self->close();
      }
      self->linger_read();
    });
  }

  // Several paths may end here, and closed_ makes the later calls do nothing. Erasing the
  // connection from the set does not destroy it at once: callbacks still pending keep it until
  // they have run.
  void close() {
    if (closed_) return;
    closed_ = true;
    state_ = State::closed;
    disarm();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    server_.forget(shared_from_this());
  }

  Impl& server_;
  beast::tcp_stream stream_;
  // Limits reads, the idle wait and the linger; writes use the deadline built into stream_.
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  bool timed_out_ = false;
  // Kept from request to request, since it may already hold the beginning of the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<std::string> peer_;
  RequestHead head_;
  Admission admission_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool started_stream_ = false;
  bool answered_early_ = false;
  State state_ = State::idle;
  std::string body_;
  std::string chunk_;
  std::string file_chunk_;
  std::chrono::steady_clock::time_point body_started_;
  std::uint64_t body_received_ = 0;
  std::size_t lingered_ = 0;
  PreparedAnswer pending_;
};

void HttpServer::Impl::accept() {
  // Each accepted socket gets a strand of its own, on which its connection's callbacks run.
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      accept_retry.emplace(acceptor.get_executor(), std::chrono::milliseconds(100));
      accept_retry->async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    bool stopping = false;
    {
      std::lock_guard lock(mutex);
      stopping = stop_requested;
      // The flag is tested and the connection inserted under one lock, so a stop either finds the
      // connection in the set or is seen here.
      if (!stopping) connections.insert(connection);
    }
    // The last pointer goes away here, which closes the socket, and no further accept is started.
    if (stopping) return;
    connection->start();
    accept();
  });
}

void HttpServer::Impl::forget(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection);
  // Lets run end its grace period as soon as the set is empty.
  changed.notify_all();
}

HttpServer::HttpServer(HttpApplication& application, ServerLimits limits)
    : impl_(std::make_unique<Impl>(application, limits)) {}

// run must have returned by now, since it works on impl_. Joining the pool waits for the handlers
// that are still running.
HttpServer::~HttpServer() {
  stop();
  impl_->pool.join();
}

// Returns the port in use, or 0 when nothing could be bound; asking for port 0 lets the system
// choose one. A literal address is used directly, and a name is resolved and its endpoints tried
// in order until one listens.
int HttpServer::bind(const std::string& host, int port) {
  Impl& server = *impl_;
  error_code error;
  std::vector<tcp::endpoint> endpoints;
  const auto address = asio::ip::make_address(host, error);
  if (!error) {
    endpoints.emplace_back(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(server.io);
    const auto found = resolver.resolve(host, std::to_string(port), error);
    if (error) return 0;
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  for (const auto& endpoint : endpoints) {
    error_code failed;
    server.acceptor.open(endpoint.protocol(), failed);
    if (failed) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second console take part of this one's port.
    server.acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
    if (!failed) server.acceptor.bind(endpoint, failed);
    if (!failed) server.acceptor.listen(asio::socket_base::max_listen_connections, failed);
    if (!failed) return server.acceptor.local_endpoint().port();
    // The acceptor must be closed before the next endpoint can open it, perhaps for the other IP
    // version.
    server.acceptor.close(failed);
  }
  return 0;
}

void HttpServer::run(std::chrono::milliseconds grace) {
  Impl& server = *impl_;
  {
    std::lock_guard lock(server.mutex);
    // Returns at once when stop came first or bind did not succeed.
    if (server.stop_requested || !server.acceptor.is_open()) return;
  }
  // Keeps io.run from returning at moments when no operation is pending.
  auto work = asio::make_work_guard(server.io);
  asio::post(server.acceptor.get_executor(), [&server] { server.accept(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, server.limits.io_threads); ++i) threads.emplace_back([&server] { server.io.run(); });

  std::unique_lock lock(server.mutex);
  server.changed.wait(lock, [&] { return server.stop_requested; });
  // The mutex must be free while the acceptor is closed on its strand: an accept callback there
  // may be waiting for it, and the wait below would then never end.
  lock.unlock();
  // No new connections; idle ones close now, busy ones after their answer.
  std::promise<void> closed;
  asio::post(server.acceptor.get_executor(), [&server, &closed] {
    error_code ignored;
    server.acceptor.close(ignored);
    if (server.accept_retry) server.accept_retry->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  lock.lock();
  for (const auto& connection : server.connections) connection->stop();
  // Waiting releases the mutex, so closing connections can remove themselves through forget.
  server.changed.wait_for(lock, grace, [&] { return server.connections.empty(); });
  lock.unlock();
  work.reset();
  // Abandons the operations still pending; Stream::read notices this and throws, which frees a
  // handler waiting for body bytes.
  server.io.stop();
  for (auto& thread : threads) thread.join();
  lock.lock();
  // What is left after the grace is dropped with the loop; a handler still reading a body gets
  // a broken promise once its connection is released.
  server.connections.clear();
}

// Returns without waiting for the shutdown, and repeated calls change nothing. Setting the flag
// under the lock keeps run from missing it between its test and its wait.
void HttpServer::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stop_requested = true;
  impl_->changed.notify_all();
}

}  // namespace korv::console
