#pragma once
// multipart/form-data (RFC 7578) read as it arrives: the parser is fed pieces of the body in any
// sizes and calls back with each part's header and then its bytes, holding back only what could
// be the start of a boundary. Used for forms read whole and for streamed uploads alike.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console/http.h"

namespace korv::console {

class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" content type, or nullopt when the type is another or
// names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);
bool is_multipart_form(std::string_view content_type);

class MultipartParser {
 public:
  // The header block of one part may not be longer than this.
  static constexpr std::size_t PART_HEADER_MAX_BYTES = 16 * 1024;

  using PartStart = std::function<void(const UploadPart&)>;
  using PartBytes = std::function<void(std::string_view)>;

  MultipartParser(std::string boundary, PartStart on_part, PartBytes on_bytes);
  // Throws MultipartError for a body that is not multipart of that boundary.
  void feed(std::string_view data);
  // At the end of the body: throws MultipartError unless the closing boundary was seen.
  void finish() const;
  bool done() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_delimiter, headers, data, epilogue };
  void parse_headers(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  PartStart on_part_;
  PartBytes on_bytes_;
  State state_ = State::preamble;
  std::string pending_;
};

}  // namespace korv::console
