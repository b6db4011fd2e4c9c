// Sign-in (browser hand-off and device pairing), session tokens and their
// refresh, and the check of every request's credentials.
#pragma once

#include <string>
#include <string_view>

#include "common.hpp"
#include "crypto.hpp"
#include "database.hpp"

namespace platform {

struct Principal {
  std::string account;
  bool service = false;
};

class Identity {
 public:
  Identity(const Settings& settings, std::string signing_key) : settings_(settings), signer_(std::move(signing_key)) {}

  // The caller behind an Authorization header: a session token of ours
  // whose refresh token is still valid, or the configured service token.
  // 401 otherwise.
  Principal authenticate_bearer(const Database& db, std::string_view authorization, std::int64_t now_secs) const;
  // Basic `_token:<api token>` (or `_apikey:`), as the registry token
  // exchange sends it.
  Principal authenticate_basic(const Database& db, std::string_view authorization, std::int64_t now_secs) const;

  // The browser sign-in, which hands the session to the terminal's loopback
  // `return_to`. With automatic approval it signs `login_hint` (or the
  // default account) in at once and gives the URL to send the browser back
  // to. With manual approval it gives no URL: it starts a pairing that the
  // owner approves with `tovak-platform approve`, and the browser waits in
  // continue_sign_in.
  struct BrowserSignIn {
    // Approved at once: the callback URL with the session.
    std::optional<std::string> location;
    // Waiting: the pairing to approve, and the page (path and query) that
    // goes on to the callback once it is approved.
    std::string pairing_id;
    std::string continue_path;
  };
  BrowserSignIn start_sign_in(const Database& db, const std::string& return_to, const std::string& login_hint) const;
  // The URL to send the browser back to once the pairing is approved (and
  // then used up); nothing while it waits. 403, 404 or 410 as a claim.
  std::optional<std::string> continue_sign_in(const Database& db, const std::string& return_to,
                                              const std::string& pairing_id, const std::string& secret) const;
  Json start_pairing(const Database& db, const Json& body) const;
  Json claim_pairing(const Database& db, const Json& body) const;
  Json refresh(const Database& db, const Json& body) const;
  void logout(const Database& db, const Json& body) const;
  Json registry_token(const Database& db, const Principal& principal, const std::string& scope) const;

 private:
  Json new_session(const Database& db, const std::string& account) const;
  // A session token belongs to the refresh token it came with (`sid`, the
  // refresh token's stored hash) and dies when that one is revoked.
  std::string session_token(const std::string& account, const std::string& refresh_hash) const;

  const Settings& settings_;
  TokenSigner signer_;
};

// Marks a pending pairing approved for `account`; the next claim receives
// the session. Throws ApiError when there is no such pending pairing.
void approve_pairing(const Database& db, const std::string& pairing_id, const std::string& account);
// A pending pairing's login hint ("" for none); nothing when no pairing of
// that id waits for approval.
std::optional<std::string> pending_pairing_hint(const Database& db, const std::string& pairing_id);
// The profile `/v1/me` answers for a caller.
Json profile(const Principal& principal);

}  // namespace platform
