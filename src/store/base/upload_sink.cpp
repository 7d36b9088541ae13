/*
 * Receives bytes into a part file, hashing what it keeps and counting what it is offered. fd_
 * tells whether the file is still open and owns_file_ whether the sink must remove it. The two end
 * separately: finish closes the file, while ownership lasts until move_to or discard. Asking for
 * the digest or the head, or moving the file, finishes the sink first, so writing has to come
 * before them.
 */
#include "store/base/upload_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <istream>
#include <system_error>
#include <vector>

#include "platform/move.h"

namespace korv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

UploadSink::UploadSink(fs::path part_file, std::uint64_t keep_limit)
    : part_path_(std::move(part_file)), keep_limit_(keep_limit) {
  fs::create_directories(part_path_.parent_path());
  // O_EXCL makes an existing file an error, so the sink never takes over, and later removes, a
  // file it did not create.
  fd_ = ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("cannot create the upload file", part_path_, errno);
  owns_file_ = true;
}

UploadSink::UploadSink(UploadSink&& other) noexcept
    : part_path_(std::move(other.part_path_)),
      keep_limit_(other.keep_limit_),
      fd_(other.fd_),
      owns_file_(other.owns_file_),
      received_(other.received_),
      kept_(other.kept_),
      digest_(std::move(other.digest_)),
      sha256_(std::move(other.sha256_)) {
  // Without these resets the moved-from sink's destructor would close the descriptor and delete
  // the file now held by the new one.
  other.fd_ = -1;
  other.owns_file_ = false;
}

UploadSink::~UploadSink() { discard(); }

void UploadSink::write(std::string_view chunk) {
  received_ += chunk.size();
  if (kept_ >= keep_limit_) return;
  // Stands ahead of the hashing, because the digest may already be finished and must not be
  // updated then.
  if (fd_ < 0) fail("the upload is already finished", part_path_, EBADF);
  const std::uint64_t room = keep_limit_ - kept_;
  // With a limit of 10, two chunks of 6 keep 6 and then 4 bytes; received_ is 12, kept_ is 10 and
  // over_limit turns true.
  if (chunk.size() > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
  digest_.update(chunk);
  const char* data = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write the upload file", part_path_, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  kept_ += chunk.size();
}

void UploadSink::write_from(std::istream& in) {
  std::vector<char> block(BLOCK_SIZE);
  // Reaching the limit exactly does not stop the loop, as only a further byte shows that the
  // stream is too long. The rest is then left unread, so received_ need not be the stream's full
  // length.
  while (in && !over_limit()) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    write(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

void UploadSink::finish() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the calls that can fail, so a later discard does not close the same descriptor
  // again.
  fd_ = -1;
  // Forced to disk before any rename makes it visible under its final name.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail("cannot flush the upload file", part_path_, error);
  }
  if (::close(fd) != 0) fail("cannot close the upload file", part_path_, errno);
}

const std::string& UploadSink::sha256_hex() {
  finish();
  // The digest can be finished only once, so its text is kept for later calls.
  if (sha256_.empty()) sha256_ = digest_.finish();
  return sha256_;
}

std::string UploadSink::head(std::size_t n) {
  finish();
  std::ifstream in(part_path_, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  // Asking for 16 bytes of a 5-byte file returns 5, without the zero padding.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return bytes;
}

void UploadSink::move_to(const fs::path& target) {
  sha256_hex();  // the digest stays readable after the move
  if (!owns_file_) fail("the upload was already moved", part_path_, ENOENT);
  platform::move_path(part_path_, target);
  // Given up only after the move returns; if it throws, the sink still removes the part file.
  owns_file_ = false;
}

void UploadSink::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!owns_file_) return;
  owns_file_ = false;
  std::error_code ignored;
  fs::remove(part_path_, ignored);
}

}  // namespace korv
