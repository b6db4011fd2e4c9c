// The saved login (~/.config/tovak/credentials.json) or a static service token
// from the environment, and the rule that keeps a session token fresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/files.hpp"

namespace tovak::auth {

// A session token could not be made fresh; the message is for the user.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kRefreshMarginSecs = 120;

struct Credentials {
  std::string api_base;
  std::string account;
  std::string session_token;
  std::string refresh_token;

  // $HOME/.config/tovak/credentials.json; IoError "HOME not set" without HOME.
  static std::filesystem::path path();
  // The saved record, or nothing when it is absent, unreadable or malformed.
  static std::optional<Credentials> load();
  // TOVAK_API_TOKEN (a static record) wins over the saved record.
  static std::optional<Credentials> resolve(const std::optional<std::string>& api_override);
  // Deletes the saved record; a missing file is fine. Throws IoError.
  static void clear();

  // Writes the record atomically through an owner-only temporary file. Throws IoError.
  void save() const;
  bool is_static() const { return refresh_token.empty() && !session_token.empty(); }
  // A token good for at least two more minutes, refreshing (and saving) when
  // needed. Throws SessionError.
  std::string fresh_session();
  // Buys a new session token with the refresh token and saves it. Throws SessionError.
  void refresh();

  bool operator==(const Credentials&) const = default;
};

// The `exp` claim of a JWT, unverified; nothing when it cannot be read.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// Strict base64url without padding; nothing for any other character, for
// padding, or for an impossible length or trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

// Seconds since the Unix epoch; 0 if the clock reads before it.
std::int64_t now_secs();

// Mode 0600, retried while interrupted by a signal. Throws IoError.
void set_owner_only(const std::filesystem::path& file);

// The API base for requests without a saved session: --api, else TOVAK_API,
// else the compiled default; trailing slashes removed.
std::string api_base_for(const std::optional<std::string>& api_override);

// Tokens only travel over HTTPS or to a loopback host; anything else is a
// usage error (exit 2) raised before any request.
void require_secure_api_base(std::string_view base);

}  // namespace tovak::auth
