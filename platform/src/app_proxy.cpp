#include "app_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool is_hop_by_hop(std::string_view name) {
  static const char* const kNames[] = {
      "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade",          "content-length"};
  const std::string key = lower(name);
  return std::find(std::begin(kNames), std::end(kNames), key) != std::end(kNames);
}

// Round-robin per app: each request starts at the next ready replica.
std::size_t next_turn(const std::string& app_id) {
  static std::mutex mutex;
  static std::map<std::string, std::size_t> turns;
  const std::lock_guard lock(mutex);
  return turns[app_id]++;
}

std::optional<std::uint64_t> parse_length(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProxyTarget> proxy_target(const Services& services, const Request& request) {
  const HostTarget host = classify_host(services.settings, request.header("Host"));
  if (host.kind != HostTarget::Kind::app || host.project.empty()) return std::nullopt;
  const auto app = with_db(services, [&](const Database& db) -> std::optional<AppView> {
    for (AppView& found : engine_apps(db, [&](const Json& spec) { return services.runtime.runs_itself(spec); })) {
      if (found.project == host.project && found.name == host.app) return std::move(found);
    }
    return std::nullopt;
  });
  if (!app || app->spec.value("kind", "web") != "web") return std::nullopt;
  ProxyTarget target{app->id, request.target, services.runtime.endpoints(app->id)};
  if (!target.ports.empty())
    std::rotate(target.ports.begin(),
                target.ports.begin() + static_cast<std::ptrdiff_t>(next_turn(app->id) % target.ports.size()),
                target.ports.end());
  return target;
}

Headers forwarded_request_headers(const Headers& headers) {
  Headers forwarded;
  std::string host;
  for (const auto& [name, value] : headers) {
    if (is_hop_by_hop(name) || lower(name).starts_with("x-forwarded-") || lower(name) == "expect") continue;
    if (lower(name) == "host") host = value;
    forwarded.emplace_back(name, value);
  }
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

Upstream::Upstream(int port, const std::string& method, const std::string& target, const Headers& headers,
                   std::optional<std::uint64_t> body_length, std::chrono::milliseconds timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), timeout_(timeout) {
  if (fd_ < 0) throw std::runtime_error("no socket for the replica");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("the replica on port " + std::to_string(port) + " refused the connection");
  }
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  chunked_request_ = !body_length && method != "GET" && method != "HEAD" && method != "OPTIONS";
  if (body_length) head += "Content-Length: " + std::to_string(*body_length) + "\r\n";
  if (chunked_request_) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  send_all(head);
}

Upstream::~Upstream() {
  if (fd_ >= 0) ::close(fd_);
}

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

void Upstream::send_body(std::string_view piece) {
  if (piece.empty()) return;
  if (!chunked_request_) return send_all(piece);
  char size[32];
  const auto [end, error] = std::to_chars(size, size + sizeof size, piece.size(), 16);
  send_all(std::string(size, end) + "\r\n");
  send_all(piece);
  send_all("\r\n");
}

void Upstream::finish_body() {
  if (chunked_request_) send_all("0\r\n\r\n");
}

std::string Upstream::receive(std::size_t most) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout_.count())) != 1)
    throw std::runtime_error("the replica did not answer in time");
  std::string piece(most, '\0');
  const ssize_t count = ::recv(fd_, piece.data(), piece.size(), 0);
  if (count < 0) throw std::runtime_error("the connection to the replica failed");
  piece.resize(static_cast<std::size_t>(count));
  return piece;
}

std::string Upstream::take_line() {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (buffer_.size() > kMaxHeadBytes) throw std::runtime_error("the replica's answer has a line that never ends");
    const std::string piece = receive(kPiece);
    if (piece.empty()) throw std::runtime_error("the replica closed the connection early");
    buffer_ += piece;
  }
}

UpstreamHead Upstream::read_head() {
  UpstreamHead head;
  std::size_t read = 0;
  for (;;) {
    const std::string status_line = take_line();
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ')
      throw std::runtime_error("the replica did not answer HTTP");
    const auto status = parse_length(std::string_view(status_line).substr(9, 3));
    if (!status || *status < 100 || *status > 999) throw std::runtime_error("the replica answered a bad status");
    head.status = static_cast<int>(*status);
    head.headers.clear();
    for (std::string line = take_line(); !line.empty(); line = take_line()) {
      read += line.size();
      if (read > kMaxHeadBytes) throw std::runtime_error("the replica's headers are too large");
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      head.headers.emplace_back(line.substr(0, colon), value);
    }
    // 1xx answers (100 Continue) come before the real one.
    if (head.status >= 200) break;
  }
  for (const auto& [name, value] : head.headers) {
    const std::string key = lower(name);
    if (key == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked_response_ = true;
    if (key == "content-length") length_ = parse_length(value);
  }
  if (chunked_response_) length_.reset();
  until_close_ = !chunked_response_ && !length_;
  if (length_ && *length_ == 0) body_done_ = true;
  return head;
}

std::string Upstream::read_body() {
  if (body_done_) return {};
  if (chunked_response_) {
    if (left_in_chunk_ == 0) {
      const std::string size_line = take_line();
      const auto size = parse_length(size_line.substr(0, size_line.find(';')), 16);
      if (!size) throw std::runtime_error("the replica sent a broken chunk");
      if (*size == 0) {
        body_done_ = true;
        return {};
      }
      left_in_chunk_ = *size;
    }
    if (buffer_.empty()) buffer_ = receive(kPiece);
    if (buffer_.empty()) throw std::runtime_error("the replica closed the connection inside a chunk");
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_chunk_, buffer_.size()));
    std::string piece = buffer_.substr(0, take);
    buffer_.erase(0, take);
    left_in_chunk_ -= take;
    if (left_in_chunk_ == 0) take_line();
    return piece;
  }
  std::string piece = buffer_.empty() ? receive(kPiece) : std::exchange(buffer_, {});
  if (piece.empty()) {
    if (!until_close_) throw std::runtime_error("the replica closed the connection before the end of its answer");
    body_done_ = true;
    return {};
  }
  if (length_) {
    if (piece.size() > *length_) piece.resize(static_cast<std::size_t>(*length_));
    *length_ -= piece.size();
    if (*length_ == 0) body_done_ = true;
  }
  return piece;
}

}  // namespace platform
