// The app URL in front of an app's containers: which requests go to a
// replica, and one request's exchange with the replica over plain HTTP/1.1
// on its loopback port. Bodies pass through in pieces both ways, so neither
// an upload nor a download is ever held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"

namespace platform {

// A request for an app whose replicas answer it.
struct ProxyTarget {
  std::string app_id;
  // The path and query as the client sent them.
  std::string target;
  // Ready replicas' ports, in the order to try them.
  std::vector<int> ports;
};

// The target when `request` names, by its Host, a web app the runtime runs;
// nothing for every other request (the API, static sites, narrated apps).
std::optional<ProxyTarget> proxy_target(const Services& services, const Request& request);

// What goes to the replica: the client's headers without the hop-by-hop
// ones (and without any X-Forwarded-* it sent), plus X-Forwarded-For,
// -Host and -Proto.
Headers forwarded_request_headers(const Headers& headers);
// What goes back to the client: the replica's headers without the
// hop-by-hop ones and the framing, which the server sets again.
Headers forwarded_response_headers(const Headers& headers);

struct UpstreamHead {
  int status = 502;
  Headers headers;
};

// One exchange with a replica. Every wait is bounded by `timeout`.
class Upstream {
 public:
  // Connects and sends the request head; the body follows with
  // send_body (chunked unless `body_length` is known). Throws
  // std::runtime_error when the replica cannot be reached.
  Upstream(int port, const std::string& method, const std::string& target, const Headers& headers,
           std::optional<std::uint64_t> body_length, std::chrono::milliseconds timeout);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  void send_body(std::string_view piece);
  void finish_body();
  UpstreamHead read_head();
  // The body's length when the replica announced it.
  std::optional<std::uint64_t> body_length() const { return length_; }
  // The next piece of the body; empty at its end. Throws
  // std::runtime_error when the replica breaks off.
  std::string read_body();

 private:
  std::string receive(std::size_t most);
  std::string take_line();
  void send_all(std::string_view bytes);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  bool chunked_request_ = false;
  std::string buffer_;
  bool chunked_response_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t left_in_chunk_ = 0;
  bool body_done_ = false;
  bool until_close_ = false;
};

}  // namespace platform
