// Unsigned JWTs for tests: the client reads only the `exp` claim.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovak::testing {

inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      encoded += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) encoded += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return encoded;
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string make_jwt(std::int64_t exp) {
  return base64url(R"({"alg":"none"})") + "." + base64url(R"({"exp":)" + std::to_string(exp) + "}") + ".sig";
}

inline std::string jwt_expiring_in(std::int64_t seconds) { return make_jwt(unix_now() + seconds); }

}  // namespace tovak::testing
