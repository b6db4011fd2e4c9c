/*
 * Sends requests whose Host names a web app to that app's replicas, and carries one HTTP/1.1
 * exchange with a replica over a loopback socket. ProxiedApps maps a project and app name to an
 * app id from a cached reading of the store. That reading is refreshed when the store's count of
 * app changes moves, and ProxiedApps rotates the runtime's ready ports for each request. Upstream
 * writes the request head when it is built; the caller then streams the body with send_body and
 * finish_body, calls read_head, and calls read_body until it returns an empty piece. When an
 * Upstream is destroyed, a connection whose answer ended cleanly goes back to ReplicaConnections,
 * which hands it to a later GET, HEAD or OPTIONS for the same app and port.
 */
#include "app_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "apps.hpp"
#include "hosts.hpp"
#include "routes.hpp"

namespace platform {

namespace {

// kMaxHeadBytes bounds both an unfinished line waiting in the buffer and the summed length of the
// header lines; kPiece is the size of each recv into scratch_.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
// A kept connection is used within this time or closed: less than the
// shortest idle timeout common servers give a keep-alive connection (two
// seconds), so the replica rarely closes one as it is taken.
constexpr auto kKeptFor = std::chrono::seconds(1);
// Enough for the requests a replica serves side by side on a machine.
constexpr std::size_t kKeptPerReplica = 16;

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Content-Length is listed with the hop-by-hop names so that both directions drop the framing:
// Upstream writes the request's length again from body_length, and the server sets the answer's.
bool is_hop_by_hop(std::string_view name) {
  static const char* const kNames[] = {
      "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade",          "content-length"};
  const std::string key = lower(name);
  return std::find(std::begin(kNames), std::end(kNames), key) != std::end(kNames);
}

// Whether a comma-separated header value holds the token (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Letting start reach value.size() makes an empty value, or a trailing comma, give one empty
  // item; "keep-alive, Close" splits into "keep-alive" and "Close", and the second matches
  // "close".
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    if (same_letters(trim_spaces(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

// from_chars stops at the first character that is not a digit, so "12abc" gives 12; take_head
// checks Content-Length for digits only before calling this. Text with no leading digit, or a
// number past uint64, gives nothing.
std::optional<std::uint64_t> parse_length(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

// The lock covers the cached map and the turn counters; the runtime is asked for ports outside it.
std::optional<ProxyTarget> ProxiedApps::target(std::string_view host, const std::string& target) {
  const HostTarget named = classify_host(services_.settings, host);
  if (named.kind != HostTarget::Kind::app || named.project.empty()) return std::nullopt;
  ProxyTarget found{{}, target, {}};
  std::size_t turn = 0;
  {
    const std::lock_guard lock(mutex_);
    // read_at_ starts empty, so the first call always reads; after that a reading happens only
    // when the store's count has moved.
    if (read_at_ != services_.store.app_changes()) read_apps();
    const auto app = apps_.find(std::pair(named.project, named.app));
    if (app == apps_.end()) return std::nullopt;
    found.app_id = app->second;
    turn = turns_[found.app_id]++;
  }
  // With no ready port the target still comes back with an empty list, so the caller decides how
  // to answer. The rotation starts each request one replica later: ports [a,b,c] with turn 4 give
  // 4 % 3 = 1, so [b,c,a].
  found.ports = services_.runtime.endpoints(found.app_id);
  if (!found.ports.empty())
    std::rotate(found.ports.begin(), found.ports.begin() + static_cast<std::ptrdiff_t>(turn % found.ports.size()),
                found.ports.end());
  return found;
}

// Runs with mutex_ held. It keeps only apps whose spec kind is web, and a spec without a kind
// counts as web. It then drops turn counters of app ids no longer present, so turns_ does not grow
// with destroyed apps.
void ProxiedApps::read_apps() {
  with_db(services_, [&](const Database& db) {
    // Counted under the store's lock, which every change holds: the apps
    // read now are those of this count, and only a whole reading is kept.
    const std::uint64_t count = services_.store.app_changes();
    std::map<std::pair<std::string, std::string>, std::string> apps;
    for (const AppView& app : engine_apps(db, [&](const Json& spec) { return services_.runtime.runs_itself(spec); })) {
      if (app.spec.value("kind", "web") == "web") apps[std::pair(app.project, app.name)] = app.id;
    }
    apps_ = std::move(apps);
    read_at_ = count;
  });
  std::erase_if(turns_, [&](const auto& turn) {
    return std::none_of(apps_.begin(), apps_.end(), [&](const auto& app) { return app.second == turn.first; });
  });
}

// Expect is dropped, so the replica gets no request to send 100 Continue. The client's own
// X-Forwarded-* headers are dropped and replaced. Host is passed on as sent and also copied into
// X-Forwarded-Host, which is added only when a Host came.
Headers forwarded_request_headers(const Headers& headers) {
  Headers forwarded;
  std::string host;
  for (const auto& [name, value] : headers) {
    if (is_hop_by_hop(name) || lower(name).starts_with("x-forwarded-") || lower(name) == "expect") continue;
    if (lower(name) == "host") host = value;
    forwarded.emplace_back(name, value);
  }
  // The For and Proto values are constants, not taken from the client's connection.
  forwarded.emplace_back("X-Forwarded-For", "127.0.0.1");
  forwarded.emplace_back("X-Forwarded-Proto", "http");
  if (!host.empty()) forwarded.emplace_back("X-Forwarded-Host", host);
  return forwarded;
}

Headers forwarded_response_headers(const Headers& headers) {
  Headers forwarded;
  for (const auto& [name, value] : headers) {
    if (!is_hop_by_hop(name)) forwarded.emplace_back(name, value);
  }
  return forwarded;
}

ReplicaConnections::~ReplicaConnections() {
  for (const auto& [replica, connections] : idle_)
    for (const Idle& connection : connections) ::close(connection.fd);
}

// Runs with mutex_ held. It closes every connection idle for kKeptFor or longer and erases
// replicas left with none, so idle_ holds no empty lists.
void ReplicaConnections::close_expired(std::chrono::steady_clock::time_point now) {
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    std::erase_if(entry->second, [&](const Idle& connection) {
      if (now - connection.since < kKeptFor) return false;
      ::close(connection.fd);
      return true;
    });
    entry = entry->second.empty() ? idle_.erase(entry) : std::next(entry);
  }
}

int ReplicaConnections::take(const ReplicaAddress& replica) {
  const std::lock_guard lock(mutex_);
  close_expired(std::chrono::steady_clock::now());
  const auto found = idle_.find(replica);
  if (found == idle_.end()) return -1;
  std::vector<Idle>& connections = found->second;
  // The newest connection (the back of the list) is tried first. A poll returning 1 (data or
  // hangup) or -1 closes that connection, and the next one is tried.
  while (!connections.empty()) {
    const int fd = connections.back().fd;
    connections.pop_back();
    // Between two answers a replica sends nothing: a connection with
    // something to read has been closed, reset or spoken on out of turn.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) == 0) return fd;
    ::close(fd);
  }
  // Every kept connection failed, so the replica's entry goes.
  idle_.erase(found);
  return -1;
}

// Expired connections are closed first, so a full list may have room afterwards. When
// kKeptPerReplica (16) are still kept, the newcomer is closed rather than an older one.
void ReplicaConnections::keep(const ReplicaAddress& replica, int fd) {
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  close_expired(now);
  std::vector<Idle>& connections = idle_[replica];
  if (connections.size() >= kKeptPerReplica) {
    ::close(fd);
    return;
  }
  connections.push_back(Idle{fd, now});
}

std::size_t ReplicaConnections::idle() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [replica, connections] : idle_) count += connections.size();
  return count;
}

// The head gets its own framing. A known length adds Content-Length, so a POST with body_length 5
// sends "Content-Length: 5". An unknown length on any method but GET, HEAD or OPTIONS is sent
// chunked. Those three with no length get neither header, so they carry no body.
Upstream::Upstream(ReplicaConnections& connections, ReplicaAddress replica, const std::string& method,
                   const std::string& target, const Headers& headers, std::optional<std::uint64_t> body_length,
                   std::chrono::milliseconds timeout)
    : connections_(connections),
      replica_(std::move(replica)),
      timeout_(timeout),
      head_only_(method == "HEAD"),
      request_left_(body_length),
      scratch_(std::make_unique_for_overwrite<char[]>(kPiece)) {
  head_ = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) head_ += name + ": " + value + "\r\n";
  chunked_request_ = !body_length && method != "GET" && method != "HEAD" && method != "OPTIONS";
  if (body_length) head_ += "Content-Length: " + std::to_string(*body_length) + "\r\n";
  if (chunked_request_) head_ += "Transfer-Encoding: chunked\r\n";
  head_ += "\r\n";
  // Only a request that can be sent again goes on a kept connection: the
  // replica may close one just as the request leaves.
  const bool again = (method == "GET" || method == "HEAD" || method == "OPTIONS") && !body_length && !chunked_request_;
  // take returns -1 when nothing is kept, which leaves fd_ at -1 so that connect_new runs below.
  // The early return keeps head_, so read_head can send it again.
  if (again && (fd_ = connections_.take(replica_)) >= 0) {
    kept_ = true;
    try {
      send_all(head_);
      return;
    } catch (const std::runtime_error&) {
      ::close(std::exchange(fd_, -1));
      kept_ = false;
    }
  }
  connect_new();
  send_all(head_);
  // Sent as it is, the head is needed no more.
  head_.clear();
  head_.shrink_to_fit();
}

Upstream::~Upstream() {
  if (fd_ < 0) return;
  if (reusable())
    connections_.keep(replica_, fd_);
  else
    ::close(fd_);
}

// Five things must hold for reuse: the whole announced request body was sent, the answer was read
// to its end, the answer was HTTP/1.1 without Connection: close, the body did not run until close,
// and no bytes past the answer are buffered.
bool Upstream::reusable() const {
  return request_sent_ && body_done_ && keep_alive_ && !until_close_ && buffer_.empty();
}

void Upstream::connect_new() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no socket for the replica");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(replica_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(std::exchange(fd_, -1));
    throw std::runtime_error("the replica on port " + std::to_string(replica_.port) + " refused the connection");
  }
  // A head and a small body leave at once, not after the replica's
  // delayed acknowledgement of the head.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Each send first waits up to timeout_ for the socket to take bytes, and a partial send loops with
// the rest. A poll timeout or failure throws. MSG_NOSIGNAL makes a write to a closed peer fail
// with an error instead of raising SIGPIPE.
void Upstream::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd entry{fd_, POLLOUT, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout_.count())) != 1)
      throw std::runtime_error("the replica stopped reading the request");
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("the replica closed the connection");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// An empty piece is skipped because, chunked, it would read as the last chunk "0\r\n\r\n".
// request_left_ counts down, clamped at zero. Chunked, 10 bytes go out as "a\r\n", the bytes, then
// "\r\n".
void Upstream::send_body(std::string_view piece) {
  if (piece.empty()) return;
  if (request_left_) *request_left_ -= std::min<std::uint64_t>(*request_left_, piece.size());
  if (!chunked_request_) return send_all(piece);
  char size[32];
  const auto [end, error] = std::to_chars(size, size + sizeof size, piece.size(), 16);
  send_all(std::string(size, end) + "\r\n");
  send_all(piece);
  send_all("\r\n");
}

// A chunked body, which has no length, always counts as sent. A body shorter than announced leaves
// request_sent_ false, and so does never calling this; either way the connection is not kept.
void Upstream::finish_body() {
  if (chunked_request_) send_all("0\r\n\r\n");
  request_sent_ = !request_left_ || *request_left_ == 0;
}

// A timeout sets timed_out_ before throwing, and any byte that arrives sets received_. read_head
// uses both to tell a slow or answering replica from a kept connection that was closed silently. A
// recv of 0 means the replica closed.
bool Upstream::receive() {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout_.count())) != 1) {
    timed_out_ = true;
    throw std::runtime_error("the replica did not answer in time");
  }
  const ssize_t count = ::recv(fd_, scratch_.get(), kPiece, 0);
  if (count < 0) throw std::runtime_error("the connection to the replica failed");
  if (count == 0) return false;
  received_ = true;
  buffer_.append(scratch_.get(), static_cast<std::size_t>(count));
  return true;
}

// Returns the line without its CRLF, receiving more until one appears. It throws when more than
// kMaxHeadBytes are buffered without a CRLF, or when the replica closes first.
std::string Upstream::take_line() {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (buffer_.size() > kMaxHeadBytes) throw std::runtime_error("the replica's answer has a line that never ends");
    if (!receive()) throw std::runtime_error("the replica closed the connection early");
  }
}

// Only a kept connection that failed before any byte arrived, and without a timeout, is retried.
// The retry uses a new connection that is not kept, so a second failure propagates.
UpstreamHead Upstream::read_head() {
  if (!kept_) return take_head();
  try {
    return take_head();
  } catch (const std::runtime_error&) {
    // A kept connection the replica closed (or reset) without a word: it
    // never took the request, which goes again on a new connection.
    if (received_ || timed_out_) throw;
  }
  ::close(std::exchange(fd_, -1));
  kept_ = false;
  // Leftovers from the dead connection must not be read as the new answer.
  buffer_.clear();
  connect_new();
  send_all(head_);
  return take_head();
}

UpstreamHead Upstream::take_head() {
  UpstreamHead head;
  std::size_t read = 0;
  bool http_1_1 = false;
  for (;;) {
    const std::string status_line = take_line();
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
      throw std::runtime_error("the replica did not answer HTTP");
    const auto status = parse_length(std::string_view(status_line).substr(9, 3));
    if (!status || *status < 100 || *status > 999) throw std::runtime_error("the replica answered a bad status");
    head.status = static_cast<int>(*status);
    http_1_1 = status_line.starts_with("HTTP/1.1");
    head.headers.clear();
    for (std::string line = take_line(); !line.empty(); line = take_line()) {
      read += line.size();
      if (read > kMaxHeadBytes) throw std::runtime_error("the replica's headers are too large");
      // A line without a colon is skipped. Leading spaces and tabs of a value are removed;
      // trailing ones stay. read sums line lengths without their CRLF.
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      head.headers.emplace_back(line.substr(0, colon), value);
    }
    // 1xx answers (100 Continue) come before the real one.
    if (head.status >= 200) break;
  }
  // Only HTTP/1.1 answers may be kept, and Connection: close undoes that; an HTTP/1.0 answer is
  // never reused.
  keep_alive_ = http_1_1;
  bool announced_length = false;
  bool bad_length = false;
  for (const auto& [name, value] : head.headers) {
    const std::string key = lower(name);
    // Repeated Content-Length headers must agree and be all digits: 10 and 10 keep a length of 10,
    // while 10 and 12, or "1e3", mark the length bad.
    if (key == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked_response_ = true;
    if (key == "content-length") {
      const std::string_view digits = trim_spaces(value);
      const auto length =
          digits.find_first_not_of("0123456789") == std::string_view::npos ? parse_length(digits) : std::nullopt;
      bad_length = bad_length || !length || (length_ && *length_ != *length);
      length_ = length;
      announced_length = true;
    }
    if (key == "connection" && has_token(value, "close")) keep_alive_ = false;
  }
  // A HEAD answer, 204 and 304 have no body, whatever their head says.
  const bool bodiless = head_only_ || head.status == 204 || head.status == 304;
  // Where the replica thinks the answer ends is unsure with chunks and a
  // length at once, or with lengths that disagree or are no number: the
  // connection serves no other request, and a body of such a length is
  // not passed on.
  if (bad_length || (chunked_response_ && announced_length)) keep_alive_ = false;
  // A bad length throws only when that length would frame a body; with chunks, or no body, the
  // answer goes on with its length dropped.
  if (bad_length && !chunked_response_ && !bodiless)
    throw std::runtime_error("the replica announced a bad Content-Length");
  if (chunked_response_ || bad_length) length_.reset();
  left_ = length_;
  // The body then ends in one of four ways: it is already done, it ends at the last chunk, it ends
  // when left_ reaches zero, or it ends at close (until_close_) when there is neither chunking nor
  // a length.
  if (bodiless || (left_ && *left_ == 0))
    body_done_ = true;
  else
    until_close_ = !chunked_response_ && !length_;
  return head;
}

std::string Upstream::read_body() {
  if (body_done_) return {};
  if (chunked_response_) {
    if (left_in_chunk_ == 0) {
      const std::string size_line = take_line();
      // Chunk extensions after ';' are ignored and the size is read as hex, so "1a;x" is 26 bytes.
      const auto size = parse_length(size_line.substr(0, size_line.find(';')), 16);
      if (!size) throw std::runtime_error("the replica sent a broken chunk");
      if (*size == 0) {
        // Trailer lines, if any, up to the blank line that ends the answer.
        while (!take_line().empty()) {
        }
        body_done_ = true;
        return {};
      }
      left_in_chunk_ = *size;
    }
    if (buffer_.empty() && !receive()) throw std::runtime_error("the replica closed the connection inside a chunk");
    // A call returns at most the rest of the current chunk from what is buffered, receiving only
    // when the buffer is empty. With a 100-byte chunk and 60 bytes buffered, it returns 60 and
    // leaves 40 for the next call. After a chunk's last byte, an empty line (its CRLF) must
    // follow.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_chunk_, buffer_.size()));
    std::string piece = take == buffer_.size() ? std::exchange(buffer_, {}) : buffer_.substr(0, take);
    if (!buffer_.empty()) buffer_.erase(0, take);
    left_in_chunk_ -= take;
    if (left_in_chunk_ == 0 && !take_line().empty()) throw std::runtime_error("the replica sent a broken chunk");
    return piece;
  }
  // A close ends the body only when it runs until close; for a length or chunks, a close is an
  // early end.
  if (buffer_.empty() && !receive()) {
    if (!until_close_) throw std::runtime_error("the replica closed the connection before the end of its answer");
    body_done_ = true;
    return {};
  }
  // With no length, every buffered byte belongs to the body.
  if (!left_) return std::exchange(buffer_, {});
  // Bytes past the announced length stay in the buffer: they are no part
  // of this answer, and the connection is not kept.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(*left_, buffer_.size()));
  std::string piece = take == buffer_.size() ? std::exchange(buffer_, {}) : buffer_.substr(0, take);
  if (!buffer_.empty()) buffer_.erase(0, take);
  *left_ -= take;
  if (*left_ == 0) body_done_ = true;
  return piece;
}

}  // namespace platform
