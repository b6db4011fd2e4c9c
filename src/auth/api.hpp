// The authenticated handle through which commands call the platform's REST
// API: base URL plus bearer token, and one fixed mapping from HTTP outcomes to
// exit codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "core/cli_error.hpp"
#include "core/global_options.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace tovak::auth {

class Api {
 public:
  // A handle with a fixed token, never refreshed.
  Api(std::string base, std::string token);

  // Resolves the credentials, refreshes a session that is about to expire, and
  // refuses a plain-HTTP base for a non-loopback host. Throws CliError. In
  // human mode, an --api or TOVAK_API that a saved login overrides is noted
  // on stderr.
  static Api connect(const GlobalOptions& options);

  const std::string& base() const { return base_; }
  // The bearer token to send now. A saved session is checked before every
  // request, so a long command outlives the token it started with: one whose
  // expiry falls within the refresh margin is refreshed and the record saved.
  // Throws CliError (Auth) when that refresh fails.
  const std::string& token() const;

  // The base without trailing slashes, followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;

  // Each returns the answer's JSON (null for an empty 2xx body) or throws a
  // CliError classified by the status table.
  Json get(std::string_view path) const;
  Json post(std::string_view path, const Json& body) const;
  Json patch(std::string_view path, const Json& body) const;
  Json del(std::string_view path) const;

  // The raw exchange, for callers that also read headers, expect a larger
  // answer than most or cannot wait as long. A missing or oversized answer is
  // a CliError (Network); any status is returned.
  net::HttpResponse send(std::string_view method, std::string_view path, const Json* body = nullptr,
                         std::size_t max_answer_bytes = net::kDefaultMaxAnswerBytes,
                         std::chrono::seconds timeout = net::kDefaultTimeout) const;

 private:
  explicit Api(Credentials session);

  std::string base_;
  std::string token_;  // a fixed or static token
  // A saved login, renewed as it runs out. That changes neither what the
  // handle names nor what it may do, so a const handle may still renew it.
  mutable std::optional<Credentials> session_;
};

// 2xx: the body as JSON (null when blank). Otherwise a CliError whose message
// is the body's string `detail`, else "HTTP {code} {reason}".
Json read_answer(const net::HttpResponse& response);

// The CliError for a non-2xx status, as `read_answer` raises it.
CliError status_error(const net::HttpResponse& response);

}  // namespace tovak::auth
