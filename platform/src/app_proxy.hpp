// The app URL in front of an app's containers: which requests go to a
// replica, and one request's exchange with the replica over plain HTTP/1.1
// on its loopback port, on a connection kept from an earlier exchange when
// there is one. Bodies pass through in pieces both ways, so neither an
// upload nor a download is ever held whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// Which requests go to replicas: those whose Host names a web app the
// runtime runs. The apps are read from the store again only once its apps
// have changed (a deploy, scale, rollback or destroy, the reconciler moving
// one on), so a request costs no query; the ready replicas' ports are the
// runtime's own, asked for each request.
class ProxiedApps {
 public:
  explicit ProxiedApps(const Services& services) : services_(services) {}

  // The target of a request with this Host and target (path and query);
  // nothing for every other request (the API, static sites, narrated apps).
  std::optional<ProxyTarget> target(std::string_view host, const std::string& target);

 private:
  void read_apps();

  Services services_;
  std::mutex mutex_;
  // The store's count of app changes when the apps were read.
  std::optional<std::uint64_t> read_at_;
  // App ids by project and app name.
  std::map<std::pair<std::string, std::string>, std::string> apps_;
  // Each request starts at the app's next ready replica.
  std::map<std::string, std::size_t> turns_;
};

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

// One replica: its app and its loopback port. A port given up by one app's
// replica may soon be another app's, while a connection made to the first
// still reaches it: connections are kept for the app and the port together.
struct ReplicaAddress {
  std::string app_id;
  int port = 0;
  auto operator<=>(const ReplicaAddress&) const = default;
};

// Connections to replicas whose last exchange ended cleanly, kept for the
// next request so that it needs no new connection: a few per replica, each
// for a short while, and never one the replica has closed or written to
// since.
class ReplicaConnections {
 public:
  ReplicaConnections() = default;
  ~ReplicaConnections();
  ReplicaConnections(const ReplicaConnections&) = delete;
  ReplicaConnections& operator=(const ReplicaConnections&) = delete;

  // An open connection to the replica, or -1 when none is kept.
  int take(const ReplicaAddress& replica);
  // Keeps the connection for the replica's next request (or closes it,
  // when the replica has enough).
  void keep(const ReplicaAddress& replica, int fd);
  // How many connections are kept.
  std::size_t idle() const;

 private:
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  void close_expired(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::map<ReplicaAddress, std::vector<Idle>> idle_;
};

// One exchange with a replica. Every wait is bounded by `timeout`.
class Upstream {
 public:
  // Sends the request head, on a kept connection to the replica when the
  // request can be sent again (GET, HEAD or OPTIONS without a body), else
  // on a new one; the body follows with send_body (chunked unless
  // `body_length` is known). Throws std::runtime_error when the replica
  // cannot be reached.
  Upstream(ReplicaConnections& connections, ReplicaAddress replica, const std::string& method,
           const std::string& target, const Headers& headers, std::optional<std::uint64_t> body_length,
           std::chrono::milliseconds timeout);
  // Gives the connection back to be kept when the answer was read to its
  // end, the replica keeps it open and nothing else came; else closes it.
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  void send_body(std::string_view piece);
  void finish_body();
  // The answer's head. A kept connection the replica closed before it
  // answered is replaced by a new one, and the request sent again. Throws
  // std::runtime_error for an answer whose end cannot be told for sure
  // (lengths that disagree or are no number).
  UpstreamHead read_head();
  // The body's length when the replica announced it.
  std::optional<std::uint64_t> body_length() const { return length_; }
  // The next piece of the body; empty at its end. Throws
  // std::runtime_error when the replica breaks off.
  std::string read_body();

 private:
  void connect_new();
  UpstreamHead take_head();
  // Appends what the replica sent next to the buffer; false when it closed.
  bool receive();
  std::string take_line();
  void send_all(std::string_view bytes);
  bool reusable() const;

  ReplicaConnections& connections_;
  ReplicaAddress replica_;
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  // The request head, kept to send again while the connection is a kept one.
  std::string head_;
  bool kept_ = false;
  bool head_only_ = false;
  bool chunked_request_ = false;
  std::optional<std::uint64_t> request_left_;
  bool request_sent_ = false;
  bool received_ = false;
  bool timed_out_ = false;
  std::unique_ptr<char[]> scratch_;
  std::string buffer_;
  bool keep_alive_ = false;
  bool chunked_response_ = false;
  std::optional<std::uint64_t> length_;
  std::optional<std::uint64_t> left_;
  std::uint64_t left_in_chunk_ = 0;
  bool body_done_ = false;
  bool until_close_ = false;
};

}  // namespace platform
