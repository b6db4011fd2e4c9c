/*
 * Reads and writes whole files through the standard streams, and moves bytes through raw
 * descriptors with read and write, retrying a call interrupted by a signal and turning any other
 * failure into an IoError carrying strerror's text. read_some is the one retrying read that
 * read_all_from and read_line_from share.
 */
#include "core/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tovak {

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::error_code error;
  // A directory is refused before opening; a failed check, such as for a missing file, gives false
  // and leaves the open below to decide.
  if (std::filesystem::is_directory(file, error)) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::ostringstream text;
  text << stream.rdbuf();
  // Only a hard read error counts; reaching the end of the file is not a failure.
  if (stream.bad()) return std::nullopt;
  return std::move(text).str();
}

void write_text_file(const std::filesystem::path& file, std::string_view text) {
  std::error_code error;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) throw IoError(error.message());
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (!stream) throw IoError(std::strerror(errno));
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  // close flushes the buffer, so a failed write or flush shows only in the stream's state after
  // it.
  stream.close();
  if (!stream) throw IoError(std::strerror(errno));
}

namespace {

// One read, retried when interrupted: the byte count, 0 at the end of input.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw IoError(std::strerror(errno));
  }
}

}  // namespace

std::string read_all_from(int fd, std::size_t limit) {
  std::string text;
  char buffer[16384];
  // The loop ends when a read returns 0. The limit check subtracts rather than adds, so it cannot
  // overflow: with limit 10 and 8 bytes held, a 3-byte read throws.
  while (const std::size_t got = read_some(fd, buffer, sizeof buffer)) {
    if (got > limit - text.size()) throw IoError("more than " + std::to_string(limit) + " bytes");
    text.append(buffer, got);
  }
  return text;
}

std::string read_line_from(int fd, std::size_t limit) {
  std::string line;
  char byte = 0;
  while (read_some(fd, &byte, 1) == 1 && byte != '\n') {
    if (line.size() < limit) line += byte;
  }
  return line;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tovak
