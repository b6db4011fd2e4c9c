/*
 * Runs the static deploy step: it looks up the project's registry domain, packs the site
 * directory, picks the next version tag, gets a registry token and pushes the layer and manifests.
 * PackError and RegistryError are translated into CliError kinds by the stage that failed.
 * packed_event and pushed_event build the two progress lines with their JSON data.
 */
#include "oci/static_artifact.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "app/context.hpp"
#include "core/cli_error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::oci {
namespace {

// Used when the manifest's static section names no directory.
constexpr std::string_view kDefaultSiteDir = "dist";
// "sha256:" and twelve hexadecimal digits: enough to recognise a push.
constexpr std::size_t kShortDigestLength = 19;

std::string registry_host(const auth::Api& api, const std::string& project) {
  const Json settings = api.get("/v1/projects/" + urlencode(project) + "/registry");
  std::optional<std::string> domain = json_read::string_at(settings, "/spec/domain");
  // A whitespace-only domain counts as none; a usable one is returned untrimmed.
  if (!domain || trim(*domain).empty()) {
    throw CliError::failure(
        "this platform has no OCI registry configured, so there is nowhere to store the site artifact (an operator "
        "must set it under Admin → Registry)");
  }
  return std::move(*domain);
}

// The tag is advisory: whatever goes wrong while asking, the site is still
// pushed, as if the app had never been deployed.
std::int64_t next_version_or_first(const auth::Api& api, const std::string& project, std::string_view app) {
  try {
    // Any CliError from listing apps gives version 1, so the tags become "v1" and "latest".
    return next_version(api.get(app::apps_path(project)), app);
  } catch (const CliError&) {
    return 1;
  }
}

}  // namespace

std::int64_t next_version(const Json& apps, std::string_view app) {
  for (const Json& candidate : json_read::array_at(apps, "")) {
    if (json_read::string_at(candidate, "/spec/name") != app) continue;
    // With currentVersion 7 the result is 8; a missing version reads as 0 and gives 1.
    const std::int64_t current = json_read::int_at(candidate, "/status/currentVersion", 0);
    // A version without a successor in range counts as none at all.
    return current == std::numeric_limits<std::int64_t>::max() ? 1 : current + 1;
  }
  return 1;
}

ProgressEvent packed_event(std::string_view dir, const Packed& site) {
  // The size is shown in whole KiB, truncated: 1500 bytes read "1 KiB".
  return {"→ packed " + std::string(dir) + " — " + std::to_string(site.files) + " files, " +
              std::to_string(site.size / 1024) + " KiB compressed",
          Json{{"bytes", site.size}, {"digest", site.digest}, {"files", site.files}, {"phase", "packed"}}};
}

ProgressEvent pushed_event(std::string_view host, std::string_view project, std::string_view app,
                           const PushedSite& pushed) {
  return {"→ pushed " + std::string(host) + "/" + std::string(project) + "/" + std::string(app) + " @ " +
              pushed.manifest_digest.substr(0, kShortDigestLength),
          Json{{"digest", pushed.manifest_digest}, {"phase", "pushed"}, {"reference", pushed.reference}}};
}

std::string push_static_artifact(const auth::Api& api, const std::string& project, const app::AppToml& manifest,
                                 const Output& out) {
  const std::string dir = manifest.static_site.dir.value_or(std::string(kDefaultSiteDir));
  // The registry is looked up before packing, so a platform without one fails before any file is
  // read.
  const std::string host = registry_host(api, project);

  Packed site;
  try {
    site = pack_dir(dir);
  } catch (const PackError& failure) {
    throw CliError::usage(failure.what());
  }
  const ProgressEvent packed = packed_event(dir, site);
  out.event(packed.human, packed.data);

  const std::int64_t next = next_version_or_first(api, project, manifest.app);
  // With next version 8 the tags are "v8" and "latest", put in that order.
  const std::vector<std::string> tags{std::string("v").append(std::to_string(next)), "latest"};

  // The lambda keeps `push` const while still mapping a refused token to an Auth error.
  const RegistryPush push = [&] {
    try {
      return RegistryPush::connect(api.base(), api.token(), host, project, manifest.app);
    } catch (const RegistryError& failure) {
      throw CliError::auth(failure.what());
    }
  }();
  PushedSite pushed;
  try {
    pushed = push.push_site(site, tags);
  } catch (const RegistryError& failure) {
    throw CliError::failure(failure.what());
  }
  const ProgressEvent done = pushed_event(push.host(), project, manifest.app, pushed);
  out.event(done.human, done.data);
  return pushed.reference;
}

}  // namespace tovak::oci
