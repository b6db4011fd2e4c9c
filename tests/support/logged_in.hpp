// Fixtures for command tests that need a login: the sandbox's environment
// carries a service token and points the client at a fake platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak::testing {

// A sandbox logged in with the service token `service_token` (TOVAK_API_TOKEN)
// against `platform` (TOVAK_API). Tests that check the bearer the platform
// saw name their token by passing it in.
class LoggedInTest : public ::testing::Test {
 protected:
  explicit LoggedInTest(const std::string& service_token = "svc") {
    sandbox.env()["TOVAK_API_TOKEN"] = service_token;
    sandbox.env()["TOVAK_API"] = platform.base_url();
  }

  FakePlatform platform;
  TovakSandbox sandbox;
};

// Logged in as "svc-token" against a platform that holds one project "shop"
// with one app "web" (id a1).
class AppCommandTest : public LoggedInTest {
 protected:
  static constexpr const char* kAppPath = "/v1/projects/shop/apps/a1";

  AppCommandTest() : LoggedInTest("svc-token") {}

  void SetUp() override {
    platform.on("GET", "/v1/projects/shop/apps",
                CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":"a1"}}])"});
  }

  // Runs tovak with the project and app given as flags.
  ProcessResult run_for_app(std::vector<std::string> args, const std::string& stdin_text = {}) const {
    args.insert(args.end(), {"--project", "shop", "-a", "web"});
    return sandbox.run(args, stdin_text);
  }
};

}  // namespace tovak::testing
