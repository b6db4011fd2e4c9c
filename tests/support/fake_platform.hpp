#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovak::testing {

// Every member of these structs has an initializer, so designated
// initializers naming only some members stay clear of -Wmissing-field-initializers.
struct RecordedRequest {
  std::string method{};
  std::string path{};   // as sent on the wire: percent-encoding is kept
  std::string query{};  // raw text after '?', still percent-encoded; "" when none
  std::vector<std::pair<std::string, std::string>> headers{};  // lower-cased names; see FakePlatform on order
  std::string body{};

  // First value of the named header (any case), "" when absent.
  std::string header(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";               // "" sends no Content-Type of our own
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers
  std::chrono::milliseconds delay{0};                          // wait this long before answering
  // Close the connection without sending a single byte back, so the client
  // sees a transport failure rather than any HTTP status.
  bool drop_connection = false;
  // Bytes written to the connection in place of any HTTP answer, which is
  // then closed: for heads that break off or bodies shorter than announced.
  // Plain HTTP only (an https platform throws std::logic_error).
  std::optional<std::string> raw_reply{};
  // After the head (status, headers, no length), `body` repeated until the
  // client goes away or the platform stops.
  bool endless_body = false;
};

// A scriptable stand-in for the platform API on 127.0.0.1 with a port the
// system picks. It accepts connections as soon as it is constructed and
// records every request, routed or not. Each connection carries exactly one
// request (responses say "Connection: close"), so a client never reuses a
// connection and the recorded requests map one-to-one to client attempts.
//
// Request header names are lower-cased. The HTTP library hands them over
// sorted by name, so `headers` keeps arrival order only among repeats of the
// same name.
//
// Every member is safe to call from any thread while requests are served.
class FakePlatform {
 public:
  enum class Scheme { http, https };
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit FakePlatform(Scheme scheme = Scheme::http);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  int port() const;

  // Each registration replaces any earlier one for the same method and path.
  // The path is matched exactly, percent-encoding included, without the query.
  void on(std::string method, std::string path, CannedResponse response);
  // Answers in order; the last one repeats. Throws std::invalid_argument if empty.
  void on_sequence(std::string method, std::string path, std::vector<CannedResponse> responses);
  // Computes each answer; throws std::invalid_argument for an empty handler.
  // A handler that throws makes the request a 500 naming the exception.
  void on(std::string method, std::string path, Handler handler);

  // Answers every request that no route matches (instead of the 404).
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;  // in arrival order
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

  // PEM of the throwaway CA behind the https server certificate; pass it to
  // clients as their trust store. Throws std::logic_error for an http server.
  std::filesystem::path ca_cert_file() const;

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

// "http" or "https": a test parameterised by scheme is named by it.
void PrintTo(FakePlatform::Scheme scheme, std::ostream* out);

}  // namespace tovak::testing
