// The docker integration: wiring the docker client to the registry, and the
// credential-helper protocol it then speaks with us.
#pragma once

#include <string>

#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::docker {

void cmd_configure_docker(const Cli& cli, const Output& out, const cmd::ConfigureDocker& args);

// Standard input and output only, never an envelope. Returns the process exit code.
int credential_helper(const std::string& verb);

}  // namespace tovak::docker
