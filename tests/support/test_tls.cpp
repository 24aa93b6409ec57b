/*
 * Makes a P-256 certificate authority in memory and signs server certificates with it through
 * OpenSSL. Constructing a TestCa builds its key, self-signed certificate and PEM text once; each
 * issued identity then gets a fresh key, which make_cert signs with the authority's key, and comes
 * back as leaf PEM followed by the authority's PEM. OpenSSL objects live in unique_ptr aliases,
 * and a failed check ends in fatal instead of an error return. The serial counter is shared by the
 * whole process.
 */
#include "support/test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>

#include "core/error.h"

namespace parlino::test {
namespace {

// The free function is a template argument, so the pointer types carry no extra state. It must
// return void, which is why the BIO alias uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) fatal(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Shared by every TestCa in the process, so two certificates never carry the same serial, even
// when made on different threads. The first certificate gets 1, the next 2.
std::atomic<long> next_serial{1};

// Builds one extension from OpenSSL's configuration syntax and appends it. The context points at
// both certificates because some values are computed from them: the "hash" key identifier reads
// the subject's public key, so that key must be set before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it
  // after the existing ones.
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when `issuer` is null);
// a server certificate also names `alt_names` when given.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const char* alt_names = nullptr) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  // Valid from an hour ago, so a small clock difference doesn't make it "not yet valid", until 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer. The subject name has to be filled in before this
  // point, because the issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (alt_names) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last: the signature covers all fields and extensions, so a change after it would
  // make the certificate invalid. The call returns the signature's size, hence the test for more
  // than zero.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and are not null-terminated, so they are copied by length before
  // the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The member order matters: the certificate is signed with the key above it, and the PEM text is
// made from the certificate.
struct TestCa::Impl {
  Key key = new_key();
  Cert cert = make_cert(key.get(), "Parlino Test CA", nullptr, key.get(), true);
  std::string pem = to_pem(cert.get());
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {}
TestCa::~TestCa() = default;

const std::string& TestCa::certificate_pem() const { return impl_->pem; }

void TestCa::write_certificate(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  check(out.good(), "write CA file");
}

TlsIdentity TestCa::issue() const {
  Key key = new_key();
  // Clients match an IP address against the IP entry and a host name against the DNS entry, so
  // both forms are listed.
  Cert cert = make_cert(key.get(), "127.0.0.1", impl_->cert.get(), impl_->key.get(), false, "IP:127.0.0.1,DNS:localhost");
  return TlsIdentity{to_pem(cert.get()) + impl_->pem, to_pem(key.get())};
}

TlsIdentity TestCa::issue_without_alt_names(const std::string& common_name) const {
  Key key = new_key();
  // Leaving out the last argument keeps alt_names null, so make_cert adds no subjectAltName
  // extension.
  Cert cert = make_cert(key.get(), common_name.c_str(), impl_->cert.get(), impl_->key.get(), false);
  return TlsIdentity{to_pem(cert.get()) + impl_->pem, to_pem(key.get())};
}

}  // namespace parlino::test
