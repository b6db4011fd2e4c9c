/*
 * Implements browser and device sign-in, session and refresh tokens, and the check of request
 * credentials, over database tables for refresh tokens, pairings and projects. Refresh tokens and
 * pairing secrets are stored only as SHA-256 hex hashes. Each session token carries its refresh
 * token's hash as `sid`, so authenticate_bearer rejects the session once logout revokes that row.
 * A pairing is started by start_pairing, approved by approve_pairing or automatically on a claim,
 * and then redeemed by claim_pairing, which issues the session. start_sign_in and continue_sign_in
 * run the same flow for a browser and hand the session to a loopback callback URL.
 */
#include "identity.hpp"

#include <cctype>

namespace platform {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kPairingLifetimeSecs = 600;
constexpr std::int64_t kRegistryTokenSecs = 300;

// Integer division truncates, so 1.9 s in nanoseconds gives 1.
std::int64_t now_secs() { return now_ns() / kSecondNs; }

// Throws 400 when the body is not an object, lacks the member, or holds a non-string there.
std::string member(const Json& body, const char* name) {
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) {
    throw ApiError(400, std::string("the request body needs a string member `") + name + "`");
  }
  return body[name].get<std::string>();
}

// Keeps letters, digits and "-._~"; every other byte becomes %XX in upper-case hex. For example, a
// space gives "%20" and "/" gives "%2F", and each byte of a multi-byte character is encoded
// separately.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

// Accepts only the standard alphabet, with padding optional. It strips trailing '=' and maps '+'
// and '/' to their URL-safe forms, for example "ab+/" becomes "ab-_". Input that already contains
// '-' or '_' is rejected so that the two alphabets are never mixed.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string urlsafe(text);
  for (char& c : urlsafe) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
    else if (c == '-' || c == '_')
      return std::nullopt;
  }
  return base64url_decode(urlsafe);
}

// Tokens may only travel back to the machine the browser runs on: the
// loopback callback the client listens on.
void check_callback(std::string_view url) {
  for (const std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (url.starts_with(prefix)) {
      const std::string_view rest = url.substr(prefix.size());
      const std::size_t end = rest.find_first_not_of("0123456789");
      if (end != 0 && (end == std::string_view::npos || rest[end] == '/' || rest[end] == '?')) return;
    }
  }
  throw ApiError(400, "return_to must be a loopback callback such as http://127.0.0.1:<port>/callback");
}

// The callback URL carrying a new session.
std::string callback_location(const std::string& return_to, const Json& session) {
  return return_to + (return_to.find('?') == std::string::npos ? "?" : "&") +
         "token=" + percent_encode(session["token"].get<std::string>()) +
         "&refresh=" + percent_encode(session["refresh"].get<std::string>()) +
         "&account=" + percent_encode(session["account"].get<std::string>());
}

}  // namespace

// The service token is checked first and needs no database row. Every other token must verify as a
// "session" token with string `sub` and `sid`, and its refresh row must still be unrevoked. The
// prefix match is case-sensitive.
Principal Identity::authenticate_bearer(const Database& db, std::string_view authorization, std::int64_t now) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) {
    throw ApiError(401, "missing bearer token — run `tovak login` or set TOVAK_API_TOKEN");
  }
  const std::string_view token = authorization.substr(kBearer.size());
  if (settings_.service_token && equal_secrets(token, *settings_.service_token)) return {"service-account", true};
  const auto claims = signer_.verify(token, now);
  if (!claims || claims->value("typ", "") != "session" || !(*claims)["sub"].is_string() ||
      !(*claims)["sid"].is_string()) {
    throw ApiError(401, "invalid or expired token — run `tovak login`");
  }
  if (!db.prepare("SELECT 1 FROM refresh_tokens WHERE hash = ? AND revoked_at IS NULL")
           .bind(1, (*claims)["sid"].get<std::string>())
           .step()) {
    throw ApiError(401, "this session was signed out — run `tovak login`");
  }
  return {(*claims)["sub"].get<std::string>(), false};
}

// Missing "Basic ", undecodable base64 and a decoded value without ':' all give the same 401. The
// password part is then checked exactly like a bearer token.
Principal Identity::authenticate_basic(const Database& db, std::string_view authorization, std::int64_t now) const {
  constexpr std::string_view kBasic = "Basic ";
  const auto decoded =
      authorization.starts_with(kBasic) ? base64_decode(authorization.substr(kBasic.size())) : std::nullopt;
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos)
    throw ApiError(401, "registry tokens need Basic authentication with `_token` and an API token");
  const std::string user = decoded->substr(0, colon);
  if (user != "_token" && user != "_apikey") throw ApiError(401, "unknown registry user '" + user + "' — use `_token`");
  return authenticate_bearer(db, "Bearer " + decoded->substr(colon + 1), now);
}

// `iat` and `exp` are in seconds while the database columns use nanoseconds. A random `jti` makes
// two tokens issued in the same second differ.
std::string Identity::session_token(const std::string& account, const std::string& refresh_hash) const {
  const std::int64_t now = now_secs();
  return signer_.sign(Json{{"sub", account},
                           {"iat", now},
                           {"exp", now + settings_.session_ttl_secs},
                           {"typ", "session"},
                           {"sid", refresh_hash},
                           {"jti", random_id("s")}});
}

// The plain refresh token (32 random bytes, base64url) is returned only here; the row keeps just
// its hash, which also becomes the session's `sid`.
Json Identity::new_session(const Database& db, const std::string& account) const {
  const std::string refresh = base64url(random_bytes(32));
  const std::string refresh_hash = sha256_hex(refresh);
  db.prepare("INSERT INTO refresh_tokens(hash, account, created_at) VALUES(?, ?, ?)")
      .bind(1, refresh_hash)
      .bind(2, account)
      .bind(3, now_ns())
      .run();
  return Json{{"token", session_token(account, refresh_hash)}, {"refresh", refresh}, {"account", account}};
}

Identity::BrowserSignIn Identity::start_sign_in(const Database& db, const std::string& return_to,
                                                const std::string& login_hint) const {
  check_callback(return_to);
  // With automatic approval no pairing row is made: the session is created at once and put into
  // the callback URL.
  if (settings_.auto_approve_pairings)
    return {callback_location(return_to, new_session(db, login_hint.empty() ? settings_.account : login_hint)), {}, {}};
  // The hint is sent as null when empty, so start_pairing stores no hint rather than an empty one.
  const Json pairing =
      start_pairing(db, login_hint.empty() ? Json{{"login_hint", nullptr}} : Json{{"login_hint", login_hint}});
  const std::string id = pairing["pairingId"].get<std::string>();
  return {std::nullopt, id,
          "/v1/auth/cli/hrd/continue?pairing=" + percent_encode(id) + "&secret=" +
              percent_encode(pairing["secret"].get<std::string>()) + "&return_to=" + percent_encode(return_to)};
}

std::optional<std::string> Identity::continue_sign_in(const Database& db, const std::string& return_to,
                                                      const std::string& pairing_id, const std::string& secret) const {
  check_callback(return_to);
  const Json claimed = claim_pairing(db, Json{{"pairing_id", pairing_id}, {"secret", secret}});
  // A pending pairing yields nothing, and the browser page is expected to call again. Errors from
  // claim_pairing propagate.
  if (claimed["status"] != "ready") return std::nullopt;
  return callback_location(return_to, claimed);
}

Json Identity::start_pairing(const Database& db, const Json& body) const {
  std::optional<std::string> hint;
  // A login_hint that is missing or not a string is stored as NULL.
  if (body.is_object() && body.contains("login_hint") && body["login_hint"].is_string()) {
    hint = body["login_hint"].get<std::string>();
  }
  const std::string id = random_id("pair", 8);
  const std::string secret = base64url(random_bytes(24));
  const std::int64_t now = now_ns();
  // expires_at is in nanoseconds: 600 s × 10^9 after creation.
  db.prepare("INSERT INTO pairings(id, secret_hash, login_hint, created_at, expires_at) VALUES(?, ?, ?, ?, ?)")
      .bind(1, id)
      .bind(2, sha256_hex(secret))
      .bind(3, hint)
      .bind(4, now)
      .bind(5, now + kPairingLifetimeSecs * kSecondNs)
      .run();
  return Json{{"pairingId", id},
              {"secret", secret},
              {"verificationUrl", settings_.public_base + "/v1/auth/cli/verify?pairing=" + id},
              {"interval", 1},
              {"expiresIn", kPairingLifetimeSecs}};
}

// The checks run in order: unknown id (404), wrong secret (403), then expired or redeemed (410).
// Each valid claim increments `claims`. The session is returned only on a claim made after
// approval, and that claim marks the pairing redeemed so any later claim gets 410.
Json Identity::claim_pairing(const Database& db, const Json& body) const {
  const std::string id = member(body, "pairing_id");
  const std::string secret = member(body, "secret");
  Statement pairing =
      db.prepare("SELECT secret_hash, login_hint, expires_at, approved_account, redeemed FROM pairings WHERE id = ?");
  pairing.bind(1, id);
  if (!pairing.step()) throw ApiError(404, "unknown pairing '" + id + "'");
  if (!equal_secrets(sha256_hex(secret), pairing.text(0))) throw ApiError(403, "wrong pairing secret");
  // Column 2 is expires_at and column 4 is redeemed, both taken from the SELECT above.
  if (pairing.integer(2) <= now_ns() || pairing.integer(4) != 0) {
    throw ApiError(410, "this pairing has expired or was already used — run `tovak login` again");
  }
  const auto approved = pairing.optional_text(3);
  const std::string hint = pairing.optional_text(1).value_or("");
  db.prepare("UPDATE pairings SET claims = claims + 1 WHERE id = ?").bind(1, id).run();
  if (!approved) {
    // Locally nobody else is there to sign in: the first poll counts as the
    // user finishing the sign-in page, unless approval was made manual.
    if (settings_.auto_approve_pairings) approve_pairing(db, id, hint.empty() ? settings_.account : hint);
    return Json{{"status", "pending"}};
  }
  db.prepare("UPDATE pairings SET redeemed = 1 WHERE id = ?").bind(1, id).run();
  Json ready = new_session(db, *approved);
  ready["status"] = "ready";
  return ready;
}

// Issues a new session token tied to the same refresh hash; the refresh token itself stays valid
// and unchanged.
Json Identity::refresh(const Database& db, const Json& body) const {
  const std::string refresh_hash = sha256_hex(member(body, "refresh_token"));
  Statement found = db.prepare("SELECT account FROM refresh_tokens WHERE hash = ? AND revoked_at IS NULL");
  found.bind(1, refresh_hash);
  if (!found.step()) throw ApiError(401, "the refresh token was revoked or is unknown — run `tovak login`");
  return Json{{"token", session_token(found.text(0), refresh_hash)}, {"expiresIn", settings_.session_ttl_secs}};
}

// An unknown or already revoked token changes no row and raises no error. Revoking a token also
// ends every session token that carries its hash.
void Identity::logout(const Database& db, const Json& body) const {
  db.prepare("UPDATE refresh_tokens SET revoked_at = ? WHERE hash = ? AND revoked_at IS NULL")
      .bind(1, now_ns())
      .bind(2, sha256_hex(member(body, "refresh_token")))
      .run();
}

Json Identity::registry_token(const Database& db, const Principal& principal, const std::string& scope) const {
  // repository:<project>/<app>:push,pull
  const std::size_t first = scope.find(':');
  const std::size_t slash = scope.find('/');
  // With "repository:web/api:push,pull", first is 10 and slash is 14, so the project is "web". The
  // whole scope is signed unchanged into the token, which lasts 300 s.
  if (!scope.starts_with("repository:") || slash == std::string::npos || slash < first) {
    throw ApiError(400, "scope must look like repository:<project>/<app>:push,pull");
  }
  const std::string project = scope.substr(first + 1, slash - first - 1);
  if (!db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, project).step()) {
    throw ApiError(403, "no project '" + project + "' on this platform");
  }
  const std::int64_t now = now_secs();
  const std::string token = signer_.sign(Json{{"sub", principal.account},
                                              {"iat", now},
                                              {"exp", now + kRegistryTokenSecs},
                                              {"typ", "registry"},
                                              {"scope", scope}});
  return Json{
      {"token", token}, {"access_token", token}, {"expires_in", kRegistryTokenSecs}, {"issued_at", rfc3339(now_ns())}};
}

// The conditional update approves only a pairing that is still unapproved, unredeemed and
// unexpired. Zero changed rows means none matched, which gives 404.
void approve_pairing(const Database& db, const std::string& pairing_id, const std::string& account) {
  db.prepare(
        "UPDATE pairings SET approved_account = ? WHERE id = ? AND approved_account IS NULL AND redeemed = 0 "
        "AND expires_at > ?")
      .bind(1, account)
      .bind(2, pairing_id)
      .bind(3, now_ns())
      .run();
  if (db.changes() == 0)
    throw ApiError(404, "no pending pairing '" + pairing_id + "' (unknown, expired or already approved)");
}

std::optional<std::string> pending_pairing_hint(const Database& db, const std::string& pairing_id) {
  Statement pairing = db.prepare(
      "SELECT login_hint FROM pairings WHERE id = ? AND approved_account IS NULL AND redeemed = 0 AND expires_at > ?");
  pairing.bind(1, pairing_id).bind(2, now_ns());
  if (!pairing.step()) return std::nullopt;
  // A stored NULL hint becomes "", which tells a waiting pairing without a hint apart from no
  // pending pairing at all.
  return pairing.optional_text(0).value_or("");
}

Json profile(const Principal& principal) {
  if (principal.service) {
    return Json{{"metadata", {{"id", "service-account"}}},
                {"displayName", "Service account"},
                {"username", "service"},
                {"kind", "service-account"}};
  }
  const std::string& account = principal.account;
  // The id is the first 12 hex digits of the account's SHA-256. The username is the part before
  // '@', or the whole account when it has no '@'.
  return Json{{"metadata", {{"id", "acct-" + sha256_hex(account).substr(0, 12)}}},
              {"email", account},
              {"username", account.substr(0, account.find('@'))},
              {"displayName", account.substr(0, account.find('@'))},
              {"kind", "user"}};
}

}  // namespace platform
