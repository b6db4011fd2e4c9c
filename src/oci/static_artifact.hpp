// The static deploy step: the site directory of a `kind = "static"` app is
// packed, pushed to the project's registry under "v{next}" and "latest", and
// the digest-pinned reference becomes the image the deployment names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/manifest.hpp"
#include "auth/api.hpp"
#include "core/json.hpp"
#include "core/output.hpp"
#include "oci/pack.hpp"
#include "oci/registry_push.hpp"

namespace tovak::oci {

// Prints the "packed" and "pushed" events and returns the reference. Throws
// CliError: the registry settings' request as the API maps it, Failure when
// no registry is configured or a push fails, Usage when the directory cannot
// be packed, Auth when the registry token is refused.
std::string push_static_artifact(const auth::Api& api, const std::string& project, const app::AppToml& manifest,
                                 const Output& out);

struct ProgressEvent {
  std::string human;
  Json data;
};

// `dir` as the manifest writes it.
ProgressEvent packed_event(std::string_view dir, const Packed& site);
ProgressEvent pushed_event(std::string_view host, std::string_view project, std::string_view app,
                           const PushedSite& pushed);

// The version the next deploy of `app` is expected to create: one past the
// `/status/currentVersion` of the first app of that name in the apps answer,
// or 1 when there is no usable version.
std::int64_t next_version(const Json& apps, std::string_view app);

}  // namespace tovak::oci
