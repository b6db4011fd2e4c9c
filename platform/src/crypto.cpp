/*
 * Wraps OpenSSL for the platform's randomness, SHA-256 hashing, constant-time comparison and HS256
 * JSON Web Tokens, and adds hand-written hex and base64 coders. Random bytes feed identifiers and
 * key files, and a key file's bytes feed TokenSigner. Both sign and verify run the signing input
 * through the private mac helper. base64url writes unpadded URL-safe text, and base64url_decode
 * reads only that form, which is the form the three token parts use.
 */
#include "crypto.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace platform {

namespace {

// Writes two lower-case digits per byte, high nibble first, so 0xA5 becomes "a5" and the result is
// always 2*count characters long.
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

const unsigned char* as_bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the system random generator failed");
  }
  return bytes;
}

// With the default of 6 bytes and the prefix "svc", this yields "svc-" followed by 12 hex digits.
std::string random_id(std::string_view prefix, std::size_t bytes) {
  const std::string raw = random_bytes(bytes);
  return std::string(prefix) + "-" + hex(as_bytes(raw), raw.size());
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish_hex();
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // For SHA-256 the final length is 32 bytes, so the returned text is 64 hex digits.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  // The same context serves the next content.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
  return hex(digest.data(), length);
}

// Feeds 8 bits in per byte and takes 6 out while at least 6 are waiting. Only the low bits of the
// buffer are ever read, so bits shifted off its top do no harm. Leftover bits are filled with
// zeros on the right and no '=' is added: "M" (0x4D) gives 19 then 16, that is "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text += kAlphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) text += kAlphabet[(buffer << (6 - bits)) & 0x3F];
  return text;
}

// Reuses the URL-safe output, swaps the two characters where the alphabets differ, then pads to a
// multiple of four, so "M" becomes "TQ==".
std::string base64(std::string_view bytes) {
  std::string text = base64url(bytes);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Accepts only the unpadded URL-safe alphabet, so '=', '+', '/', '.' or whitespace make it return
// nothing. A byte is emitted each time 8 bits have built up, and the final leftover bits (fewer
// than 8) are dropped: "TQ" gives 12 bits, one byte 0x4D, and 4 bits discarded. Empty text decodes
// to an empty string.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '-')
      value = 62;
    else if (c == '_')
      value = 63;
    else
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return bytes;
}

// The length check returns early, so only the contents, not their length, are compared in constant
// time.
bool equal_secrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An existing file must hold exactly `bytes` bytes or this throws. Otherwise a fresh key is made
// and written to a new file with mode 0600.
std::string load_or_create_key(const std::filesystem::path& file, std::size_t bytes) {
  if (std::ifstream existing(file, std::ios::binary); existing) {
    std::ostringstream content;
    content << existing.rdbuf();
    if (content.str().size() != bytes)
      throw std::runtime_error(file.string() + " is damaged — delete it to start over");
    return content.str();
  }
  const std::string key = random_bytes(bytes);
  // O_EXCL: two servers starting on one folder must not both write a key.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // A file that appeared after the read attempt makes open fail with EEXIST, so this throws
  // instead of returning a key that differs from the one on disk.
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + file.string());
  return key;
}

// Computes HMAC-SHA256 with the stored key and returns the raw 32-byte tag, which sign encodes and
// verify compares.
std::string TokenSigner::mac(std::string_view signing_input) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), as_bytes(signing_input), signing_input.size(),
       digest.data(), &length);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string TokenSigner::sign(const nlohmann::json& claims) const {
  // The header is fixed, so every token names HS256; the claims go in as compact JSON.
  const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  return input + "." + base64url(mac(input));
}

// Splits at the first two dots, so a token with fewer than two is refused. Everything after the
// second dot, extra dots included, is the signature, and a '.' there fails decoding. The signature
// is checked before either JSON part is parsed, so text not signed with this key is never parsed.
std::optional<nlohmann::json> TokenSigner::verify(std::string_view token, std::int64_t now_secs) const {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view input = token.substr(0, second);
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!signature || !equal_secrets(*signature, mac(input))) return std::nullopt;
  const auto header = base64url_decode(token.substr(0, first));
  const auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header || !payload) return std::nullopt;
  // Only our own algorithm: a token naming another one was not made here.
  const auto header_json = nlohmann::json::parse(*header, nullptr, false);
  // Parsing with exceptions turned off yields a discarded value on bad JSON, which the is_object
  // checks here and below reject.
  if (!header_json.is_object() || header_json.value("alg", "") != "HS256") return std::nullopt;
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) return std::nullopt;
  // Expiry is strict: a token whose exp equals now_secs is already refused.
  if (claims["exp"].get<std::int64_t>() <= now_secs) return std::nullopt;
  return claims;
}

}  // namespace platform
