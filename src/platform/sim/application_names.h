// Simulated application names: the names a test gives, by executable path.
#pragma once

#include <map>
#include <mutex>

#include "platform/application_names.h"

namespace parlino::platform::sim {

class SimApplicationNames final : public ApplicationNames {
 public:
  std::optional<std::string> display_name(std::string_view executable, std::string_view language) override;
  void set_name(std::string executable, std::string name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace parlino::platform::sim
