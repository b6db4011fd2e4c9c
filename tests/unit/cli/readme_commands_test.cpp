// The README's command table is written out by hand for readers; the command
// table in the code is the truth it must follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace tovak::cli {
namespace {

// The command word of each row of the table under "| Command |": the first
// cell's first `code` span ("`pg` (`db`)" gives "pg").
std::vector<std::string> readme_command_rows() {
  std::ifstream readme(std::string(TOVAK_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(readme) << "cannot read README.md";
  std::vector<std::string> rows;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("| Command |")) {
      in_table = true;
    } else if (in_table && !line.starts_with("|")) {
      break;
    } else if (in_table && line.starts_with("| `")) {
      const std::size_t end = line.find('`', 3);
      rows.push_back(line.substr(3, end - 3));
    }
  }
  return rows;
}

TEST(ReadmeCommandTable, NamesEveryCommandOfHelpOnceInHelpOrder) {
  std::vector<std::string> in_help;
  for (const CommandDescription& command : command_descriptions()) {
    if (command.listing != Listing::hidden) in_help.emplace_back(command.name);
  }
  EXPECT_EQ(readme_command_rows(), in_help);
}

}  // namespace
}  // namespace tovak::cli
