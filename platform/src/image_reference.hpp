// Image references ("registry.example:5000/team/web:1.2@sha256:…") read and
// checked before anything is asked of a registry or an engine: a reference
// that does not follow the grammar, or that an engine's command line could
// read as an option, is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ImageReference {
  // host[:port]; docker.io when the reference names none.
  std::string registry;
  // Slash-separated path components ("library/busybox").
  std::string repository;
  // "latest" when the reference has neither a tag nor a digest.
  std::string tag;
  // "sha256:<64 hex>", or empty.
  std::string digest;

  // The fully qualified form an engine pulls without guessing a registry.
  std::string qualified() const;
};

// The reference, or nothing when `text` is not one. At most 255 characters
// of name; path components in lower case; tags of word characters, `.` and
// `-` (not starting with either); digests `sha256:` and 64 hex digits.
std::optional<ImageReference> parse_image_reference(std::string_view text);

}  // namespace platform
