#include "support/fake_platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tovak::testing {
namespace {

namespace fs = std::filesystem;

// Delayed answers and slow clients each hold a worker; the library default
// of eight is easy to exhaust with parallel uploads plus timeout tests.
constexpr std::size_t kWorkerThreads = 32;

// The library reports connection details to handlers as if they were
// request headers; the client never sent them.
constexpr std::array<std::string_view, 4> kPseudoHeaders{"remote_addr", "remote_port", "local_addr", "local_port"};

// Works through unsigned char so bytes above 0x7f never reach std::tolower as negative values.
std::string to_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped.data();
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The body names the method and path but never the query, e.g. {"detail":"fake platform: no route
// for GET /missing"}.
CannedResponse no_route(const RecordedRequest& request) {
  return {
      .status = 404,
      .body = "{\"detail\":" + json_string("fake platform: no route for " + request.method + " " + request.path) + "}"};
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  // request.path is already percent-decoded; the raw target is what the client sent.
  const std::string_view target = request.target;
  // Splits at the first '?': "/a?x=1?y" gives path "/a" and query "x=1?y"; with no '?' the query
  // stays empty.
  const auto question_mark = target.find('?');
  recorded.path = std::string(target.substr(0, question_mark));
  if (question_mark != std::string_view::npos) recorded.query = std::string(target.substr(question_mark + 1));
  for (const auto& [name, value] : request.headers) {
    std::string lowered = to_lower(name);
    // The comparison uses the lower-cased name, so pseudo headers are dropped whatever their case.
    if (std::find(kPseudoHeaders.begin(), kPseudoHeaders.end(), lowered) != kPseudoHeaders.end()) continue;
    recorded.headers.emplace_back(std::move(lowered), value);
  }
  recorded.body = request.body;
  return recorded;
}

// With no content type the body is set directly and no Content-Type header is added; extra headers
// are added after the body.
void fill(httplib::Response& response, const CannedResponse& canned) {
  response.status = canned.status;
  if (canned.content_type.empty()) {
    response.body = canned.body;
  } else {
    response.set_content(canned.body, canned.content_type);
  }
  for (const auto& [name, value] : canned.headers) response.set_header(name, value);
}

// Returns the port of the address that the given call (getsockname or getpeername) reports for fd,
// or nothing when the call fails, as for a descriptor that is not a socket, or when the address is
// not IPv4.
std::optional<int> port_of(int fd, int (*get_address)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (get_address(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) {
    return std::nullopt;
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The library never shows a handler its connection's socket. Our accepted
// sockets are the ones whose local port is the server's, and the client's
// port tells them apart. Shutting one down sends the client a bare FIN while
// the library still owns (and later closes) the descriptor.
template <typename Action>
void for_each_connection(int server_port, std::optional<int> client_port, Action action) {
  std::error_code error;
  // If /proc/self/fd cannot be read, error is set and the loop does nothing.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    // Entries whose names do not parse as a number are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    // The listening socket has the server's port locally too, but it has no peer, so the next
    // check skips it; sockets this process opens as a client have an ephemeral local port and fail
    // here.
    if (port_of(fd, getsockname) != server_port) continue;
    const auto peer_port = port_of(fd, getpeername);
    // Without a client port every accepted connection qualifies; with one, only that client's.
    if (!peer_port || (client_port && peer_port != client_port)) continue;
    action(fd);
  }
}

void shut_down_connections(int server_port, std::optional<int> client_port) {
  for_each_connection(server_port, client_port, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
}

// Both of its callers pass the port of the request's own client, so only that connection gets the
// bytes.
void reply_raw_and_close(int server_port, int client_port, std::string_view bytes) {
  for_each_connection(server_port, client_port, [bytes](int fd) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // send may write only part of the bytes, so the loop sends the rest; MSG_NOSIGNAL turns a
      // vanished client into an error instead of SIGPIPE, and any failure ends the attempt.
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_RDWR);
  });
}

// A route answers either from its sequence or through its handler; answered counts the sequence
// answers given so far.
struct Route {
  std::vector<CannedResponse> sequence{};  // used when handler is empty
  std::size_t answered = 0;
  FakePlatform::Handler handler{};
};

}  // namespace

// Scans with the lower-cased name and returns the first match, so of repeated headers only the
// earliest value is seen.
std::string RecordedRequest::header(std::string_view name) const {
  const std::string wanted = to_lower(name);
  for (const auto& [header_name, value] : headers) {
    if (header_name == wanted) return value;
  }
  return {};
}

class FakePlatform::Server {
 public:
  explicit Server(Scheme scheme) : scheme_(scheme) {
    if (scheme == Scheme::https) {
      // The certificates live in a temp directory held by certificate_dir_, which lasts as long as
      // the server.
      certificates_ = make_test_certificates(certificate_dir_.emplace().path());
      http_ = std::make_unique<httplib::SSLServer>(certificates_.server_cert.c_str(), certificates_.server_key.c_str());
    } else {
      http_ = std::make_unique<httplib::Server>();
    }
    if (!http_->is_valid()) throw std::runtime_error("fake platform: cannot set up the HTTP server");

    http_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // A limit of one request per connection makes every response close its connection, as the
    // header file promises.
    http_->set_keep_alive_max_count(1);
    const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    // The library waits for a body (and then answers 400) when a POST, PUT or
    // PATCH announces none, although HTTP says it simply has none; such
    // requests are answered before it starts waiting.
    http_->set_pre_routing_handler([serve](const httplib::Request& request, httplib::Response& response) {
      // Requests that announce a body fall through to the routes below; all others, the usual GET
      // and HEAD among them, are answered right here.
      if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding")) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      serve(request, response);
      return httplib::Server::HandlerResponse::Handled;
    });
    // [\s\S] rather than '.', which would not match a decoded newline.
    const std::string any_path = R"([\s\S]*)";
    http_->Get(any_path, serve);  // HEAD is routed here by the library
    http_->Post(any_path, serve);
    http_->Put(any_path, serve);
    http_->Patch(any_path, serve);
    http_->Delete(any_path, serve);
    http_->Options(any_path, serve);
    // Any exception out of handle, whether from a route handler or a raw_reply on https, becomes a
    // 500 naming it; a non-standard exception keeps the text "unknown exception".
    http_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr thrown) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& exception) {
        what = exception.what();
      } catch (...) {
      }
      fill(response,
           {.status = 500, .body = "{\"detail\":" + json_string("fake platform: handler threw: " + what) + "}"});
    });

    // The system picks the port; zero or below means binding failed.
    port_ = http_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake platform: cannot bind 127.0.0.1");
    listener_ = std::thread([this] {
      // Workers inherit this mask. Writing to a client that has gone away
      // (or to a dropped connection) then fails with EPIPE instead of
      // killing the test binary with SIGPIPE.
      sigset_t sigpipe_only;
      sigemptyset(&sigpipe_only);
      sigaddset(&sigpipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &sigpipe_only, nullptr);
      http_->listen_after_bind();
      // Set once listen_after_bind returns, whether it failed at once or was stopped.
      listener_returned_ = true;
    });
    // stop() is a no-op until the accept loop runs, so wait for it; the
    // bound socket already queues connections meanwhile.
    while (!http_->is_running() && !listener_returned_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The listener returned before it ever ran, so the server never started.
    if (listener_returned_) {
      listener_.join();
      throw std::runtime_error("fake platform: the HTTP server did not start");
    }
  }

  ~Server() {
    // Stops accepting and shuts every open connection so workers blocked on one return; delayed
    // and streaming handlers are woken next, and the listener is joined last.
    http_->stop();
    shut_down_connections(port_, std::nullopt);
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopping_changed_.notify_all();
    listener_.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Scheme scheme() const { return scheme_; }
  int port() const { return port_; }
  const fs::path& ca_cert_file() const { return certificates_.ca_cert; }

  void set_route(std::string method, std::string path, Route route) {
    const std::lock_guard lock(mutex_);
    // A fresh Route replaces any earlier one for the key and restarts its sequence count.
    routes_[{std::move(method), std::move(path)}] = std::move(route);
  }

  void set_fallback(Handler handler) {
    const std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
  }

  // Returns a copy, so callers can read it while requests keep arriving.
  std::vector<RecordedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    // Recording comes before answering, so unrouted, delayed and dropped requests all show up in
    // requests().
    const RecordedRequest recorded = record(request);
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    const CannedResponse canned = answer(recorded);
    if (canned.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waits out the delay but returns early once stopping_ is set, so a long delay never holds
      // up destruction.
      stopping_changed_.wait_for(lock, canned.delay, [this] { return stopping_; });
    }
    if (canned.drop_connection) {
      // Only this request's connection, found by its remote port, is shut; returning without
      // filling the response leaves the client with no bytes at all.
      shut_down_connections(port_, request.remote_port);
      return;
    }
    if (canned.raw_reply) {
      // The raw bytes go straight to the socket past TLS, so https refuses; the throw reaches the
      // exception handler.
      if (scheme_ == Scheme::https) throw std::logic_error("fake platform: raw_reply needs a plain HTTP platform");
      reply_raw_and_close(port_, request.remote_port, *canned.raw_reply);
      return;
    }
    if (canned.endless_body) {
      send_endlessly(response, canned);
      return;
    }
    fill(response, canned);
  }

  void send_endlessly(httplib::Response& response, const CannedResponse& canned) {
    response.status = canned.status;
    for (const auto& [name, value] : canned.headers) response.set_header(name, value);
    // An empty body streams 64 KiB chunks of spaces.
    const std::string chunk = canned.body.empty() ? std::string(64 * 1024, ' ') : canned.body;
    // With no length given the response announces none; each call writes one chunk, and returning
    // false ends the stream once stopping_ is set or the write fails because the client left.
    response.set_content_provider(canned.content_type, [this, chunk](std::size_t, httplib::DataSink& sink) {
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  }

  CannedResponse answer(const RecordedRequest& request) {
    Handler handler;
    {
      const std::lock_guard lock(mutex_);
      // Exact match on the method and on the path without its query.
      const auto found = routes_.find({request.method, request.path});
      if (found == routes_.end()) {
        if (!fallback_) return no_route(request);
        handler = fallback_;
      } else if (!found->second.handler) {
        Route& route = found->second;
        // The index stops at the last entry: three responses answer calls with entries 0, 1, 2, 2,
        // 2. The sequence is never empty, because on always gives one response and on_sequence
        // refuses none.
        const std::size_t next = std::min(route.answered++, route.sequence.size() - 1);
        return route.sequence[next];
      } else {
        // The handler is copied so it can run after the lock is released, even if the route is
        // replaced meanwhile.
        handler = found->second.handler;
      }
    }
    // Outside the lock: a handler may take its time or inspect requests().
    return handler(request);
  }

  Scheme scheme_;
  std::optional<TempDir> certificate_dir_;  // https only
  TestCertificates certificates_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::thread listener_;
  // Atomic because the listener thread writes it while the constructor polls it.
  std::atomic<bool> listener_returned_ = false;

  // Guards routes_, fallback_, requests_ and stopping_; mutable so the const requests() can lock
  // it.
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::condition_variable stopping_changed_;
};

FakePlatform::FakePlatform(Scheme scheme) : server_(std::make_unique<Server>(scheme)) {}

FakePlatform::~FakePlatform() = default;

std::string FakePlatform::base_url() const {
  const char* scheme = server_->scheme() == Scheme::https ? "https" : "http";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server_->port());
}

int FakePlatform::port() const { return server_->port(); }

void FakePlatform::on(std::string method, std::string path, CannedResponse response) {
  server_->set_route(std::move(method), std::move(path), {.sequence = {std::move(response)}});
}

void FakePlatform::on_sequence(std::string method, std::string path, std::vector<CannedResponse> responses) {
  // The check comes here because answer computes sequence.size() - 1 and needs at least one entry.
  if (responses.empty()) throw std::invalid_argument("on_sequence needs at least one response");
  server_->set_route(std::move(method), std::move(path), {.sequence = std::move(responses)});
}

void FakePlatform::on(std::string method, std::string path, Handler handler) {
  if (!handler) throw std::invalid_argument("on() needs a callable handler");
  server_->set_route(std::move(method), std::move(path), {.handler = std::move(handler)});
}

void FakePlatform::otherwise(Handler handler) {
  if (!handler) throw std::invalid_argument("otherwise() needs a callable handler");
  server_->set_fallback(std::move(handler));
}

std::vector<RecordedRequest> FakePlatform::requests() const { return server_->requests(); }

// Filters a snapshot of all requests; the path must match exactly and the query plays no part.
std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> matching = requests();
  std::erase_if(matching,
                [&](const RecordedRequest& request) { return request.method != method || request.path != path; });
  return matching;
}

fs::path FakePlatform::ca_cert_file() const {
  if (server_->scheme() != Scheme::https) throw std::logic_error("ca_cert_file() is only for an https FakePlatform");
  return server_->ca_cert_file();
}

// googletest uses this to print the parameter, so PrintToStringParamName names the instances
// "http" and "https".
void PrintTo(FakePlatform::Scheme scheme, std::ostream* out) {
  *out << (scheme == FakePlatform::Scheme::https ? "https" : "http");
}

}  // namespace tovak::testing
