// The platform's HTTP face against what a page of another site, another
// local user or a broken client sends: the whole server on a port of its
// own, spoken to byte by byte.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api.hpp"
#include "crypto.hpp"
#include "http_api.hpp"
#include "raw_client.hpp"
#include "router.hpp"
#include "site_store.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// The body of the only file on the site. Its SHA-256 is the ETag, and its 27 bytes appear in
// Content-Length and Content-Range.
constexpr std::string_view kPage = "<p>hello from the site</p>\n";

class HostileRequests : public ::testing::Test {
 protected:
  // folder_ and settings_ are built before store_ and identity_, and runtime_'s default
  // initialiser runs before the body dereferences it.
  HostileRequests()
      : settings_(make_settings(folder_.path())),
        store_(folder_.path() / "platform.db"),
        identity_(settings_, std::string(32, 'k')) {
    store_.with([](const Database& db) { ensure_project(db, "demo"); });
    ConnectionLimits limits;
    // Short deadlines let the stalled-head case end with 408 after about a second.
    limits.head_deadline = 1s;
    limits.idle_deadline = 1s;
    api_ = std::make_unique<HttpApi>(store_, settings_, identity_, *runtime_, limits);
    // bind with port 0 returns the port that was actually chosen. It is stored before public_base,
    // own() and site() use it, and before the server thread starts.
    settings_.port = api_->bind();
    settings_.public_base = "http://127.0.0.1:" + std::to_string(settings_.port);
    // serve blocks until stop; the destructor calls stop and then joins this thread.
    server_ = std::thread([this] { api_->serve(); });
    // serve_site talks HTTP, so it runs only after the server is serving.
    serve_site();
  }
  ~HostileRequests() override {
    api_->stop();
    server_.join();
  }

  static Settings make_settings(const std::filesystem::path& dir) {
    Settings settings;
    settings.data_dir = dir;
    settings.port = 0;
    settings.service_token = "svc";
    return settings;
  }

  // The app `site` of project demo, Running with one file.
  void serve_site() {
    // The app is created through the API with the service token, then marked Running and given its
    // site in the store directly, so the static handler can serve version 1 without a build.
    const std::string spec = R"({"spec":{"name":"site","kind":"static","image":"x","httpPort":80}})";
    const std::string answer = exchange("POST /v1/projects/demo/apps HTTP/1.1\r\nHost: " + own() +
                                        "\r\nAuthorization: Bearer svc\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " +
                                        std::to_string(spec.size()) + "\r\nConnection: close\r\n\r\n" + spec);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 201 ")) << answer;
    store_.with([&](const Database& db) {
      Statement id = db.prepare("SELECT id FROM apps WHERE name = 'site'");
      ASSERT_TRUE(id.step());
      const std::string app_id = id.text(0);
      db.prepare("UPDATE apps SET phase = 'Running', replicas_ready = 1 WHERE id = ?").bind(1, app_id).run();
      const auto folder = site_folder(folder_.path(), app_id, 1);
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "index.html", std::ios::binary) << kPage;
      record_site(db, app_id, 1, UnpackedSite{{{"index.html", sha256_hex(kPage)}}, kPage.size()});
    });
  }

  std::string own() const { return "127.0.0.1:" + std::to_string(settings_.port); }
  // An app's host is <app>.<project>.localhost with the platform's port.
  std::string site() const { return "site.demo.localhost:" + std::to_string(settings_.port); }

  // Each request uses a new connection and reads until the server closes it. Requests either carry
  // Connection: close or end in an error answer, so the read ends.
  std::string exchange(const std::string& request) {
    RawConnection connection(settings_.port);
    connection.send(request);
    return connection.read_until_closed();
  }

  testing::TempFolder folder_;
  Settings settings_;
  Store store_;
  Identity identity_;
  std::unique_ptr<Runtime> runtime_ = make_narrated_runtime("tests");
  std::unique_ptr<HttpApi> api_;
  std::thread server_;
};

TEST_F(HostileRequests, AreRefusedOrAnsweredWithinBounds) {
  const std::string index_etag = "\"" + sha256_hex(kPage) + "\"";
  const std::string size = std::to_string(kPage.size());
  std::string many_ranges = "bytes=0-0";
  // 500 ranges, all inside the first 25 bytes of the 27-byte page: i = 1 gives 1-6, and i = 20
  // gives 0-5 again.
  for (int i = 1; i < 500; ++i) many_ranges += "," + std::to_string(i % 20) + "-" + std::to_string(i % 20 + 5);
  const std::string token = "Authorization: Bearer svc\r\n";
  const std::string pair_body = R"({"login_hint":null})";
  // The pair head is left open, so each case adds its own Content-Type and the blank line.
  const std::string pair = "POST /v1/auth/cli/pair HTTP/1.1\r\nHost: " + own() +
                           "\r\nContent-Length: " + std::to_string(pair_body.size()) + "\r\n";
  std::string fillers;
  // 101 filler lines plus Host go over the server's limit on header lines.
  for (int i = 0; i < 101; ++i) fillers += "X-Filler-" + std::to_string(i) + ": x\r\n";

  struct Case {
    std::string name;
    std::string request;
    std::string status;
    // Text the answer must hold, or must not (after a '!').
    std::vector<std::string> holds;
  };
  // Hosts must be the platform's own address with its port, localhost or [::1], or else an app's
  // host, which serves only that app. Origins other than the platform's own are refused. Request
  // bodies must be JSON. A single range gives 206 with the bytes "hell"; a range starting at the
  // size gives 416; too many ranges, or an If-Range that does not match, give the whole file; JSON
  // answers ignore Range. A stalled head times out, and heads that are too big are refused with
  // 431.
  const std::vector<Case> cases{
      // A page of another site reaches 127.0.0.1 under a name of its own.
      {"a foreign Host",
       "GET /v1/orgs HTTP/1.1\r\nHost: attacker.example:" + std::to_string(settings_.port) + "\r\n" + token,
       "421",
       {"!Local platform"}},
      {"no Host", "GET /v1/orgs HTTP/1.0\r\n" + token, "421", {}},
      {"the platform's name without its port", "GET /v1/orgs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token, "421", {}},
      {"localhost",
       "GET /v1/orgs HTTP/1.1\r\nHost: localhost:" + std::to_string(settings_.port) + "\r\n" + token,
       "200",
       {"Local platform"}},
      {"[::1]", "GET /v1/orgs HTTP/1.1\r\nHost: [::1]:" + std::to_string(settings_.port) + "\r\n" + token, "200", {}},
      {"a foreign Origin",
       "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://attacker.example\r\n" + token,
       "403",
       {"!Local platform"}},
      {"Origin null", "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: null\r\n" + token, "403", {}},
      {"an app's Origin on the API",
       "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://" + site() + "\r\n" + token,
       "403",
       {}},
      {"the platform's own Origin",
       "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://" + own() + "\r\n" + token,
       "200",
       {}},
      {"a text/plain body", pair + "Content-Type: text/plain\r\n\r\n" + pair_body, "415", {"!pairingId"}},
      {"a JSON body", pair + "Content-Type: application/json; charset=utf-8\r\n\r\n" + pair_body, "200", {"pairingId"}},
      // Apps live on hosts of their own, and only there.
      {"an app's host",
       "GET / HTTP/1.1\r\nHost: " + site() + "\r\n",
       "200",
       {std::string(kPage), "Accept-Ranges: bytes"}},
      {"an unknown app",
       "GET / HTTP/1.1\r\nHost: nope.demo.localhost:" + std::to_string(settings_.port) + "\r\n",
       "404",
       {}},
      {"a localhost name that is no app's",
       "GET /v1/orgs HTTP/1.1\r\nHost: demo.localhost:" + std::to_string(settings_.port) + "\r\n" + token,
       "404",
       {"!Local platform"}},
      {"the API on an app's host",
       "GET /v1/orgs HTTP/1.1\r\nHost: " + site() + "\r\n" + token,
       "404",
       {"!Local platform"}},
      {"sign-in on an app's host",
       "GET /v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A9%2Fcb HTTP/1.1\r\nHost: " + site() + "\r\n",
       "404",
       {"!Location"}},
      {"an app path on the API's host",
       "GET /apps/demo/site/ HTTP/1.1\r\nHost: " + own() + "\r\n",
       "404",
       {"!hello from the site"}},
      // Ranges.
      {"one range",
       "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=3-6\r\n",
       "206",
       {"Content-Range: bytes 3-6/" + size, "\r\n\r\n" + std::string(kPage.substr(3, 4)), "ETag: " + index_etag}},
      {"a range past the end",
       "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=" + size + "-\r\n",
       "416",
       {"Content-Range: bytes */" + size}},
      {"500 overlapping ranges",
       "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: " + many_ranges + "\r\n",
       "200",
       {"Content-Length: " + size, "!multipart"}},
      {"a range of another version",
       "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=3-6\r\nIf-Range: \"old\"\r\n",
       "200",
       {"Content-Length: " + size}},
      {"a range of a JSON answer",
       "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nRange: bytes=0-1\r\n",
       "200",
       {R"({"ok":true,"runtime":{"engine":"narrate","reason":"tests"}})"}},
      // Slow and flooding clients.
      {"a head that stalls", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nX-Slow: ", "408", {}},
      {"101 header lines", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\n" + fillers, "431", {}},
      {"a 64 KiB header",
       "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nX-Big: " + std::string(64 * 1024, 'x') + "\r\n",
       "431",
       {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Only a head that ends in CRLF gets Connection: close and the closing blank line. The stalled
    // case ends mid-header, so the server must time it out.
    const std::string answer =
        exchange(each.request + (each.request.ends_with("\r\n") ? "Connection: close\r\n\r\n" : ""));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + each.status + " ")) << answer.substr(0, 300);
    for (const std::string& text : each.holds) {
      // A leading '!' turns the check into a must-not-contain.
      if (text.starts_with('!'))
        EXPECT_EQ(answer.find(text.substr(1)), std::string::npos) << text << " in " << answer.substr(0, 300);
      else
        EXPECT_NE(answer.find(text), std::string::npos) << text << " not in " << answer.substr(0, 300);
    }
  }
}

// With manual approval nobody signs in by asking: not the browser sign-in,
// not by opening a pairing's page; only the owner's approval (what
// `tovak-platform approve` does) lets the waiting page go on.
TEST(ManualApproval, SignInsWaitForTheOwner) {
  // No server here: routes are called directly with a hand-made Request, and auto-approval is off.
  testing::TempFolder folder;
  Settings settings;
  settings.data_dir = folder.path();
  settings.public_base = "http://127.0.0.1:8787";
  settings.auto_approve_pairings = false;
  Store store(folder.path() / "platform.db");
  const Identity identity(settings, std::string(32, 'k'));
  const auto runtime = make_narrated_runtime("tests");
  const Services services{store, settings, identity, *runtime};
  const Routes routes = build_routes(services);
  // As the server hands it over: the query decoded into parameters.
  const auto get = [&](const std::string& target) {
    Request request{"GET", target, {{"Host", "127.0.0.1:8787"}}, {}, ""};
    // Every target here has a '?'. The query is split on '&', and each value is percent-decoded by
    // passing it through path_segments as a one-segment path. The min in remove_prefix empties the
    // query after its last pair.
    std::string_view query = std::string_view(target).substr(target.find('?') + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      const std::size_t equals = pair.find('=');
      request.query[std::string(pair.substr(0, equals))] =
          path_segments("/" + std::string(pair.substr(equals + 1)))->at(0);
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return handle_request(routes, services, request);
  };
  // Returns the first header of that name, or an empty string.
  const auto header = [](const Reply& reply, const std::string& name) {
    for (const auto& [key, value] : reply.headers)
      if (key == name) return value;
    return std::string();
  };

  const Reply asked = get("/v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A4711%2Fcb&login_hint=me%40x");
  EXPECT_EQ(asked.status, 200);
  // Asking alone yields neither a redirect nor a token.
  EXPECT_EQ(header(asked, "Location"), "");
  EXPECT_EQ(asked.html.find("token="), std::string::npos);
  const std::string refresh = header(asked, "Refresh");
  // The waiting page refreshes every 2 s to a continue URL that carries the pairing.
  ASSERT_TRUE(refresh.starts_with("2; url=/v1/auth/cli/hrd/continue?pairing=")) << refresh;
  const std::string again = refresh.substr(std::string("2; url=").size());
  // The pairing is the text between the first '=' and the first '&'. In
  // "/v1/auth/cli/hrd/continue?pairing=P&secret=…" that is P.
  const std::string pairing = again.substr(again.find('=') + 1, again.find('&') - again.find('=') - 1);
  // The page shows the owner the approve command for this pairing and account.
  EXPECT_NE(asked.html.find("approve " + pairing + " --account me@x"), std::string::npos) << asked.html;

  EXPECT_EQ(get(again).status, 200);
  EXPECT_EQ(header(get(again), "Location"), "");
  EXPECT_EQ(get("/v1/auth/cli/verify?pairing=" + pairing).status, 200) << "the pairing's page approves nothing";
  EXPECT_EQ(header(get(again), "Location"), "");
  // The continue URL with a wrong secret is refused with 403.
  EXPECT_EQ(
      get(again.substr(0, again.find("&secret=")) + "&secret=guess&return_to=http%3A%2F%2F127.0.0.1%3A9%2F").status,
      403);

  // Approval is written to the store directly, as the owner's command would.
  store.with([&](const Database& db) { approve_pairing(db, pairing, "me@x"); });
  const Reply approved = get(again);
  // Once approved, the continue URL redirects to return_to with a token and the percent-encoded
  // account.
  EXPECT_EQ(approved.status, 302);
  EXPECT_TRUE(header(approved, "Location").starts_with("http://127.0.0.1:4711/cb?token="))
      << header(approved, "Location");
  EXPECT_NE(header(approved, "Location").find("&account=me%40x"), std::string::npos);
  // After that single use the pairing is gone: continue gives 410 and verify gives 404.
  EXPECT_EQ(get(again).status, 410) << "a sign-in is used once";
  EXPECT_EQ(get("/v1/auth/cli/verify?pairing=" + pairing).status, 404);
}

}  // namespace
}  // namespace platform
