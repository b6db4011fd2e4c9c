/*
 * Implements logout and whoami on top of the credential record. Logout loads the saved record,
 * asks the platform to revoke its refresh token, then deletes the file under the credential lock;
 * whoami reports either the static TOVAK_API_TOKEN mode or the saved account, with a label read
 * from /v1/me and the time left on the session token as read at the start.
 */
#include <limits>

#include "auth/api.hpp"
#include "auth/commands.hpp"
#include "auth/credentials.hpp"
#include "auth/login_flow.hpp"
#include "core/cli_error.hpp"

namespace tovak::auth {

namespace {

// Asks the platform to forget the refresh token. Whatever happens, the local
// logout goes on: an unreachable or insecure platform must not keep a user
// logged in.
void revoke_best_effort(const Credentials& saved) {
  // A record with an empty refresh token has nothing to revoke.
  if (saved.refresh_token.empty()) return;
  // Stripped as api_base_for does, so the joined URL has one slash.
  std::string base = saved.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/auth/cli/logout";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = compact_json(Json{{"refresh_token", saved.refresh_token}});
  request.carries_credentials = true;
  try {
    // The answer, whatever its status, is dropped; only a TransportError is caught.
    net::send(request);
  } catch (const net::TransportError&) {
  }
}

}  // namespace

void cmd_logout(const GlobalOptions&, const Output& out, const cmd::Logout&) {
  // Revocation runs before clear, while the refresh token can still be read from the file.
  if (const auto saved = Credentials::load()) revoke_best_effort(*saved);
  try {
    Credentials::clear();
  } catch (const IoError& failure) {
    throw CliError::failure(std::string("could not clear credentials: ") + failure.what());
  }
  out.line("✓ Logged out.");
  out.success(Json{{"logged_out", true}});
}

void cmd_whoami(const GlobalOptions& options, const Output& out, const cmd::Whoami&) {
  const auto record = Credentials::resolve(options.api);
  if (!record) throw CliError::auth("not logged in — run `tovak login` or set TOVAK_API_TOKEN");
  if (record->is_static()) {
    out.line("Account:  service-account key (TOVAK_API_TOKEN)");
    out.line("API:      " + record->api_base);
    out.success(Json{{"api", record->api_base}, {"mode", "service-account-key"}});
    return;
  }

  std::optional<std::string> label;
  try {
    // Api::connect may refresh and save the session; a CliError from it or from the request leaves
    // the label empty.
    label = account_label(Api::connect(options).get("/v1/me"), record->account);
  } catch (const CliError&) {
    // Without a reachable profile the account name alone is shown.
  }
  out.line(label ? "Account:  " + *label + "  (" + record->account + ")" : "Account:  " + record->account);
  out.line("API:      " + record->api_base);

  // From the token as it was read, not from one a refresh above may have bought.
  Json expires_in_secs = nullptr;
  std::string session = "unknown";
  if (const auto expiry = jwt_exp(record->session_token)) {
    std::int64_t remaining = 0;
    // The subtraction is checked: on overflow, remaining becomes the lowest int64 and reads as
    // expired instead of wrapping into a long validity.
    if (__builtin_sub_overflow(*expiry, now_secs(), &remaining)) remaining = std::numeric_limits<std::int64_t>::min();
    expires_in_secs = remaining;
    if (remaining > 0) {
      session = "valid";
      // Minutes round down: 119 seconds shows as 1m.
      out.line("Session:  valid for " + std::to_string(remaining / 60) + "m (auto-refreshes)");
    } else {
      session = "expired";
      out.line("Session:  expired (will refresh on next use)");
    }
  } else {
    out.line("Session:  unknown");
  }
  out.success(Json{{"account", record->account},
                   {"api", record->api_base},
                   {"expires_in_secs", expires_in_secs},
                   {"label", label ? Json(*label) : Json(nullptr)},
                   {"mode", "session"},
                   {"session", session}});
}

}  // namespace tovak::auth
