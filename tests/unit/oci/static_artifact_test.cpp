// The static deploy step against a scripted platform and registry: the order
// of its calls, its two events, the version tag, and the exit code of each
// failure.
#include "oci/static_artifact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "unit/oci/oci_fixtures.hpp"

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;
using fixtures::ScopedEnv;
using ::testing::MatchesRegex;
using tovak::testing::CannedResponse;
using tovak::testing::FakePlatform;
using tovak::testing::TempDir;
using tovak::testing::write_text;

class StaticArtifact : public ::testing::Test {
 protected:
  // Same member order as in the registry tests: platform_ exists before trust_ reads its CA path.
  StaticArtifact() : trust_("SSL_CERT_FILE", platform_.ca_cert_file().string()) {
    // Three files, one inside a dot directory; the packed count of 3 shows dot directories are
    // included.
    write_text(site_ / "index.html", "<h1>shop</h1>");
    write_text(site_ / "css" / "site.css", "h1{}");
    write_text(site_ / ".well-known" / "security.txt", "Contact: x");
    manifest_.app = "web";
    manifest_.kind = "static";
    serve_defaults();
  }

  // A registry with no blobs yet, an app at version 7, and this site.
  void serve_defaults() {
    // serve_defaults reruns before each failure case, so it also resets the site directory that
    // cases change.
    manifest_.static_site.dir = site_.string();
    // The registry domain is the fake's own host, so registry calls return to this same fake.
    platform_.on("GET", "/v1/projects/shop/registry",
                 CannedResponse{.body = R"({"spec":{"domain":")" + host() + "\"}}"});
    // Version 7 here makes this deploy tag v8.
    platform_.on("GET", "/v1/projects/shop/apps",
                 CannedResponse{.body = R"([{"spec":{"name":"web"},"status":{"currentVersion":7}}])"});
    platform_.on("GET", "/v1/registry/token", CannedResponse{.body = R"({"token":"reg"})"});
    platform_.on("POST", "/v2/shop/web/blobs/uploads/",
                 CannedResponse{.status = 202, .headers = {{"Location", "/v2/shop/web/blobs/uploads/u"}}});
    platform_.on("PUT", "/v2/shop/web/blobs/uploads/u", CannedResponse{.status = 201});
    // v1 is the tag used when no current version can be read, as TheVersionTagNeverFailsTheDeploy
    // shows.
    for (const char* tag : {"v1", "v8", "latest"}) {
      platform_.on("PUT", std::string("/v2/shop/web/manifests/") + tag, CannedResponse{.status = 201});
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(platform_.port()); }

  // Both stream arguments are printed_, so every line the step prints lands in one string.
  std::string push(bool json = false) {
    const Output out("deploy", json, printed_, printed_);
    return push_static_artifact(auth::Api(platform_.base_url(), "api-token"), "shop", manifest_, out);
  }

  // After ADD_FAILURE the returned CliError only keeps the test going.
  CliError push_failure() {
    try {
      push();
    } catch (const CliError& failure) {
      return failure;
    }
    ADD_FAILURE() << "the static deploy step succeeded";
    return CliError::failure("none");
  }

  std::vector<std::string> manifest_tags() const {
    return fixtures::manifest_tags_put(platform_.requests(), "shop/web");
  }

  FakePlatform platform_{FakePlatform::Scheme::https};
  ScopedEnv trust_;
  TempDir temp_;
  // Declared after temp_, so the temporary directory exists when this path is formed.
  fs::path site_ = temp_.path() / "site";
  app::AppToml manifest_;
  std::ostringstream printed_;
};

TEST_F(StaticArtifact, PacksPushesAndReturnsTheDigestPinnedReference) {
  const std::string reference = push();

  const auto manifests = platform_.requests_to("PUT", "/v2/shop/web/manifests/latest");
  ASSERT_EQ(manifests.size(), 1u);
  const std::string digest = sha256_digest(manifests[0].body);
  EXPECT_EQ(reference, host() + "/shop/web@" + digest);
  EXPECT_EQ(manifest_tags(), (std::vector<std::string>{"v8", "latest"}));
  // Thirteen, four and ten bytes of files compress to under a KiB, shown as 0; digest.substr(0,
  // 19) is "sha256:" plus the first 12 hex digits.
  EXPECT_EQ(printed_.str(), "→ packed " + site_.string() + " — 3 files, 0 KiB compressed\n→ pushed " + host() +
                                "/shop/web @ " + digest.substr(0, 19) + "\n");

  const auto requests = platform_.requests();
  // Registry settings, then the app list, then the token: the version is known before the registry
  // is contacted.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/projects/shop/registry");
  EXPECT_EQ(requests[1].path, "/v1/projects/shop/apps");
  EXPECT_EQ(requests[2].path, "/v1/registry/token");
  // The platform API calls carry the API token as a bearer token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer api-token");
}

TEST_F(StaticArtifact, JsonModeEventsCarryTheWholeDigests) {
  const std::string reference = push(true);

  const std::string digest = reference.substr(reference.find('@') + 1);
  std::istringstream lines(printed_.str());
  std::string packed_line;
  std::string pushed_line;
  std::getline(lines, packed_line);
  std::getline(lines, pushed_line);
  // In JSON the packed event carries the byte count and the full digest, keys in sorted order.
  EXPECT_THAT(packed_line, MatchesRegex(R"(\{"data":\{"bytes":[0-9]+,"digest":"sha256:[0-9a-f]{64}","files":3,)"
                                        R"("phase":"packed"\},"event":"deploy"\})"));
  EXPECT_EQ(pushed_line, R"({"data":{"digest":")" + digest + R"(","phase":"pushed","reference":")" + reference +
                             R"("},"event":"deploy"})");
}

// Whatever goes wrong with the app list, the deploy still succeeds and tags v1 and latest.
TEST_F(StaticArtifact, TheVersionTagNeverFailsTheDeploy) {
  const struct {
    std::string name;
    CannedResponse apps;
  } cases[] = {
      {"app not listed yet", {.body = R"([{"spec":{"name":"other"},"status":{"currentVersion":7}}])"}},
      {"apps refused", {.status = 500}},
      {"apps dropped", {.drop_connection = true}},
      {"apps not JSON", {.body = "<html>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.on("GET", "/v1/projects/shop/apps", c.apps);
    // Tags from earlier iterations are skipped, so only this push's tags are compared.
    const std::size_t before = manifest_tags().size();
    push();
    const std::vector<std::string> tags = manifest_tags();
    EXPECT_EQ(std::vector<std::string>(tags.begin() + static_cast<std::ptrdiff_t>(before), tags.end()),
              (std::vector<std::string>{"v1", "latest"}));
  }
}

// The cases show the rules: the first app named web wins (4 gives 5 despite a later 9); a missing,
// string, fractional or out-of-range version gives 1; the largest int64 minus one gives the
// largest int64, while the largest itself gives 1; a non-array list gives 1.
TEST(NextVersion, IsOnePastTheFirstMatchingAppsIntegerVersion) {
  const struct {
    std::string apps;
    std::int64_t next;
  } cases[] = {
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":7}}])", 8},
      {R"([{"spec":{"name":"x"},"status":{"currentVersion":7}},{"spec":{"name":"web"},"status":{"currentVersion":2}}])",
       3},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":4}},{"spec":{"name":"web"},"status":{"currentVersion":9}}])",
       5},
      {R"([{"spec":{"name":"web"}}])", 1},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":"7"}}])", 1},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":7.5}}])", 1},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":18446744073709551615}}])", 1},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":9223372036854775807}}])", 1},
      {R"([{"spec":{"name":"web"},"status":{"currentVersion":9223372036854775806}}])",
       std::numeric_limits<std::int64_t>::max()},
      {R"({"spec":{"name":"web"},"status":{"currentVersion":7}})", 1},
      {R"([])", 1},
      {R"(null)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apps);
    // parse_json's value is dereferenced directly; every case text is valid JSON.
    EXPECT_EQ(next_version(*parse_json(c.apps).value, "web"), c.next);
  }
}

TEST_F(StaticArtifact, NoRegistryIsReportedBeforeAnythingIsPacked) {
  // The directory does not exist; getting the registry message instead proves the registry is
  // checked first.
  manifest_.static_site.dir = (temp_.path() / "not-built-yet").string();  // packing it would fail differently
  // A blank domain, a missing one, a number, and a non-object body all count as no registry.
  for (const char* settings : {R"({"spec":{"domain":"  "}})", R"({"spec":{}})", R"({"spec":{"domain":5}})", R"([])"}) {
    SCOPED_TRACE(settings);
    platform_.on("GET", "/v1/projects/shop/registry", CannedResponse{.body = settings});
    const CliError failure = push_failure();
    EXPECT_EQ(failure.code(), Exit::Failure);
    EXPECT_EQ(failure.message(),
              "this platform has no OCI registry configured, so there is nowhere to store the site artifact (an "
              "operator must set it under Admin → Registry)");
  }
  EXPECT_TRUE(platform_.requests_to("GET", "/v1/registry/token").empty());
  EXPECT_EQ(printed_.str(), "");
}

TEST_F(StaticArtifact, EachFailureHasItsExitCode) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    Exit code;
    std::string message;
  } cases[] = {
      {"registry settings missing",
       [&] {
         // The platform's 404 detail becomes the whole message, with exit code NotFound.
         platform_.on("GET", "/v1/projects/shop/registry",
                      CannedResponse{.status = 404, .body = R"({"detail":"no project"})"});
       },
       Exit::NotFound, "no project"},
      {"site directory missing", [&] { manifest_.static_site.dir = (temp_.path() / "nope").string(); }, Exit::Usage,
       (temp_.path() / "nope").string() + " is not a directory — set [static].dir to your build output"},
      {"a name that would unpack outside the site",
       [&] {
         manifest_.static_site.dir = (temp_.path() / "escaping").string();
         // On POSIX the backslash is part of this one file name, which would unpack as
         // ../escape.txt.
         write_text(temp_.path() / "escaping" / "..\\escape.txt", "x");
       },
       Exit::Usage,
       (temp_.path() / "escaping" / "..\\escape.txt").string() +
           " cannot be packed: its name would unpack as ../escape.txt, which is not a plain path inside the site — "
           "rename the file"},
      {"token denied",
       [&] { platform_.on("GET", "/v1/registry/token", CannedResponse{.status = 403, .body = "nope"}); }, Exit::Auth,
       "registry token denied (403 Forbidden) — do you have registry.write on shop? nope"},
      {"upload refused", [&] { platform_.on("PUT", "/v2/shop/web/blobs/uploads/u", CannedResponse{.status = 507}); },
       Exit::Failure, "blob upload for site layer: HTTP 507 Insufficient Storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets routes and directory, so each case starts from a deploy that would succeed.
    serve_defaults();
    c.arrange();
    const CliError failure = push_failure();
    EXPECT_EQ(failure.code(), c.code);
    EXPECT_EQ(failure.message(), c.message);
  }
}

TEST_F(StaticArtifact, WithoutADirectoryTheSiteIsDistInTheWorkingDirectory) {
  manifest_.static_site.dir.reset();
  const fs::path previous = fs::current_path();
  // The relative default "dist" resolves against the process working directory, restored below.
  fs::current_path(temp_.path());
  const CliError missing = push_failure();
  // Creating dist after the first attempt makes the second attempt succeed.
  write_text(temp_.path() / "dist" / "index.html", "built");
  const std::string reference = push();
  fs::current_path(previous);

  EXPECT_EQ(missing.code(), Exit::Usage);
  EXPECT_EQ(missing.message(), "dist is not a directory — set [static].dir to your build output");
  EXPECT_THAT(printed_.str(), ::testing::StartsWith("→ packed dist — 1 files, 0 KiB compressed\n"));
  EXPECT_THAT(reference, ::testing::StartsWith(host() + "/shop/web@sha256:"));
}

TEST(ProgressEvents, SizesInWholeKibibytesAndAShortDigestForPeople) {
  Packed site;
  site.size = 10'000;
  site.files = 12;
  site.digest = "sha256:" + std::string(64, 'a');
  // 10,000 bytes is about 9.77 KiB, shown truncated as 9.
  const ProgressEvent packed = packed_event("public", site);
  EXPECT_EQ(packed.human, "→ packed public — 12 files, 9 KiB compressed");
  EXPECT_EQ(compact_json(packed.data),
            R"({"bytes":10000,"digest":"sha256:)" + std::string(64, 'a') + R"(","files":12,"phase":"packed"})");

  // The human line keeps 19 characters of the digest, "sha256:" plus 12 hex digits, while the data
  // keeps it whole.
  const PushedSite pushed{"sha256:0123456789abcdef" + std::string(48, 'f'), "reg.example/shop/web@sha256:0123"};
  const ProgressEvent done = pushed_event("reg.example", "shop", "web", pushed);
  EXPECT_EQ(done.human, "→ pushed reg.example/shop/web @ sha256:0123456789ab");
  EXPECT_EQ(done.data,
            (Json{{"digest", pushed.manifest_digest}, {"phase", "pushed"}, {"reference", pushed.reference}}));
}

}  // namespace
}  // namespace tovak::oci
