#pragma once
// An upload received in pieces. The HTTP routes get multipart bodies in chunks and write each
// chunk of the file part into a sink; the sink keeps the bytes in one part file on disk, so a
// video is never held in memory, and hashes them as they pass. The store operation that takes
// the sink then validates the file and moves it to its final place.
//
// The part file belongs to the sink until it is moved away: a sink that is destroyed, or an
// operation that refuses the upload, removes it, so no refused or abandoned upload leaves a file.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>

#include "store/base/crypto.h"

namespace korv {

class UploadSink {
 public:
  static constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t BLOCK_SIZE = 1 << 20;  // streams are copied in 1 MiB blocks

  // Creates `part_file` (and its folder) exclusively. Bytes beyond `keep_limit` are counted but
  // not written: an upload with a size limit can be refused without storing all of it.
  explicit UploadSink(std::filesystem::path part_file, std::uint64_t keep_limit = UNLIMITED);
  ~UploadSink();
  UploadSink(UploadSink&& other) noexcept;
  UploadSink& operator=(UploadSink&&) = delete;
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  // Appends one chunk. File-system errors throw std::filesystem::filesystem_error.
  void write(std::string_view chunk);
  // Copies a readable stream to its end (or until the limit is passed) in 1 MiB blocks.
  void write_from(std::istream& in);

  // Bytes offered so far, including those beyond the limit.
  std::uint64_t received() const { return received_; }
  // Bytes in the part file.
  std::uint64_t kept() const { return kept_; }
  bool over_limit() const { return received_ > kept_; }

  // Flushes the part file to disk and closes it; later writes are refused. Idempotent.
  void finish();
  // SHA-256 of the kept bytes, lower-case hexadecimal (finishes the sink).
  const std::string& sha256_hex();
  // Where the bytes are while the sink owns them.
  const std::filesystem::path& part_path() const { return part_path_; }
  // The first `n` kept bytes (fewer when the file is shorter); finishes the sink.
  std::string head(std::size_t n);

  // Finishes the sink and moves the part file to `target` (one rename; a copy and removal across
  // volumes). From then on the sink owns nothing. An existing target is replaced.
  void move_to(const std::filesystem::path& target);
  // Removes the part file now (also done by the destructor); never throws.
  void discard() noexcept;

 private:
  std::filesystem::path part_path_;
  std::uint64_t keep_limit_;
  int fd_ = -1;
  bool owns_file_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t kept_ = 0;
  Sha256Stream digest_;
  std::string sha256_;
};

}  // namespace korv
