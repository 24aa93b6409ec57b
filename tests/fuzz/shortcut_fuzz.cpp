// Shortcut texts: the canonical form of a readable text is itself canonical and has a display text.
#include "fuzz_support.h"
#include "platform/hotkey.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto normal = platform::hotkey::normalize_voice_hotkey(text);
  (void)platform::hotkey::voice_hotkey_display(text);
  if (!normal) return 0;
  auto again = platform::hotkey::normalize_voice_hotkey(*normal);
  PARLINO_FUZZ_CHECK(again.has_value() && *again == *normal);
  PARLINO_FUZZ_CHECK(platform::hotkey::voice_hotkey_display(*normal).has_value());
  return 0;
}
