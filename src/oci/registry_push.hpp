// Publishing a packed site to the platform's OCI registry as an artifact: a
// registry token from the platform API, the layer and an empty config blob
// (each skipped when the registry already has it), then one image manifest
// per tag.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "oci/pack.hpp"

namespace tovak::oci {

// One sentence for the user; the deploy decides the exit code by the step
// that failed (obtaining the token, or pushing).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PushedSite {
  std::string manifest_digest;
  std::string reference;  // "{host}/{project}/{app}@{manifest_digest}"
};

// The registry token goes only to the registry's own origin over HTTPS: an
// upload location on another HTTPS origin gets the blob without it, and one
// on plain HTTP is refused. Every method throws RegistryError.
class RegistryPush {
 public:
  // Asks the platform API (Basic `_token` and the API token) for a push token
  // on the repository "{project}/{app}". The registry host may come with
  // "https://" in front and slashes behind.
  static RegistryPush connect(std::string_view api_base, std::string_view api_token, std::string_view registry_host,
                              std::string_view project, std::string_view app);

  const std::string& base() const { return base_; }  // "https://{host}"
  std::string_view host() const;
  const std::string& repo() const { return repo_; }  // "{project}/{app}"

  // True for a 2xx answer to the existence check; any other status means absent.
  bool blob_exists(std::string_view digest) const;
  // Uploads the bytes in one request unless the registry has them; `label`
  // names the blob in messages.
  void push_blob(std::string_view digest, std::string_view label, std::string_view bytes) const;
  // The layer, the empty config, then the manifest under each tag in order;
  // the first failure ends the push and tags already put stay.
  PushedSite push_site(const Packed& site, const std::vector<std::string>& tags) const;

 private:
  RegistryPush(std::string base, std::string repo, std::string repository_path, std::string token);

  std::string base_;
  std::string repo_;
  std::string repository_path_;  // "/v2/{project}/{app}", each name percent-encoded
  std::string token_;
};

}  // namespace tovak::oci
