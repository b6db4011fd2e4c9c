#include "cli/dispatch.hpp"

#include <cstdlib>
#include <iostream>

namespace tovak::cli {

namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Commands whose implementation has not landed yet fail loudly, so an unbuilt
// command can never look like a success.
[[noreturn]] void not_available() { throw CliError::failure("not available yet"); }

}  // namespace

int credential_helper(const std::string& /*verb*/) {
  std::cerr << "not available yet\n";
  return 1;
}

void dispatch(const Cli& cli, const Output& out) {
  (void)out;
  std::visit(Overloaded{
                 [&](const cmd::Login&) { not_available(); },
                 [&](const cmd::Logout&) { not_available(); },
                 [&](const cmd::Whoami&) { not_available(); },
                 [&](const cmd::ConfigureDocker&) { not_available(); },
                 [&](const cmd::Init&) { not_available(); },
                 [&](const cmd::Launch&) { not_available(); },
                 [&](const cmd::Deploy&) { not_available(); },
                 [&](const cmd::Status&) { not_available(); },
                 [&](const cmd::Logs&) { not_available(); },
                 [&](const cmd::Open&) { not_available(); },
                 [&](const cmd::Releases&) { not_available(); },
                 [&](const cmd::Rollback&) { not_available(); },
                 [&](const cmd::Destroy&) { not_available(); },
                 [&](const cmd::Validate&) { not_available(); },
                 [&](const cmd::Diff&) { not_available(); },
                 [&](const cmd::Events&) { not_available(); },
                 [&](const cmd::Doctor&) { not_available(); },
                 [&](const cmd::Docs&) { not_available(); },
                 [&](const cmd::Sizes&) { not_available(); },
                 [&](const cmd::Scale&) { not_available(); },
                 [&](const cmd::Run&) { not_available(); },
                 [&](const cmd::Runs&) { not_available(); },
                 [&](const cmd::Secrets&) { not_available(); },
                 [&](const cmd::Domains&) { not_available(); },
                 [&](const cmd::Projects&) { not_available(); },
                 [&](const cmd::Pg&) { not_available(); },
                 [&](const cmd::Completions&) { not_available(); },
                 [&](const cmd::Skill&) { not_available(); },
                 // The helper speaks its own protocol and ends the process with its code.
                 [&](const cmd::CredentialHelper& args) { std::exit(credential_helper(args.verb)); },
             },
             cli.cmd);
}

}  // namespace tovak::cli
