// One exchange with a replica, against a replica played by the test.
#include "app_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "loopback.hpp"

namespace platform {
namespace {

// Accepts one connection, keeps what arrives until `request_end` is seen,
// then writes `answer` and closes.
class OneShotReplica {
 public:
  OneShotReplica(std::string request_end, std::string answer) : listener_(testing::loopback_listener(port_)) {
    thread_ = std::thread([this, request_end, answer] {
      const int client = ::accept(listener_, nullptr, nullptr);
      char buffer[4096];
      while (received_.find(request_end) == std::string::npos) {
        const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(count));
      }
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~OneShotReplica() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  const std::string& received() {
    thread_.join();
    return received_;
  }

 private:
  // Before the descriptor: making it sets the port.
  int port_ = 0;
  int listener_;
  std::string received_;
  std::thread thread_;
};

std::string whole_body(Upstream& upstream) {
  std::string body;
  for (std::string piece = upstream.read_body(); !piece.empty(); piece = upstream.read_body()) body += piece;
  return body;
}

TEST(AppProxy, AnUploadOfUnknownLengthGoesInChunksAndAChunkedAnswerComesBackWhole) {
  OneShotReplica replica("0\r\n\r\n",
                         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: keep-alive\r\nX-App: yes\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
  Upstream upstream(replica.port(), "PUT", "/files/a?b=c", {{"Host", "web.demo.localhost"}, {"X-Custom", "1"}},
                    std::nullopt, std::chrono::seconds(5));
  upstream.send_body("first ");
  upstream.send_body("second");
  upstream.finish_body();
  const UpstreamHead head = upstream.read_head();
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(forwarded_response_headers(head.headers), (Headers{{"X-App", "yes"}}));
  EXPECT_EQ(whole_body(upstream), "hello, world");
  EXPECT_EQ(replica.received(),
            "PUT /files/a?b=c HTTP/1.1\r\nHost: web.demo.localhost\r\nX-Custom: 1\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n");
}

TEST(AppProxy, AnAnswerOfKnownLengthEndsThereAndOneCutShortIsAnError) {
  OneShotReplica whole("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA");
  Upstream first(whole.port(), "GET", "/", {}, std::nullopt, std::chrono::seconds(5));
  first.read_head();
  EXPECT_EQ(first.body_length(), 3u);
  EXPECT_EQ(whole_body(first), "abc");

  OneShotReplica cut("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  Upstream second(cut.port(), "GET", "/", {}, std::nullopt, std::chrono::seconds(5));
  second.read_head();
  EXPECT_EQ(second.read_body(), "abc");
  EXPECT_THROW(second.read_body(), std::runtime_error);

  OneShotReplica not_http("\r\n\r\n", "SSH-2.0-OpenSSH\r\n");
  Upstream third(not_http.port(), "GET", "/", {}, std::nullopt, std::chrono::seconds(5));
  EXPECT_THROW(third.read_head(), std::runtime_error);
}

TEST(AppProxy, HopByHopHeadersStayBehindAndTheForwardedOnesAreThePlatforms) {
  const Headers forwarded = forwarded_request_headers({{"Host", "127.0.0.1:8787"},
                                                       {"connection", "keep-alive"},
                                                       {"Transfer-Encoding", "chunked"},
                                                       {"X-Forwarded-For", "6.6.6.6"},
                                                       {"Cookie", "a=b"},
                                                       {"Upgrade", "websocket"}});
  EXPECT_EQ(forwarded, (Headers{{"Host", "127.0.0.1:8787"},
                                {"Cookie", "a=b"},
                                {"X-Forwarded-For", "127.0.0.1"},
                                {"X-Forwarded-Proto", "http"},
                                {"X-Forwarded-Host", "127.0.0.1:8787"}}));
}

}  // namespace
}  // namespace platform
