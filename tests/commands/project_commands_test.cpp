// `projects use`, `projects list` and `doctor` through the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/file_text.hpp"
#include "support/logged_in.hpp"

namespace tovak {
namespace {

using testing::read_text;

using nlohmann::json;
using testing::CannedResponse;
using ::testing::HasSubstr;

using ProjectCommandsTest = testing::LoggedInTest;

TEST_F(ProjectCommandsTest, UseRewritesTheContextFileWithOneMember) {
  const auto context = sandbox.home() / ".config/tovak/context.json";
  std::filesystem::create_directories(context.parent_path());
  // The file starts out with another project and an unrelated theme member.
  std::ofstream(context) << R"({"project":"old","theme":"dark"})";
  auto result = sandbox.run({"projects", "use", "acme"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Default project set to acme.\n");
  // The whole file is replaced: theme is dropped, and the JSON is indented by two spaces with no
  // trailing newline.
  EXPECT_EQ(read_text(context), "{\n  \"project\": \"acme\"\n}");

  // The name is stored as given, dots and slashes included, and setting it sends no request.
  result = sandbox.run({"projects", "use", "a/../b", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"projects\",\"data\":{\"project\":\"a/../b\"},\"ok\":true}\n");
  EXPECT_TRUE(platform.requests().empty());

  // Without HOME the context file has no location, so the command fails with exit 1.
  sandbox.env().erase("HOME");
  result = sandbox.run({"projects", "use", "acme"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: HOME not set\n");
}

TEST_F(ProjectCommandsTest, ListConcatenatesTheProjectsOfEveryOrganisation) {
  // The middle organisation has no metadata.id and is skipped. The first id needs percent-encoding
  // in its path.
  platform.on("GET", "/v1/orgs",
              CannedResponse{.body = R"([{"metadata":{"id":"org 1"}},{"name":"no id"},{"metadata":{"id":"o2"}}])"});
  platform.on("GET", "/v1/orgs/org%201/projects",
              CannedResponse{.body = R"([{"metadata":{"id":"p1"},"z":1,"a":2},{"id":"p2"}])"});
  platform.on("GET", "/v1/orgs/o2/projects", CannedResponse{.body = R"([{"name":"anonymous"}])"});
  auto result = sandbox.run({"projects", "list"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Projects are listed organisation by organisation, in order. An id comes from metadata.id or a
  // top-level id, and a project with neither prints "?".
  EXPECT_EQ(result.out, "p1\np2\n?\n");

  result = sandbox.run({"projects", "list", "--json"});
  // JSON mode passes the project objects through unchanged apart from sorted keys.
  EXPECT_EQ(result.out,
            "{\"command\":\"projects\",\"data\":[{\"a\":2,\"metadata\":{\"id\":\"p1\"},\"z\":1},{\"id\":\"p2\"},"
            "{\"name\":\"anonymous\"}],\"ok\":true}\n");

  // One organisation refusing ends the whole listing with exit 3 and no partial output, even
  // though the first organisation's projects were already fetched.
  platform.on("GET", "/v1/orgs/o2/projects", CannedResponse{.status = 403, .body = R"({"detail":"forbidden here"})"});
  result = sandbox.run({"projects", "list"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: forbidden here\n");
}

TEST_F(ProjectCommandsTest, DoctorLoggedOutReportsOneCheck) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  // Doctor exits 0 even when a check fails. The failure lives in data.ok, while the envelope's ok
  // stays true.
  const auto result = sandbox.run({"doctor", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "{\"command\":\"doctor\",\"data\":{\"checks\":[{\"check\":\"auth\",\"detail\":\"not logged in — run `tovak "
            "login` or set TOVAK_API_TOKEN\",\"ok\":false}],\"ok\":false},\"ok\":true}\n");
}

TEST_F(ProjectCommandsTest, DoctorOutsideAnAppChecksAuthAndApi) {
  platform.on("GET", "/v1/openapi.json", CannedResponse{.body = "{}"});
  auto result = sandbox.run({"doctor"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "✓ auth: credentials resolved\n✓ api: " + platform.base_url() + "\n");

  platform.on("GET", "/v1/openapi.json", CannedResponse{.status = 502});
  // A 502 fails the api check, still with exit 0.
  result = sandbox.run({"doctor", "--json"});
  EXPECT_EQ(result.exit_code, 0);
  const json data = json::parse(result.out)["data"];
  EXPECT_EQ(data["ok"], false);
  EXPECT_EQ(data["checks"][1], (json{{"check", "api"}, {"detail", "HTTP 502 Bad Gateway"}, {"ok", false}}));
}

TEST_F(ProjectCommandsTest, DoctorInAnAppDirectory) {
  platform.on("GET", "/v1/openapi.json", CannedResponse{.body = "{}"});
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n");
  // The app from the manifest is found by its name in the project's app list, which yields the id
  // a1 used for the status request.
  platform.on("GET", "/v1/projects/shop/apps",
              CannedResponse{.body = R"([{"spec":{"name":"web"},"metadata":{"id":"a1"}}])"});

  struct Case {
    std::string status;
    std::vector<std::string> extra_lines;
  };
  // The phase is printed as given, or "?" when it is missing or not a string. Of these cases, only
  // the https URLs get a dns line.
  const Case cases[] = {
      {R"({"phase":"Running","url":"https://localhost"})", {"✓ app: web is Running", "✓ dns: localhost resolves"}},
      {R"({"phase":"Failed","url":"https://no-such-host.invalid/path"})",
       {"✓ app: web is Failed", "✗ dns: no-such-host.invalid/path does NOT resolve (cert cannot issue)"}},
      {R"({"url":"http://localhost"})", {"✓ app: web is ?"}},
      {R"({"phase":7})", {"✓ app: web is ?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    platform.on("GET", "/v1/projects/shop/apps/a1", CannedResponse{.body = R"({"status":)" + c.status + "}"});
    const auto result = sandbox.run({"doctor"});
    EXPECT_EQ(result.exit_code, 0);
    std::string expected = "✓ auth: credentials resolved\n✓ api: " + platform.base_url() + "\n";
    for (const auto& line : c.extra_lines) expected += line + "\n";
    EXPECT_EQ(result.out, expected);
  }

  // An app the platform does not know adds no check at all.
  platform.on("GET", "/v1/projects/shop/apps", CannedResponse{.body = "[]"});
  EXPECT_EQ(sandbox.run({"doctor"}).out, "✓ auth: credentials resolved\n✓ api: " + platform.base_url() + "\n");
}

}  // namespace
}  // namespace tovak
