// Certificates for TLS tests, made in memory with OpenSSL: a throw-away certificate authority and
// server identities it issues.
//
//   test::TestCa ca;                                    // a fresh CA (P-256 key, 1 day)
//   test::TlsIdentity server = ca.issue();              // for 127.0.0.1 and localhost
//   ca.write_certificate(dir / "ca.pem");               // for the client to trust
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace parlino::test {

// A certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate_pem;  // the leaf, then the issuing CA
  std::string private_key_pem;
};

class TestCa {
 public:
  TestCa();  // aborts the test program when OpenSSL fails
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const;
  void write_certificate(const std::filesystem::path& file) const;
  // A server certificate for IP 127.0.0.1 and DNS localhost, signed by this CA.
  TlsIdentity issue() const;
  // A server certificate that names its server only in the subject's common name.
  TlsIdentity issue_without_alt_names(const std::string& common_name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlino::test
