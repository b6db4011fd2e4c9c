// Helpers shared by the packing and push tests: building site trees, looking
// inside a layer, and running the system's own tar, zstd and registry tools.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_platform.hpp"
#include "support/file_text.hpp"
#include "support/process.hpp"

namespace tovak::oci::fixtures {

// Relative path ("a/b.txt") → contents of every regular file below `dir`,
// symbolic links followed.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir);

// The whole content of a Zstandard stream, decoded by libzstd.
std::string decompress(std::string_view frame);

struct TarRecord {
  std::string header;  // the 512-byte block
  std::string data;    // the bytes the header's size announces, without zero fill
};

// The records of a tar stream as they are stored: a long-name record is a
// record of its own. Reports a test failure for fill that is not zero or an
// end that is not exactly two zero blocks.
std::vector<TarRecord> tar_records(std::string_view tar);

// The tags whose manifests were put to "/v2/{repository}/manifests/…", in
// the order of the requests.
std::vector<std::string> manifest_tags_put(const std::vector<tovak::testing::RecordedRequest>& requests,
                                           std::string_view repository);

// A system tool run with a fixed, minimal environment (UTC, C locale).
tovak::testing::ProcessResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const std::filesystem::path& cwd = {});

// Sets (or, with nothing, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tovak::oci::fixtures
