// The registry push against a scripted registry: the exact exchange of a
// first push, the token answers, blobs already present, where the upload
// goes (and with which credentials), and every refusal along the way.
#include "oci/registry_push.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "unit/oci/oci_fixtures.hpp"

namespace tovak::oci {
namespace {

namespace fs = std::filesystem;
using fixtures::ScopedEnv;
using ::testing::StartsWith;
using tovak::testing::CannedResponse;
using tovak::testing::FakePlatform;
using tovak::testing::read_text;
using tovak::testing::RecordedRequest;
using tovak::testing::TempDir;
using tovak::testing::write_text;

constexpr std::string_view kEmptyConfigDigest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
// Path on the platform API where connect asks for the registry token; the fixture answers it by
// default, and TokenAnswersAndRefusals rescripts the answer case by case.
constexpr std::string_view kTokenPath = "/v1/registry/token";

// A made-up layer is enough: the push never looks inside it.
Packed sample_site() {
  // The bytes go straight into the layer's tail buffer, reserving then committing the same count,
  // so layer.view() later equals them; digest and size come from the same string, so they describe
  // exactly what gets uploaded.
  Packed site;
  const std::string bytes = "layer bytes, as a packer would make them";
  std::copy(bytes.begin(), bytes.end(), site.layer.reserve_tail(bytes.size()));
  site.layer.commit_tail(bytes.size());
  site.digest = sha256_digest(bytes);
  site.size = bytes.size();
  site.files = 3;
  site.uncompressed = 100;
  return site;
}

// Builds the exact manifest bytes a push must send: keys in sorted order, no whitespace, and a
// creation time fixed at the epoch, so its sha256 is the digest the push must report; a 3-file
// site yields "dev.tovak.site.files":"3", a string rather than a number.
std::string expected_manifest(const Packed& site) {
  return R"({"annotations":{"dev.tovak.site.files":")" + std::to_string(site.files) +
         R"(","org.opencontainers.image.created":"1970-01-01T00:00:00Z"},)"
         R"("artifactType":"application/vnd.tovak.static-site.v1",)"
         R"("config":{"digest":")" +
         std::string(kEmptyConfigDigest) +
         R"(","mediaType":"application/vnd.oci.empty.v1+json","size":2},)"
         R"("layers":[{"digest":")" +
         site.digest + R"(","mediaType":"application/vnd.oci.image.layer.v1.tar+zstd","size":)" +
         std::to_string(site.size) +
         R"(}],"mediaType":"application/vnd.oci.image.manifest.v1+json","schemaVersion":2})";
}

// Drops the first seven characters, the "sha256:" prefix, leaving the hex that an upload query
// carries after "sha256%3A".
std::string hex_of(std::string_view digest) { return std::string(digest.substr(7)); }

// An expected text ending in ": " stands for itself followed by a transport's
// or parser's explanation, which is not ours to spell.
void expect_message(const std::string& message, const std::string& expected) {
  // Such a message must also be strictly longer, so an empty cause after the prefix does not pass.
  if (expected.ends_with(": ")) {
    EXPECT_THAT(message, StartsWith(expected));
    EXPECT_GT(message.size(), expected.size());
  } else {
    EXPECT_EQ(message, expected);
  }
}

// One HTTPS fake plays the platform API and the registry; its CA is trusted
// for the test's duration.
class Registry : public ::testing::Test {
 protected:
  // platform_ is declared before trust_, so it is built first and its CA file exists when trust_
  // reads the path; the default token answer lets any test connect without scripting it.
  Registry() : trust_("SSL_CERT_FILE", platform_.ca_cert_file().string()) {
    platform_.on("GET", std::string(kTokenPath), CannedResponse{.body = R"({"token":"reg-token"})"});
  }

  // The registry host is the fake's own loopback address, so registry requests land on the same
  // fake that plays the platform API.
  std::string host() const { return "127.0.0.1:" + std::to_string(platform_.port()); }

  RegistryPush connect(std::string_view project = "shop", std::string_view app = "web") {
    // The platform URL gets a trailing slash here; TheRegistryHostMayComeAsAUrl connects without
    // one.
    return RegistryPush::connect(platform_.base_url() + "/", "api-token", host(), project, app);
  }

  // The registry as a fresh one answers: no blob, uploads accepted at
  // `location`, manifests stored.
  void serve_fresh(const std::string& repository, const std::string& location) {
    // Both blobs a push needs answer 404, so each push uploads both.
    for (const std::string_view digest : {std::string_view(site_.digest), kEmptyConfigDigest}) {
      platform_.on("HEAD", "/v2/" + repository + "/blobs/" + std::string(digest), CannedResponse{.status = 404});
    }
    // Every upload start returns `location`, but only ".../uploads/abc" accepts the PUT, so
    // callers pass a location with that path, optionally with a query such as "?state=x".
    platform_.on("POST", "/v2/" + repository + "/blobs/uploads/",
                 CannedResponse{.status = 202, .headers = {{"Location", location}}});
    platform_.on("PUT", "/v2/" + repository + "/blobs/uploads/abc", CannedResponse{.status = 201});
    // Only the tags v7 and latest are scripted; the tests here push only those.
    for (const char* tag : {"v7", "latest"}) {
      platform_.on("PUT", "/v2/" + repository + "/manifests/" + tag, CannedResponse{.status = 201});
    }
  }

  // Returns the RegistryError message; any other exception escapes and fails the test, and a push
  // that succeeds records a failure and returns an empty string, which expect_message then rejects
  // as well.
  std::string push_failure(const std::function<void()>& push) {
    try {
      push();
    } catch (const RegistryError& failure) {
      return failure.what();
    }
    ADD_FAILURE() << "the push succeeded";
    return {};
  }

  FakePlatform platform_{FakePlatform::Scheme::https};
  ScopedEnv trust_;
  // const, so the pushes in one test all send the same site.
  const Packed site_ = sample_site();
};

TEST_F(Registry, FirstPushUploadsBothBlobsThenAManifestPerTag) {
  // The Location carries a query; the upload PUT must keep "state=x" and append the digest after
  // it.
  serve_fresh("shop/web", "/v2/shop/web/blobs/uploads/abc?state=x");

  const PushedSite pushed = connect().push_site(site_, {"v7", "latest"});

  const std::string manifest = expected_manifest(site_);
  // The reported digest is compared against the hash of the byte-exact manifest, so any change in
  // key order or spacing fails here.
  EXPECT_EQ(pushed.manifest_digest, sha256_digest(manifest));
  // The reference pins the repository by digest, not by tag.
  EXPECT_EQ(pushed.reference, host() + "/shop/web@" + pushed.manifest_digest);

  const auto requests = platform_.requests();
  struct Expected {
    std::string method, path, query;
  };
  // Per blob the push goes HEAD, POST, PUT, layer first then config, and only then one manifest
  // PUT per tag in the order given; the scope is "repository:shop/web:push,pull" with ':', '/' and
  // ',' percent-encoded.
  const std::vector<Expected> sequence = {
      {"GET", "/v1/registry/token", "service=tovak-registry&scope=repository%3Ashop%2Fweb%3Apush%2Cpull"},
      {"HEAD", "/v2/shop/web/blobs/" + site_.digest, ""},
      {"POST", "/v2/shop/web/blobs/uploads/", ""},
      {"PUT", "/v2/shop/web/blobs/uploads/abc", "state=x&digest=sha256%3A" + hex_of(site_.digest)},
      {"HEAD", "/v2/shop/web/blobs/" + std::string(kEmptyConfigDigest), ""},
      {"POST", "/v2/shop/web/blobs/uploads/", ""},
      {"PUT", "/v2/shop/web/blobs/uploads/abc", "state=x&digest=sha256%3A" + hex_of(kEmptyConfigDigest)},
      {"PUT", "/v2/shop/web/manifests/v7", ""},
      {"PUT", "/v2/shop/web/manifests/latest", ""},
  };
  ASSERT_EQ(requests.size(), sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, sequence[i].method);
    EXPECT_EQ(requests[i].path, sequence[i].path);
    EXPECT_EQ(requests[i].query, sequence[i].query);
    // "_token:api-token" in Basic for the platform, the registry token for the registry.
    EXPECT_EQ(requests[i].header("authorization"), i == 0 ? "Basic X3Rva2VuOmFwaS10b2tlbg==" : "Bearer reg-token");
  }
  // The upload start carries an explicitly empty body; all the blob data goes in the single PUT
  // that follows.
  EXPECT_EQ(requests[2].header("content-length"), "0");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[3].header("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[3].body, site_.layer.view());
  // The config blob's body is "{}", two bytes, matching the size the manifest gives it.
  EXPECT_EQ(requests[6].body, "{}");
  // Both tags receive the same manifest body, so both resolve to one digest.
  for (const std::size_t i : {7u, 8u}) {
    EXPECT_EQ(requests[i].header("content-type"), "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(requests[i].body, manifest);
  }
}

TEST_F(Registry, BlobsTheRegistryHoldsAreNeverSentAgain) {
  // A registry that remembers what it received, so the second push meets
  // both blobs already there.
  const auto uploaded = [this](const std::string& digest) {
    // A blob counts as present once some earlier upload PUT had a query ending in its hex digest.
    for (const RecordedRequest& request : platform_.requests_to("PUT", "/v2/shop/web/blobs/uploads/abc")) {
      if (request.query.ends_with(hex_of(digest))) return true;
    }
    return false;
  };
  serve_fresh("shop/web", "/v2/shop/web/blobs/uploads/abc");
  for (const std::string& digest : {site_.digest, std::string(kEmptyConfigDigest)}) {
    // The HEAD answer is computed per request: 404 before that blob's upload, 200 after; digest is
    // captured by value because the loop variable refers into a temporary list that ends with the
    // loop.
    platform_.on("HEAD", "/v2/shop/web/blobs/" + digest, [uploaded, digest](const RecordedRequest&) {
      return CannedResponse{.status = uploaded(digest) ? 200 : 404};
    });
  }
  // One RegistryPush serves both pushes, and the second push's expected requests contain no token
  // fetch.
  const RegistryPush push = connect();

  const PushedSite first = push.push_site(site_, {"v7", "latest"});
  const std::size_t after_first = platform_.requests().size();
  const PushedSite second = push.push_site(site_, {"v7", "latest"});

  const auto requests = platform_.requests();
  std::vector<std::string> second_push;
  for (std::size_t i = after_first; i < requests.size(); ++i)
    second_push.push_back(requests[i].method + " " + requests[i].path);
  EXPECT_THAT(second_push,
              ::testing::ElementsAre("HEAD /v2/shop/web/blobs/" + site_.digest,
                                     "HEAD /v2/shop/web/blobs/" + std::string(kEmptyConfigDigest),
                                     "PUT /v2/shop/web/manifests/v7", "PUT /v2/shop/web/manifests/latest"));
  // requests[after_first - 1] is the first push's last request, its latest manifest PUT; the same
  // body means the same digest.
  EXPECT_EQ(requests[requests.size() - 1].body, requests[after_first - 1].body);
  EXPECT_EQ(second.manifest_digest, first.manifest_digest);
  EXPECT_EQ(second.reference, first.reference);
}

TEST_F(Registry, TokenAnswersAndRefusals) {
  // The cases show the rules: a string "token" wins over "access_token", and the latter is used
  // only when "token" is absent; a present but null or numeric "token" fails with no fallback; a
  // token containing CR LF is refused; a body that is not valid JSON or not valid UTF-8 fails
  // parsing; a refusal's body is appended to the message only when it is readable text.
  const struct {
    CannedResponse answer;
    std::string outcome;  // "ok", or the failure message's start
  } cases[] = {
      {{.body = R"({"token":"reg-token"})"}, "ok"},
      {{.body = R"({"access_token":"reg-token"})"}, "ok"},
      {{.body = R"({"token":"reg-token","access_token":"other"})"}, "ok"},
      {{.body = R"({"token":null,"access_token":"reg-token"})"}, "registry token response had no token"},
      {{.body = R"({"token":7})"}, "registry token response had no token"},
      {{.body = R"({})"}, "registry token response had no token"},
      {{.body = R"(["token"])"}, "registry token response had no token"},
      {{.body = R"({"token":"a\r\nX-Evil: 1"})"}, "registry token response had no token"},
      {{.body = "<html>"}, "bad token response: "},
      {{.body = "{\"token\":\"\xFF\"}"}, "bad token response: "},  // not text at all
      {{.status = 403, .body = "no push for you"},
       "registry token denied (403 Forbidden) — do you have registry.write on shop? no push for you"},
      {{.status = 500, .body = "\xFF\xFE"},
       "registry token denied (500 Internal Server Error) — do you have "
       "registry.write on shop? "},
      {{.drop_connection = true}, "registry token request failed: "},
  };
  // Gives the accepted cases one registry call whose authorization header can be inspected.
  platform_.on("HEAD", "/v2/shop/web/blobs/" + std::string(kEmptyConfigDigest), CannedResponse{.status = 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // Each case rescripts the token route before its own connect.
    platform_.on("GET", std::string(kTokenPath), c.answer);
    if (c.outcome == "ok") {
      // The token in use is the one the registry sees.
      EXPECT_TRUE(connect().blob_exists(kEmptyConfigDigest));
      EXPECT_EQ(platform_.requests().back().header("authorization"), "Bearer reg-token");
    } else {
      // connect itself fetches the token, so every refusal surfaces from connect alone, before any
      // push.
      expect_message(push_failure([&] { connect(); }), c.outcome);
    }
  }
}

TEST_F(Registry, TheRegistryHostMayComeAsAUrl) {
  // A bare host, a URL with scheme and trailing slash, and a doubled scheme with a doubled slash
  // must all reduce to the same host and https base.
  for (const std::string& reported : {host(), "https://" + host() + "/", "https://https://" + host() + "//"}) {
    SCOPED_TRACE(reported);
    const RegistryPush push = RegistryPush::connect(platform_.base_url(), "api-token", reported, "shop", "web");
    EXPECT_EQ(push.base(), "https://" + host());
    EXPECT_EQ(push.host(), host());
  }
}

TEST_F(Registry, NamesArePercentEncodedInEveryPath) {
  // "sh op?x" becomes "sh%20op%3Fx" and "w#b" becomes "w%23b", joined by a literal slash, so the
  // fake's routes use the encoded form.
  const std::string repository = "sh%20op%3Fx/w%23b";
  serve_fresh(repository, "/v2/" + repository + "/blobs/uploads/abc");

  const PushedSite pushed = connect("sh op?x", "w#b").push_site(site_, {"v7", "latest"});

  EXPECT_EQ(platform_.requests().front().query,
            "service=tovak-registry&scope=repository%3Ash%20op%3Fx%2Fw%23b%3Apush%2Cpull");
  EXPECT_EQ(platform_.requests_to("PUT", "/v2/" + repository + "/manifests/latest").size(), 1u);
  // The reference keeps the names unencoded.
  EXPECT_EQ(pushed.reference, host() + "/sh op?x/w#b@" + pushed.manifest_digest);
}

TEST_F(Registry, EachRefusalEndsThePushWithItsMessage) {
  const std::string layer_head = "/v2/shop/web/blobs/" + site_.digest;
  const std::string uploads = "/v2/shop/web/blobs/uploads/";
  const std::string upload = "/v2/shop/web/blobs/uploads/abc";
  // Returns a deferred script, so each case's change is applied only after serve_fresh has reset
  // the registry for that case.
  const auto answer = [this](const std::string& method, const std::string& path, CannedResponse response) {
    return [=, this] { platform_.on(method, path, response); };
  };
  const CannedResponse dropped{.drop_connection = true};
  const struct {
    std::string name;
    std::function<void()> script;  // changes to a fresh registry
    std::string message;           // a trailing ": " means "followed by the cause"
    std::vector<std::string> tags_put;
  } cases[] = {
      {"existence check dropped", answer("HEAD", layer_head, dropped), "blob HEAD: ", {}},
      {"upload start refused",
       answer("POST", uploads, {.status = 500}),
       "upload start for site layer: HTTP 500 Internal Server Error",
       {}},
      {"upload start dropped", answer("POST", uploads, dropped), "upload start: ", {}},
      {"no Location", answer("POST", uploads, {.status = 202}), "upload start returned no Location", {}},
      {"Location not a path",
       answer("POST", uploads, {.status = 202, .headers = {{"Location", "@evil.example/x"}}}),
       "upload start returned the Location @evil.example/x, which is neither an https:// URL nor a path",
       {}},
      {"upload refused",
       answer("PUT", upload, {.status = 400}),
       "blob upload for site layer: HTTP 400 Bad Request",
       {}},
      {"upload dropped", answer("PUT", upload, dropped), "blob upload: ", {}},
      {"config upload refused",
       [&] {
         // The layer is reported present, so the only upload is the config's and the 413 is
         // attributed to "empty config".
         platform_.on("HEAD", layer_head, CannedResponse{.status = 200});
         platform_.on("PUT", upload, CannedResponse{.status = 413});
       },
       "blob upload for empty config: HTTP 413 Payload Too Large",
       {}},
      {"manifest dropped", answer("PUT", "/v2/shop/web/manifests/v7", dropped), "manifest PUT: ", {"v7"}},
      {"latest refused after v7",
       answer("PUT", "/v2/shop/web/manifests/latest",
              {.status = 500, .body = "disk full", .content_type = "text/plain"}),
       "manifest PUT latest: HTTP 500 Internal Server Error disk full",
       {"v7", "latest"}},
  };
  // A single RegistryPush goes through every case, so an earlier failure must leave it usable for
  // the next push.
  const RegistryPush push = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-scripts a fresh registry first, undoing whatever the previous case changed.
    serve_fresh("shop/web", upload);
    c.script();
    // Only requests after this point belong to this case.
    const std::size_t before = platform_.requests().size();

    expect_message(push_failure([&] { push.push_site(site_, {"v7", "latest"}); }), c.message);

    // The first failure ends the push; tags put before it stay put.
    const auto requests = platform_.requests();
    // Counts attempted manifest PUTs, so the refused latest still appears in its case, while
    // failures before any manifest leave the list empty.
    const std::vector<std::string> tags_put = fixtures::manifest_tags_put(
        {requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}, "shop/web");
    EXPECT_EQ(tags_put, c.tags_put);
  }
}

TEST_F(Registry, TheTokenStaysWithTheRegistrysOwnOrigin) {
  // The uploads live on another HTTPS origin with its own CA; both are trusted.
  FakePlatform storage(FakePlatform::Scheme::https);
  const TempDir temp;
  // Both CAs are joined into one bundle, since SSL_CERT_FILE names a single file.
  write_text(temp.path() / "both.pem", read_text(platform_.ca_cert_file()) + "\n" + read_text(storage.ca_cert_file()));
  // Overrides the fixture's trust_ for the rest of this test.
  const ScopedEnv trust_both("SSL_CERT_FILE", (temp.path() / "both.pem").string());
  // The upload PUT goes to the other origin; the upload start is rescripted below per phase.
  serve_fresh("shop/web", "https://localhost:" + std::to_string(storage.port()) + "/upload");
  storage.on("PUT", "/upload", CannedResponse{.status = 201});
  // The registry's own origin, spelled differently, still gets the token.
  platform_.on("POST", "/v2/shop/web/blobs/uploads/",
               CannedResponse{.status = 202,
                              .headers = {{"Location", "HTTPS://127.0.0.1:" + std::to_string(platform_.port()) +
                                                           "/v2/shop/web/blobs/uploads/abc"}}});
  const RegistryPush push = connect();
  // Goes to push_blob directly, so the only exchange checked is the upload itself.
  push.push_blob(kEmptyConfigDigest, "empty config", "{}");

  ASSERT_EQ(platform_.requests_to("PUT", "/v2/shop/web/blobs/uploads/abc").size(), 1u);
  EXPECT_EQ(platform_.requests_to("PUT", "/v2/shop/web/blobs/uploads/abc")[0].header("authorization"),
            "Bearer reg-token");

  // The second upload start points at the storage origin instead.
  platform_.on(
      "POST", "/v2/shop/web/blobs/uploads/",
      CannedResponse{.status = 202,
                     .headers = {{"Location", "https://localhost:" + std::to_string(storage.port()) + "/upload"}}});
  push.push_blob(site_.digest, "site layer", site_.layer.view());

  const auto uploads = storage.requests();
  ASSERT_EQ(uploads.size(), 1u);
  // The storage Location had no query, so the digest is its only parameter.
  EXPECT_EQ(uploads[0].query, "digest=sha256%3A" + hex_of(site_.digest));
  EXPECT_EQ(uploads[0].body, site_.layer.view());
  // The storage origin gets no authorization header, while the uppercase-scheme registry location
  // above still got the bearer token.
  EXPECT_EQ(uploads[0].header("authorization"), "");
}

TEST_F(Registry, APlainHttpLocationIsRefused) {
  FakePlatform plain;  // even on loopback, where the transport would allow it
  plain.on("PUT", "/upload", CannedResponse{.status = 201});
  const std::string location = plain.base_url() + "/upload";
  serve_fresh("shop/web", location);

  const std::string message = push_failure([&] { connect().push_site(site_, {"v7"}); });

  EXPECT_EQ(message, "upload start returned the Location " + location +
                         ", which is not https:// — refusing to send the site over plain HTTP");
  // The refusal comes before any byte reaches the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace tovak::oci
