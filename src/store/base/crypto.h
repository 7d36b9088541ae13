#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korv {

std::string sha256_hex(std::string_view data);

// SHA-256 over data fed in pieces (an upload received in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::string_view data);
  // Lower-case hexadecimal digest; the stream must not be updated afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Streams the file; throws std::runtime_error when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);
// Comparison whose time does not depend on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace korv
