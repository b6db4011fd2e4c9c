// The static deploy step against a real registry: Debian's docker-registry
// (the reference implementation of the distribution API) over TLS. What was
// pushed is read back with tools that share no code with ours: skopeo for
// the manifest, curl for the layer, the zstd command and GNU tar to unpack it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_read.hpp"
#include "net/http.hpp"
#include "oci/static_artifact.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "unit/oci/oci_fixtures.hpp"

extern char** environ;

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;
using fixtures::files_under;
using tovak::testing::read_text;
using fixtures::run_tool;
using fixtures::ScopedEnv;
using tovak::testing::write_text;
using tovak::testing::CannedResponse;
using tovak::testing::FakePlatform;
using tovak::testing::TempDir;
using tovak::testing::TestCertificates;

const fs::path kRegistryBinary = "/usr/bin/docker-registry";

// docker-registry serving TLS with the test CA's certificate, storing in
// `dir`, without authentication; stopped with the object.
class RegistryProcess {
 public:
  RegistryProcess(const fs::path& dir, const TestCertificates& certificates) : dir_(dir) {
    fs::create_directories(dir / "storage");
    std::ostringstream config;
    config << "version: 0.1\n"
           << "log:\n  level: info\n  accesslog:\n    disabled: false\n"
           << "storage:\n  filesystem:\n    rootdirectory: " << (dir / "storage").string() << "\n"
           << "http:\n  addr: 127.0.0.1:0\n"  // the system picks the port, the log names it
           << "  tls:\n    certificate: " << certificates.server_cert.string() << "\n"
           << "    key: " << certificates.server_key.string() << "\n";
    write_text(dir / "config.yml", config.str());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string config_path = (dir / "config.yml").string();
    std::vector<char*> argv{const_cast<char*>(kRegistryBinary.c_str()), const_cast<char*>("serve"),
                            const_cast<char*>(config_path.c_str()), nullptr};
    // Settings named REGISTRY_* in the environment would override the file.
    std::vector<char*> env{const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    const int spawned = posix_spawn(&pid_, kRegistryBinary.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + kRegistryBinary.string());
    try {
      wait_until_serving();
    } catch (...) {
      stop();
      throw;
    }
  }

  ~RegistryProcess() { stop(); }

  RegistryProcess(const RegistryProcess&) = delete;
  RegistryProcess& operator=(const RegistryProcess&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_text(log_path()); }

  // Access-log lines are written just after the answer leaves, so a count
  // taken right after a push may still be short.
  std::size_t wait_for_log_lines(std::string_view needle, std::size_t at_least) const {
    std::size_t count = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      count = occurrences(log(), needle);
      if (count >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return count;
  }

  static std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

 private:
  fs::path log_path() const { return dir_ / "registry.log"; }

  void stop() const {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The port is read from the registry's "listening on 127.0.0.1:PORT" line.
  void wait_until_serving() {
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    for (int attempt = 0; attempt < 200; ++attempt) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("docker-registry exited:\n" + log());
      const std::string text = log();
      if (const std::size_t at = text.find(kListening); at != std::string::npos) {
        port_ = std::stoi(text.substr(at + kListening.size()));
        net::HttpRequest probe;
        probe.url = "https://" + host() + "/v2/";
        try {
          if (net::send(probe).status == 200) return;
        } catch (const net::TransportError&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("docker-registry did not start serving:\n" + log());
  }

  int port_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST(RealRegistry, ThePushedSiteReadsBackAsTheSourceTreeAndARepushSendsNoBlob) {
  ASSERT_TRUE(fs::exists(kRegistryBinary)) << "install docker-registry (scripts/setup.sh)";
  const TempDir temp;
  fs::create_directories(temp.path() / "certs");
  const TestCertificates certificates = tovak::testing::make_test_certificates(temp.path() / "certs");
  const ScopedEnv trust("SSL_CERT_FILE", certificates.ca_cert.string());
  const RegistryProcess registry(temp.path() / "registry", certificates);

  const fs::path site = temp.path() / "site";
  std::string noise;
  for (std::uint32_t x = 12345; noise.size() < 300'000; x = x * 1103515245 + 12345) noise += static_cast<char>(x >> 24);
  write_text(site / "index.html", "<!doctype html><h1>shop</h1>");
  write_text(site / "assets" / "app.js", std::string(50'000, ';'));
  write_text(site / "assets" / "photo.bin", noise);
  write_text(site / ".well-known" / "security.txt", "Contact: mailto:x@example.com");
  write_text(site / "empty.txt", "");
  write_text(site / "deep" / std::string(60, 'd') / (std::string(60, 'n') + ".html"), "long path");

  FakePlatform api;
  api.on("GET", "/v1/projects/shop/registry",
         CannedResponse{.body = R"({"spec":{"domain":")" + registry.host() + "\"}}"});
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
  const std::string manifest_digest = reference.substr(reference.find('@') + 1);
  EXPECT_EQ(reference, registry.host() + "/shop/web@" + manifest_digest);

  // skopeo reads the manifest under both tags; its bytes hash to the digest.
  const fs::path cert_dir = temp.path() / "skopeo-certs";
  fs::create_directories(cert_dir);
  fs::copy_file(certificates.ca_cert, cert_dir / "ca.crt");
  std::string manifest_text;
  for (const char* tag : {"latest", "v4"}) {
    SCOPED_TRACE(tag);
    const auto inspected = tovak::testing::run_process(
        "/usr/bin/skopeo",
        {"inspect", "--raw", "--cert-dir", cert_dir.string(), "docker://" + registry.host() + "/shop/web:" + tag},
        {.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", temp.path().string()}}});
    ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
    EXPECT_EQ(sha256_digest(inspected.out), manifest_digest);
    manifest_text = inspected.out;
  }
  const Json stored = *parse_json(manifest_text).value;
  EXPECT_EQ(json_read::string_at(stored, "/artifactType", ""), "application/vnd.tovak.static-site.v1");
  EXPECT_EQ(json_read::string_at(stored, "/layers/0/mediaType", ""), "application/vnd.oci.image.layer.v1.tar+zstd");
  const std::string layer_digest = json_read::string_at(stored, "/layers/0/digest", "");

  // curl fetches the layer, the zstd command and GNU tar unpack it.
  const fs::path layer = temp.path() / "layer.tar.zst";
  const auto fetched =
      run_tool("/usr/bin/curl", {"-sSf", "--cacert", certificates.ca_cert.string(), "-o", layer.string(),
                                 "https://" + registry.host() + "/v2/shop/web/blobs/" + layer_digest});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(sha256_digest(read_text(layer)), layer_digest);
  const auto unpacked =
      run_tool("/usr/bin/zstd", {"-d", "-q", layer.string(), "-o", (temp.path() / "site.tar").string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  fs::create_directories(temp.path() / "out");
  const auto extracted =
      run_tool("/usr/bin/tar", {"-xf", (temp.path() / "site.tar").string(), "-C", (temp.path() / "out").string()});
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_EQ(files_under(temp.path() / "out"), files_under(site));

  // Again: the registry holds both blobs, so only the manifests are put.
  constexpr std::string_view kUploadStart = "\"POST /v2/shop/web/blobs/uploads/ ";
  constexpr std::string_view kManifestPut = "\"PUT /v2/shop/web/manifests/";
  const std::size_t starts = registry.wait_for_log_lines(kUploadStart, 2);
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(registry.wait_for_log_lines(kManifestPut, 2), 2u);

  const std::string again = push_static_artifact(platform, "shop", manifest, out);

  EXPECT_EQ(again, reference);
  EXPECT_EQ(registry.wait_for_log_lines(kManifestPut, 4), 4u);
  EXPECT_EQ(RegistryProcess::occurrences(registry.log(), kUploadStart), starts) << registry.log();
}

}  // namespace
}  // namespace tovak::oci
