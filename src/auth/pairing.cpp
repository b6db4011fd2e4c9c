/*
 * Runs the browser-less login: it asks the platform for a pairing, prints the verification URL,
 * then polls the claim endpoint until the login is ready, expired or out of time. Both calls go
 * through post_json; the pair answer supplies the pairing id and secret that every claim repeats,
 * and its interval and lifetime are clamped before use. A ready claim carrying all three
 * credentials is handed to finish_login, which ends the command.
 */
#include <chrono>
#include <thread>

#include "auth/api.hpp"
#include "auth/commands.hpp"
#include "auth/login_flow.hpp"
#include "core/cli_error.hpp"
#include "core/json.hpp"

namespace tovak::auth {

namespace {

net::HttpResponse post_json(const std::string& url, const Json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = compact_json(body);
  request.carries_credentials = true;  // the claim answers with tokens
  return net::send(request);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// Parses a 2xx answer; a body that is not JSON is a malformed answer too.
Json answer_json(const net::HttpResponse& response) {
  JsonParse parsed = parse_json(response.body);
  if (!parsed.value) throw std::runtime_error(parsed.error);
  return std::move(*parsed.value);
}

}  // namespace

void cmd_login_pairing(const std::string& base, const std::optional<std::string>& email, const Output& out) {
  net::HttpResponse started;
  try {
    // Without an email the login_hint member is sent as JSON null rather than left out.
    started = post_json(base + "/v1/auth/cli/pair", Json{{"login_hint", email ? Json(*email) : Json(nullptr)}});
  } catch (const net::TransportError& failure) {
    throw CliError(Exit::Network, std::string("could not start remote login: ") + failure.what());
  }
  // Failing to start is fatal at once, unlike a failed claim during polling.
  if (!is_success(started.status)) {
    throw CliError(Exit::Network, "could not start remote login: " + status_error(started).message());
  }
  PairResponse pairing;
  try {
    pairing = parse_pair_response(answer_json(started));
  } catch (const std::runtime_error& failure) {
    throw CliError::failure(std::string("bad pairing response: ") + failure.what());
  }

  out.line("To sign in, open this URL in a browser on any device:\n\n  " + pairing.verification_url + "\n");
  out.line("Waiting for you to finish signing in… (Ctrl-C to cancel)");

  const auto interval = poll_interval(pairing.interval);
  // The deadline is taken on the steady clock, so changes to the wall clock neither shorten nor
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + pairing_lifetime(pairing.expires_in);
  const Json claim{{"pairing_id", pairing.pairing_id}, {"secret", pairing.secret}};
  for (;;) {
    // The sleep comes first, so the first claim goes out one interval after the URL is shown, and
    // the deadline check after waking means no claim is sent once it has passed.
    std::this_thread::sleep_for(interval);
    if (std::chrono::steady_clock::now() > deadline) {
      throw CliError::auth("login timed out — run `tovak login` again");
    }
    net::HttpResponse answer;
    try {
      answer = post_json(base + "/v1/auth/cli/claim", claim);
    } catch (const net::TransportError&) {
      continue;  // a flaky network does not end the wait
    }
    // Only 410 ends the wait; any other non-2xx status, like a transport failure, simply waits for
    // the next round.
    if (answer.status == 410) throw CliError::auth("login expired — run `tovak login` again");
    if (!is_success(answer.status)) continue;
    ClaimResponse result;
    try {
      // A 2xx answer that does not parse is fatal, even though a failed request is retried.
      result = parse_claim_response(answer_json(answer));
    } catch (const std::runtime_error& failure) {
      throw CliError::failure(std::string("bad claim response: ") + failure.what());
    }
    // Any status other than "ready" counts as still pending.
    if (result.status != "ready") continue;
    if (!result.token || !result.refresh || !result.account) {
      throw CliError::failure("server returned an incomplete login result");
    }
    finish_login(base, *result.token, *result.refresh, *result.account, out);
    return;
  }
}

}  // namespace tovak::auth
