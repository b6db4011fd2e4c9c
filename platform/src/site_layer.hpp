// Static-site artifacts: recognising one by its manifest, and unpacking its
// one layer (a tar stream in a Zstandard frame) into a folder. The unpacker
// trusts nothing in the layer: every entry must land inside the folder, and
// the sizes it may produce are bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common.hpp"

namespace platform {

// Why a layer cannot be used; the text ends up in the deployment's message.
class UnpackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UnpackLimits {
  std::uint64_t max_layer_bytes = std::uint64_t{512} << 20;
  std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_entries = 100'000;
};

// The layer a static-site manifest names.
struct SiteLayer {
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  std::uint64_t size = 0;
};

// The site layer of a static-site artifact's manifest; nothing for any other
// image (a container image); UnpackError for a site manifest that does not
// name exactly one tar+zstd layer by a SHA-256 digest.
std::optional<SiteLayer> site_layer_of(const Json& manifest);

struct UnpackedSite {
  // Relative path of each regular file → lower-case hex SHA-256 of its bytes.
  std::map<std::string, std::string> file_digests;
  std::uint64_t bytes = 0;
};

// Unpacks a layer given piece by piece into `root`, an existing empty folder.
// Memory stays bounded whatever the layer's size: the frame is decompressed
// as it arrives and files are written as they are read. Every failure throws
// UnpackError and leaves the folder for the caller to remove; a layer larger
// than the limit, as declared or as it arrives, is refused.
class LayerUnpacker {
 public:
  LayerUnpacker(std::filesystem::path root, const SiteLayer& layer, UnpackLimits limits = {});
  ~LayerUnpacker();
  LayerUnpacker(const LayerUnpacker&) = delete;
  LayerUnpacker& operator=(const LayerUnpacker&) = delete;

  void feed(std::string_view compressed);
  // Checks that the layer was whole (its digest, the end of its frame and of
  // its archive) and that no symbolic link resolves outside the root.
  UnpackedSite finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
