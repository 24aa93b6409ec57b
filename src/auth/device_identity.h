// Device identity rules: product id, device name and generated device ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlino::auth {

inline constexpr std::string_view kPlatform = "macos";

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool is_valid_product_id(std::string_view product_id);

// The first candidate that is UTF-8 and not blank once trimmed, cut to 128 characters; else
// "Desktop". Candidates in order: COMPUTERNAME, HOSTNAME, the system host name.
std::string choose_device_name(const std::optional<std::string>& computer_name,
                               const std::optional<std::string>& hostname_variable,
                               const std::optional<std::string>& system_host_name);
// The same from this process's environment and host.
std::string device_name();

// A fresh random device id: a lower-case hyphenated UUID version 4.
std::string new_device_id();

}  // namespace parlino::auth
