// A sandbox logged in with a service token against a fake platform that holds
// one project "shop" with one app "web" (id a1).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {

class AppCommandTest : public ::testing::Test {
 protected:
  static constexpr const char* kAppPath = "/v1/projects/shop/apps/a1";

  void SetUp() override {
    sandbox.env()["TOVAK_API_TOKEN"] = "svc-token";
    sandbox.env()["TOVAK_API"] = platform.base_url();
    platform.on("GET", "/v1/projects/shop/apps",
                testing::CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":"a1"}}])"});
  }

  // Runs tovak with the project and app given as flags.
  testing::ProcessResult run_for_app(std::vector<std::string> args, const std::string& stdin_text = {}) const {
    args.insert(args.end(), {"--project", "shop", "-a", "web"});
    return sandbox.run(args, stdin_text);
  }

  testing::FakePlatform platform;
  testing::TovakSandbox sandbox;
};

}  // namespace tovak
