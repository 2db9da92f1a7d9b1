// A certificate authority made by a test, and the certificates it signs, as
// PEM files, so that a test can speak verified TLS on loopback without any
// file of the system's.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::testutil {

// A certificate and its private key, as PEM files.
struct TLSFiles {
  std::filesystem::path cert, key;
};

class TestCA {
 public:
  // Makes the authority's key and certificate in `dir` (ca.pem), which must
  // exist. A test cannot go on without them, so a failure ends the binary.
  explicit TestCA(const std::filesystem::path& dir);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The authority's certificate: the file a client trusts.
  const std::filesystem::path& Certificate() const { return cert_; }

  // The authority's certificate in DER form, and its SHA-1 digest in
  // upper-case hex: the name that Windows files a certificate under in a
  // certificate store.
  std::string CertificateDER() const;
  std::string CertificateSHA1() const;

  // A server certificate for `names` (DNS names, or IP addresses such as
  // "127.0.0.1"), signed by this authority: `stem`.pem and `stem`.key.
  TLSFiles Issue(const std::string& stem, const std::vector<std::string>& names) const;

  // The same, signed by its own key, as no authority vouches for it.
  TLSFiles SelfSigned(const std::string& stem, const std::vector<std::string>& names) const;

 private:
  struct Key;
  std::filesystem::path dir_, cert_;
  std::unique_ptr<Key> key_;
};

}  // namespace kestrova::testutil
