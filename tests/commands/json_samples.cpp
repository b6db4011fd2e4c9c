// The command tests' JSON output, kept for the schema check: every run of
// tovak in --json mode that a test makes through the harness is appended to
// $TOVAK_JSON_SAMPLES/<pid>.ndjson, with the test's name, the command and what
// the run printed. ctest sets the variable for every command test and runs
// command_json_output_schemas after them all (a fixture's cleanup), which
// validates each line against its command's schema (tests/schemas/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "support/jwt.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

std::string current_test() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test == nullptr ? "(outside a test)" : std::string(test->test_suite_name()) + "." + test->name();
}

void record(const std::vector<std::string>& args, const testing::ProcessResult& result) {
  const char* folder = std::getenv("TOVAK_JSON_SAMPLES");
  if (folder == nullptr) return;  // run outside ctest
  // The grammar the binary parsed with says which command ran, and whether
  // in JSON mode: parser errors, help and human output carry no envelopes.
  const cli::ParseOutcome parsed = cli::parse_command_line(args);
  const auto* command_line = std::get_if<cli::Cli>(&parsed);
  if (command_line == nullptr || !command_line->json) return;
  const std::string command(command_line->cmd.name());
  if (command == "credential-helper") return;  // docker's protocol, never envelopes

  const nlohmann::json run{
      {"test", current_test()},
      {"command", command},
      {"args", args},
      {"exit", result.exit_code},
      {"signal", result.signal},
      {"timed_out", result.timed_out},
      {"out", testing::base64url(result.out)},
      {"err", testing::base64url(result.err)},
  };
  static std::mutex writing;
  const std::lock_guard lock(writing);
  std::filesystem::create_directories(folder);
  std::ofstream samples(std::filesystem::path(folder) / (std::to_string(::getpid()) + ".ndjson"), std::ios::app);
  samples << run.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  if (!samples.flush()) throw std::runtime_error(std::string("cannot record a run in ") + folder);
}

[[maybe_unused]] const bool kRecording = (testing::observe_tovak_runs(record), true);

}  // namespace
}  // namespace tovak
