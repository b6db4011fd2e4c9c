// The printer bound to one command: human lines, or in JSON mode NDJSON events,
// one success envelope on standard output and one failure envelope on standard
// error. Every line is written whole and flushed, so a reader of a pipe sees
// progress as it happens.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"
#include "core/json.hpp"

namespace tovak {

class Output {
 public:
  Output(std::string command, bool json);
  Output(std::string command, bool json, std::ostream& out, std::ostream& err);

  const std::string& command() const { return command_; }
  bool json() const { return json_; }

  // Human mode: the text and a newline. JSON mode: nothing.
  void line(std::string_view text) const;
  // Human mode: the text. JSON mode: {"data":…,"event":<command>}.
  void event(std::string_view human, const Json& data) const;
  // JSON mode only: {"command":…,"data":…,"ok":true}. A command's last output.
  void success(const Json& data) const;
  // Called by the entry alone: "error: …" or the failure envelope, on standard error.
  void error(const CliError& failure) const;

  // For material a command prints itself (log rows, scripts, documents).
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }

 private:
  void write_line(std::ostream& stream, std::string_view text) const;

  std::string command_;
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace tovak
