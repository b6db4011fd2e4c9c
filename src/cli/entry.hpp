// The process entry: credential-helper detection, parsing, dispatch, and the
// one place where failures are printed.
#pragma once

#include <string_view>

namespace tovak::cli {

int run(int argc, char** argv);

// True when argv[0] names the docker credential helper: its file stem (last
// component without its final extension) is `docker-credential-tovak`.
bool invoked_as_cred_helper(std::string_view argv0);

}  // namespace tovak::cli
