// SHA-256 digests through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace parlino::sha256 {

using Digest = std::array<std::uint8_t, 32>;

Digest digest(std::span<const std::uint8_t> bytes);
Digest digest(std::string_view text);
// Lower-case hexadecimal text of the digest (64 characters).
std::string hex(std::string_view text);
std::string to_hex(const Digest& digest);

// A running digest fed chunk by chunk.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&&) = delete;
  Hasher(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Ends the digest; the hasher is not used afterwards.
  Digest finish();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace parlino::sha256
