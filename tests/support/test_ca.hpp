#pragma once

#include <filesystem>

namespace tovak::testing {

struct TestCertificates {
  std::filesystem::path ca_cert{};      // PEM of the self-signed CA; hand it to clients as their trust store
  std::filesystem::path server_cert{};  // PEM of the leaf the CA signed
  std::filesystem::path server_key{};   // PEM (unencrypted PKCS#8) of the leaf's private key
};

// A name no resolver knows: only the test forward proxy takes it to
// 127.0.0.1. A client sees a remote host, so its requests go through a proxy,
// which loopback targets never do.
inline constexpr const char* kProxiedPlatformHost = "platform.test";

// Writes a throwaway CA and a server certificate for 127.0.0.1, ::1,
// localhost and kProxiedPlatformHost into `dir`. Both are valid from a day ago for 30 days, which
// tolerates clock skew without ever being mistaken for a real certificate.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace tovak::testing
