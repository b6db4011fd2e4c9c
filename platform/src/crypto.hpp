// Randomness, hashing and the platform's own HS256 tokens.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Bytes from the operating system's generator; throws when it fails.
std::string random_bytes(std::size_t count);
// A random identifier: prefix, "-", then 2*bytes lower-case hex digits.
std::string random_id(std::string_view prefix, std::size_t bytes = 6);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces, for content too large to hold.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The lower-case hex digest of everything given since the last digest;
  // the stream then starts over, empty.
  std::string finish_hex();

 private:
  void* context_;
};
std::string base64url(std::string_view bytes);
// The standard alphabet with padding (RFC 4648 section 4).
std::string base64(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// Compares secrets in time that does not depend on where they differ.
bool equal_secrets(std::string_view a, std::string_view b);

// Owner-only file with `bytes` random bytes, created at first use and
// reused afterwards, so tokens stay valid across restarts.
std::string load_or_create_key(const std::filesystem::path& file, std::size_t bytes);

// JSON Web Tokens signed with HMAC-SHA256.
class TokenSigner {
 public:
  explicit TokenSigner(std::string key) : key_(std::move(key)) {}
  std::string sign(const nlohmann::json& claims) const;
  // The claims of a token whose signature is ours and whose `exp` lies after
  // `now_secs`; nothing otherwise.
  std::optional<nlohmann::json> verify(std::string_view token, std::int64_t now_secs) const;

 private:
  std::string mac(std::string_view signing_input) const;
  std::string key_;
};

}  // namespace platform
