#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tovak::testing {

// The freshly built tovak executable.
std::filesystem::path tovak_binary();

// Sees every run of a tovak executable made through the harness (the
// sandbox's, InstalledTovak's, run_tovak's) after it ended. The command tests
// set one to record their JSON output for the schema check.
using TovakRunObserver = void (*)(const std::vector<std::string>& args, const ProcessResult& result);
void observe_tovak_runs(TovakRunObserver observer);

// run_process for a tovak executable (the built one or a copy), told to the observer.
ProcessResult run_tovak(const std::filesystem::path& executable, const std::vector<std::string>& args,
                        const ProcessOptions& options);

// One isolated run environment for the tovak binary: its own HOME and working
// directory and an environment that inherits nothing from the test process,
// so a developer's real config or token can never leak into a test.
class TovakSandbox {
 public:
  TovakSandbox();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& work() const { return work_; }

  // Preset to HOME=<home>, PATH=/usr/local/bin:/usr/bin:/bin, LANG=C.UTF-8,
  // TERM=dumb; tests add what they need.
  std::map<std::string, std::string>& env() { return env_; }

  // Runs tovak in work() with env() and the given stdin.
  ProcessResult run(const std::vector<std::string>& args, const std::string& stdin_text = {}) const;

  // Runs tovak like run(), but through /bin/sh after the shell commands in
  // `setup`: what a pipe cannot give, such as a standard input that is a
  // directory ("exec </"), a closed one ("exec <&-") or a file size limit.
  ProcessResult run_after(const std::string& setup, const std::vector<std::string>& args) const;

  // Creates missing parent directories. Throws std::invalid_argument for an
  // absolute path, which would escape the sandbox.
  void write_file(const std::filesystem::path& relative_to_work, std::string_view content) const;

 private:
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  std::map<std::string, std::string> env_;
};

}  // namespace tovak::testing
