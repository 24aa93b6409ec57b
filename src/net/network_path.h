// The machine's network path as speech tasks watch it: a process-wide watch cell of `NetworkPath`
// values. Nothing in the program publishes paths yet, so the cell keeps its initial value and
// every wait on it stays pending; `publish` is the cell's writer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <set>
#include <variant>

#include "core/channel.h"

namespace parlino::net::network_path {

// An IPv4 address (four bytes in network order) or an IPv6 address (eight 16-bit groups). Every
// IPv4 address sorts before every IPv6 address.
using IpAddress = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint16_t, 8>>;

struct Egress {
  std::uint64_t index = 0;
  IpAddress first_address;
  IpAddress second_address;
  auto operator<=>(const Egress&) const = default;
};

enum class NetworkPathStatus : std::uint8_t { Unknown = 0, Offline = 1, Online = 2 };

struct NetworkPath {
  std::shared_ptr<const std::set<Egress>> egresses = std::make_shared<const std::set<Egress>>();
  std::uint64_t generation = 0;  // 0: unknown
  std::uint64_t change_generation = 0;
  NetworkPathStatus status = NetworkPathStatus::Unknown;
};

// Whether `current` counts as restored or replaced since `recorded` was seen.
bool replaced(const NetworkPath& recorded, const NetworkPath& current);

// A new receiver of the process-wide path; it has seen the current value.
rt::WatchReceiver<NetworkPath> subscribe();
// Stores a new path value and wakes every receiver.
void publish(NetworkPath path);

}  // namespace parlino::net::network_path
