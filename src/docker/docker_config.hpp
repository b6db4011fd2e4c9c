// ~/.docker/config.json: the user's own file, of which we change one entry.
// Whatever we cannot understand is refused rather than overwritten, and the
// file is replaced in one rename so an interrupted run never leaves it torn.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tovak::docker {

// The suffix docker appends to "docker-credential-" to find our helper.
inline constexpr std::string_view kHelperSuffix = "tovak";

// The configuration in `file`, or an empty object when there is none yet (an
// empty file counts as none, as it does for docker itself). Throws CliError
// (Failure) naming the file when it cannot be read, is not JSON, is not an
// object, or has a `credHelpers` that is not an object.
Json load_docker_config(const std::filesystem::path& file);

// `config` with credHelpers[registry] set to our suffix; every other member is kept.
Json with_cred_helper(Json config, const std::string& registry);

// Replaces `file` (through a symbolic link, if it is one) by `text` via a
// temporary sibling and a rename. An existing file keeps its permission bits;
// a new one gets the default ones. Throws IoError with the system's reason.
void replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tovak::docker
