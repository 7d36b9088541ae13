#pragma once
// The console's own view of one HTTP exchange, so that route files never see the HTTP library:
// a route reads a `Request`, fills a `Response`, and raises `HttpError` for an answer
// {"detail": message}. The transport (app.cpp) adapts these to the server.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::console {

struct UploadedFile {
  std::string name;          // form field name
  std::string filename;      // as the client sent it; never trusted as a path
  std::string content_type;
  std::string content;
};

class Request {
 public:
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string body;
  std::optional<std::string> peer_address;
  std::vector<std::pair<std::string, std::string>> headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;  // "{name}" segments of the route pattern
  std::vector<UploadedFile> files;                 // multipart form parts

  // Case-insensitive header lookup; the first occurrence.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  std::vector<std::string> query_params(std::string_view name) const;
  // Throws std::out_of_range for a name the route pattern does not have.
  const std::string& path_param(std::string_view name) const;
  // The value of one cookie from the Cookie header(s), or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;
  const UploadedFile* file(std::string_view field) const;
};

class Response {
 public:
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // Served by the transport (byte ranges included) instead of `body`.
  std::optional<std::filesystem::path> file;
  // Long work that must not hold the answer back: runs once the answer has been written, on
  // a background pool, never on the connection's thread.
  std::function<void()> after_answer;

  void json(const nlohmann::json& value, int status_code = 200);
  void json(const nlohmann::ordered_json& value, int status_code = 200);
  void text(std::string content, std::string type, int status_code = 200);
  void no_content();  // 204 without a body
  void set_header(std::string name, std::string value);
  // Content type from the file's extension when `type` is empty.
  void send_file(std::filesystem::path path, std::string type = {});
};

// An answer raised by a route or by the transport: status and {"detail": message}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }
  std::string detail() const { return what(); }

 private:
  int status_;
};

[[noreturn]] inline void raise_http(int status, const std::string& detail) { throw HttpError(status, detail); }

using RouteHandler = std::function<void(const Request&, Response&)>;

// One part of a multipart body, as its headers announce it.
struct UploadPart {
  std::string name;          // form field name
  std::string filename;      // as the client sent it, possibly empty; never trusted as a path
  std::string content_type;  // empty when the part names none
};

// The body of an upload route, read as it arrives: the transport holds none of it in memory, so
// a video goes from the socket to the store's sink chunk by chunk.
class UploadBody {
 public:
  virtual ~UploadBody() = default;
  // Where one part's bytes go, chunk by chunk; an empty receiver skips the part.
  using PartReceiver = std::function<void(std::string_view chunk)>;
  // Reads the whole body once, calling `open` for each part, in order, before its bytes. A body
  // that is not multipart has no parts. An exception of `open` or of a receiver is rethrown here
  // once the rest of the body has been read past; a body that cannot be read as multipart raises
  // HttpError 400.
  virtual void read_parts(const std::function<PartReceiver(const UploadPart&)>& open) = 0;
  // Reads a body that is not a form whole, for a route with a limit of its own: nullopt, without
  // reading on, once the body announces or brings more than `max_bytes` (the connection then
  // closes after the answer).
  virtual std::optional<std::string> read_whole(std::size_t max_bytes) = 0;
};

using UploadRouteHandler = std::function<void(const Request&, UploadBody&, Response&)>;

// Where route families register. Patterns are literal paths whose "{name}" segments match one
// path segment (readable as request.path_param("name")); a request is matched against the
// routes of its method in registration order, so a fixed path goes before a parameter path
// that could match the same request. HEAD is answered by the GET routes.
class Routes {
 public:
  virtual ~Routes() = default;
  virtual void get(const std::string& pattern, RouteHandler handler) = 0;
  virtual void post(const std::string& pattern, RouteHandler handler) = 0;
  virtual void put(const std::string& pattern, RouteHandler handler) = 0;
  virtual void patch(const std::string& pattern, RouteHandler handler) = 0;
  virtual void del(const std::string& pattern, RouteHandler handler) = 0;
  // A POST route whose body is streamed to the handler (as multipart parts, or read whole under
  // the route's own limit) instead of being read into `Request::body` and `Request::files`
  // first, so no transport limit applies. For requests with a body, the server tries these
  // routes before the ordinary POST routes, whatever the registration order: their patterns must
  // not match a path that an ordinary POST route serves.
  virtual void post_upload(const std::string& pattern, UploadRouteHandler handler) = 0;
};

// The regular expression the HTTP server matches for a route pattern, and the parameter names
// in the order of their capture groups. Throws std::invalid_argument for a malformed pattern.
std::pair<std::string, std::vector<std::string>> compile_route_pattern(const std::string& pattern);

// Content type for a file name's extension ("application/octet-stream" when unknown).
std::string content_type_for(const std::filesystem::path& path);

}  // namespace korv::console
