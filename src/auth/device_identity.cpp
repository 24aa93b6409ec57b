#include "auth/device_identity.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"
#include "core/uuid.h"

namespace parlino::auth {

namespace {

constexpr std::size_t kMaxProductIdBytes = 128;
constexpr std::size_t kMaxDeviceNameChars = 128;
constexpr std::string_view kDefaultDeviceName = "Desktop";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size()) != 0) return std::nullopt;
  const void* end = std::memchr(buffer.data(), '\0', buffer.size());
  if (!end) return std::nullopt;
  return std::string(buffer.data(), static_cast<const char*>(end) - buffer.data());
}

// The first `count` code points of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace

bool is_valid_product_id(std::string_view product_id) {
  if (product_id.empty() || product_id.size() > kMaxProductIdBytes) return false;
  for (char c : product_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string choose_device_name(const std::optional<std::string>& computer_name,
                               const std::optional<std::string>& hostname_variable,
                               const std::optional<std::string>& system_host_name) {
  for (const auto* candidate : {&computer_name, &hostname_variable, &system_host_name}) {
    if (!*candidate || !utf8::is_valid(**candidate)) continue;
    std::string_view trimmed = utf8::trim_whitespace(**candidate);
    if (!trimmed.empty()) return first_chars(trimmed, kMaxDeviceNameChars);
  }
  return std::string(kDefaultDeviceName);
}

std::string device_name() {
  return choose_device_name(environment("COMPUTERNAME"), environment("HOSTNAME"), system_host_name());
}

std::string new_device_id() { return Uuid::new_v4().to_string(); }

}  // namespace parlino::auth
