// Starting a program with an argument vector, never through a shell: what
// the platform asks of outside tools (podman) goes in as separate argv
// elements, so no value can change what the command does.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProcessResult {
  // The exit status; 128 + the signal number for a killed process.
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  // Variables set (or replaced) on top of the platform's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Killed (SIGKILL) once this has passed.
  std::chrono::milliseconds timeout{60'000};
  // Output kept of each stream; the rest is read and dropped.
  std::size_t max_output = 1 << 20;
};

// Runs argv[0] (looked up on PATH) with the rest as its arguments, standard
// input empty, and waits for it. The child starts with default signal
// handling and no descriptor of the platform's but its three standard
// ones. Throws std::system_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace platform
