// The tests' certificate authority: keys and certificates made with OpenSSL, written as PEM files.
#include "internal/testutil/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestrova::testutil {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s\n", what);
  std::abort();
}

// One deleter serves the three OpenSSL types: the pointer's type picks the overload, so each
// object reaches its own free function.
struct Freed {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freed>;
using Cert = std::unique_ptr<X509, Freed>;

PKey newKey() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) die("cannot make a key");
  return key;
}

// Adds one extension, given in OpenSSL's configuration syntax. The context hands over both
// certificates because some values are computed from them: "hash" reads the subject's public key,
// and "keyid:always" reads the issuer's key identifier. X509_add_ext stores a copy, so ext is
// still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Freed> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) die("cannot add an extension");
}

// An unsigned certificate for `key`, valid from a day ago until a day from
// now, named `commonName` and issued by `issuer` (by itself when null).
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long serial) {
  Cert cert(X509_new());
  if (!cert) die("cannot make a certificate");
  X509* x = cert.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // The offsets are seconds from now: 86400 is 24 * 60 * 60, one day. Starting in the past
  // tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kestrova tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so for a self-issued certificate both entries must already be in the
  // subject.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Must come after every field and extension is set, since the signature covers them all. X509_sign
// returns the signature's length, hence the test for zero or less.
void sign(X509* cert, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) die("cannot sign a certificate");
}

void writeCert(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) die("cannot write a certificate");
  std::fclose(f);
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so it can be loaded without a
  // prompt.
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("cannot write a key");
  std::fclose(f);
}

// "IP:127.0.0.1,DNS:localhost" for the names given.
std::string altNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    const bool ip =
        n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
    out += (ip ? "IP:" : "DNS:") + n;
  }
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types.
struct TestCA::Key {
  PKey key;
  Cert cert;
};

TestCA::TestCA(const std::filesystem::path& dir)
    : dir_(dir), cert_(dir / "ca.pem"), key_(std::make_unique<Key>()) {
  key_->key = newKey();
  key_->cert = makeCert(key_->key.get(), "Kestrova test authority", nullptr, 1);
  X509* x = key_->cert.get();
  addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue depends on this identifier: the authority key identifier of each certificate it makes is
  // copied from here.
  addExtension(x, x, NID_subject_key_identifier, "hash");
  sign(x, key_->key.get());
  writeCert(cert_, x);
}

// Defaulted here, where Key is complete, because unique_ptr cannot delete an incomplete type.
TestCA::~TestCA() = default;

std::string TestCA::CertificateDER() const {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  const int n = i2d_X509(key_->cert.get(), &der);
  if (n <= 0) die("cannot encode the certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string TestCA::CertificateSHA1() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(key_->cert.get(), EVP_sha1(), digest, &n) != 1)
    die("cannot digest the certificate");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high four bits come first, so the byte 0xA7 becomes "A7"; the 20 bytes of a SHA-1 digest
    // give 40 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

TLSFiles TestCA::Issue(const std::string& stem, const std::vector<std::string>& names) const {
  // Shared by all authorities in the process and atomic, so concurrent calls get different
  // serials. The increment comes first, so the first certificate gets 101.
  static std::atomic<long> serial{100};
  PKey key = newKey();
  // The common name is the first of names, or stem when there are none; in that case no
  // alternative names are added either.
  Cert cert = makeCert(key.get(), names.empty() ? stem : names.front(), key_->cert.get(), ++serial);
  X509* x = cert.get();
  addExtension(x, key_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(x, key_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(x, key_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) addExtension(x, key_->cert.get(), NID_subject_alt_name, altNames(names));
  // The certificate carries the new key but is signed with the authority's, which is what lets a
  // client that trusts ca.pem verify it.
  sign(x, key_->key.get());
  // Files are opened for writing from scratch, so a repeated stem in the same directory replaces
  // the earlier pair.
  TLSFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  writeCert(files.cert, x);
  writeKey(files.key, key.get());
  return files;
}

TLSFiles TestCA::SelfSigned(const std::string& stem, const std::vector<std::string>& names) const {
  PKey key = newKey();
  // The null issuer makes the certificate name itself as issuer, matching the signature made below
  // with its own key.
  Cert cert = makeCert(key.get(), names.empty() ? stem : names.front(), nullptr, 7);
  X509* x = cert.get();
  addExtension(x, x, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(x, x, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) addExtension(x, x, NID_subject_alt_name, altNames(names));
  sign(x, key.get());
  TLSFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  writeCert(files.cert, x);
  writeKey(files.key, key.get());
  return files;
}

}  // namespace kestrova::testutil
