/*
 * Pushes a packed site to an OCI registry in three stages. connect sends the platform API token as
 * HTTP Basic credentials and gets back a registry bearer token scoped to push and pull on
 * "{project}/{app}". push_blob checks a blob with HEAD and, when it is absent, opens an upload
 * with POST and sends the whole blob in one PUT to the returned Location. push_site sends the
 * layer and the empty config before the manifests, so each manifest names blobs the registry
 * already holds. Transport failures and non-2xx answers both end in RegistryError, the first
 * through exchange.
 */
#include "oci/registry_push.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "net/http.hpp"

namespace tovak::oci {
namespace {

// Uploads carry whole layers; the platform's 30-second API budget is too
// short for them, and one budget serves every request of a push.
constexpr std::chrono::seconds kRegistryTimeout{300};

constexpr std::string_view kHttps = "https://";
// The layer, config and manifest media types go into the manifest's descriptors; the artifact type
// goes into its artifactType field.
constexpr std::string_view kLayerType = "application/vnd.oci.image.layer.v1.tar+zstd";
constexpr std::string_view kEmptyConfigType = "application/vnd.oci.empty.v1+json";
// The empty config's whole content: its SHA-256 and its length of 2 bytes fill the manifest's
// config descriptor.
constexpr std::string_view kEmptyConfig = "{}";
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kArtifactType = "application/vnd.tovak.static-site.v1";
// A fixed creation time keeps the manifest, and so its digest, reproducible.
constexpr std::string_view kCreated = "1970-01-01T00:00:00Z";

// Being [[noreturn]] lets exchange end its catch branch with fail and no return statement.
[[noreturn]] void fail(std::string message) { throw RegistryError(std::move(message)); }

// Only 200 to 299 count; a redirect counts as failure, and for HEAD as absence.
bool is_success(const net::HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// A body that is not text is reported as if there were none.
std::string body_text(const net::HttpResponse& response) {
  // The body goes into error messages, so bytes that are not UTF-8 are left out.
  return is_valid_utf8(response.body) ? response.body : std::string();
}

// Visible text only: a control character could smuggle a header line in, or
// make the transport refuse the request.
bool is_printable_text(std::string_view text) {
  return is_valid_utf8(text) && std::none_of(text.begin(), text.end(),
                                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Removes every trailing slash, so "x//" becomes "x" and joining it with "/v1/..." gives a single
// slash.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

bool is_https_url(std::string_view url) { return lower_ascii(url.substr(0, kHttps.size())) == kHttps; }

// The authority of an https:// URL, lower-cased and with the default port
// spelled out, so equal origins compare equal as text.
std::string https_authority(std::string_view url) {
  const std::string_view rest = url.substr(kHttps.size());
  // The authority ends at the first "/", "?" or "#", or at the end of the URL when none follows.
  std::string authority = lower_ascii(rest.substr(0, rest.find_first_of("/?#")));
  // A bracketed IPv6 literal has colons of its own before its closing bracket, so only a colon
  // after the last "]" marks a port; with none, ":443" is appended, and an authority already
  // written with ":443" comes out the same.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) authority += ":443";
  return authority;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Three input bytes become four characters: each group packs up to three bytes into 24 bits,
  // zero-filled past the end of the input.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // With `count` real bytes, count + 1 characters carry data and the rest are "=": "ab" has
      // count 2, giving "YWI=".
      encoded += j <= count ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
    }
  }
  return encoded;
}

// Every registry request, token request included, gets the 300-second budget.
net::HttpRequest registry_request(std::string method, std::string url) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = kRegistryTimeout;
  return request;
}

// Turns a transport failure into a RegistryError prefixed with `failure`; an HTTP error status is
// returned for the caller to judge.
net::HttpResponse exchange(const net::HttpRequest& request, std::string_view failure) {
  try {
    return net::send(request);
  } catch (const net::TransportError& error) {
    fail(std::string(failure) + ": " + error.what());
  }
}

// same_origin decides whether the upload PUT carries the bearer token.
struct UploadTarget {
  std::string url;
  bool same_origin;
};

// Where the upload start's Location sends the blob. A path stays on the
// registry; an absolute URL must be https://, and only the registry's own
// origin may see its token.
UploadTarget upload_target(const std::string& base, const std::string& location, std::string_view digest) {
  UploadTarget target{};
  if (lower_ascii(std::string_view(location).substr(0, 4)) == "http") {
    if (!is_https_url(location)) {
      fail("upload start returned the Location " + location +
           ", which is not https:// — refusing to send the site over plain HTTP");
    }
    // Both authorities are normalised, so differences in case or an explicit ":443" still count as
    // the same origin.
    target = {location, https_authority(location) == https_authority(base)};
  } else if (location.starts_with('/')) {
    target = {base + location, true};
  } else {
    // Appended to the base, such a text could name another host.
    fail("upload start returned the Location " + location + ", which is neither an https:// URL nor a path");
  }
  // The closing PUT names the digest in the query; it is joined with "&" when the Location already
  // carries a query of its own.
  target.url += target.url.find('?') == std::string::npos ? '?' : '&';
  target.url += "digest=" + urlencode(digest);
  return target;
}

// An image manifest with the empty config, exactly one layer for the site and an annotation with
// the file count; nothing in it varies between pushes of the same layer.
Json site_manifest(const Packed& site, const std::string& config_digest) {
  Json annotations = Json::object();
  annotations["dev.tovak.site.files"] = std::to_string(site.files);
  annotations["org.opencontainers.image.created"] = kCreated;
  Json config = Json::object();
  config["digest"] = config_digest;
  config["mediaType"] = kEmptyConfigType;
  config["size"] = kEmptyConfig.size();
  Json layer = Json::object();
  layer["digest"] = site.digest;
  layer["mediaType"] = kLayerType;
  layer["size"] = site.size;
  Json manifest = Json::object();
  manifest["annotations"] = std::move(annotations);
  manifest["artifactType"] = kArtifactType;
  manifest["config"] = std::move(config);
  manifest["layers"] = Json::array({std::move(layer)});
  manifest["mediaType"] = kManifestType;
  manifest["schemaVersion"] = 2;
  return manifest;
}

}  // namespace

RegistryPush::RegistryPush(std::string base, std::string repo, std::string repository_path, std::string token)
    : base_(std::move(base)),
      repo_(std::move(repo)),
      repository_path_(std::move(repository_path)),
      token_(std::move(token)) {}

RegistryPush RegistryPush::connect(std::string_view api_base, std::string_view api_token,
                                   std::string_view registry_host, std::string_view project, std::string_view app) {
  std::string repo = std::string(project) + "/" + std::string(app);
  // With project "web" and app "blog" the scope is "repository:web/blog:push,pull".
  const std::string scope = "repository:" + repo + ":push,pull";
  net::HttpRequest request =
      registry_request("GET", std::string(without_trailing_slashes(api_base)) +
                                  "/v1/registry/token?service=tovak-registry&scope=" + urlencode(scope));
  // Basic credentials with the user name "_token" and the API token as password.
  request.headers.emplace_back("Authorization", "Basic " + base64("_token:" + std::string(api_token)));
  request.carries_credentials = true;
  const net::HttpResponse response = exchange(request, "registry token request failed");

  const std::string body = body_text(response);
  if (!is_success(response)) {
    // The answer's text is appended so the user sees the platform's own reason for the refusal.
    fail("registry token denied (" + net::status_text(response.status) + ") — do you have registry.write on " +
         std::string(project) + "? " + body);
  }
  const JsonParse parsed = parse_json(body);
  if (!parsed.value) fail("bad token response: " + parsed.error);
  // Reads "/token" when the answer has it and "/access_token" otherwise.
  const char* member = json_read::find(*parsed.value, "/token") != nullptr ? "/token" : "/access_token";
  std::optional<std::string> token = json_read::string_at(*parsed.value, member);
  // The token is put into Authorization header lines, so control characters or invalid UTF-8
  // reject it like a missing one.
  if (!token || !is_printable_text(*token)) fail("registry token response had no token");

  std::string_view host = registry_host;
  while (host.starts_with(kHttps)) host.remove_prefix(kHttps.size());
  host = without_trailing_slashes(host);
  return RegistryPush(std::string(kHttps) + std::string(host), std::move(repo),
                      "/v2/" + urlencode(project) + "/" + urlencode(app), std::move(*token));
}

std::string_view RegistryPush::host() const { return std::string_view(base_).substr(kHttps.size()); }

bool RegistryPush::blob_exists(std::string_view digest) const {
  net::HttpRequest request = registry_request("HEAD", base_ + repository_path_ + "/blobs/" + std::string(digest));
  request.headers.emplace_back("Authorization", "Bearer " + token_);
  return is_success(exchange(request, "blob HEAD"));
}

void RegistryPush::push_blob(std::string_view digest, std::string_view label, std::string_view bytes) const {
  // A blob the registry already has is not uploaded again; a failed HEAD only means the upload
  // goes ahead.
  if (blob_exists(digest)) return;

  net::HttpRequest start = registry_request("POST", base_ + repository_path_ + "/blobs/uploads/");
  // The POST only opens an upload session; it has no body, hence the explicit zero length.
  start.headers = {{"Authorization", "Bearer " + token_}, {"Content-Length", "0"}};
  const net::HttpResponse started = exchange(start, "upload start");
  if (!is_success(started)) {
    fail("upload start for " + std::string(label) + ": HTTP " + net::status_text(started.status));
  }
  const std::string location = started.header("location");
  // Without a Location there is nowhere to send the blob; a Location with control characters is
  // rejected the same way.
  if (location.empty() || !is_printable_text(location)) fail("upload start returned no Location");

  const UploadTarget target = upload_target(base_, location, digest);
  net::HttpRequest upload = registry_request("PUT", target.url);
  // An upload sent to another origin goes without the token, relying on the signed or opaque
  // Location alone.
  if (target.same_origin) upload.headers.emplace_back("Authorization", "Bearer " + token_);
  upload.headers.emplace_back("Content-Type", "application/octet-stream");
  upload.borrowed_body = bytes;  // a whole layer: sent from where it lies
  const net::HttpResponse uploaded = exchange(upload, "blob upload");
  if (!is_success(uploaded)) {
    fail("blob upload for " + std::string(label) + ": HTTP " + net::status_text(uploaded.status));
  }
}

PushedSite RegistryPush::push_site(const Packed& site, const std::vector<std::string>& tags) const {
  // Blobs go first, so the manifest never refers to a blob the registry lacks.
  push_blob(site.digest, "site layer", site.layer.view());
  const std::string config_digest = sha256_digest(kEmptyConfig);
  push_blob(config_digest, "empty config", kEmptyConfig);

  // The manifest is serialised once; the same bytes are hashed and put under every tag, so the
  // returned digest names what was stored.
  const std::string manifest = compact_json(site_manifest(site, config_digest));
  std::string manifest_digest = sha256_digest(manifest);
  // Tags are put in the caller's order; a failure stops the loop and earlier tags stay put.
  for (const std::string& tag : tags) {
    net::HttpRequest put = registry_request("PUT", base_ + repository_path_ + "/manifests/" + urlencode(tag));
    put.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", std::string(kManifestType)}};
    put.body = manifest;
    const net::HttpResponse answer = exchange(put, "manifest PUT");
    if (!is_success(answer)) {
      fail("manifest PUT " + tag + ": HTTP " + net::status_text(answer.status) + " " + body_text(answer));
    }
  }
  // Pinned by digest, the reference stays valid even when a tag later moves.
  std::string reference = std::string(host()) + "/" + repo_ + "@" + manifest_digest;
  return {std::move(manifest_digest), std::move(reference)};
}

}  // namespace tovak::oci
