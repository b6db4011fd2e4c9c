/*
 * A loopback-only HTTP forward proxy for tests. ForwardProxy owns a Server, which binds an
 * ephemeral loopback port and runs an acceptor thread; the acceptor starts one worker thread per
 * connection. Each worker reads and parses a request head and records it under a mutex for
 * requests(). It then finds a loopback upstream and either answers CONNECT with a tunnel-open
 * reply or forwards the request in origin form, then relays bytes both ways until one side stops.
 * One stop pipe is shared by every thread: the destructor writes to it, which wakes every poll,
 * and then joins the acceptor and all workers.
 */
#include "unit/net/forward_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "support/test_ca.hpp"

namespace tovak::testing {
namespace {

// Reading a head gives up, dropping the connection, once this many bytes have arrived without the
// blank line that ends it.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// With a header of its own, which must not end up among the server's.
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\nProxy-Agent: tovak-test\r\n\r\n";

// Owns one descriptor and closes it on destruction. It can be move-constructed but not assigned,
// so each descriptor has exactly one owner for its whole life.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), std::string("forward proxy: ") + what);
}

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  // Each byte goes through unsigned char, because std::tolower on a negative char value is
  // undefined.
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of a SIGPIPE that would end the test process. Returns false on any error or zero-byte
// send.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Every wait also watches the stop pipe, passed last, which becomes readable
// (and stays so) when the proxy shuts down. False once it has, or on failure.
template <std::size_t Count>
bool wait_until_ready(std::array<pollfd, Count>& watched) {
  // Waits with no timeout, retrying only when a signal interrupts the poll. Any event on the stop
  // pipe counts as shutdown, even if other descriptors are ready too.
  int ready = 0;
  do {
    ready = ::poll(watched.data(), watched.size(), -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && watched.back().revents == 0;
}

// Each pass reads at most 16 KiB from every readable side and sends it to the other side, index 1
// - from. End of stream or an error on either side, or a failed send, ends the relay for both
// directions.
void relay(int client, int server, int stop) {
  std::array<pollfd, 3> watched{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  std::array<char, 16 * 1024> buffer{};
  while (wait_until_ready(watched)) {
    for (std::size_t from = 0; from < 2; ++from) {
      if (watched[from].revents == 0) continue;
      const ssize_t received = ::recv(watched[from].fd, buffer.data(), buffer.size(), 0);
      if (received <= 0) return;
      if (!send_all(watched[1 - from].fd, {buffer.data(), static_cast<std::size_t>(received)})) return;
    }
  }
}

struct RequestHead {
  ProxiedRequest request{};
  std::vector<std::string> header_lines{};  // as received, for forwarding
};

// Reads up to the blank line that ends a request head; `rest` gets whatever
// the client sent after it.
std::optional<std::string> read_head(int client, int stop, std::string& rest) {
  // Checks for the terminator before each read, so a head that arrived in full within one read
  // ends the loop without waiting for more data. Bytes after the terminator, such as a body or the
  // first bytes through a tunnel, go to `rest` so they are not lost.
  std::string received;
  std::array<char, 4096> buffer{};
  std::array<pollfd, 2> watched{pollfd{client, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  while (received.size() < kMaxHeadBytes) {
    if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
      rest = received.substr(end + 4);
      received.resize(end);
      return received;
    }
    if (!wait_until_ready(watched)) return std::nullopt;
    const ssize_t count = ::recv(client, buffer.data(), buffer.size(), 0);
    if (count <= 0) return std::nullopt;
    received.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return std::nullopt;
}

// The request line needs two spaces; whatever follows the second one, the version, is ignored. A
// header line without a colon rejects the whole head. `headers` and `header_lines` are filled in
// step, so index i refers to the same line in both; forwarded_head relies on this.
std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead head;
  // Taking the min with size turns npos into the end of the text, so a head with only a request
  // line still parses.
  const auto line_end = std::min(text.find("\r\n"), text.size());
  const std::string_view request_line = text.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  head.request.method = std::string(request_line.substr(0, first_space));
  head.request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  text.remove_prefix(std::min(line_end + 2, text.size()));
  while (!text.empty()) {
    const auto end = std::min(text.find("\r\n"), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 2, text.size()));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.request.headers.emplace_back(lower_case(line.substr(0, colon)), value);
    head.header_lines.emplace_back(line);
  }
  return head;
}

struct Upstream {
  in_addr address{};
  int port = 0;
  std::string path{};  // origin-form target of a forwarded request; unused for CONNECT
};

std::optional<Upstream> upstream_of(const ProxiedRequest& request) {
  std::string_view authority = request.target;
  Upstream upstream;
  if (request.method != "CONNECT") {
    constexpr std::string_view kHttp = "http://";
    if (!authority.starts_with(kHttp)) return std::nullopt;
    authority.remove_prefix(kHttp.size());
    const auto slash = std::min(authority.find('/'), authority.size());
    upstream.path = slash < authority.size() ? std::string(authority.substr(slash)) : "/";
    authority = authority.substr(0, slash);
  }
  // The port follows the last colon; a target with no colon, or with no digits after it, is
  // refused.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = authority.substr(colon + 1);
  if (std::from_chars(port.data(), port.data() + port.size(), upstream.port).ec != std::errc{}) return std::nullopt;
  std::string host(authority.substr(0, colon));
  if (host == kProxiedPlatformHost) host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &upstream.address) != 1) return std::nullopt;
  // Loopback only: see the class comment.
  if ((ntohl(upstream.address.s_addr) >> 24) != 127) return std::nullopt;
  return upstream;
}

// On socket or connect failure it returns an empty descriptor (-1), which serve() treats like an
// unusable target.
FileDescriptor connect_to(const Upstream& upstream) {
  FileDescriptor socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = upstream.address;
  address.sin_port = htons(static_cast<std::uint16_t>(upstream.port));
  if (socket_fd.get() < 0 ||
      ::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return FileDescriptor();
  }
  return socket_fd;
}

// A forwarded request goes on in origin form, without what was meant for the proxy.
std::string forwarded_head(const RequestHead& head, const Upstream& upstream) {
  std::string text = head.request.method + " " + upstream.path + " HTTP/1.1\r\n";
  for (std::size_t i = 0; i < head.header_lines.size(); ++i) {
    // Names were lower-cased by parse_head, so a header such as Proxy-Authorization is dropped
    // whatever its case.
    if (head.request.headers[i].first.starts_with("proxy-")) continue;
    text += head.header_lines[i] + "\r\n";
  }
  return text + "\r\n";
}

}  // namespace

class ForwardProxy::Server {
 public:
  // Binding port 0 lets the system choose a free port, and getsockname reads that port back. The
  // stop pipe is made before the acceptor thread starts, because the acceptor polls it from its
  // first iteration.
  Server() {
    if (listener_.get() < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(listener_.get(), SOMAXCONN) != 0) fail("listen");
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    port_ = ntohs(address.sin_port);
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) fail("pipe2");
    stop_read_.emplace(pipe_ends[0]);
    stop_write_.emplace(pipe_ends[1]);
    acceptor_ = std::thread([this] { accept_connections(); });
  }

  ~Server() {
    // Nothing ever reads this byte, so the read end stays readable, and every current and later
    // poll in any thread sees the stop.
    static_cast<void>(::write(stop_write_->get(), "x", 1));
    acceptor_.join();
    // The acceptor is gone, so nothing adds workers any more.
    for (std::thread& worker : workers_) worker.join();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Atomic because the acceptor thread increments it while the test thread may read it.
  int connections() const { return connections_; }

  std::vector<ProxiedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_connections() {
    std::array<pollfd, 2> watched{pollfd{listener_.get(), POLLIN, 0}, pollfd{stop_read_->get(), POLLIN, 0}};
    while (wait_until_ready(watched)) {
      // A failed accept is skipped. Each accepted descriptor passes to its own worker, which owns
      // and closes it through FileDescriptor.
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      workers_.emplace_back([this, client] { serve(FileDescriptor(client)); });
    }
  }

  // The request is recorded before its upstream is checked, so refused targets also appear in
  // requests(). Heads that fail to read or parse are dropped without a reply; targets that can't
  // be reached get a 502.
  void serve(const FileDescriptor& client) {
    const int stop = stop_read_->get();
    std::string rest;
    const auto text = read_head(client.get(), stop, rest);
    if (!text) return;
    const auto head = parse_head(*text);
    if (!head) return;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(head->request);
    }
    const auto upstream = upstream_of(head->request);
    const FileDescriptor server = upstream ? connect_to(*upstream) : FileDescriptor();
    if (server.get() < 0) {
      send_all(client.get(), kBadGateway);
      return;
    }
    const bool opened = head->request.method == "CONNECT" ? send_all(client.get(), kTunnelOpen)
                                                          : send_all(server.get(), forwarded_head(*head, *upstream));
    // `rest` must go to the server before relaying starts, or the bytes the client sent right
    // after the head would never reach it.
    if (opened && send_all(server.get(), rest)) relay(client.get(), server.get(), stop);
  }

  // Declared first, so the socket exists before the constructor body checks and binds it.
  FileDescriptor listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::optional<FileDescriptor> stop_read_;
  std::optional<FileDescriptor> stop_write_;
  int port_ = 0;
  std::atomic<int> connections_ = 0;
  std::thread acceptor_;
  // The destructor joins these only after the acceptor has been joined, so the vector is never
  // touched by two threads at once.
  std::vector<std::thread> workers_;  // touched only by the acceptor until it has been joined

  // Mutable so the const requests() can lock it; it guards requests_ against concurrent pushes
  // from workers.
  mutable std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
};

ForwardProxy::ForwardProxy() : server_(std::make_unique<Server>()) {}

ForwardProxy::~ForwardProxy() = default;

// The proxy always listens on loopback, so only the chosen port varies.
std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<ProxiedRequest> ForwardProxy::requests() const { return server_->requests(); }

int ForwardProxy::connections() const { return server_->connections(); }

}  // namespace tovak::testing
