// The static deploy step against a real registry: Debian's docker-registry
// (the reference implementation of the distribution API) over TLS. What was
// pushed is read back with tools that share no code with ours: skopeo for
// the manifest, curl for the layer, the zstd command and GNU tar to unpack it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "net/http.hpp"
#include "oci/static_artifact.hpp"
#include "support/fake_platform.hpp"
#include "support/registry_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "unit/oci/oci_fixtures.hpp"

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;
using fixtures::files_under;
using fixtures::run_tool;
using fixtures::ScopedEnv;
using tovak::testing::CannedResponse;
using tovak::testing::FakePlatform;
using tovak::testing::read_text;
using tovak::testing::RegistryProcess;
using tovak::testing::TempDir;
using tovak::testing::TestCertificates;
using tovak::testing::write_text;

// The streamed message names the setup script to run when the registry binary is missing.
TEST(RealRegistry, ThePushedSiteReadsBackAsTheSourceTreeAndARepushSendsNoBlob) {
  ASSERT_TRUE(fs::exists(RegistryProcess::kBinary)) << "install docker-registry (scripts/setup.sh)";
  const TempDir temp;
  fs::create_directories(temp.path() / "certs");
  const TestCertificates certificates = tovak::testing::make_test_certificates(temp.path() / "certs");
  // For the life of this object SSL_CERT_FILE points at the throwaway CA, so a client that reads
  // it accepts the registry's certificate.
  const ScopedEnv trust("SSL_CERT_FILE", certificates.ca_cert.string());
  const RegistryProcess registry(temp.path() / "registry", certificates);

  const fs::path site = temp.path() / "site";
  std::string noise;
  // Each step of this linear congruential sequence contributes its top byte, giving 300,000 bytes
  // of patternless data that compression cannot shrink much, unlike the repetitive app.js below.
  for (std::uint32_t x = 12345; noise.size() < 300'000; x = x * 1103515245 + 12345) noise += static_cast<char>(x >> 24);
  write_text(site / "index.html", "<!doctype html><h1>shop</h1>");
  write_text(site / "assets" / "app.js", std::string(50'000, ';'));
  write_text(site / "assets" / "photo.bin", noise);
  // A dot directory checks that hidden entries are packed too.
  write_text(site / ".well-known" / "security.txt", "Contact: mailto:x@example.com");
  // An empty file must come back as a zero-length entry.
  write_text(site / "empty.txt", "");
  // The relative path is 5 + 60 + 1 + 65 = 131 characters, longer than the 100-byte name field of
  // a classic tar header, so the archive must carry it in a form GNU tar can still read.
  write_text(site / "deep" / std::string(60, 'd') / (std::string(60, 'n') + ".html"), "long path");

  FakePlatform api;
  // The platform answers tell the push which host the registry has (this registry process), which
  // app version is current and which token to send.
  api.on("GET", "/v1/projects/shop/registry",
         CannedResponse{.body = R"({"spec":{"domain":")" + registry.host() + "\"}}"});
  // With currentVersion 3 the push is expected to tag v4, as the skopeo loop checks.
  api.on("GET", "/v1/projects/shop/apps",
         CannedResponse{.body = R"([{"spec":{"name":"web"},"status":{"currentVersion":3}}])"});
  api.on("GET", "/v1/registry/token", CannedResponse{.body = R"({"token":"unchecked-by-this-registry"})"});
  app::AppToml manifest;
  manifest.app = "web";
  manifest.kind = "static";
  manifest.static_site.dir = site.string();
  std::ostringstream printed;
  const Output out("deploy", true, printed, printed);
  const auth::Api platform(api.base_url(), "api-token");

  const std::string reference = push_static_artifact(platform, "shop", manifest, out);
  // Everything after the first '@' is the manifest digest.
  const std::string manifest_digest = reference.substr(reference.find('@') + 1);
  // Name form: registry host, project, app, then the digest.
  EXPECT_EQ(reference, registry.host() + "/shop/web@" + manifest_digest);

  // skopeo reads the manifest under both tags; its bytes hash to the digest.
  const fs::path cert_dir = temp.path() / "skopeo-certs";
  fs::create_directories(cert_dir);
  // skopeo takes a directory of certificates rather than a single file, so the CA is copied into
  // one of its own.
  fs::copy_file(certificates.ca_cert, cert_dir / "ca.crt");
  std::string manifest_text;
  for (const char* tag : {"latest", "v4"}) {
    SCOPED_TRACE(tag);
    // A minimal PATH and a HOME inside the temp directory keep the user's own configuration out of
    // the inspection.
    const auto inspected = tovak::testing::run_process(
        "/usr/bin/skopeo",
        {"inspect", "--raw", "--cert-dir", cert_dir.string(), "docker://" + registry.host() + "/shop/web:" + tag},
        {.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", temp.path().string()}}});
    ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
    // Both tags must resolve to the very bytes that the returned digest names.
    EXPECT_EQ(sha256_digest(inspected.out), manifest_digest);
    manifest_text = inspected.out;
  }
  // Either tag's text serves, since both hashed to the same digest.
  const Json stored = *parse_json(manifest_text).value;
  EXPECT_EQ(json_read::string_at(stored, "/artifactType", ""), "application/vnd.tovak.static-site.v1");
  EXPECT_EQ(json_read::string_at(stored, "/layers/0/mediaType", ""), "application/vnd.oci.image.layer.v1.tar+zstd");
  const std::string layer_digest = json_read::string_at(stored, "/layers/0/digest", "");

  // curl fetches the layer, the zstd command and GNU tar unpack it.
  const fs::path layer = temp.path() / "layer.tar.zst";
  // -f turns an HTTP error status into a nonzero exit, so a missing blob fails the assert with
  // curl's message.
  const auto fetched =
      run_tool("/usr/bin/curl", {"-sSf", "--cacert", certificates.ca_cert.string(), "-o", layer.string(),
                                 "https://" + registry.host() + "/v2/shop/web/blobs/" + layer_digest});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // The downloaded bytes must hash to the digest the manifest gives for the layer.
  EXPECT_EQ(sha256_digest(read_text(layer)), layer_digest);
  const auto unpacked =
      run_tool("/usr/bin/zstd", {"-d", "-q", layer.string(), "-o", (temp.path() / "site.tar").string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  fs::create_directories(temp.path() / "out");
  const auto extracted =
      run_tool("/usr/bin/tar", {"-xf", (temp.path() / "site.tar").string(), "-C", (temp.path() / "out").string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  // The unpacked tree must list the same files as the source directory, dot directory, empty file
  // and long path included.
  EXPECT_EQ(files_under(temp.path() / "out"), files_under(site));

  // Again: the registry holds both blobs, so only the manifests are put.
  constexpr std::string_view kUploadStart = "\"POST /v2/shop/web/blobs/uploads/ ";
  constexpr std::string_view kManifestPut = "\"PUT /v2/shop/web/manifests/";
  // The first push started two blob uploads; this count is kept to compare against after the
  // repush.
  const std::size_t starts = registry.wait_for_log_lines(kUploadStart, 2);
  EXPECT_EQ(starts, 2u);
  // Two manifest PUTs, one for each tag.
  EXPECT_EQ(registry.wait_for_log_lines(kManifestPut, 2), 2u);

  const std::string again = push_static_artifact(platform, "shop", manifest, out);

  // Identical content yields the identical manifest digest and so the same reference.
  EXPECT_EQ(again, reference);
  // Two more PUTs bring the total to four: the repush puts the manifest under both tags again.
  EXPECT_EQ(registry.wait_for_log_lines(kManifestPut, 4), 4u);
  // The upload-start count must still equal the first push's, so no blob was sent again; the full
  // log is printed on failure.
  EXPECT_EQ(RegistryProcess::occurrences(registry.log(), kUploadStart), starts) << registry.log();
}

}  // namespace
}  // namespace tovak::oci
