// Simulated application names: the names a test gives, by executable path, or by script for an
// application that runs one.
#pragma once

#include <map>
#include <mutex>

#include "platform/application_names.h"

namespace parlino::platform::sim {

class SimApplicationNames final : public ApplicationNames {
 public:
  std::optional<std::string> display_name(const ApplicationIdentity& application, std::string_view language) override;
  // `program`: an executable or a script.
  void set_name(std::string program, std::string name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace parlino::platform::sim
