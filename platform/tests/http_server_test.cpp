/*
 * Exercises the server from make_guarded_server with raw socket clients. Oversized or stalled
 * heads and bodies must get one error status and then a closed connection, pipelined requests must
 * each be answered, and slow clients must not hold up others. RunningServer binds a free loopback
 * port and serves on its own thread until destroyed. Each test opens RawConnection sockets to that
 * port, sends bytes as written and reads until the server closes.
 */
#include "http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "raw_client.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Deadlines short enough for a test, the sizes as served.
ConnectionLimits test_limits() {
  // One-second deadlines keep the 408 cases short, and the 1024-byte body cap lies below the
  // 2048-byte body that must be refused.
  ConnectionLimits limits;
  limits.head_deadline = 1s;
  limits.idle_deadline = 1s;
  limits.body_deadline = 1s;
  limits.max_body_bytes = 1024;
  return limits;
}

class RunningServer {
 public:
  // Routes are registered before binding, and bind_to_any_port picks a free port on 127.0.0.1.
  // listen_after_bind runs the accept loop on thread_, so the constructor returns with the server
  // reachable.
  explicit RunningServer(const ConnectionLimits& limits) : server_(make_guarded_server(limits)) {
    server_->Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("pong", "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  // stop must come first so that listen_after_bind returns; joining first would wait forever.
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The next search starts one past the previous hit, so overlapping matches count too; the tests
// use this to count status lines in a reply.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Lines are named X-Filler-0 onward and each ends in CRLF; the caller adds the request line, Host
// and the blank line.
std::string header_lines(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-Filler-" + std::to_string(i) + ": x\r\n";
  return lines;
}

TEST(HttpServer, HeadsAndBodiesOutsideTheLimitsAreAnsweredAndTheConnectionEnds) {
  const RunningServer server(test_limits());
  struct Case {
    const char* name;
    std::string sent;
    const char* status_line;
  };
  const std::string get = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Host plus header_lines(100) makes 101 header lines, and Host, 98 fillers and Connection make
  // 100, so 100 is the most a head may carry. The head that stops has no blank line, so only the
  // head deadline can end it.
  const std::vector<Case> cases{
      {"a head that stops", get, "HTTP/1.1 408 "},
      {"101 header lines", get + header_lines(100) + "\r\n", "HTTP/1.1 431 "},
      {"100 header lines", get + header_lines(98) + "Connection: close\r\n\r\n", "HTTP/1.1 200 "},
      {"a 64 KiB header", get + "X-Big: " + std::string(64 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a request line of 64 KiB", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n", "HTTP/1.1 431 "},
      {"a body over the limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'),
       "HTTP/1.1 413 "},
      {"a body that stops", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345",
       "HTTP/1.1 408 "},
  };
  // Each case gets a new connection, since every case ends with the server closing it.
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RawConnection connection(server.port());
    connection.send(each.sent);
    const std::string answer = connection.read_until_closed();
    EXPECT_TRUE(answer.starts_with(each.status_line)) << answer.substr(0, 200);
    // A single status line shows the server answered once and closed rather than reading on.
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << "one answer, then the connection ends: " << answer;
  }
}

TEST(HttpServer, PipelinedRequestsAreEachAnsweredAndAnIdleConnectionIsClosed) {
  const RunningServer server(test_limits());
  RawConnection connection(server.port());
  const std::string get = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // All four requests go out in one write, so the server must split them itself. The five-byte
  // POST body has to be consumed exactly, or the GET after it would be misread.
  connection.send(get + get + "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" + get);
  // The last GET lacks Connection: close, so this read ends only when the idle deadline closes the
  // connection.
  const std::string answers = connection.read_until_closed();
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200 "), 4u) << answers;
  EXPECT_EQ(count_of(answers, "pong"), 3u);
  EXPECT_EQ(count_of(answers, "hello"), 1u);
}

TEST(HttpServer, ClientsTricklingTheirHeadsDoNotKeepOthersWaiting) {
  const RunningServer server(test_limits());
  // More slow clients than the library's own pool has threads, each sending
  // a header line well within any per-read timeout, for longer than the
  // guard of the request that must get through.
  constexpr int kSlowClients = 32;
  std::atomic<bool> done = false;
  std::vector<std::string> slow_answers(kSlowClients);
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    // Each thread stops sending once done is set, once a send fails, or after 100 lines, then
    // waits up to five seconds for its answer.
    slow.emplace_back([&, i] {
      RawConnection connection(server.port());
      bool open = connection.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      for (int line = 0; open && !done && line < 100; ++line) {
        std::this_thread::sleep_for(200ms);
        open = connection.send("X-Slow-" + std::to_string(line) + ": x\r\n");
      }
      slow_answers[static_cast<std::size_t>(i)] = connection.read_until_closed(5s);
    });
  }
  // The pause lets the slow clients connect and start trickling before the request that must get
  // through.
  std::this_thread::sleep_for(300ms);
  RawConnection other(server.port());
  other.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The request must be answered while all 32 slow heads are still open, within a wait far longer
  // than the one-second head deadline.
  const std::string answer = other.read_until_closed(10s);
  done = true;
  for (std::thread& thread : slow) thread.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // Sending a line every 200 ms, each slow client must still be cut off with 408 by the one-second
  // head deadline.
  for (const std::string& slow_answer : slow_answers) EXPECT_TRUE(slow_answer.starts_with("HTTP/1.1 408 "));
}

}  // namespace
}  // namespace platform
