#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovak::testing {

// Every member of these structs has an initializer, so designated
// initializers naming only some members stay clear of -Wmissing-field-initializers.
struct ProcessOptions {
  std::filesystem::path cwd{};               // empty = inherit
  std::map<std::string, std::string> env{};  // the child's whole environment; nothing is inherited
  std::string stdin_text{};                  // written to the child's stdin, which is then closed
  std::chrono::milliseconds timeout{60000};  // the child's process group is SIGKILLed after this
};

struct ProcessResult {
  int exit_code = -1;  // set when the child exited normally
  int signal = 0;      // set when the child was killed by a signal
  bool timed_out = false;
  std::string out{};  // byte-exact stdout
  std::string err{};  // byte-exact stderr
};

// argv[0] is `program` exactly as given (never resolved) and every argument is
// passed as raw bytes. The child starts with default signal dispositions, an
// empty signal mask, only fds 0-2 open and its own process group. Safe to call
// from several threads at once. Throws std::system_error if it cannot start.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options);

// run_process through /bin/sh after the shell commands in `setup`, for what
// the options cannot give: a standard input that is a directory ("exec </") or
// closed ("exec <&-"), a resource limit ("ulimit -f 0"). The program and its
// arguments reach the script as "$0" and "$@", never as shell text.
ProcessResult run_process_after(const std::string& setup, const std::filesystem::path& program,
                                const std::vector<std::string>& args, const ProcessOptions& options);

}  // namespace tovak::testing
