// The one failure type. Commands throw it where they detect the problem; only
// the entry prints it (as "error: …" or as the failure envelope) and exits with
// its code.
#pragma once

#include <exception>
#include <string>
#include <utility>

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

  // What a person can do next, beyond the message: printed on its own line
  // after the error in human mode only; the failure envelope keeps to the
  // message. Empty when there is none.
  const std::string& hint() const { return hint_; }
  void set_hint(std::string hint) { hint_ = std::move(hint); }

 private:
  Exit code_;
  std::string message_;
  std::string hint_;
};

}  // namespace tovak
