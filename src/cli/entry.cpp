/*
 * Process entry: a binary started under the credential-helper name skips parsing and hands argv[1]
 * to the helper. Otherwise the words after argv[0] are parsed, and a ParserStop is printed and its
 * code returned. A parsed Cli runs with every escaping exception turned into a printed, classified
 * failure.
 */
#include "cli/entry.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/grammar.hpp"
#include "cli/help_width.hpp"
#include "core/cli_error.hpp"
#include "core/interrupt.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "docker/credential_helper.hpp"

namespace tovak::cli {

bool invoked_as_cred_helper(std::string_view argv0) {
  const std::filesystem::path name = std::filesystem::path(argv0).filename();
  // std::filesystem gives ".." an empty stem; it is compared unchanged.
  const std::string stem = name == ".." ? name.string() : name.stem().string();
  // Only the stem is compared, so "/usr/bin/docker-credential-tovak.exe" matches, since its stem
  // drops ".exe".
  return stem == "docker-credential-tovak";
}

int run(int argc, char** argv) {
  if (argc > 0 && invoked_as_cred_helper(argv[0])) {
    return docker::credential_helper(argc > 1 ? argv[1] : "");
  }

  // With argc 0 the range is empty rather than starting past the end of argv.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Separate widths, because help goes to standard output while the missing-subcommand error and
  // its help are wrapped to standard error.
  ParseOutcome outcome = parse_command_line(args, {help_width(STDOUT_FILENO), help_width(STDERR_FILENO)});
  if (const auto* stop = std::get_if<ParserStop>(&outcome)) {
    // Usage errors quote the arguments, which may hold anything.
    (stop->to_stdout ? std::cout : std::cerr) << terminal_safe(stop->text) << std::flush;
    return stop->exit_code;
  }
  const Cli& cli = std::get<Cli>(outcome);
  const Output out(std::string(cli.cmd.name()), cli.json);
  try {
    run_command(cli, out);
    return 0;
  } catch (const CliError& failure) {
    out.error(failure);
    return exit_status(failure.code());
  } catch (const Interrupted&) {
    std::cout.flush();
    return kInterruptedExit;
  } catch (const std::exception& unexpected) {
    // A bug must still end with a classified failure, not an abort.
    out.error(CliError::failure(std::string("internal error: ") + unexpected.what()));
    return exit_status(Exit::Failure);
  }
}

}  // namespace tovak::cli
