/*
 * Checks whether an HTTP server on a loopback port answers, using one non-blocking connection
 * bounded by a single deadline. The connect, the send and the read of the reply all share that
 * deadline. http_status opens a Socket that closes its descriptor when it leaves scope, and uses
 * wait_for to wait for the socket to become writable and then readable. Only the three status
 * digits of the reply's first line are parsed; the rest of the answer is never read.
 */
#include "http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Owns one non-blocking, close-on-exec TCP descriptor and closes it on destruction; copying is
// deleted so the descriptor is closed exactly once.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Returns false without polling once the deadline has passed. The time left is truncated to whole
// milliseconds, so less than 1 ms left counts as passed. A poll error, including EINTR, also gives
// false.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(left.count())) == 1 && (entry.revents & events) != 0;
}

}  // namespace

std::optional<int> http_status(int port, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Socket socket;
  if (socket.fd() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally returns EINPROGRESS; any other failure reported at once gives
  // nothing.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
    return std::nullopt;
  if (!wait_for(socket.fd(), POLLOUT, deadline)) return std::nullopt;
  int error = 0;
  socklen_t length = sizeof error;
  // Writability alone does not mean the connect succeeded: SO_ERROR holds its outcome, for example
  // ECONNREFUSED when nothing listens.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: tovak-platform\r\n\r\n";
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string head;
  // Twelve bytes cover "HTTP/1.x NNN". A reply split across segments is gathered until then, and a
  // close, a receive error or the deadline ends the loop early.
  while (head.size() < 12 && wait_for(socket.fd(), POLLIN, deadline)) {
    char buffer[64];
    const ssize_t count = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (count <= 0) break;
    head.append(buffer, static_cast<std::size_t>(count));
  }
  // "HTTP/1.1 200 …"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return std::nullopt;
  int status = 0;
  // Positions 9 to 11 must all be digits; for example "HTTP/1.1 503" gives 5, then 50, then 503.
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace platform
