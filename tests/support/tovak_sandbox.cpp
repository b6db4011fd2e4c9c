/*
 * Runs a tovak executable for tests and passes each run's arguments and result to one process-wide
 * observer when one is set. It also builds the sandbox: a TempDir holding home and work
 * directories, plus a small environment map. run and run_after hand that map to the process
 * launcher in place of the test's own environment.
 */
#include "support/tovak_sandbox.hpp"

#include <fstream>
#include <stdexcept>

namespace tovak::testing {

namespace fs = std::filesystem;

fs::path tovak_binary() { return TOVAK_BINARY; }

namespace {

// A function-local static starts as null and is shared by every run in the process.
// observe_tovak_runs replaces it, and passing nullptr turns observation off.
TovakRunObserver& run_observer() {
  static TovakRunObserver observer = nullptr;
  return observer;
}

ProcessResult observed(const std::vector<std::string>& args, ProcessResult result) {
  if (run_observer() != nullptr) run_observer()(args, result);
  return result;
}

}  // namespace

void observe_tovak_runs(TovakRunObserver observer) { run_observer() = observer; }

ProcessResult run_tovak(const fs::path& executable, const std::vector<std::string>& args,
                        const ProcessOptions& options) {
  return observed(args, run_process(executable, args, options));
}

// root_ is declared before home_ and work_, so the TempDir exists before these paths are built
// from it.
TovakSandbox::TovakSandbox() : home_(root_.path() / "home"), work_(root_.path() / "work") {
  fs::create_directory(home_);
  fs::create_directory(work_);
  env_ = {
      {"HOME", home_.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "dumb"},
  };
}

ProcessResult TovakSandbox::run(const std::vector<std::string>& args, const std::string& stdin_text) const {
  ProcessOptions options;
  options.cwd = work_;
  options.env = env_;
  options.stdin_text = stdin_text;
  return run_tovak(tovak_binary(), args, options);
}

ProcessResult TovakSandbox::run_after(const std::string& setup, const std::vector<std::string>& args) const {
  return observed(args, run_process_after(setup, tovak_binary(), args, {.cwd = work_, .env = env_}));
}

void TovakSandbox::write_file(const fs::path& relative_to_work, std::string_view content) const {
  if (relative_to_work.is_absolute()) {
    throw std::invalid_argument("write_file wants a path relative to work(): " + relative_to_work.string());
  }
  const fs::path target = work_ / relative_to_work;
  fs::create_directories(target.parent_path());
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checking the flush catches both a failed open and a failed write, since either one leaves the
  // stream failed.
  if (!file.flush()) throw std::runtime_error("cannot write " + target.string());
}

}  // namespace tovak::testing
