/*
 * Generates a fresh P-256 CA and a server leaf signed by it, then writes both certificates and the
 * leaf key as PEM files. Every OpenSSL object is held in a unique_ptr with its matching free
 * function, so a throw from require leaks nothing. make_certificate builds both certificates: the
 * CA passes a null issuer certificate with its own key, and the leaf passes the CA's certificate
 * and key. Any OpenSSL failure throws std::runtime_error naming the failed step and carrying
 * OpenSSL's error text.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovak::testing {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so each pointer alias below is no
// larger than a raw pointer.
template <auto Free>
struct OpenSslDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

constexpr long kSecondsPerDay = 24L * 60 * 60;

// Reads the earliest queued OpenSSL error into a 256-byte buffer, cutting off longer text, and
// appends it to the name of the failing step.
[[noreturn]] void fail(const std::string& what) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  throw std::runtime_error("test certificates: " + what + ": " + reason.data());
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// P-256 keeps generation to about a millisecond, so every https fake server
// can afford its own CA.
KeyPtr make_key() {
  // Uses the name-based keygen sequence: create the context, init it, choose the curve, then
  // generate. The context is freed on return or throw.
  KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  require(context != nullptr, "EVP_PKEY_CTX_new_from_name");
  require(EVP_PKEY_keygen_init(context.get()) == 1, "EVP_PKEY_keygen_init");
  require(EVP_PKEY_CTX_set_group_name(context.get(), "P-256") == 1, "EVP_PKEY_CTX_set_group_name");
  EVP_PKEY* key = nullptr;
  require(EVP_PKEY_generate(context.get(), &key) == 1, "EVP_PKEY_generate");
  return KeyPtr(key);
}

// The signing side of a certificate: key signs it, and certificate supplies the issuer name and
// the source of the authority key identifier.
struct Issuer {
  X509* certificate;  // nullptr: the certificate signs itself
  EVP_PKEY* key;
};

using Extensions = std::vector<std::pair<int, const char*>>;

CertificatePtr make_certificate(EVP_PKEY* subject_key, const char* common_name, Issuer issuer,
                                const Extensions& extensions) {
  CertificatePtr certificate(X509_new());
  X509* cert = certificate.get();
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");

  // Random serials keep certificates from different runs distinguishable.
  BignumPtr serial(BN_new());
  // The serial is 63 random bits with no top bit forced, so it is a non-negative value below 2^63.
  require(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "BN_to_ASN1_INTEGER");

  // The window runs from one day back to 29 days ahead. Starting a day back means a client whose
  // clock lags a little still accepts the certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(cert), -kSecondsPerDay) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), 29 * kSecondsPerDay) != nullptr, "notAfter");

  X509_NAME* subject = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0) == 1,
          "subject name");
  // For the self-signed CA, the certificate is its own issuer. Its subject name, set just above,
  // therefore becomes the issuer name, so the subject must be set first.
  X509* issuer_certificate = issuer.certificate != nullptr ? issuer.certificate : cert;
  require(X509_set_issuer_name(cert, X509_get_subject_name(issuer_certificate)) == 1, "issuer name");
  require(X509_set_pubkey(cert, subject_key) == 1, "X509_set_pubkey");

  X509V3_CTX context;
  // Registering issuer and subject lets "hash" compute the subject key identifier from the public
  // key already set, and lets "keyid" copy the issuer's identifier. That copy works because the CA
  // carries a subject key identifier.
  X509V3_set_ctx(&context, issuer_certificate, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension != nullptr, std::string("extension ") + OBJ_nid2sn(nid) + "=" + value);
    require(X509_add_ext(cert, extension.get(), -1) == 1, "X509_add_ext");
  }
  // Signing comes last because any later change to a field or extension would invalidate the
  // signature.
  require(X509_sign(cert, issuer.key, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

BioPtr open_for_writing(const std::filesystem::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "w"));
  require(bio != nullptr, "cannot write " + file.string());
  return bio;
}

void write_certificate(const std::filesystem::path& file, X509* certificate) {
  // The temporary BIO lives until the end of this statement, so the file is flushed and closed
  // when the write returns.
  require(PEM_write_bio_X509(open_for_writing(file).get(), certificate) == 1, "PEM_write_bio_X509");
}

void write_key(const std::filesystem::path& file, EVP_PKEY* key) {
  require(PEM_write_bio_PrivateKey(open_for_writing(file).get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  const KeyPtr ca_key = make_key();
  const CertificatePtr ca = make_certificate(ca_key.get(), "tovak test CA", {nullptr, ca_key.get()},
                                             {
                                                 {NID_basic_constraints, "critical,CA:TRUE"},
                                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                 {NID_subject_key_identifier, "hash"},
                                             });
  const KeyPtr server_key = make_key();
  // The leaf names both loopback addresses, localhost and the proxied platform host, so a client
  // reaching the server by any of these accepts it.
  const std::string server_names = std::string("IP:127.0.0.1,IP:::1,DNS:localhost,DNS:") + kProxiedPlatformHost;
  const CertificatePtr server = make_certificate(server_key.get(), "localhost", {ca.get(), ca_key.get()},
                                                 {
                                                     {NID_basic_constraints, "critical,CA:FALSE"},
                                                     {NID_key_usage, "critical,digitalSignature"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_subject_alt_name, server_names.c_str()},
                                                     {NID_subject_key_identifier, "hash"},
                                                     {NID_authority_key_identifier, "keyid"},
                                                 });

  // The initializer order follows the TestCertificates fields: ca_cert, server_cert, server_key.
  TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_certificate(files.ca_cert, ca.get());
  write_certificate(files.server_cert, server.get());
  write_key(files.server_key, server_key.get());
  return files;
}

}  // namespace tovak::testing
