// The identity commands: login (browser or device pairing), logout, whoami.
#pragma once

#include <optional>
#include <string>

#include "core/command_line.hpp"
#include "core/output.hpp"

namespace tovak::auth {

void cmd_login(const Cli& cli, const Output& out, const cmd::Login& args);
void cmd_logout(const Output& out);
void cmd_whoami(const Cli& cli, const Output& out);

// The device-pairing flow, reached from cmd_login.
void cmd_login_pairing(const std::string& base, const std::optional<std::string>& email, const Output& out);

// The last step of both flows: read the profile, save the session, report.
void finish_login(const std::string& base, const std::string& token, const std::string& refresh,
                  const std::string& account, const Output& out);

bool is_remote_session();

// Starts the desktop's URL opener without waiting; failures are ignored, as
// the URL is always printed too.
void open_browser(const std::string& url);

}  // namespace tovak::auth
