// The identity commands: login (browser or device pairing), logout, whoami.
#pragma once

#include <optional>
#include <string>

#include "core/global_options.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak::cmd {

struct Login {
  std::optional<std::string> email;
  bool no_browser = false;
  bool operator==(const Login&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};

}  // namespace tovak::cmd

namespace tovak::auth {

void cmd_login(const GlobalOptions& options, const Output& out, const cmd::Login& args);
void cmd_logout(const GlobalOptions& options, const Output& out, const cmd::Logout& args);
void cmd_whoami(const GlobalOptions& options, const Output& out, const cmd::Whoami& args);

// The device-pairing flow, reached from cmd_login.
void cmd_login_pairing(const std::string& base, const std::optional<std::string>& email, const Output& out);

// The last step of both flows: read the profile, save the session, report.
void finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                  const std::string& account, const Output& out);

bool is_remote_session();

}  // namespace tovak::auth
