#include "net/network_path.h"

#include <algorithm>
#include <mutex>

namespace parlino::net::network_path {
namespace {

rt::WatchSender<NetworkPath>& cell() {
  // Lives for the whole process together with its sender, so waits on it never end by closing.
  static auto* sender = new rt::WatchSender<NetworkPath>(rt::watch(NetworkPath{}).first);
  return *sender;
}

}  // namespace

bool replaced(const NetworkPath& recorded, const NetworkPath& current) {
  if (recorded.generation == 0) return false;
  if (current.status != NetworkPathStatus::Online || current.generation <= recorded.generation) return false;
  if (recorded.status == NetworkPathStatus::Offline) return true;
  if (current.change_generation > recorded.generation) return true;
  if (recorded.egresses->empty()) return false;
  return std::ranges::none_of(*recorded.egresses, [&](const Egress& e) { return current.egresses->contains(e); });
}

rt::WatchReceiver<NetworkPath> subscribe() { return cell().subscribe(); }

void publish(NetworkPath path) { cell().send(std::move(path)); }

}  // namespace parlino::net::network_path
