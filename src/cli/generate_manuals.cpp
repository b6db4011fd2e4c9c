// Build-time generator of the manual pages: writes NAME.1 for every page
// into the folder given and prints nothing unless it fails. Not installed.
//
//   generate_manuals OUTPUT_DIR VERSION DATE
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/manual.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: generate_manuals OUTPUT_DIR VERSION DATE\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const auto pages = tovak::cli::manual_pages(tovak::cli::grammar_manual_tree(), {argv[2], argv[3]});
  for (const auto& page : pages) {
    const auto path = folder / (page.name + ".1");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << page.source;
    if (!file.flush()) {
      std::cerr << "generate_manuals: cannot write " << path.string() << "\n";
      return 1;
    }
  }
  return 0;
}
