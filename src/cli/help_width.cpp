/*
 * Works out how wide help may be wrapped: help_width reads the terminal flag, COLUMNS and the
 * window size for a descriptor, and help_width_of applies the rule to them.
 */
#include "cli/help_width.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "core/environment.hpp"
#include "core/text.hpp"

namespace tovak::cli {

std::optional<std::size_t> help_width_of(bool terminal, const std::optional<std::string>& columns,
                                         std::size_t terminal_columns) {
  if (!terminal) return std::nullopt;
  if (columns) {
    // A COLUMNS of "0" or of non-numeric text falls through to the terminal's own size.
    if (const auto number = parse_uint64(*columns); number && *number > 0) return static_cast<std::size_t>(*number);
  }
  if (terminal_columns > 0) return terminal_columns;
  return std::nullopt;
}

std::optional<std::size_t> help_width(int fd) {
  winsize size{};
  // A failing ioctl gives 0, which help_width_of treats as an unknown size.
  const std::size_t columns = ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  return help_width_of(::isatty(fd) == 1, env_text("COLUMNS"), columns);
}

}  // namespace tovak::cli
