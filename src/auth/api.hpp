// The authenticated handle through which commands call the platform's REST
// API: base URL plus bearer token, and one fixed mapping from HTTP outcomes to
// exit codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cli_error.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace tovak::auth {

class Api {
 public:
  Api(std::string base, std::string token);

  // Resolves the credentials, refreshes a session that is about to expire, and
  // refuses a plain-HTTP base for a non-loopback host. Throws CliError.
  static Api connect(const Cli& cli);

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  // The base without trailing slashes, followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;

  // Each returns the answer's JSON (null for an empty 2xx body) or throws a
  // CliError classified by the status table.
  Json get(std::string_view path) const;
  Json post(std::string_view path, const Json& body) const;
  Json patch(std::string_view path, const Json& body) const;
  Json del(std::string_view path) const;

  // The raw exchange, for callers that also read headers. A missing answer is
  // a CliError (Network); any status is returned.
  net::HttpResponse send(std::string_view method, std::string_view path, const Json* body = nullptr) const;

 private:
  std::string base_;
  std::string token_;
};

// 2xx: the body as JSON (null when blank). Otherwise a CliError whose message
// is the body's string `detail`, else "HTTP {code} {reason}".
Json read_answer(const net::HttpResponse& response);

// The CliError for a non-2xx status, as `read_answer` raises it.
CliError status_error(const net::HttpResponse& response);

}  // namespace tovak::auth
