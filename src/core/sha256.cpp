/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or incrementally through a
 * Hasher that is constructed, fed by update() and ended by finish(). An OpenSSL failure goes to
 * fatal(), so callers get no error to handle.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "core/error.h"

namespace parlino::sha256 {

Digest digest(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size())
    fatal("SHA-256 digest failed");
  return out;
}

Digest digest(std::string_view text) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string to_hex(const Digest& value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (auto byte : value) {
    // High nibble first: 0xa7 gives index 10, then 7, hence "a7".
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::string hex(std::string_view text) { return to_hex(digest(text)); }

Hasher::Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 digest failed");
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// Nulling the source leaves a single owner of the context; the moved-from destructor then frees
// null, which OpenSSL ignores.
Hasher::Hasher(Hasher&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
    fatal("SHA-256 digest failed");
}

void Hasher::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Call once, after the last update(): finalising ends the context's use, and only the constructor
// initialises it.
Digest Hasher::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length) != 1 || length != out.size())
    fatal("SHA-256 digest failed");
  return out;
}

}  // namespace parlino::sha256
