#pragma once
// Record ids and random values from OpenSSL's random source.
#include <cstddef>
#include <string>

namespace korv {

// 32 lower-case hex digits of a random version-4 UUID, without separators.
std::string new_record_id();
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t n_bytes);
std::string to_hex(const std::string& bytes);

}  // namespace korv
