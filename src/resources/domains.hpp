// `tovak domains`: the app's custom host names and their DNS and certificate state.
#pragma once

#include <string>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace tovak::resources {

void cmd_domains(const Cli& cli, const Output& out, const cmd::Domains& args);

// "{hostname}[ (default)]  dns={state} cert={requested|none}"
std::string domain_line(const Json& domain);

}  // namespace tovak::resources
