/*
 * Reads one PEM bundle whole on each load, keeping nothing between calls, and leaves parsing to
 * certificates_from_pem.
 */
#include "platform/linux/root_store.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace parlino::platform::linux_desktop {

RootCertificates SystemRootStore::load() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as unset, so OpenSSL's built-in path applies.
  const std::string path = env && *env ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return RootCertificates{{}, 1};
  std::ostringstream text;
  text << in.rdbuf();
  return certificates_from_pem(text.str());
}

}  // namespace parlino::platform::linux_desktop
