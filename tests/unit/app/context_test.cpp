// Project and app resolution, in-process with a temporary HOME.
#include "app/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/cli_error.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace tovak::app {
namespace {

using testing::CannedResponse;
using testing::FakePlatform;

// Each test points HOME at its own TempDir before running, so the saved context that
// resolve_project reads lives inside that directory.
class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }

  // Writes context.json as raw text without checking it, so tests can plant malformed JSON.
  void save_context(const std::string& content) {
    std::filesystem::create_directories(home.path() / ".config/tovak");
    std::ofstream(home.path() / ".config/tovak/context.json") << content;
  }

  // Runs the call and returns the code of the CliError it threw, or Exit::Ok if it returned
  // normally. Any other exception propagates.
  static Exit failure_code(const std::function<void()>& call) {
    try {
      call();
    } catch (const CliError& error) {
      return error.code();
    }
    return Exit::Ok;
  }

  testing::TempDir home;
};

// The saved context is the last resort, the manifest project overrides it, and the flag overrides
// both. A blank flag is an error rather than a fallback. An empty manifest project with no flag
// also fails, even though a saved project exists.
TEST_F(ContextTest, ProjectComesFromFlagThenManifestThenSavedContext) {
  save_context(R"({"project":"saved","other":1})");
  AppToml manifest;
  manifest.app = "web";
  GlobalOptions cli;
  EXPECT_EQ(resolve_project(cli, &manifest), "saved");
  EXPECT_EQ(resolve_project(cli, nullptr), "saved");
  manifest.project = "from-manifest";
  EXPECT_EQ(resolve_project(cli, &manifest), "from-manifest");
  cli.project = " spaced ";
  EXPECT_EQ(resolve_project(cli, &manifest), " spaced ");  // returned untrimmed
  cli.project = "  ";
  EXPECT_EQ(failure_code([&] { resolve_project(cli, &manifest); }), Exit::Usage);  // blank does not fall through
  cli.project.reset();
  manifest.project = "";
  EXPECT_EQ(failure_code([&] { resolve_project(cli, &manifest); }), Exit::Usage);
}

TEST_F(ContextTest, MalformedOrMissingContextMeansNoSavedProject) {
  // Empty, truncated, non-object, wrongly typed and missing-key content all count as no saved
  // project.
  for (const char* content : {"", "{", "[]", R"({"project":7})", R"({"name":"x"})"}) {
    save_context(content);
    EXPECT_FALSE(saved_project()) << content;
    EXPECT_EQ(failure_code([] { resolve_project(GlobalOptions{}, nullptr); }), Exit::Usage) << content;
  }
  ::unsetenv("HOME");
  // Without HOME there is no context path at all, so there is no saved project either.
  EXPECT_FALSE(context_path());
  EXPECT_FALSE(saved_project());
}

TEST_F(ContextTest, AppComesFromFlagThenManifest) {
  AppToml manifest;
  manifest.app = "from-manifest";
  GlobalOptions cli;
  EXPECT_EQ(resolve_app(cli, &manifest), "from-manifest");
  cli.app = "web";
  EXPECT_EQ(resolve_app(cli, &manifest), "web");
  EXPECT_EQ(resolve_app(cli, nullptr), "web");
  cli.app = std::string(" ");
  EXPECT_EQ(failure_code([&] { resolve_app(cli, &manifest); }), Exit::Usage);
  EXPECT_EQ(failure_code([] { resolve_app(GlobalOptions{}, nullptr); }), Exit::Usage);
}

// Every segment is percent-escaped, slashes included, so a name cannot add or climb path segments.
TEST_F(ContextTest, PathsEscapeEverySegment) {
  EXPECT_EQ(app_base("shop", "app-1"), "/v1/projects/shop/apps/app-1");
  EXPECT_EQ(app_base("a/../b", "x?y#z"), "/v1/projects/a%2F..%2Fb/apps/x%3Fy%23z");
  EXPECT_EQ(apps_path("p q"), "/v1/projects/p%20q/apps");
}

// Matching is case-sensitive and stops at the first match by name. A first match without
// metadata.id is reported as not found, even though a later entry has an id.
TEST_F(ContextTest, AppIdLookupTakesTheFirstMatchByName) {
  FakePlatform platform;
  const auth::Api api(platform.base_url(), "tok");
  platform.on("GET", "/v1/projects/shop/apps",
              CannedResponse{.body = R"([{"spec":{"name":"Web"},"metadata":{"id":"case"}},
                                          {"spec":{"name":"web"},"metadata":{"id":"first"}},
                                          {"spec":{"name":"web"},"metadata":{"id":"second"}},
                                          {"spec":{"name":"noid"}},
                                          {"spec":{"name":"noid"},"metadata":{"id":"later"}}])"});
  EXPECT_EQ(app_id_by_name(api, "shop", "web"), "first");
  try {
    app_id_by_name(api, "shop", "noid");
    ADD_FAILURE() << "the first match has no id";
  } catch (const CliError& error) {
    EXPECT_EQ(error.code(), Exit::NotFound);
    EXPECT_EQ(error.message(), "app 'noid' not found in project shop");
  }
  // A body that is not an array counts as not found. The request still goes to the escaped project
  // path.
  platform.on("GET", "/v1/projects/a%2F..%2Fb/apps", CannedResponse{.body = R"({"not":"an array"})"});
  EXPECT_EQ(failure_code([&] { app_id_by_name(api, "a/../b", "web"); }), Exit::NotFound);
  // Three requests so far: the two lookups in shop and the one just made.
  ASSERT_EQ(platform.requests().size(), 3u);
  EXPECT_EQ(platform.requests().back().path, "/v1/projects/a%2F..%2Fb/apps");

  // A 403 maps to Exit::Auth rather than NotFound.
  platform.on("GET", "/v1/projects/gone/apps", CannedResponse{.status = 403});
  EXPECT_EQ(failure_code([&] { app_id_by_name(api, "gone", "web"); }), Exit::Auth);
}

}  // namespace
}  // namespace tovak::app
