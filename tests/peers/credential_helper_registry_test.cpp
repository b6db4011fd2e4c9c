// The whole docker integration against real tools: a distribution registry
// with TLS and password authentication, and skopeo (containers/image, the
// library podman uses) reading from it with nothing but ~/.docker/config.json
// and the helper link that `tovak configure-docker` set up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "support/file_text.hpp"
#include "support/installed_tovak.hpp"
#include "support/jwt.hpp"
#include "support/registry_process.hpp"
#include "support/test_ca.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kSkopeo = "/usr/bin/skopeo";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// An OCI image layout with one tagged image of one (empty tar) layer, the
// smallest thing skopeo copies into a registry.
void write_image_layout(const fs::path& dir, const std::string& tag) {
  const auto add_blob = [&](const std::string& bytes) {
    const std::string digest = "sha256:" + sha256_hex(bytes);
    write_text(dir / "blobs" / "sha256" / digest.substr(7), bytes);
    return digest;
  };
  const std::string layer(1024, '\0');
  const std::string layer_digest = add_blob(layer);
  const std::string config =
      json{{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
          .dump();
  const std::string config_digest = add_blob(config);
  const std::string manifest = json{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}, {"size", config.size()}}},
      {"layers",
       {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
         {"digest", layer_digest},
         {"size", layer.size()}}}}}.dump();
  const std::string manifest_digest = add_blob(manifest);
  write_text(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  write_text(dir / "index.json", json{{"schemaVersion", 2},
                                      {"manifests",
                                       {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                         {"digest", manifest_digest},
                                         {"size", manifest.size()},
                                         {"annotations", {{"org.opencontainers.image.ref.name", tag}}}}}}}
                                     .dump());
}

TEST(DockerClients, AuthenticateThroughTheHelperThatConfigureDockerInstalls) {
  for (const char* tool : {testing::RegistryProcess::kBinary, kSkopeo, kHtpasswd}) {
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing; scripts/setup.sh installs it";
  }
  TempDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "tls");
  const auto certificates = testing::make_test_certificates(root / "tls");
  // skopeo trusts every *.crt in its certificate directory.
  fs::create_directories(root / "trust");
  fs::copy_file(certificates.ca_cert, root / "trust" / "ca.crt");

  // The registry's only account: the user `_token` whose password is the
  // session token the helper will hand out.
  const std::string session_token = testing::jwt_expiring_in(3600);
  const ProcessResult password_line =
      testing::run_process(kHtpasswd, {"-nbB", "_token", session_token}, {.env = {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(password_line.exit_code, 0) << password_line.err;
  write_text(root / "htpasswd", password_line.out);

  const testing::RegistryProcess server(root / "registry", certificates, root / "htpasswd");
  const std::string registry = server.host();

  testing::TovakSandbox sandbox;
  fs::create_directories(root / "runtime");
  // What skopeo sees: the sandbox's home (and nothing from this machine's
  // auth files), and the directory of the installed tovak first on PATH.
  const testing::InstalledTovak tovak;
  const std::map<std::string, std::string> client_env = {
      {"HOME", sandbox.home().string()},
      {"PATH", tovak.bin_dir().string() + ":/usr/bin:/bin"},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
  };
  const auto skopeo = [&](std::vector<std::string> args) {
    return testing::run_process(kSkopeo, args, {.env = client_env, .timeout = std::chrono::seconds(120)});
  };
  const std::string image = "docker://" + registry + "/acme/web";

  // Something to read, pushed with explicit credentials.
  write_image_layout(root / "layout", "v1");
  // skopeo may compress the layer on the way, so the registry's digest is the one it reports.
  const auto push = skopeo({"--insecure-policy", "copy", "--dest-cert-dir", (root / "trust").string(), "--dest-creds",
                            "_token:" + session_token, "--digestfile", (root / "pushed-digest").string(),
                            "oci:" + (root / "layout").string() + ":v1", image + ":v1"});
  ASSERT_EQ(push.exit_code, 0) << push.err;
  const std::string pushed_digest = read_text(root / "pushed-digest");
  ASSERT_THAT(pushed_digest, ::testing::StartsWith("sha256:"));

  // Without the helper the registry turns the reader away.
  const auto anonymous = skopeo({"inspect", "--cert-dir", (root / "trust").string(), image + ":v1"});
  ASSERT_NE(anonymous.exit_code, 0);
  EXPECT_THAT(anonymous.err, HasSubstr("unauthorized"));

  // Log in (a saved session) and wire docker up.
  write_text(sandbox.home() / ".config" / "tovak" / "credentials.json", json{{"api_base", "https://api.invalid"},
                                                                             {"account", "ada@example.com"},
                                                                             {"session_token", session_token},
                                                                             {"refresh_token", "refresh-1"}}
                                                                            .dump(2));
  const auto configured = tovak.run(sandbox, {"configure-docker", "--registry", registry});
  ASSERT_EQ(configured.exit_code, 0) << configured.err;
  ASSERT_TRUE(fs::is_symlink(tovak.helper_link()));

  const auto inspected = skopeo({"inspect", "--cert-dir", (root / "trust").string(), image + ":v1"});
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  const json inspection = json::parse(inspected.out);
  EXPECT_EQ(inspection["Name"], registry + "/acme/web");
  EXPECT_EQ(inspection["Digest"], pushed_digest);

  const auto tags = skopeo({"list-tags", "--cert-dir", (root / "trust").string(), image});
  ASSERT_EQ(tags.exit_code, 0) << tags.err;
  EXPECT_EQ(json::parse(tags.out)["Tags"], json::array({"v1"}));

  // The helper is the only source of the password: logged out, it is refused again.
  fs::remove(sandbox.home() / ".config" / "tovak" / "credentials.json");
  const auto logged_out = skopeo({"inspect", "--cert-dir", (root / "trust").string(), image + ":v1"});
  EXPECT_NE(logged_out.exit_code, 0);
  EXPECT_THAT(logged_out.err, HasSubstr("not logged in"));
}

}  // namespace
}  // namespace tovak
