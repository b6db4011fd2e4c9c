// A static site becomes one OCI layer: the files of its build directory as a
// GNU tar stream, compressed into a single Zstandard frame. The layer is built
// in memory and is reproducible byte for byte, so an unchanged site always has
// the same digest and the registry never receives it twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovak::oci {

// Bytes in one heap block that grows with realloc. The C library moves a large
// block by remapping its pages instead of copying them, so a buffer that ends
// at N bytes never holds 2N while it grows, as a doubling std::string would.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

  // Room for at least `bytes` more after the end; returns where it starts.
  char* reserve_tail(std::size_t bytes);
  // The first `bytes` of the tail now belong to the contents.
  void commit_tail(std::size_t bytes) { size_ += bytes; }
  void shrink_to_fit();

 private:
  struct Free {
    void operator()(char* block) const { std::free(block); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Packed {
  ByteBuffer layer;                // one Zstandard frame holding the tar stream
  std::string digest;              // sha256_digest(layer)
  std::uint64_t size = 0;          // bytes in `layer`
  std::size_t files = 0;           // entries in the archive
  std::uint64_t uncompressed = 0;  // file contents only, without headers or zero fill
};

// The message is the one the user sees; the deploy reports it as a usage error.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many threads compress a layer: one per core this process may run on,
// at most eight.
unsigned compression_workers();

// Packs every file under `dir` (symbolic links followed, dot-files included)
// in component-wise path order: a thread of its own reads the files while
// `workers` threads of libzstd's compress. The layer's bytes do not depend on
// `workers`. Throws PackError.
Packed pack_dir(const std::filesystem::path& dir, unsigned workers = compression_workers());

// "sha256:" and the 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

inline constexpr std::size_t kTarBlockSize = 512;
using TarHeader = std::array<char, kTarBlockSize>;

// The header block of a regular file: mode 644, owner and time zero, the size
// in octal or, from 8 GiB on, in GNU base-256. A path over 100 bytes keeps only
// its longest prefix of whole UTF-8 characters that fits; the archive then puts
// a long-name record in front of this header.
TarHeader tar_file_header(std::string_view entry_path, std::uint64_t size);

}  // namespace tovak::oci
