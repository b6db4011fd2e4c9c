// `configure-docker`: wiring the docker client to the registry, which then
// speaks the credential-helper protocol with us (docker/credential_helper.hpp).
#pragma once

#include <string>

#include "core/global_options.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct ConfigureDocker {
  std::string registry;
  bool operator==(const ConfigureDocker&) const = default;
};
struct CredentialHelper {
  std::string verb;
  bool operator==(const CredentialHelper&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::docker {

void cmd_configure_docker(const GlobalOptions& options, const Output& out, const cmd::ConfigureDocker& args);

}  // namespace tovak::docker
