/*
 * Turns bytes into SHA-256 hex text, from one view, from a file or from pieces fed over time. Each
 * way goes through a DigestContext, which is set up on construction, updated any number of times
 * and finished once. Sha256Stream keeps its context behind a pointer, so its header needs no
 * OpenSSL types. A separate helper compares two texts.
 */
#include "store/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "store/base/ids.h"

namespace korv {

namespace {
struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  DigestContext() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 unavailable");
  }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return to_hex(std::string(reinterpret_cast<char*>(out), len));
  }
};
}  // namespace

struct Sha256Stream::State {
  DigestContext digest;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it. A moved-from stream holds
// no State and must not be updated or finished.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
void Sha256Stream::update(std::string_view data) { state_->digest.update(data.data(), data.size()); }
std::string Sha256Stream::finish() { return state_->digest.finish(); }

std::string sha256_hex(std::string_view data) {
  DigestContext d;
  d.update(data.data(), data.size());
  return d.finish();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  DigestContext d;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually falls short and ends the loop, yet gcount still tells its bytes: 70000
    // bytes arrive as 65536 and then 4464.
    if (in.gcount() > 0) d.update(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return d.finish();
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes are settled first; the timing
  // can therefore reveal a length mismatch.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korv
