/*
 * Routes a command's output by mode. Human text passes through human() for terminal safety and
 * ASCII marks. JSON mode writes compact envelopes whose keys come out sorted. Every write goes
 * through write_line or text, and each of them flushes at once.
 */
#include "core/output.hpp"

#include <iostream>

#include "core/terminal.hpp"
#include "core/text.hpp"

namespace tovak {

Output::Output(std::string command, bool json)
    : Output(std::move(command), json, std::cout, std::cerr, terminal_is_utf8()) {}

Output::Output(std::string command, bool json, std::ostream& out, std::ostream& err, bool utf8)
    : command_(std::move(command)), json_(json), utf8_(utf8), out_(out), err_(err) {}

std::string Output::human(std::string_view text) const {
  std::string safe = terminal_safe(text);
  return utf8_ ? safe : ascii_marks(safe);
}

void Output::write_line(std::ostream& stream, std::string_view text) const {
  std::string whole;
  // The text and its newline are sent in one write call rather than as two separate writes.
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole += '\n';
  stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  stream.flush();
}

void Output::line(std::string_view text) const {
  if (!json_) write_line(out_, human(text));
}

void Output::note(std::string_view text) const {
  if (!json_) write_line(err_, human(text));
}

void Output::text(std::string_view laid_out) const {
  const std::string safe = human(laid_out);
  out_.write(safe.data(), static_cast<std::streamsize>(safe.size()));
  out_.flush();
}

void Output::event(std::string_view text, const Json& data) const {
  if (json_) {
    // In JSON mode the human text is dropped, and the event carries only the data and the
    // command's name.
    write_line(out_, compact_json(Json{{"data", data}, {"event", command_}}));
  } else {
    write_line(out_, human(text));
  }
}

void Output::success(const Json& data) const {
  if (json_) write_line(out_, compact_json(Json{{"command", command_}, {"data", data}, {"ok", true}}));
}

void Output::error(const CliError& failure) const {
  if (json_) {
    const Json envelope{
        {"command", command_},
        {"error", {{"code", slug(failure.code())}, {"message", failure.message()}}},
        {"ok", false},
    };
    write_line(err_, compact_json(envelope));
  } else {
    // Guidance lines appear only in human mode; the JSON envelope carries just the code slug and
    // the message.
    write_line(err_, "error: " + human(failure.message()));
    for (const std::string& guidance : failure.guidance()) write_line(err_, human(guidance));
  }
}

}  // namespace tovak
