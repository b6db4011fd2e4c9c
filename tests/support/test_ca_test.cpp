/*
 * Loads the generated CA and leaf back from their PEM files. Each test then runs OpenSSL chain
 * verification, as a TLS client checking a server would, for each address, host name and moment
 * the certificates must accept or refuse.
 */
#include "support/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "support/temp_dir.hpp"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;

CertificatePtr load_certificate(const fs::path& file) {
  // A missing or unreadable file yields a null pointer rather than an exception;
  // ServerCertificateVerifiesForLoopbackAndLocalhostOnly asserts both pointers are set.
  const std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "r"), &std::fclose);
  return CertificatePtr(in ? PEM_read_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

class TestCertificatesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order with dir_ first, so the directory exists before the
  // certificates are written into it and loaded back.
  TestCertificatesTest()
      : files_(make_test_certificates(dir_.path())),
        ca_(load_certificate(files_.ca_cert)),
        server_(load_certificate(files_.server_cert)) {}

  // Verifies the server certificate against the CA alone, as a TLS client
  // connecting to `ip` would, with the clock set to `at`.
  bool server_verifies(const char* ip, std::time_t at) const {
    const std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
    const std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> context(X509_STORE_CTX_new(),
                                                                             &X509_STORE_CTX_free);
    X509_STORE_add_cert(store.get(), ca_.get());
    X509_STORE_CTX_init(context.get(), store.get(), server_.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // The server purpose requires the serverAuth extended key usage, and strict mode applies
    // OpenSSL's stricter standard checks.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    X509_VERIFY_PARAM_set_time(param, at);
    X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    return X509_verify_cert(context.get()) == 1;
  }

  TempDir dir_;
  TestCertificates files_;
  CertificatePtr ca_;
  CertificatePtr server_;
};

TEST_F(TestCertificatesTest, ServerCertificateVerifiesForLoopbackAndLocalhostOnly) {
  ASSERT_TRUE(ca_ && server_);
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(server_verifies("127.0.0.1", now));
  EXPECT_TRUE(server_verifies("::1", now));
  EXPECT_FALSE(server_verifies("127.0.0.2", now));
  EXPECT_EQ(X509_check_host(server_.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(server_.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(server_.get()), 0) << "the leaf must not be able to sign";
}

TEST_F(TestCertificatesTest, ValidityToleratesSkewButExpires) {
  constexpr std::time_t kDay = 24 * 60 * 60;
  const std::time_t now = std::time(nullptr);
  // Half a day back lies inside the one-day backdating, and 28 days ahead falls before the 29-day
  // end. Two days back and 31 days ahead fall outside the window.
  EXPECT_TRUE(server_verifies("127.0.0.1", now - kDay / 2));
  EXPECT_TRUE(server_verifies("127.0.0.1", now + 28 * kDay));
  EXPECT_FALSE(server_verifies("127.0.0.1", now - 2 * kDay));
  EXPECT_FALSE(server_verifies("127.0.0.1", now + 31 * kDay));
}

}  // namespace
}  // namespace tovak::testing
