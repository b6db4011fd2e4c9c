// How wide help may be where it is printed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tovak::cli {

// The width of the terminal `fd` writes to: COLUMNS when it holds a positive
// number, else the terminal's own size. Nothing when `fd` is no terminal, so
// help that is piped or saved keeps the parser's layout.
std::optional<std::size_t> help_width(int fd);

// The same rule, given what help_width reads: whether the stream is a
// terminal, COLUMNS, and the terminal's columns (0 when unknown).
std::optional<std::size_t> help_width_of(bool terminal, const std::optional<std::string>& columns,
                                         std::size_t terminal_columns);

}  // namespace tovak::cli
