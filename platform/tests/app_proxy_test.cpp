// The app URL's parts: one exchange with a replica, against a replica
// played by the test; the connections kept for the next exchange; and which
// app a host names as the apps change.
#include "app_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "apps.hpp"
#include "loopback.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

// Accepts one connection, keeps what arrives until `request_end` is seen,
// then writes `answer` and closes.
class OneShotReplica {
 public:
  // The thread copies request_end and answer, because the constructor's parameters are gone by the
  // time it runs.
  OneShotReplica(std::string request_end, std::string answer) : listener_(testing::loopback_listener(port_)) {
    thread_ = std::thread([this, request_end, answer] {
      // Only one connection is ever accepted. A second client would wait unanswered until the
      // destructor closes the listener.
      const int client = ::accept(listener_, nullptr, nullptr);
      char buffer[4096];
      // Reading stops once the marker appears anywhere in what has arrived, or when the client
      // closes or recv fails. The answer is sent either way.
      while (received_.find(request_end) == std::string::npos) {
        const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(count));
      }
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // Joins only if received() has not already done so.
  ~OneShotReplica() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Blocks until the exchange is over, after which received_ is no longer written. It must be
  // called at most once, because it joins the thread.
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

// Serves any number of connections side by side, each request (a head,
// and a body of its Content-Length) with the next of the scripted answers.
class KeepAliveReplica {
 public:
  // What the replica does with the connection once the answer has been sent.
  enum class Then { stay_open, close };
  struct Answer {
    // A constructor, not brace-initialised members: GCC 12 at -O3 warns that
    // strings of aggregates in an initializer list may be used uninitialised.
    Answer(std::string answer_bytes = "", Then answer_then = Then::stay_open)  // NOLINT: implicit, for the tables
        : bytes(std::move(answer_bytes)), then(answer_then) {}
    // Empty: the connection closes without an answer.
    std::string bytes;
    Then then;
  };

  // The whole script is shared by all connections. Each complete request, on whichever connection,
  // takes the next answer.
  explicit KeepAliveReplica(std::vector<Answer> answers)
      : listener_(testing::loopback_listener(port_)), answers_(std::move(answers)) {
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stopping_ makes serve() leave its loop within one 20 ms poll. The remaining
  // connections are closed only after the join, so serve() no longer touches open_.
  ~KeepAliveReplica() {
    stopping_ = true;
    thread_.join();
    for (const Connection& connection : open_) ::close(connection.fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  // The connection (counted from 0 in the order accepted) of each request.
  std::vector<int> request_connections() const {
    // requests_ is written by the serving thread, so reads take the same lock.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // fd is set to -1 to mark a connection for removal after the current pass; number is its place
  // in the order of accepting.
  struct Connection {
    int fd;
    int number;
    std::string received;
  };

  // One thread polls everything. Entry 0 is the listener, and entry i is open_[i - 1].
  void serve() {
    int accepted = 0;
    while (!stopping_) {
      std::vector<pollfd> entries{{listener_, POLLIN, 0}};
      for (const Connection& connection : open_) entries.push_back({connection.fd, POLLIN, 0});
      // The 20 ms timeout makes the loop check stopping_ regularly. A timeout or poll error just
      // starts the next pass.
      if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
      // The new connection is appended after entries was built, so it has no entry in this pass
      // and the index pairing of entries and open_ stays right. It is polled from the next pass
      // on.
      if ((entries[0].revents & POLLIN) != 0) open_.push_back({::accept(listener_, nullptr, nullptr), accepted++, {}});
      for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].revents == 0) continue;
        Connection& connection = open_[i - 1];
        char buffer[4096];
        // recv returning 0 means the client closed its side. The connection is then closed here
        // too.
        const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (count <= 0 || !answer(connection, std::string_view(buffer, static_cast<std::size_t>(count)))) {
          ::close(connection.fd);
          connection.fd = -1;
        }
      }
      // Removal waits until after the loop so that open_[i - 1] keeps matching entries[i]
      // throughout the pass.
      std::erase_if(open_, [](const Connection& connection) { return connection.fd < 0; });
    }
  }

  // Answers the whole requests received so far; false to close.
  bool answer(Connection& connection, std::string_view bytes) {
    connection.received += bytes;
    for (;;) {
      // A blank line ends the request head. Without one, the request is still incomplete, so the
      // replica waits for more.
      const std::size_t end = connection.received.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::size_t length = 0;
      // Looks only inside the head for the exact spelling "Content-Length: ", then reads the
      // digits after its 16 characters. For example, "Content-Length: 4\r\n" gives 4, and a head
      // without that header gives a body of 0 bytes.
      if (const std::size_t at = connection.received.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(connection.received.substr(at + 16));
      // The body has not fully arrived. Keep the bytes and wait for the next recv.
      if (connection.received.size() < end + 4 + length) return true;
      // Drops this request, so a pipelined next one is parsed on the next turn of the loop.
      connection.received.erase(0, end + 4 + length);
      Answer next;
      {
        const std::lock_guard lock(mutex_);
        // The request is recorded even when no answer is left, so request_connections also shows
        // requests the replica refused.
        requests_.push_back(connection.number);
        if (answers_.empty()) return false;
        next = answers_.front();
        answers_.erase(answers_.begin());
      }
      // An empty answer closes the connection without sending anything, which acts like a replica
      // that went away.
      if (next.bytes.empty()) return false;
      (void)::send(connection.fd, next.bytes.data(), next.bytes.size(), MSG_NOSIGNAL);
      if (next.then == Then::close) return false;
    }
  }

  // Before the descriptor: making it sets the port.
  int port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::vector<Connection> open_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<int> requests_;
  std::thread thread_;
};

// read_body returns an empty piece once the body has ended.
std::string whole_body(Upstream& upstream) {
  std::string body;
  for (std::string piece = upstream.read_body(); !piece.empty(); piece = upstream.read_body()) body += piece;
  return body;
}

// Every Upstream gets this timeout, so a test that goes wrong fails instead of hanging.
constexpr std::chrono::seconds kTimeout{5};

TEST(AppProxy, AnUploadOfUnknownLengthGoesInChunksAndAChunkedAnswerComesBackWhole) {
  // The replica stops reading at the terminating chunk. Its answer begins with a 100 Continue that
  // read_head must skip, and its second chunk carries an extension (";ext=1") that the chunk
  // parser must ignore.
  OneShotReplica replica("0\r\n\r\n",
                         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: keep-alive\r\nX-App: yes\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
  ReplicaConnections connections;
  Upstream upstream(connections, {"web", replica.port()}, "PUT", "/files/a?b=c",
                    {{"Host", "web.demo.localhost"}, {"X-Custom", "1"}}, std::nullopt, kTimeout);
  upstream.send_body("first ");
  upstream.send_body("second");
  upstream.finish_body();
  const UpstreamHead head = upstream.read_head();
  EXPECT_EQ(head.status, 201);
  // Only X-App comes through. Transfer-Encoding and Connection are connection-level headers and
  // stay behind.
  EXPECT_EQ(forwarded_response_headers(head.headers), (Headers{{"X-App", "yes"}}));
  EXPECT_EQ(whole_body(upstream), "hello, world");
  // With no length given (nullopt), the body goes out chunked, one chunk per send_body call. "6"
  // is the hex size of the 6-byte pieces.
  EXPECT_EQ(replica.received(),
            "PUT /files/a?b=c HTTP/1.1\r\nHost: web.demo.localhost\r\nX-Custom: 1\r\nTransfer-Encoding: chunked\r\n"
            "\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n");
}

TEST(AppProxy, AnAnswerOfKnownLengthEndsThereAndOneCutShortOrOfUnsureLengthIsAnError) {
  ReplicaConnections connections;
  // The answer announces 3 bytes, so exactly 3 are read and the trailing EXTRA is left unread.
  OneShotReplica whole("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA");
  Upstream first(connections, {"web", whole.port()}, "GET", "/", {}, std::nullopt, kTimeout);
  first.read_head();
  EXPECT_EQ(first.body_length(), 3u);
  EXPECT_EQ(whole_body(first), "abc");

  // The answer announces 10 bytes, but only 3 arrive before the replica closes. The first read
  // returns them, and the next read throws.
  OneShotReplica cut("\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  Upstream second(connections, {"web", cut.port()}, "GET", "/", {}, std::nullopt, kTimeout);
  second.read_head();
  EXPECT_EQ(second.read_body(), "abc");
  EXPECT_THROW(second.read_body(), std::runtime_error);

  // The first line is not an HTTP status line, so read_head throws.
  OneShotReplica not_http("\r\n\r\n", "SSH-2.0-OpenSSH\r\n");
  Upstream third(connections, {"web", not_http.port()}, "GET", "/", {}, std::nullopt, kTimeout);
  EXPECT_THROW(third.read_head(), std::runtime_error);

  // A duplicated, non-numeric, negative or empty Content-Length leaves the length unsure, and each
  // is refused in read_head.
  for (const std::string lengths : {"Content-Length: 3\r\nContent-Length: 4\r\n", "Content-Length: 3x\r\n",
                                    "Content-Length: -3\r\n", "Content-Length:\r\n"}) {
    SCOPED_TRACE(lengths);
    OneShotReplica unsure("\r\n\r\n", "HTTP/1.1 200 OK\r\n" + lengths + "\r\nabcd");
    Upstream upstream(connections, {"web", unsure.port()}, "GET", "/", {}, std::nullopt, kTimeout);
    EXPECT_THROW(upstream.read_head(), std::runtime_error);
  }
}

TEST(AppProxy, HopByHopHeadersStayBehindAndTheForwardedOnesAreThePlatforms) {
  const Headers forwarded = forwarded_request_headers({{"Host", "127.0.0.1:8787"},
                                                       {"connection", "keep-alive"},
                                                       {"Transfer-Encoding", "chunked"},
                                                       {"X-Forwarded-For", "6.6.6.6"},
                                                       {"Cookie", "a=b"},
                                                       {"Upgrade", "websocket"}});
  // Host and Cookie keep their place. Connection, Transfer-Encoding and Upgrade are dropped, and
  // the X-Forwarded-* headers are appended carrying the platform's values.
  EXPECT_EQ(forwarded, (Headers{{"Host", "127.0.0.1:8787"},
                                {"Cookie", "a=b"},
                                {"X-Forwarded-For", "127.0.0.1"},
                                {"X-Forwarded-Proto", "http"},
                                {"X-Forwarded-Host", "127.0.0.1:8787"}}));
}

// An exchange from start to end, the way the app URL makes it.
std::string exchange(ReplicaConnections& connections, int port, const std::string& method = "GET",
                     const std::string& body = {}, const std::string& app = "web") {
  // A length is given only for a non-empty body, so a plain GET announces no body.
  Upstream upstream(connections, {app, port}, method, "/", {{"Host", "web.demo.localhost"}},
                    body.empty() ? std::nullopt : std::optional<std::uint64_t>(body.size()), kTimeout);
  upstream.send_body(body);
  upstream.finish_body();
  const UpstreamHead head = upstream.read_head();
  return std::to_string(head.status) + " " + whole_body(upstream);
}

TEST(AppProxy, AConnectionIsKeptForTheNextRequestOnlyWhenItsAnswerEndedCleanlyAndTheReplicaKeepsIt) {
  using Then = KeepAliveReplica::Then;
  // A complete answer of known length, which lets the connection be reused.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    std::string name;
    KeepAliveReplica::Answer first;
    // The replica's connection of the second request.
    std::vector<int> connections;
  };
  // Each case gives the first answer and the replica connection numbers of the requests that
  // follow. {0, 0} means the connection was kept and reused, and {0, 1} means the second request
  // needed a new one.
  const std::vector<Case> cases{
      {"an answer of known length", {ok}, {0, 0}},
      {"a chunked answer with trailers",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n"},
       {0, 0}},
      {"an answer to close the connection",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
       {0, 1}},
      {"an HTTP/1.0 answer", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {0, 1}},
      {"an answer until the connection closes", {"HTTP/1.1 200 OK\r\n\r\nok", Then::close}, {0, 1}},
      {"chunks and a length at once",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
       {0, 1}},
      {"bytes past the announced length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200"}, {0, 1}},
      // Closed after its answer, before the next request takes it.
      {"a connection the replica closed while it was kept", {ok, Then::close}, {0, 1}},
      // Taken and sent on before the replica's close arrives: the request
      // goes again on a new connection.
      {"a connection the replica closes as the next request arrives", {ok}, {0, 0, 1}},
  };
  for (const Case& kind : cases) {
    SCOPED_TRACE(kind.name);
    std::vector<KeepAliveReplica::Answer> answers{kind.first, {ok}};
    // For the three-entry case, an empty answer that closes is inserted second. The replica then
    // drops the reused connection on the second request without answering, and the retry lands on
    // connection 1, where it gets ok.
    if (kind.connections.size() == 3) answers.insert(answers.begin() + 1, {"", Then::close});
    KeepAliveReplica replica(answers);
    ReplicaConnections connections;
    EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
    EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
    EXPECT_EQ(replica.request_connections(), kind.connections);
    // In every case, exactly one connection is left idle after the two exchanges.
    EXPECT_EQ(connections.idle(), 1u);
  }
}

TEST(AppProxy, OnlyARequestThatCanGoAgainTakesAKeptConnectionAndAnAnswerLeftUnreadIsNotKept) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Five answers for five requests, in order. The fourth carries a 5-byte body that the abandoned
  // request never reads.
  KeepAliveReplica replica({{ok}, {ok}, {ok}, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, {ok}});
  ReplicaConnections connections;
  EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
  // A POST is never sent twice: it opens a connection of its own, kept
  // afterwards beside the first, and the next GET takes the newer one.
  EXPECT_EQ(exchange(connections, replica.port(), "POST", "data"), "200 ok");
  EXPECT_EQ(connections.idle(), 2u);
  EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
  {
    // The client went away before the body.
    Upstream left(connections, {"web", replica.port()}, "GET", "/", {}, std::nullopt, kTimeout);
    // The body is finished without sending anything, then the head is read and the Upstream is
    // destroyed with its body unread.
    left.finish_body();
    EXPECT_EQ(left.read_head().status, 200);
  }
  // The connection holding an unread answer is dropped instead of kept, leaving one idle
  // connection.
  EXPECT_EQ(connections.idle(), 1u);
  EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
  // The trace: the GET opens 0, the POST opens 1, the GET takes the newer connection 1, the
  // abandoned GET also takes 1, which is then dropped, and the last GET falls back to 0.
  EXPECT_EQ(replica.request_connections(), (std::vector<int>{0, 1, 1, 1, 0}));
}

TEST(AppProxy, AnAnswerBrokenOffOnAKeptConnectionIsAnErrorAndTheRequestIsNotSentAgain) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The second answer is a head cut off mid-line, after which the replica closes.
  KeepAliveReplica replica({{ok}, {"HTTP/1.1 200 OK\r\nContent-Le", KeepAliveReplica::Then::close}, {ok}});
  ReplicaConnections connections;
  EXPECT_EQ(exchange(connections, replica.port()), "200 ok");
  EXPECT_THROW(exchange(connections, replica.port()), std::runtime_error);
  // Only two requests reached the replica, so the broken exchange was not retried. No connection
  // is kept afterwards.
  EXPECT_EQ(replica.request_connections(), (std::vector<int>{0, 0}));
  EXPECT_EQ(connections.idle(), 0u);
}

TEST(AppProxy, AConnectionKeptForOneAppIsNeverTakenForAnotherOnTheSamePort) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  KeepAliveReplica replica({{ok}, {ok}, {ok}});
  ReplicaConnections connections;
  EXPECT_EQ(exchange(connections, replica.port(), "GET", {}, "first"), "200 ok");
  EXPECT_EQ(exchange(connections, replica.port(), "GET", {}, "second"), "200 ok");
  EXPECT_EQ(exchange(connections, replica.port(), "GET", {}, "first"), "200 ok");
  // "second" opens connection 1 even though the port is the same, and "first" gets its own
  // connection 0 back.
  EXPECT_EQ(replica.request_connections(), (std::vector<int>{0, 1, 0}));
}

// Runs web and worker apps, with the ready ports the test gives.
class PortsRuntime : public Runtime {
 public:
  std::string name() const override { return "test"; }
  std::string reason() const override { return "tests"; }
  // A spec without a kind counts as a web app.
  bool runs_itself(const Json& spec) const override {
    const std::string kind = spec.value("kind", "web");
    return kind == "web" || kind == "worker";
  }
  void converge(std::int64_t) override {}
  // An app the test never gave ports has no ready replicas.
  std::vector<int> endpoints(const std::string& app_id) const override {
    const std::lock_guard lock(mutex_);
    const auto found = ports.find(app_id);
    return found == ports.end() ? std::vector<int>{} : found->second;
  }
  void stop_all(std::int64_t) override {}

  void set_ports(const std::string& app_id, std::vector<int> ready) {
    const std::lock_guard lock(mutex_);
    ports[app_id] = std::move(ready);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<int>> ports;
};

TEST(AppProxy, AHostLeadsToTheAppItNamesAfterEveryDeployRollbackScaleAndDestroy) {
  testing::TempFolder folder;
  Settings settings;
  settings.data_dir = folder.path();
  settings.port = 8787;
  settings.public_base = "http://127.0.0.1:8787";
  settings.service_token = "svc";
  Store store(folder.path() / "platform.db");
  store.with([](const Database& db) { ensure_project(db, "demo"); });
  const Identity identity(settings, std::string(32, 'k'));
  PortsRuntime runtime;
  const Services services{store, settings, identity, runtime};
  const Routes routes = build_routes(services);
  // Every call is expected to succeed with a status below 300. The reply body is returned for the
  // caller to read.
  const auto call = [&](const std::string& method, const std::string& target, const Json& body) {
    const Request request{
        method,
        target,
        {{"Host", "127.0.0.1:8787"}, {"Authorization", "Bearer svc"}, {"Content-Type", "application/json"}},
        {},
        body.dump()};
    const Reply reply = handle_request(routes, services, request);
    EXPECT_LT(reply.status, 300) << method << " " << target << ": " << reply.body.dump();
    return reply.body;
  };
  const auto deploy = [&](const std::string& name, const std::string& kind) {
    Json spec{{"name", name}, {"kind", kind}, {"image", "acme/" + name + ":1"}};
    // Only web apps get an httpPort, so a worker is deployed without one.
    if (kind != "worker") spec["httpPort"] = 8080;
    return call("POST", "/v1/projects/demo/apps", Json{{"spec", spec}})["metadata"]["id"].get<std::string>();
  };

  ProxiedApps proxied(services);
  const std::string web = "web.demo.localhost:8787";
  // The app a host leads to, by the name the test gave it, and its ready
  // replicas' ports in order.
  std::map<std::string, std::string> names;
  // Describes where a host leads: the app's test name followed by its sorted ports. It also checks
  // that the path and query come through unchanged.
  const auto route = [&](const std::string& host) -> std::string {
    const auto target = proxied.target(host, "/a?b=c");
    if (!target) return "not proxied";
    EXPECT_EQ(target->target, "/a?b=c");
    std::vector<int> ports = target->ports;
    std::sort(ports.begin(), ports.end());
    // An id the test never named reads as an empty name.
    std::string text = names[target->app_id];
    for (const int port : ports) {
      text += ' ';
      text += std::to_string(port);
    }
    return text;
  };
  std::string first;
  std::string second;
  // Each change is followed by the route it must lead to: one read from
  // before the change would lead elsewhere.
  struct Step {
    std::string change;
    std::function<void()> make;
    std::string route;
  };
  const std::vector<Step> steps{
      {"nothing deployed", [] {}, "not proxied"},
      {"deployed, no replica ready (503)",
       [&] {
         first = deploy("web", "web");
         names[first] = "first";
         // A static app is deployed beside the web app, but its host is never proxied, as checked
         // after the steps.
         deploy("site", "static");
       },
       "first"},
      {"a replica ready", [&] { runtime.set_ports(first, {1001}); }, "first 1001"},
      {"scaled to two, both ready",
       [&] {
         call("PATCH", "/v1/projects/demo/apps/" + first, Json{{"spec", {{"replicas", 2}}}});
         runtime.set_ports(first, {1001, 1002});
       },
       "first 1001 1002"},
      {"a replica unready", [&] { runtime.set_ports(first, {1002}); }, "first 1002"},
      {"a new version of a kind without a URL", [&] { deploy("web", "worker"); }, "not proxied"},
      {"rolled back to the web version",
       [&] {
         call("POST", "/v1/projects/demo/apps/" + first + "/rollback", Json{{"spec", {{"toVersion", 1}}}});
       },
       "first 1002"},
      {"destroyed and gone from the store (the runtime's last step)",
       [&] {
         call("DELETE", "/v1/projects/demo/apps/" + first, Json::object());
         // DELETE alone marks the app Terminating. delete_app then removes its row as the
         // runtime's last step would, and the step expects "not proxied" after both.
         store.with([&](const Database& db) { delete_app(db, first, now_ns()); });
       },
       "not proxied"},
      {"a new app of the same name",
       [&] {
         second = deploy("web", "web");
         names[second] = "second";
       },
       "second"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    EXPECT_EQ(route(web), step.route);
    // The host is matched without regard to case.
    EXPECT_EQ(route("WEB.demo.localhost:8787"), step.route);
  }
  EXPECT_NE(first, second);
  // Hosts that are not proxied: a static app's host, a host in another project, and the platform's
  // own address.
  for (const std::string host : {"site.demo.localhost:8787", "web.other.localhost:8787", "127.0.0.1:8787"})
    EXPECT_EQ(route(host), "not proxied") << host;

  // Each request starts at the next ready replica.
  runtime.set_ports(second, {1001, 1002});
  // Successive requests start at alternating replicas. With two ready ports, the second target
  // differs from the first and the third matches the first again.
  const int one = proxied.target(web, "/")->ports.front();
  EXPECT_NE(proxied.target(web, "/")->ports.front(), one);
  EXPECT_EQ(proxied.target(web, "/")->ports.front(), one);
}

}  // namespace
}  // namespace platform
