#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_ca.hpp"

namespace tovak::testing {

// Debian's docker-registry serving TLS with the test CA's certificate and
// storing in `dir`, stopped with the object. It binds a port the system picks
// and names it in its log, so no other process can take the port between a
// choice and the bind. With an htpasswd file it asks for a password.
class RegistryProcess {
 public:
  static constexpr const char* kBinary = "/usr/bin/docker-registry";

  RegistryProcess(const std::filesystem::path& dir, const TestCertificates& certificates,
                  const std::filesystem::path& htpasswd = {});
  ~RegistryProcess();

  RegistryProcess(const RegistryProcess&) = delete;
  RegistryProcess& operator=(const RegistryProcess&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

  // Access-log lines are written just after the answer leaves, so a count
  // taken right after a push may still be short: waits up to 5 s for them.
  std::size_t wait_for_log_lines(std::string_view needle, std::size_t at_least) const;
  static std::size_t occurrences(const std::string& text, std::string_view needle);

 private:
  std::filesystem::path log_path() const { return dir_ / "registry.log"; }
  void stop() const;
  void wait_until_serving();

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovak::testing
