#include "platform/sim/application_names.h"

namespace parlino::platform::sim {

std::optional<std::string> SimApplicationNames::display_name(std::string_view executable, std::string_view) {
  std::lock_guard lock(mutex_);
  auto it = names_.find(executable);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void SimApplicationNames::set_name(std::string executable, std::string name) {
  std::lock_guard lock(mutex_);
  names_.insert_or_assign(std::move(executable), std::move(name));
}

}  // namespace parlino::platform::sim
