// The pure pieces of the two login flows: what the browser's callback request
// says, the page it gets back, the sign-in URL, the display label, the
// pairing wire messages. The flows themselves are in login.cpp and pairing.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tovak::auth {

struct CallbackParams {
  std::optional<std::string> token, refresh, account, error;
};

// From the raw bytes of the browser's request: the query of the request target
// on the first line, values url-decoded, the last occurrence winning.
CallbackParams parse_callback_request(std::string_view request_bytes);

// The message shown in the browser for these parameters.
std::string_view callback_message(const CallbackParams& params);

// The whole HTTP/1.1 answer (status line, headers, HTML page) for a message.
std::string callback_answer(std::string_view message);

// {base}/v1/auth/cli/hrd?return_to=…[&login_hint=…]
std::string sign_in_url(std::string_view base, int port, const std::optional<std::string>& email);

// The first non-blank of displayName, display_name, username, email, trimmed;
// else the fallback.
std::string account_label(const Json& me, std::string_view fallback);

struct PairResponse {
  std::string pairing_id, secret, verification_url;
  std::int64_t interval = 0, expires_in = 0;
};

// Throws std::runtime_error naming the missing or mistyped member.
PairResponse parse_pair_response(const Json& answer);

struct ClaimResponse {
  std::string status;
  std::optional<std::string> token, refresh, account;
};

// Throws std::runtime_error naming the missing or mistyped member.
ClaimResponse parse_claim_response(const Json& answer);

// The platform's suggestions, kept within sane bounds: polls every 1…10 s, a
// pairing lives 30…1800 s.
std::chrono::seconds poll_interval(std::int64_t suggested_secs);
std::chrono::seconds pairing_lifetime(std::int64_t suggested_secs);

}  // namespace tovak::auth
