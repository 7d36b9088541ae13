#pragma once
// Streamed uploads: the server side of `UploadBody` over the transport's body stream, and
// the one way the upload routes read their form, with the file part written into the store's
// upload sink as it arrives and the small text fields kept in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/http.h"

namespace korv {
class UploadSink;
}

namespace korv::console {

// A text field of an upload form longer than this is refused: only the file part is streamed.
inline constexpr std::size_t UPLOAD_FORM_FIELD_MAX_BYTES = 1 << 20;
inline constexpr const char* UPLOAD_FORM_FIELD_TOO_LARGE = "表单字段过大";
// The answer {"detail": ...} for a body that cannot be read as a form.
inline constexpr const char* UPLOAD_BODY_UNREADABLE = "There was an error parsing the body";
// What is read past after a route that left its body unread; beyond it the connection closes.
inline constexpr std::size_t UPLOAD_SKIP_MAX_BYTES = std::size_t{64} << 20;

class BodyStream;

// The body as the server hands it to an upload route, read from the connection as the route
// asks for it.
class ServerUploadBody final : public UploadBody {
 public:
  // `declared_length`: the Content-Length, absent for a chunked body.
  ServerUploadBody(std::string content_type, BodyStream& stream, std::optional<std::uint64_t> declared_length = std::nullopt);
  void read_parts(const std::function<PartReceiver(const UploadPart&)>& open) override;
  std::optional<std::string> read_whole(std::size_t max_bytes) override;
  // Reads past what the route left unread (up to UPLOAD_SKIP_MAX_BYTES), so that a kept-alive
  // connection stays in step.
  void skip_rest();

 private:
  std::string content_type_;
  BodyStream& stream_;
  std::optional<std::uint64_t> declared_length_;
  bool consumed_ = false;
};

// Parts of a multipart body held whole (a form read before its route runs); HttpError 400
// UPLOAD_BODY_UNREADABLE when it cannot be read as multipart.
std::vector<UploadedFile> parse_multipart_form(const std::string& content_type, std::string_view body);

// A body held in memory, part by part: for bodies the server already read, and for tests that
// call upload routes directly.
class BufferedUploadBody final : public UploadBody {
 public:
  struct Part {
    UploadPart header;
    std::string content;
  };
  explicit BufferedUploadBody(std::vector<Part> parts) : parts_(std::move(parts)) {}
  void read_parts(const std::function<PartReceiver(const UploadPart&)>& open) override;
  // The parts' contents one after another.
  std::optional<std::string> read_whole(std::size_t max_bytes) override;

 private:
  std::vector<Part> parts_;
};

struct StreamedForm {
  // Text fields by name, the first occurrence of each.
  std::map<std::string, std::string> fields;
  // The header of the file part, when the body had one.
  std::optional<UploadPart> file;

  std::optional<std::string> field(const std::string& name) const;
};

// Reads an upload form. The first part named `file_field` is the file: `open_sink` is called when
// it begins and its bytes go into that sink; every other part is a text field (further parts
// named like the file field are skipped). Afterwards every name of `required_fields` and the file
// field must be present (a text field sent empty counts as missing), else the request model's
// 422 list of missing fields, in that order.
StreamedForm read_streamed_form(UploadBody& body, const std::string& file_field,
                                const std::function<UploadSink&()>& open_sink,
                                const std::vector<std::string>& required_fields = {});

}  // namespace korv::console
