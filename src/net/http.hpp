// The one HTTP transport of the program: every request to the platform and to
// the registry goes through `send`. Blocking, one fresh connection per request,
// certificates always verified, redirects never followed, credentials never
// sent in the clear except to loopback hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::net {

// Generous for any API or registry answer but a log page, which asks for more.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{8} << 20;

// How long one request may take in all, unless its caller needs it sooner.
inline constexpr std::chrono::seconds kDefaultTimeout{30};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;             // absolute http:// or https:// URL, already escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
  // Sent in place of `body` when set, read where the bytes lie: a registry
  // blob goes out of the caller's buffer without a copy. The caller keeps the
  // bytes alive until send() returns; `body` stays empty then.
  std::optional<std::string_view> borrowed_body;
  std::chrono::seconds timeout = kDefaultTimeout;  // total: connect, send and receive
  // The request holds a token or password, in a header or in the body. Such a
  // request is refused unless `is_secure_for_credentials(url)`. A request with
  // an Authorization header counts as carrying credentials whatever this says.
  bool carries_credentials = false;
  // The most the answer may hold, head and body together. Passing it fails
  // the request while the answer streams in, so a server that never stops
  // sending cannot exhaust memory.
  std::size_t max_answer_bytes = kDefaultMaxAnswerBytes;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;

  // The first value of a header (case-insensitive name), or "".
  std::string header(std::string_view name) const;
};

// No HTTP answer arrived: name resolution, connection, TLS, proxy, timeout,
// a refused insecure URL. `what()` is a human-readable cause.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends the request and returns whatever status the server answered; throws
// TransportError when there is no complete answer: the head must end with its
// blank line, and a 2xx body must arrive whole and within the request's
// limit. A non-2xx answer whose body breaks off is still that status, with
// the unreadable body returned empty.
HttpResponse send(const HttpRequest& request);

// The standard reason phrase of a status code ("Not Found"), or "" for a code
// without one. Never the server's own phrase.
std::string_view reason_phrase(int status);

// "404 Not Found"; just the number for a code without a standard phrase.
std::string status_text(int status);

// True for https:// URLs and for http:// URLs whose host is loopback
// (127.0.0.0/8, ::1, localhost). Only such URLs may carry credentials.
bool is_secure_for_credentials(std::string_view url);

}  // namespace tovak::net
