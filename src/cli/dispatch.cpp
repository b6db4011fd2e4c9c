/*
 * Routes a parsed command line to the one function that implements its command. std::visit reads
 * which alternative `cli.cmd` holds and calls the matching lambda of the Overloaded visitor. Each
 * lambda forwards the shared Cli and Output, plus the command's own arguments when it has any;
 * `deploy` is the one that passes fields of its arguments one by one. Most commands return
 * normally or throw, and dispatch itself catches nothing. The credential helper is the exception:
 * it ends the process on the spot.
 */
#include "cli/dispatch.hpp"

#include <cstdlib>

#include "app/capacity.hpp"
#include "app/deploy.hpp"
#include "app/lifecycle.hpp"
#include "app/manifest_commands.hpp"
#include "app/project_commands.hpp"
#include "auth/commands.hpp"
#include "cli/self_description.hpp"
#include "core/overloaded.hpp"
#include "docker/docker_commands.hpp"
#include "logs/logs_command.hpp"
#include "resources/databases.hpp"
#include "resources/domains.hpp"
#include "resources/secrets.hpp"

namespace tovak::cli {

// Any exception a command throws, CliError included, leaves this function unchanged, so printing
// failures and choosing the exit status stay with the caller.
void dispatch(const Cli& cli, const Output& out) {
  // std::visit only compiles when the visitor accepts every alternative of `cli.cmd`. A new
  // command type therefore needs its own lambda here before the program builds again.
  std::visit(Overloaded{
                 [&](const cmd::Login& args) { auth::cmd_login(cli, out, args); },
                 [&](const cmd::Logout&) { auth::cmd_logout(out); },
                 [&](const cmd::Whoami&) { auth::cmd_whoami(cli, out); },
                 [&](const cmd::ConfigureDocker& args) { docker::cmd_configure_docker(cli, out, args); },
                 [&](const cmd::Init& args) { app::cmd_init(out, args); },
                 [&](const cmd::Launch& args) { app::cmd_launch(cli, out, args); },
                 [&](const cmd::Deploy& args) { app::cmd_deploy(cli, args.image, args.detach, args.timeout, out); },
                 [&](const cmd::Status&) { app::cmd_status(cli, out); },
                 [&](const cmd::Logs& args) { logs::cmd_logs(cli, out, args); },
                 [&](const cmd::Open&) { app::cmd_open(cli, out); },
                 [&](const cmd::Releases&) { app::cmd_releases(cli, out); },
                 [&](const cmd::Rollback& args) { app::cmd_rollback(cli, out, args); },
                 [&](const cmd::Destroy& args) { app::cmd_destroy(cli, out, args); },
                 [&](const cmd::Validate&) { app::cmd_validate(cli, out); },
                 [&](const cmd::Diff&) { app::cmd_diff(cli, out); },
                 [&](const cmd::Events& args) { app::cmd_events(cli, out, args); },
                 [&](const cmd::Doctor&) { app::cmd_doctor(cli, out); },
                 [&](const cmd::Docs& args) { cmd_docs(out, args); },
                 [&](const cmd::Sizes&) { app::cmd_sizes(out); },
                 [&](const cmd::Scale& args) { app::cmd_scale(cli, out, args); },
                 [&](const cmd::Run& args) { app::cmd_run(cli, out, args); },
                 [&](const cmd::Runs&) { app::cmd_runs(cli, out); },
                 [&](const cmd::Secrets& args) { resources::cmd_secrets(cli, out, args); },
                 [&](const cmd::Domains& args) { resources::cmd_domains(cli, out, args); },
                 [&](const cmd::Projects& args) { app::cmd_projects(cli, out, args); },
                 [&](const cmd::Pg& args) { resources::cmd_pg(cli, out, args); },
                 [&](const cmd::Completions& args) { cmd_completions(out, args); },
                 [&](const cmd::Skill& args) { cmd_skill(out, args); },
                 // The helper speaks its own protocol and ends the process with its code.
                 [&](const cmd::CredentialHelper& args) { std::exit(docker::credential_helper(args.verb)); },
             },
             cli.cmd);
}

}  // namespace tovak::cli
