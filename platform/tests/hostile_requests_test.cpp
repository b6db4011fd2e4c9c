// The platform's HTTP face against what a page of another site, another
// local user or a broken client sends: the whole server on a port of its
// own, spoken to byte by byte.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "crypto.hpp"
#include "http_api.hpp"
#include "raw_client.hpp"
#include "site_store.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr std::string_view kPage = "<p>hello from the site</p>\n";

class HostileRequests : public ::testing::Test {
 protected:
  HostileRequests()
      : settings_(make_settings(folder_.path())),
        store_(folder_.path() / "platform.db"),
        identity_(settings_, std::string(32, 'k')) {
    store_.with([](const Database& db) { ensure_project(db, "demo"); });
    ConnectionLimits limits;
    limits.head_deadline = 1s;
    limits.idle_deadline = 1s;
    api_ = std::make_unique<HttpApi>(store_, settings_, identity_, limits);
    settings_.port = api_->bind();
    settings_.public_base = "http://127.0.0.1:" + std::to_string(settings_.port);
    server_ = std::thread([this] { api_->serve(); });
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
  std::string site() const { return "site.demo.localhost:" + std::to_string(settings_.port); }

  std::string exchange(const std::string& request) {
    RawConnection connection(settings_.port);
    connection.send(request);
    return connection.read_until_closed();
  }

  testing::TempFolder folder_;
  Settings settings_;
  Store store_;
  Identity identity_;
  std::unique_ptr<HttpApi> api_;
  std::thread server_;
};

TEST_F(HostileRequests, AreRefusedOrAnsweredWithinBounds) {
  const std::string index_etag = "\"" + sha256_hex(kPage) + "\"";
  const std::string size = std::to_string(kPage.size());
  std::string many_ranges = "bytes=0-0";
  for (int i = 1; i < 500; ++i) many_ranges += "," + std::to_string(i % 20) + "-" + std::to_string(i % 20 + 5);
  const std::string token = "Authorization: Bearer svc\r\n";
  const std::string pair_body = R"({"login_hint":null})";
  const std::string pair = "POST /v1/auth/cli/pair HTTP/1.1\r\nHost: " + own() +
                           "\r\nContent-Length: " + std::to_string(pair_body.size()) + "\r\n";
  std::string fillers;
  for (int i = 0; i < 101; ++i) fillers += "X-Filler-" + std::to_string(i) + ": x\r\n";

  struct Case {
    std::string name;
    std::string request;
    std::string status;
    // Text the answer must hold, or must not (after a '!').
    std::vector<std::string> holds;
  };
  const std::vector<Case> cases{
      // A page of another site reaches 127.0.0.1 under a name of its own.
      {"a foreign Host", "GET /v1/orgs HTTP/1.1\r\nHost: attacker.example:" + std::to_string(settings_.port) + "\r\n" +
                             token,
       "421", {"!Local platform"}},
      {"no Host", "GET /v1/orgs HTTP/1.0\r\n" + token, "421", {}},
      {"the platform's name without its port", "GET /v1/orgs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token, "421", {}},
      {"localhost", "GET /v1/orgs HTTP/1.1\r\nHost: localhost:" + std::to_string(settings_.port) + "\r\n" + token,
       "200", {"Local platform"}},
      {"[::1]", "GET /v1/orgs HTTP/1.1\r\nHost: [::1]:" + std::to_string(settings_.port) + "\r\n" + token, "200", {}},
      {"a foreign Origin", "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://attacker.example\r\n" + token,
       "403", {"!Local platform"}},
      {"Origin null", "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: null\r\n" + token, "403", {}},
      {"an app's Origin on the API",
       "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://" + site() + "\r\n" + token, "403", {}},
      {"the platform's own Origin", "GET /v1/orgs HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://" + own() + "\r\n" + token,
       "200", {}},
      {"a text/plain body", pair + "Content-Type: text/plain\r\n\r\n" + pair_body, "415", {"!pairingId"}},
      {"a JSON body", pair + "Content-Type: application/json; charset=utf-8\r\n\r\n" + pair_body, "200", {"pairingId"}},
      // Apps live on hosts of their own, and only there.
      {"an app's host", "GET / HTTP/1.1\r\nHost: " + site() + "\r\n", "200", {std::string(kPage), "Accept-Ranges: bytes"}},
      {"an unknown app", "GET / HTTP/1.1\r\nHost: nope.demo.localhost:" + std::to_string(settings_.port) + "\r\n",
       "404", {}},
      {"a localhost name that is no app's",
       "GET /v1/orgs HTTP/1.1\r\nHost: demo.localhost:" + std::to_string(settings_.port) + "\r\n" + token, "404",
       {"!Local platform"}},
      {"the API on an app's host", "GET /v1/orgs HTTP/1.1\r\nHost: " + site() + "\r\n" + token, "404",
       {"!Local platform"}},
      {"sign-in on an app's host",
       "GET /v1/auth/cli/hrd?return_to=http%3A%2F%2F127.0.0.1%3A9%2Fcb HTTP/1.1\r\nHost: " + site() + "\r\n", "404",
       {"!Location"}},
      {"an app path on the API's host", "GET /apps/demo/site/ HTTP/1.1\r\nHost: " + own() + "\r\n", "404",
       {"!hello from the site"}},
      // Ranges.
      {"one range", "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=3-6\r\n", "206",
       {"Content-Range: bytes 3-6/" + size, "\r\n\r\n" + std::string(kPage.substr(3, 4)), "ETag: " + index_etag}},
      {"a range past the end", "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=" + size + "-\r\n", "416",
       {"Content-Range: bytes */" + size}},
      {"500 overlapping ranges", "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: " + many_ranges + "\r\n", "200",
       {"Content-Length: " + size, "!multipart"}},
      {"a range of another version", "GET / HTTP/1.1\r\nHost: " + site() + "\r\nRange: bytes=3-6\r\nIf-Range: \"old\"\r\n",
       "200", {"Content-Length: " + size}},
      {"a range of a JSON answer", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nRange: bytes=0-1\r\n", "200",
       {R"({"ok":true})"}},
      // Slow and flooding clients.
      {"a head that stalls", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nX-Slow: ", "408", {}},
      {"101 header lines", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\n" + fillers, "431", {}},
      {"a 64 KiB header", "GET /healthz HTTP/1.1\r\nHost: " + own() + "\r\nX-Big: " + std::string(64 * 1024, 'x') + "\r\n",
       "431", {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string answer =
        exchange(each.request + (each.request.ends_with("\r\n") ? "Connection: close\r\n\r\n" : ""));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + each.status + " ")) << answer.substr(0, 300);
    for (const std::string& text : each.holds) {
      if (text.starts_with('!'))
        EXPECT_EQ(answer.find(text.substr(1)), std::string::npos) << text << " in " << answer.substr(0, 300);
      else
        EXPECT_NE(answer.find(text), std::string::npos) << text << " not in " << answer.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace platform
