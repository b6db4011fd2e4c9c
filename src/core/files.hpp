// Whole-file reads and writes for the client's small files.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovak {

// A local file operation failed; the message is the system's explanation.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's bytes, or nothing when it cannot be read (missing, a directory,
// no permission).
std::optional<std::string> read_text_file(const std::filesystem::path& file);

// Creates missing parent directories, then creates or truncates the file with
// default permissions and writes `text`. Throws IoError with the system's
// explanation (callers name the file in their own message).
void write_text_file(const std::filesystem::path& file, std::string_view text);

// Everything a descriptor (standard input) delivers until its end, read with
// the system's own calls so that a failure (a directory, a closed descriptor)
// is told apart from the end of input. Throws IoError with the system's
// explanation, or when more than `limit` bytes arrive.
std::string read_all_from(int fd, std::size_t limit);

// One line from a descriptor, without its newline; the end of input ends it
// too (an empty text when nothing came). Reads a byte at a time, so nothing
// after the line is taken from a shared descriptor; bytes past `limit` are
// read and dropped. Throws IoError like read_all_from.
std::string read_line_from(int fd, std::size_t limit);

// Writes every byte to an open descriptor, retrying short and interrupted
// writes. Throws IoError with the system's explanation.
void write_all(int fd, std::string_view bytes);

}  // namespace tovak
