#include "http_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using Stopping = std::function<bool()>;

// How often a wait looks whether the server is stopping.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Waits until `fd` is ready for `events` (or hung up, which the next read or
// write reports); false when the deadline passes or the server stops first.
bool wait_for(int fd, short events, Clock::time_point deadline, const Stopping& stopping) {
  for (;;) {
    if (stopping()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    port = ntohs(v6->sin6_port);
  }
  ip = text.data();
}

// One connection's bytes, for the library to read requests from and write
// answers to. It follows each request's head as the library reads it, byte
// by byte: a head that is late, too long or has too many lines is answered
// here (408, 431) and the connection ends; the library's own answer to the
// failed read is dropped.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int fd, const ConnectionLimits& limits, Stopping stopping)
      : fd_(fd), limits_(limits), stopping_(std::move(stopping)) {}

  // The next request of the connection: a new head, with its own deadline.
  void begin_request() {
    in_head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    line_bytes_ = 0;
    previous_ = 0;
    deadline_ = Clock::now() + limits_.head_deadline;
  }
  bool answered_here() const { return answered_; }
  bool has_buffered() const { return next_ < end_; }

  bool is_readable() const override { return has_buffered() || wait_for(fd_, POLLIN, deadline_, stopping_); }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, Clock::now() + limits_.write_timeout, [] { return false; });
  }

  ssize_t read(char* ptr, size_t size) override {
    if (answered_) return -1;
    if (!has_buffered()) {
      const ssize_t received = fill();
      if (received <= 0) return received;
    }
    const std::size_t count = std::min(size, end_ - next_);
    if (in_head_ && !follow_head(count)) return -1;
    std::memcpy(ptr, buffer_.data() + next_, count);
    next_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (answered_) return static_cast<ssize_t>(size);
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // What the client sent next: the count, 0 when it closed, -1 when it
  // failed or the request's deadline passed (then answered 408).
  ssize_t fill() {
    if (!wait_for(fd_, POLLIN, deadline_, stopping_)) {
      if (!stopping_()) answer(408, "Request Timeout");
      return -1;
    }
    ssize_t received = 0;
    do {
      received = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (received < 0 && errno == EINTR);
    next_ = 0;
    end_ = received > 0 ? static_cast<std::size_t>(received) : 0;
    return received;
  }

  // Follows the head through the next `count` bytes the library takes: a
  // line holding only CRLF after the request line ends it (as the library
  // reads it), and from there the body has a deadline of its own.
  bool follow_head(std::size_t count) {
    for (std::size_t i = 0; i < count && in_head_; ++i) {
      const char byte = buffer_[next_ + i];
      ++head_bytes_;
      if (byte == '\n') {
        if (head_lines_ > 0 && line_bytes_ == 1 && previous_ == '\r') {
          in_head_ = false;
          deadline_ = Clock::now() + limits_.body_deadline;
          break;
        }
        ++head_lines_;
        line_bytes_ = 0;
      } else {
        ++line_bytes_;
      }
      previous_ = byte;
      // The request line is not a header line.
      if (head_bytes_ > limits_.max_head_bytes || head_lines_ > limits_.max_header_lines + 1) {
        answer(431, "Request Header Fields Too Large");
        return false;
      }
    }
    return true;
  }

  void answer(int status, const char* reason) {
    const std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    std::size_t sent = 0;
    while (sent < head.size()) {
      const ssize_t count = write(head.data() + sent, head.size() - sent);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    answered_ = true;
  }

  int fd_;
  const ConnectionLimits& limits_;
  Stopping stopping_;
  std::array<char, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  Clock::time_point deadline_;
  bool in_head_ = true;
  std::size_t head_bytes_ = 0;
  std::size_t head_lines_ = 0;
  std::size_t line_bytes_ = 0;
  char previous_ = 0;
  bool answered_ = false;
};

// One thread per connection being served, up to `max`; connections beyond
// that wait, in order, for a thread to come free. A thread stays for the
// next connection once started.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max) : max_(max) {}

  void enqueue(std::function<void()> job) override {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_)
      threads_.emplace_back([this] { work(); });
    else
      ready_.notify_one();
  }

  // Serves what is queued, then joins every thread.
  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const ConnectionLimits& limits) : limits_(limits) {
    new_task_queue = [max = limits.max_connections] { return new ConnectionThreads(max); };
    set_payload_max_length(limits.max_body_bytes);
  }

 private:
  // The library's keep-alive loop, with the idle deadline between requests
  // and one stream for the whole connection, so bytes of a pipelined request
  // read with the one before stay for it.
  bool process_and_close_socket(socket_t sock) override {
    const Stopping stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    // An answer leaves in more than one write (head, then body): without
    // this, the second waits for the client's delayed acknowledgement, some
    // 40 ms on every request of a keep-alive connection.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    GuardedStream stream(sock, limits_, stopping);
    bool served = true;
    for (std::size_t count = 1; count <= keep_alive_max_count_; ++count) {
      if (!stream.has_buffered() && !wait_for(sock, POLLIN, Clock::now() + limits_.idle_deadline, stopping)) break;
      stream.begin_request();
      bool connection_closed = false;
      served = process_request(stream, count == keep_alive_max_count_, connection_closed, nullptr);
      if (!served || connection_closed || stream.answered_here()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  const ConnectionLimits limits_;
};

}  // namespace

std::unique_ptr<httplib::Server> make_guarded_server(const ConnectionLimits& limits) {
  return std::make_unique<GuardedServer>(limits);
}

}  // namespace platform
