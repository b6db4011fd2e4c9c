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

// Writes every byte to an open descriptor, retrying short and interrupted
// writes. Throws IoError with the system's explanation.
void write_all(int fd, std::string_view bytes);

}  // namespace tovak
