// The operating system's store of trusted root certificates, read anew on every speech connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace parlino::platform {

struct RootCertificates {
  std::vector<std::string> certificates_der;  // as loaded; some may not parse
  std::size_t errors = 0;                     // problems met while loading
};

class RootStore {
 public:
  virtual ~RootStore() = default;
  virtual RootCertificates load() = 0;
};

// Every certificate of a PEM text, DER-encoded; a block that does not parse counts as an error.
RootCertificates certificates_from_pem(const std::string& pem);

// The process-wide store: the system's unless another one was installed.
std::shared_ptr<RootStore> root_store();
void install_root_store(std::shared_ptr<RootStore> store);

}  // namespace parlino::platform
