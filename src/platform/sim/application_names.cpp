#include "platform/sim/application_names.h"

namespace parlino::platform::sim {

std::optional<std::string> SimApplicationNames::display_name(const ApplicationIdentity& application, std::string_view) {
  std::lock_guard lock(mutex_);
  auto it = names_.find(application.script.empty() ? application.executable : application.script);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void SimApplicationNames::set_name(std::string program, std::string name) {
  std::lock_guard lock(mutex_);
  names_.insert_or_assign(std::move(program), std::move(name));
}

}  // namespace parlino::platform::sim
