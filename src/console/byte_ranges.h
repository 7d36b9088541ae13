#pragma once
// The byte range a file answer serves for a request's Range header, so that the console's video
// player can seek: one satisfiable range is answered 206 with that slice, a range that starts
// past the end 416, anything else (no header, another unit, several ranges, bad syntax) the
// whole file, as a server may ignore a Range it does not serve.
#include <cstdint>
#include <optional>
#include <string>

namespace korv::console {

struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the whole size for `whole`
};

ByteRange choose_byte_range(const std::optional<std::string>& range_header, std::uint64_t size);

// "bytes <first>-<last>/<size>" for a partial answer, "bytes */<size>" for a refused one.
std::string content_range_header(const ByteRange& range, std::uint64_t size);

}  // namespace korv::console
