/*
 * Checks that a failed image pull becomes one readable reason. The podman error line is picked out
 * of stderr past any log lines, prefixed with the image, and matched to a plain cause such as a
 * missing manifest, refused credentials, an untrusted certificate or an unreachable registry.
 */
#include "podman.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Podman, PullFailuresNameTheirCause) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Error: initializing source docker://h/a:1: reading manifest 1 in h/a: manifest unknown: manifest unknown",
       "not found"},
      {"Error: initializing source docker://h/a:1: reading manifest 1 in h/a: unauthorized: authentication required",
       "unauthorised"},
      {"Error: initializing source docker://h/a:1: pinging container registry h: Get \"https://h/v2/\": "
       "x509: certificate signed by unknown authority",
       "TLS certificate is not trusted"},
      {"Error: initializing source docker://h/a:1: pinging container registry h: Get \"https://h/v2/\": dial tcp "
       "127.0.0.1:1: connect: connection refused",
       "cannot be reached"},
  };
  for (const auto& [podman_says, cause] : cases) {
    // Each stderr starts with a warning-level log line, which the reason must leave out.
    const std::string reason = pull_failure_reason("h/a:1", "time=\"x\" level=warning msg=\"w\"\n" + podman_says);
    EXPECT_TRUE(reason.starts_with("cannot pull h/a:1: ")) << reason;
    EXPECT_NE(reason.find(cause), std::string::npos) << reason;
    EXPECT_EQ(reason.find("level=warning"), std::string::npos) << reason;
  }
  // The "Error: " prefix and the trailing newline are removed, and the escape byte shows as '?',
  // so terminal control codes never reach the reason.
  EXPECT_EQ(podman_error_line("Error: bad\x1b[31m thing\n"), "bad?[31m thing");
}

}  // namespace
}  // namespace platform
