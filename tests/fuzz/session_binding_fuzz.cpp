// The stored session binding: a value that decodes writes back (in the current format) to a value
// that decodes to the same binding.
#include "auth/session_binding.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto decoded = auth::decode_session_binding(fuzz::as_text(data, size));
  if (!decoded) return 0;
  auto encoded = auth::encode_session_binding(*decoded);
  PARLINO_FUZZ_CHECK(encoded.has_value());
  auto again = auth::decode_session_binding(*encoded);
  PARLINO_FUZZ_CHECK(again.has_value() && *again == *decoded);
  return 0;
}
