/*
 * Turns the browser's loopback callback request into its four known query values, picks the
 * message for them and builds the complete HTTP answer carrying it. It also assembles the sign-in
 * URL with a loopback return address and picks a display label from an account object. The pairing
 * readers take an already parsed Json and throw std::runtime_error naming the offending member, so
 * callers can wrap that text in their own error. The platform's suggested poll interval and
 * pairing lifetime are clamped here, so a suggestion of zero or of a huge value cannot make the
 * wait spin or last for hours.
 */
#include "auth/login_flow.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::auth {

CallbackParams parse_callback_request(std::string_view request_bytes) {
  // Every view below points into `text`, so it has to stay alive until parsing ends; only the
  // first line, up to the first newline and without a trailing CR, is examined.
  const std::string text = sanitize_utf8(request_bytes);
  std::string_view first_line = text;
  first_line = first_line.substr(0, first_line.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);

  // The request target is the second white-space separated word.
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::string_view rest = first_line;
  const auto skip_blanks = [&] {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  };
  // Skips leading blanks, then consumes up to the next blank and returns that word, leaving `rest`
  // at the blank after it; once the line is used up it returns an empty view.
  const auto take_word = [&] {
    skip_blanks();
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
  };
  // The first word, the method, is dropped: for "GET /callback?token=abc HTTP/1.1" the target is
  // "/callback?token=abc". The path itself is never compared, so any target with a query is
  // parsed.
  take_word();
  const std::string_view target = take_word();

  CallbackParams params;
  const std::size_t question = target.find('?');
  // No '?' means no parameters: all four fields stay empty, and callback_message then picks the
  // "Unexpected callback" text.
  if (question == std::string_view::npos) return params;
  std::string_view query = target.substr(question + 1);
  // Each round handles one '&'-separated piece. A piece without '=' or with an unknown name is
  // ignored, and a repeated name overwrites the earlier value, so "token=a&token=b" yields "b".
  // Only values are url-decoded; names are compared as written.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view name = piece.substr(0, equals);
      std::string value = urldecode(piece.substr(equals + 1));
      if (name == "token")
        params.token = std::move(value);
      else if (name == "refresh")
        params.refresh = std::move(value);
      else if (name == "account")
        params.account = std::move(value);
      else if (name == "error")
        params.error = std::move(value);
    }
    // The last piece has no '&' after it, so find gave npos and substr took the rest; a bare "?"
    // gives one empty piece and ends here.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string_view callback_message(const CallbackParams& params) {
  // The error is checked first, so a callback carrying both an error and a token shows the failure
  // text.
  if (params.error) return "Login failed. You can close this tab and try again.";
  if (params.token) return "You're signed in to tovak. You can close this tab and return to the terminal.";
  return "Unexpected callback. You can close this tab.";
}

std::string callback_answer(std::string_view message) {
  const std::string page =
      "<!doctype html><meta charset=utf-8><title>tovak</title><body style=\"font-family:system-ui;max-width:32rem;"
      "margin:4rem auto;text-align:center\"><h2>tovak CLI</h2><p>" +
      std::string(message) + "</p></body>";
  // Content-Length counts the bytes of the page, which differs from its character count when the
  // message holds multi-byte UTF-8 such as the apostrophe-free text here or any other.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + page;
}

std::string sign_in_url(std::string_view base, int port, const std::optional<std::string>& email) {
  const std::string return_to = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  std::string url = std::string(base) + "/v1/auth/cli/hrd?return_to=" + urlencode(return_to);
  if (email) url += "&login_hint=" + urlencode(*email);
  return url;
}

std::string account_label(const Json& me, std::string_view fallback) {
  if (me.is_object()) {
    // Members are tried in this order; the first whose trimmed value is non-empty wins, so a blank
    // displayName falls through to display_name. A member that yields no string is skipped.
    for (const char* member : {"/displayName", "/display_name", "/username", "/email"}) {
      const auto value = json_read::string_at(me, member);
      if (value && !trim(*value).empty()) return std::string(trim(*value));
    }
  }
  return std::string(fallback);
}

namespace {

// Members are looked up as JSON pointers, hence the "/" prefix; absent and mistyped members throw
// the same message.
std::string required_string(const Json& answer, const char* member) {
  auto value = json_read::string_at(answer, std::string("/") + member);
  if (!value) throw std::runtime_error(std::string("missing or non-string member `") + member + "`");
  return std::move(*value);
}

std::int64_t required_integer(const Json& answer, const char* member) {
  const auto value = json_read::int_at(answer, std::string("/") + member);
  if (!value) throw std::runtime_error(std::string("missing or non-integer member `") + member + "`");
  return *value;
}

// Absent and null both mean "not given"; any other type is malformed.
std::optional<std::string> optional_string(const Json& answer, const char* member) {
  const Json* value = json_read::find(answer, std::string("/") + member);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw std::runtime_error(std::string("member `") + member + "` is not a string");
  return value->get<std::string>();
}

void require_object(const Json& answer) {
  if (!answer.is_object()) throw std::runtime_error("expected a JSON object");
}

}  // namespace

// Braced initializers are evaluated left to right, so when several members are bad the first one
// in this order is the one reported.
PairResponse parse_pair_response(const Json& answer) {
  require_object(answer);
  return PairResponse{
      required_string(answer, "pairingId"),       required_string(answer, "secret"),
      required_string(answer, "verificationUrl"), required_integer(answer, "interval"),
      required_integer(answer, "expiresIn"),
  };
}

// Only status is required: the credentials may be absent or null while the login is still pending,
// and the caller checks them once status is "ready".
ClaimResponse parse_claim_response(const Json& answer) {
  require_object(answer);
  return ClaimResponse{
      required_string(answer, "status"),
      optional_string(answer, "token"),
      optional_string(answer, "refresh"),
      optional_string(answer, "account"),
  };
}

std::chrono::seconds poll_interval(std::int64_t suggested_secs) {
  // A suggestion of 0 becomes 1 s, 60 becomes 10 s, and 5 stays 5 s.
  return std::chrono::seconds(std::clamp<std::int64_t>(suggested_secs, 1, 10));
}

std::chrono::seconds pairing_lifetime(std::int64_t suggested_secs) {
  // A suggestion of 5 becomes 30 s and 3600 becomes 1800 s.
  return std::chrono::seconds(std::clamp<std::int64_t>(suggested_secs, 30, 1800));
}

}  // namespace tovak::auth
