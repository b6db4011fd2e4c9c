// The printer bound to one command: human lines, or in JSON mode NDJSON events,
// one success envelope on standard output and one failure envelope on standard
// error. Every line is written whole and flushed, so a reader of a pipe sees
// progress as it happens.
//
// Human text is made terminal safe here, at the edge (see terminal_safe): a
// status message, an error detail or a table cell from the platform can carry
// escape sequences, and none of them may reach the user's terminal. JSON is
// printed exact; its escaping already keeps every control character out.
// On a terminal whose locale is not UTF-8 the marks of human text are spelled
// in ASCII (see ascii_marks); JSON never changes.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"
#include "core/json.hpp"

namespace tovak {

class Output {
 public:
  // Human text in the locale's character set (terminal_is_utf8).
  Output(std::string command, bool json);
  Output(std::string command, bool json, std::ostream& out, std::ostream& err, bool utf8 = true);

  const std::string& command() const { return command_; }
  bool json() const { return json_; }
  // Whether human text may hold UTF-8 marks; false spells them in ASCII.
  bool utf8() const { return utf8_; }

  // Human mode: the text and a newline. JSON mode: nothing.
  void line(std::string_view text) const;
  // Human mode: the text. JSON mode: {"data":…,"event":<command>}.
  void event(std::string_view text, const Json& data) const;
  // JSON mode only: {"command":…,"data":…,"ok":true}. A command's last output.
  void success(const Json& data) const;
  // Called by the entry alone: "error: …" followed by the error's guidance
  // lines, or the failure envelope alone, on standard error.
  void error(const CliError& failure) const;

  // Human mode: the text and a newline on standard error; JSON mode: nothing.
  // For what a person should know beside the result: a note that a choice
  // was ignored, a warning, a hint at the next command.
  void note(std::string_view text) const;

  // Human material a command lays out itself (a table, a prompt, a listing
  // that also prints in JSON mode): made terminal safe and written on standard
  // output as it stands, without an added newline.
  void text(std::string_view laid_out) const;

  // The raw streams, for bytes that are printed exactly: JSON, the client's own
  // scripts and documents, and log rows whose renderer made every outside
  // field terminal safe before adding its colours. Anything else goes through
  // line, event, text or note.
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }

  // Text as every human line is printed: terminal safe, and its marks in
  // ASCII unless the locale is UTF-8. For human text written to the raw streams.
  std::string human(std::string_view text) const;

 private:
  void write_line(std::ostream& stream, std::string_view text) const;

  std::string command_;
  bool json_;
  bool utf8_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace tovak
