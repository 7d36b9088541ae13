/*
 * Draws bytes from OpenSSL's generator and writes them as hex; a record id is 16 such bytes with
 * two of them adjusted before the conversion.
 */
#include "store/base/ids.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace korv {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source unavailable");
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the table; 0xAF gives 10 and 15, written
  // af.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

std::string new_record_id() {
  std::string b = random_bytes(16);
  // The version goes into the upper half of byte 6 and the variant into the top two bits of byte
  // 8: 0xB7 becomes 0x47, and 0xE5 becomes 0xA5.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return to_hex(b);
}

}  // namespace korv
