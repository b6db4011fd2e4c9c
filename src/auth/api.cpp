/*
 * Wraps authenticated HTTP calls to the platform. connect resolves credentials into either a fixed
 * environment token or a saved session, then refreshes the session up front when it is due.
 * token() checks the refresh time again before each request, and a flag stops it from checking
 * right after a refresh. send builds the request with a bearer header and turns transport failures
 * into CliErrors. answer then turns the status code into an exit kind or parses the JSON body, and
 * get, post, patch and del each join send and answer.
 */
#include "auth/api.hpp"

#include <iostream>

#include "auth/credentials.hpp"
#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::auth {

namespace {

// A saved login always talks to the base it was made for; an --api, or else a
// TOVAK_API, naming another one is ignored, and people are told so.
void note_ignored_api(const GlobalOptions& options, const Credentials& credentials) {
  // JSON mode and static credentials get no note.
  if (options.json || credentials.is_static()) return;
  const auto environment = env_text("TOVAK_API");
  // TOVAK_API counts only when --api is absent and the variable is non-empty.
  const bool from_environment = !options.api && environment && !environment->empty();
  if (!options.api && !from_environment) return;
  const std::string given = api_base_for(options.api);
  // Both bases pass through api_base_for before comparing, so two spellings of the same base draw
  // no note.
  if (given == api_base_for(credentials.api_base)) return;
  std::cerr << "note: " << (from_environment ? "TOVAK_API" : "--api") << " ignored — your login is for "
            << terminal_safe(credentials.api_base) << "; run `tovak login --api " << terminal_safe(given)
            << "` to switch\n"
            << std::flush;
}

// A request, or a refresh, that got no answer: the message says what failed
// and where; people are also told what to do next.
CliError network_failure(std::string message) {
  CliError failure(Exit::Network, std::move(message));
  failure.add_guidance("hint: check the address and your network, or run `tovak doctor`");
  return failure;
}

}  // namespace

// The fixed source means with_token_hint never adds the TOVAK_API_TOKEN hint for these instances.
Api::Api(std::string base, std::string token) : Api(std::move(base), std::move(token), TokenSource::fixed) {}

Api::Api(std::string base, std::string token, TokenSource source)
    : base_(std::move(base)), token_(std::move(token)), source_(source) {}

// refresh_due_ reads session_, so it relies on session_ being initialised first; an unreadable
// expiry leaves it empty.
Api::Api(Credentials session)
    : base_(session.api_base),
      session_(std::move(session)),
      refresh_due_(refresh_due(jwt_exp(session_->session_token), now_secs(), false)) {}

Api Api::connect(const GlobalOptions& options) {
  auto credentials = Credentials::resolve(options.api);
  if (!credentials) throw CliError::auth("not logged in — run `tovak login` or set TOVAK_API_TOKEN");
  require_secure_api_base(credentials->api_base);
  note_ignored_api(options, *credentials);
  if (credentials->is_static()) {
    // An environment token has no session, so it is never refreshed.
    return Api(credentials->api_base, credentials->session_token, TokenSource::environment);
  }
  Api api(std::move(*credentials));
  // At the start, a token whose expiry is unknown is renewed as well as one that is due.
  api.refresh_if_due(true);
  return api;
}

void Api::refresh_if_due(bool at_start) const {
  const std::int64_t now = now_secs();
  // A token whose expiry cannot be read is renewed at the start; after that,
  // only a readable expiry can tell that it is running out.
  const bool due = refresh_due_ ? now >= *refresh_due_ : at_start;
  if (!due) return;
  try {
    session_->refresh();
  } catch (const SessionError& failure) {
    // Only network failures get the hint about the address and `tovak doctor`; others keep their
    // exit code and message.
    if (failure.code() == Exit::Network) throw network_failure(failure.what());
    throw CliError(failure.code(), failure.what());
  }
  refresh_due_ = refresh_due(jwt_exp(session_->session_token), now, true);
  // Set so the next token() call skips its own check instead of testing again right after a
  // refresh.
  refreshed_since_request_ = true;
}

const std::string& Api::token() const {
  if (!session_) return token_;
  // Each request re-checks the due time unless a refresh just happened; clearing the flag makes
  // the request after this one check again.
  if (!refreshed_since_request_) refresh_if_due(false);
  refreshed_since_request_ = false;
  return session_->session_token;
}

CliError Api::with_token_hint(CliError failure, int status) const {
  // The hint only fits a 401 on a token taken from TOVAK_API_TOKEN.
  if (source_ != TokenSource::environment || status != 401) return failure;
  failure.add_guidance(
      "hint: the platform rejected the token in TOVAK_API_TOKEN — `tovak login` cannot help while it is set: unset it "
      "to use your saved login, or set a valid token");
  return failure;
}

std::string Api::url(std::string_view path) const {
  std::string_view base = base_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

net::HttpResponse Api::send(std::string_view method, std::string_view path, const Json* body,
                            std::size_t max_answer_bytes, std::chrono::seconds timeout) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = url(path);
  // token() may refresh the session here, so any request can renew it.
  request.headers = {{"Authorization", "Bearer " + token()}};
  request.max_answer_bytes = max_answer_bytes;
  request.timeout = timeout;
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact_json(*body);
  }
  request.carries_credentials = true;
  try {
    return net::send(request);
  } catch (const net::AnswerTooLarge& failure) {
    throw CliError::failure("bad response: answer larger than " + failure.limit());
  } catch (const net::TransportError& failure) {
    // Transport failures become Network errors carrying the guidance from network_failure.
    throw network_failure(std::string("request failed: ") + failure.what());
  }
}

CliError status_error(const net::HttpResponse& response) {
  const JsonParse parsed = parse_json(response.body);
  // The platform's /detail message is preferred; a body that is not JSON or has no detail gives
  // "HTTP " plus the status text.
  const auto detail = parsed.value ? json_read::string_at(*parsed.value, "/detail") : std::nullopt;
  std::string message = detail ? *detail : "HTTP " + net::status_text(response.status);
  switch (response.status) {
    case 400:
    case 422:
      return {Exit::Usage, std::move(message)};
    case 401:
    case 403:
      return {Exit::Auth, std::move(message)};
    case 404:
      return {Exit::NotFound, std::move(message)};
    case 409:
    case 412:
      return {Exit::Conflict, std::move(message)};
    default:
      return {Exit::Failure, std::move(message)};
  }
}

Json read_answer(const net::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) throw status_error(response);
  // A 2xx answer with a blank body, such as a 204, yields a JSON null rather than a parse error.
  if (trim(response.body).empty()) return nullptr;
  JsonParse parsed = parse_json(response.body);
  if (!parsed.value) throw CliError::failure("bad response: " + parsed.error);
  return std::move(*parsed.value);
}

Json Api::answer(const net::HttpResponse& response) const {
  try {
    return read_answer(response);
  } catch (CliError& failure) {
    // Every error read from the answer passes through with_token_hint, which changes only 401s on
    // environment tokens.
    throw with_token_hint(std::move(failure), response.status);
  }
}

Json Api::get(std::string_view path) const { return answer(send("GET", path)); }
Json Api::post(std::string_view path, const Json& body, std::size_t max_answer_bytes) const {
  return answer(send("POST", path, &body, max_answer_bytes));
}
Json Api::patch(std::string_view path, const Json& body) const { return answer(send("PATCH", path, &body)); }
Json Api::del(std::string_view path) const { return answer(send("DELETE", path)); }

}  // namespace tovak::auth
