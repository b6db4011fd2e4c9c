#pragma once

#include <filesystem>

namespace tovak::testing {

struct TestCertificates {
  std::filesystem::path ca_cert{};      // PEM of the self-signed CA; hand it to clients as their trust store
  std::filesystem::path server_cert{};  // PEM of the leaf the CA signed
  std::filesystem::path server_key{};   // PEM (unencrypted PKCS#8) of the leaf's private key
};

// Writes a throwaway CA and a server certificate for 127.0.0.1, ::1 and
// localhost into `dir`. Both are valid from a day ago for 30 days, which
// tolerates clock skew without ever being mistaken for a real certificate.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace tovak::testing
