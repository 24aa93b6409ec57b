#include "auth/browser_login/pkce.h"

#include <openssl/evp.h>

#include <array>

#include "core/sha256.h"

namespace parlino::auth::browser_login {

std::string challenge(std::string_view verifier) {
  const sha256::Digest digest = sha256::digest(verifier);
  std::array<unsigned char, 4 * ((sizeof digest + 2) / 3) + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace parlino::auth::browser_login
