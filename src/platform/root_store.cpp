/*
 * Turns PEM text into DER certificates with OpenSSL and keeps the process-wide root store in a
 * function-local static.
 */
#include "platform/root_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/installed.h"
#include "platform/linux/root_store.h"

namespace parlino::platform {
namespace {

Installed<RootStore>& installed_root_store() {
  static Installed<RootStore> store(
      []() -> std::shared_ptr<RootStore> { return std::make_shared<linux_desktop::SystemRootStore>(); });
  return store;
}

}  // namespace

RootCertificates certificates_from_pem(const std::string& pem) {
  RootCertificates out;
  // The BIO reads straight from `pem` without copying it, so the text must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      // Running out of blocks also gives a null certificate, with PEM_R_NO_START_LINE as the last
      // error. That is the normal end and is not counted, so empty text gives no certificates and
      // zero errors.
      const unsigned long e = ERR_peek_last_error();
      if (e && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) ++out.errors;
      ERR_clear_error();
      break;
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) {
      out.certificates_der.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
      // With `der` null, i2d_X509 allocated the buffer itself; its bytes have been copied by now.
      OPENSSL_free(der);
    } else {
      ++out.errors;
    }
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

std::shared_ptr<RootStore> root_store() { return installed_root_store().get(); }
void install_root_store(std::shared_ptr<RootStore> store) { installed_root_store().install(std::move(store)); }

}  // namespace parlino::platform
