// The Docker/Podman credential-helper protocol, spoken when the program runs
// as `docker-credential-tovak` or as `tovak credential-helper`.
#pragma once

#include <string>

namespace tovak::docker {

// Standard input and output only, never an envelope. Returns the process exit code.
int credential_helper(const std::string& verb);

}  // namespace tovak::docker
