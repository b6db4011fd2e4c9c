/*
 * Builds a backquoted tovak command line from the given words plus this run's --project, --api
 * and, optionally, -a, with each value shell-quoted.
 */
#include "core/next_command.hpp"

#include "core/text.hpp"

namespace tovak {

std::string next_command(const GlobalOptions& options, std::string_view words, bool with_app) {
  std::string command = "`tovak ";
  command += words;
  if (options.project) command += " --project " + shell_word(*options.project);
  if (with_app && options.app) command += " -a " + shell_word(*options.app);
  if (options.api) command += " --api " + shell_word(*options.api);
  command += '`';
  return command;
}

}  // namespace tovak
