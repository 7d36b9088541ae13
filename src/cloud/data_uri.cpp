/*
 * Turns raw bytes into Base64 with OpenSSL and prefixes them with a media type to form a data URI.
 */
#include "cloud/data_uri.h"

#include <openssl/evp.h>

namespace korv::cloud {

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: large inputs go in whole groups of three bytes.
  constexpr std::size_t CHUNK = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += CHUNK) {
    const std::size_t length = std::min(CHUNK, bytes.size() - offset);
    // Only the last chunk may end in padding, so the pieces join into one valid text. The NUL
    // written after each chunk is overwritten by the next one or falls on the string's own
    // terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                                        static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

std::string data_uri(std::string_view media_type, std::string_view bytes) {
  std::string uri = "data:";
  uri += media_type;
  uri += ";base64,";
  uri += base64_encode(bytes);
  return uri;
}

}  // namespace korv::cloud
