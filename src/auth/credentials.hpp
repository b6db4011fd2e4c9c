// The saved login (~/.config/tovak/credentials.json) or a static service token
// from the environment, and the rule that keeps a session token fresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/exit.hpp"
#include "core/files.hpp"

namespace tovak::auth {

// A session token could not be made fresh. The message is for the user; the
// code says why: Network when the refresh got no answer, Failure for an
// answer too large or a credential file that stayed locked, Auth otherwise
// (refused, unreadable, not saved, or the saved login changed meanwhile).
class SessionError : public std::runtime_error {
 public:
  SessionError(Exit code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Exit code() const { return code_; }

 private:
  Exit code_;
};

// Another process kept the credential file locked for longer than
// kCredentialLockWait; the message names the lock file and what to do.
class CredentialLockTimeout : public IoError {
 public:
  using IoError::IoError;
};

inline constexpr std::int64_t kRefreshMarginSecs = 120;
inline constexpr std::chrono::seconds kCredentialLockWait{10};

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
  // Deletes the saved record, under the credential lock; a missing file is
  // fine. Throws IoError (CredentialLockTimeout).
  static void clear();

  // Writes the record atomically through an owner-only temporary file, under
  // the credential lock. Throws IoError (CredentialLockTimeout).
  void save() const;
  bool is_static() const { return refresh_token.empty() && !session_token.empty(); }
  // The same login: API base, account and refresh token. A refresh changes
  // only the session token, so a record and its refreshed self are the same.
  bool same_login(const Credentials& other) const;
  // A token good for at least two more minutes, refreshing (and saving) when
  // needed. Throws SessionError.
  std::string fresh_session();
  // Buys a new session token with the refresh token. It is saved only while
  // the file still holds this login (checked under the lock): a login or
  // logout made meanwhile by another command is never undone, and this
  // command ends (SessionError, Auth) instead of going on as a login that is
  // no longer the user's. Throws SessionError.
  void refresh();

  bool operator==(const Credentials&) const = default;
};

// The `exp` claim of a JWT, unverified; nothing when it cannot be read.
std::optional<std::int64_t> jwt_exp(std::string_view token);

// When a session token is next to be refreshed: kRefreshMarginSecs before its
// expiry. Just after a refresh, no sooner than halfway through the life it
// was given, so that a token issued with less than the margin to live (short
// sessions, a clock ahead) is not refreshed again before every request.
// Nothing when the expiry cannot be read.
std::optional<std::int64_t> refresh_due(std::optional<std::int64_t> expiry, std::int64_t now, bool just_refreshed);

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
