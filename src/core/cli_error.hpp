// The one failure type. Commands throw it where they detect the problem; only
// the entry prints it (as "error: …" or as the failure envelope) and exits with
// its code.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/exit.hpp"

namespace tovak {

class CliError : public std::exception {
 public:
  CliError(Exit code, std::string message) : code_(code), message_(std::move(message)) {}

  static CliError usage(std::string message) { return {Exit::Usage, std::move(message)}; }
  static CliError auth(std::string message) { return {Exit::Auth, std::move(message)}; }
  static CliError failure(std::string message) { return {Exit::Failure, std::move(message)}; }
  static CliError not_found(std::string message) { return {Exit::NotFound, std::move(message)}; }

  Exit code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Lines for a person, printed after "error: …" in human mode only: what the
  // failing thing said, what to do next. The failure envelope never carries
  // them, so the message stays one sentence a machine can match.
  const std::vector<std::string>& guidance() const { return guidance_; }
  void add_guidance(std::string line) { guidance_.push_back(std::move(line)); }

 private:
  Exit code_;
  std::string message_;
  std::vector<std::string> guidance_;
};

}  // namespace tovak
