// gnome-keyring-daemon's Secret Service on a test's session bus, with a home of its own, stopped
// when the object goes. With `LoginKeyring::Unlocked` the default collection is an unencrypted
// login keyring (as an empty login password leaves it), unlocked at start; with `None` there is
// no keyring at all, as on a new machine, and storing needs a prompt that creates one.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace parlino::test {

enum class LoginKeyring { Unlocked, None };

class PrivateKeyring {
 public:
  // None, with the reason in `why_not`, when gnome-keyring-daemon is missing or does not take the
  // Secret Service name on the bus in time.
  static std::unique_ptr<PrivateKeyring> start(const std::string& bus_address, LoginKeyring keyring,
                                               std::string& why_not);

 private:
  PrivateKeyring() = default;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<testing::BackgroundProcess> daemon_;
};

}  // namespace parlino::test
