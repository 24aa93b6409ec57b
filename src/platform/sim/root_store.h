// A root store holding the given PEM certificates, or none.
#pragma once

#include <string>

#include "platform/root_store.h"

namespace parlino::platform::sim {

class FixedRootStore final : public RootStore {
 public:
  explicit FixedRootStore(std::string pem = {}) : pem_(std::move(pem)) {}
  RootCertificates load() override;

 private:
  std::string pem_;
};

}  // namespace parlino::platform::sim
