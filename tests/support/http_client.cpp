/*
 * Sends test requests over HTTP and reads back the answers, in two ways. The client's verb methods
 * all narrow down to one perform call, which rebuilds the options of a single libcurl handle, runs
 * the transfer and lets two callbacks fill the result. The raw exchange skips libcurl and writes
 * the caller's bytes to a loopback socket, collecting whatever comes back until a whole answer, a
 * close or the deadline. Neither way throws when the server fails to answer: the client returns an
 * empty optional, the raw exchange returns what it has.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace korv::test {

namespace {

// Header names compare without regard to case. The casts to unsigned char are needed because
// tolower is undefined for negative char values, which bytes above 127 become where char is
// signed.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's characters, so it must be copied before they go away. Input of
// nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Process-wide libcurl setup, run by constructing the one static instance in the HttpClient
// constructor.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver a body in many calls, so each block is appended. Returning anything but the
// full size would make libcurl abort the transfer with a write error.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Header lines of every answer arrive here; a status line starts the list again, so that only
// the final answer's headers remain (after a 100 Continue, for one).
std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& headers = *static_cast<HttpHeaders*>(target);
  const std::string_view line(data, size * count);
  // rfind with position 0 tests only the start of the line, so this is a prefix check rather than
  // a search.
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

}  // namespace

// With a repeated header, such as two Set-Cookie lines, the first one received wins; the others
// are reached through the headers list. A header that is present but empty looks the same here as
// an absent one, and has_header tells them apart.
std::string HttpResult::get_header_value(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool HttpResult::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Owns the curl handle and the settings that outlive a request. Because perform resets the handle
// each time, the timeout, CA file and default headers are kept here and applied anew for every
// request.
struct HttpClient::Impl {
  std::string base_url;
  CURL* curl = nullptr;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{60000};
  HttpHeaders default_headers;

  ~Impl() {
    // The handle is null when curl_easy_init failed and the constructor threw.
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::string base_url) : impl_(std::make_unique<Impl>()) {
  // A function-local static is initialized once, even with several threads constructing clients,
  // and before the first curl_easy_init below.
  static CurlGlobal global;
  impl_->base_url = std::move(base_url);
  impl_->curl = curl_easy_init();
  if (!impl_->curl) throw std::runtime_error("curl_easy_init failed");
}

HttpClient::HttpClient(const std::string& host, int port) : HttpClient("http://" + host + ":" + std::to_string(port)) {}

// Defaulted here, where Impl is complete, since unique_ptr needs the full type to delete it.
// Moving hands over the Impl pointer, so a moved-from client has none and can only be destroyed or
// assigned to.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::set_ca_file(const std::filesystem::path& file) { impl_->ca_file = file; }
void HttpClient::set_timeout(std::chrono::milliseconds timeout) { impl_->timeout = timeout; }
void HttpClient::set_default_headers(HttpHeaders headers) { impl_->default_headers = std::move(headers); }

// The verb methods differ only in what they pass on: a body with its content type, a form, or
// neither.
std::optional<HttpResult> HttpClient::Get(const std::string& target, const HttpHeaders& headers) {
  return perform("GET", target, headers, std::nullopt, {}, nullptr);
}
std::optional<HttpResult> HttpClient::Head(const std::string& target, const HttpHeaders& headers) {
  return perform("HEAD", target, headers, std::nullopt, {}, nullptr);
}
std::optional<HttpResult> HttpClient::Delete(const std::string& target, const HttpHeaders& headers) {
  return perform("DELETE", target, headers, std::nullopt, {}, nullptr);
}
// Passing nullopt differs from posting an empty string: the latter goes down the body branch of
// perform and is sent with a Content-Length of 0.
std::optional<HttpResult> HttpClient::Post(const std::string& target) {
  return perform("POST", target, {}, std::nullopt, {}, nullptr);
}
std::optional<HttpResult> HttpClient::Post(const std::string& target, const std::string& body, const std::string& content_type) {
  return perform("POST", target, {}, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::Post(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                           const std::string& content_type) {
  return perform("POST", target, headers, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::Post(const std::string& target, const MultipartItems& form) {
  return perform("POST", target, {}, std::nullopt, {}, &form);
}
std::optional<HttpResult> HttpClient::Post(const std::string& target, const HttpHeaders& headers, const MultipartItems& form) {
  return perform("POST", target, headers, std::nullopt, {}, &form);
}
std::optional<HttpResult> HttpClient::Put(const std::string& target, const std::string& body, const std::string& content_type) {
  return perform("PUT", target, {}, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::Put(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                          const std::string& content_type) {
  return perform("PUT", target, headers, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::Patch(const std::string& target, const std::string& body, const std::string& content_type) {
  return perform("PATCH", target, {}, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::Patch(const std::string& target, const HttpHeaders& headers, const std::string& body,
                                            const std::string& content_type) {
  return perform("PATCH", target, headers, body, content_type, nullptr);
}
std::optional<HttpResult> HttpClient::send(const std::string& method, const std::string& target, const HttpHeaders& headers,
                                           const std::optional<std::string>& body, const std::string& content_type) {
  return perform(method, target, headers, body, content_type, nullptr);
}

// Runs one request from start to end on the shared handle. The caller's body, the header list and
// the form must all stay alive until curl_easy_perform returns, since libcurl reads them during
// the transfer.
std::optional<HttpResult> HttpClient::perform(const std::string& method, const std::string& target, const HttpHeaders& headers,
                                              const std::optional<std::string>& body, const std::string& content_type,
                                              const MultipartItems* form) {
  CURL* curl = impl_->curl;
  // The handle keeps its connection cache across resets.
  curl_easy_reset(curl);
  const std::string url = impl_->base_url + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included. libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  if (impl_->ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, impl_->ca_file->c_str());

  curl_slist* header_list = nullptr;
  bool has_content_type = false;
  // Defaults go first, then the request's own headers. A name found in both lists is sent twice,
  // as neither replaces the other.
  const HttpHeaders* lists[] = {&impl_->default_headers, &headers};
  for (const HttpHeaders* list : lists) {
    for (const auto& [name, value] : *list) {
      if (iequals(name, "Content-Type")) has_content_type = true;
      // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" is
      // its form for sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  header_list = curl_slist_append(header_list, "Expect:");
  // A Content-Type from either header list takes precedence over the argument, so that two are not
  // sent.
  if (body && !content_type.empty() && !has_content_type) {
    header_list = curl_slist_append(header_list, ("Content-Type: " + content_type).c_str());
  }

  curl_mime* mime = nullptr;
  // NOBODY makes libcurl stop after the head. With only the verb changed to HEAD, it would wait
  // for the body that a Content-Length announces but a HEAD answer does not carry.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (form) {
    mime = curl_mime_init(curl);
    for (const auto& item : *form) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, item.name.c_str());
      // The explicit size lets a part hold zero bytes. libcurl copies the data into the part.
      curl_mime_data(part, item.content.data(), item.content.size());
      if (!item.filename.empty()) curl_mime_filename(part, item.filename.c_str());
      if (!item.content_type.empty()) curl_mime_type(part, item.content_type.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // MIMEPOST already makes the request a POST; CUSTOMREQUEST only swaps the verb and leaves the
    // body handling as it is.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (body) {
    // libcurl keeps this pointer without copying. The size set next is what lets a body contain
    // zero bytes, as libcurl would otherwise measure it with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    // Without a form or body this stays a GET underneath with another verb, so no body follows the
    // head.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  HttpResult result;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed only after the transfer. The handle still holds the old pointers, but the reset at the
  // start of the next request clears them before use.
  curl_slist_free_all(header_list);
  if (mime) curl_mime_free(mime);
  // Only a failed transfer gives nullopt, and a partly received answer is dropped with it. A 404
  // or 500 is an ordinary result, and a redirect is returned as it came because following is not
  // switched on.
  if (code != CURLE_OK) return std::nullopt;
  result.status = static_cast<int>(status);
  return result;
}

namespace {

// Whether `data` holds one whole answer: its head, and its body by Content-Length or chunks.
bool answer_complete(const std::string& data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  // Keeps the CRLF of the last header line, so the searches below, which expect one on both sides,
  // also match the last header.
  const std::string head = data.substr(0, head_end + 2);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t body_start = head_end + 4;
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    // Searching starts two bytes early so the CRLF ending the head can serve as the one before the
    // zero chunk; an answer whose body is only "0\r\n\r\n" is then recognized.
    return data.find("\r\n0\r\n\r\n", body_start - 2) != std::string::npos;
  }
  const std::size_t length_at = lower.find("\r\ncontent-length:");
  if (length_at == std::string::npos) return true;
  // 17 is the length of "\r\ncontent-length:". For "HTTP/1.1 200 OK\r\nContent-Length:
  // 5\r\n\r\nhello", length_at is 15 and value is 32, the text up to the next CRLF is " 5", and
  // stoull skips the space. The body starts at 38, so the answer is whole at 43 bytes. Lowercasing
  // keeps offsets, so they fit `head` as well.
  const std::size_t value = length_at + 17;
  const std::size_t length = std::stoull(head.substr(value, head.find("\r\n", value) - value));
  return data.size() >= body_start + length;
}

}  // namespace

const HttpResult& answered(const std::optional<HttpResult>& result) {
  // An exception ends the test body and Google Test reports it as the test's failure.
  if (!result) throw std::runtime_error("the request got no answer (refused, reset or timed out)");
  return *result;
}

int RawExchange::status() const {
  // "HTTP/1.1 200" is 12 characters long, with the status in the three from index 9.
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
  try {
    return std::stoi(received.substr(9, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string RawExchange::body() const {
  const std::size_t head_end = received.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : received.substr(head_end + 4);
}

// A failed socket or connect returns with `connected` still false and nothing received.
RawExchange raw_exchange(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds deadline,
                         std::chrono::milliseconds pause_between) {
  RawExchange out;
  // One end time is fixed for the whole exchange, and remaining() measures against it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out;
  }
  out.connected = true;
  // Turns off Nagle's algorithm, so a small piece goes out at once instead of being held back and
  // joined with the next.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

  // Reads what is there within `wait`; false once the server has closed.
  auto read_some = [&](std::chrono::milliseconds wait) {
    pollfd poller{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the floor of 0. Nothing to read in
    // time still counts as true: the connection is open as far as known.
    if (::poll(&poller, 1, static_cast<int>(std::max<long long>(0, wait.count()))) <= 0) return true;
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both are recorded as
    // closed by the server.
    if (got <= 0) {
      out.closed_by_server = true;
      return false;
    }
    out.received.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No pause comes before the first piece, and with a zero pause the pieces follow one another
    // directly.
    if (i > 0 && pause_between.count() > 0) {
      // The pause of a slow client, also watching for the server's answer or close meanwhile.
      const auto resume = std::chrono::steady_clock::now() + pause_between;
      while (std::chrono::steady_clock::now() < resume) {
        if (!read_some(std::chrono::duration_cast<std::chrono::milliseconds>(resume - std::chrono::steady_clock::now()))) break;
        if (remaining().count() <= 0) break;
      }
      // The breaks above leave only the waiting loop; this one gives up the remaining pieces.
      if (out.closed_by_server || remaining().count() <= 0) break;
    }
    const std::string& piece = pieces[i];
    std::size_t sent = 0;
    while (sent < piece.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
      // would end the test process. One send may take only part of the piece, so the loop
      // continues from `sent`.
      const ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Stops sending but still goes on to read, so an answer the server gave before refusing the
    // rest is collected.
    if (sent < piece.size()) break;
  }
  // A keep-alive server leaves the connection open after answering, so a whole answer also ends
  // the reading; otherwise each such exchange would last until the deadline. `closed_by_server`
  // can therefore stay false when the close would have come just after the answer.
  while (!out.closed_by_server && remaining().count() > 0 && !answer_complete(out.received)) {
    if (!read_some(remaining())) break;
  }
  ::close(fd);
  return out;
}

}  // namespace korv::test
