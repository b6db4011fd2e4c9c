// The route table called in-process: apps and project resources as the
// client drives them, with the status codes and details it relies on.
#include "api.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace platform {
namespace {

// Each test builds a fresh temporary data folder, database, runtime and route table, with project
// "demo" already created. All requests go through handle_request in-process, without any socket.
class ApiTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared below, not the order written here.
  // folder_ comes first, so its path exists before settings_ and store_ use it.
  ApiTest()
      : settings_(make_settings(folder_.path())),
        store_(folder_.path() / "platform.db"),
        identity_(settings_, std::string(32, 'k')),
        runtime_(make_narrated_runtime("tests")),
        services_{store_, settings_, identity_, *runtime_},
        routes_(build_routes(services_)) {
    // Every route under /v1/projects/demo needs the project. ensure_project also adds its default
    // 'paas' network, which a later test reads back.
    store_.with([](const Database& db) { ensure_project(db, "demo"); });
  }

  static Settings make_settings(const std::filesystem::path& dir) {
    Settings settings;
    settings.data_dir = dir;
    settings.public_base = "http://127.0.0.1:8787";
    // The bearer token that call() sends unless told otherwise.
    settings.service_token = "svc";
    return settings;
  }

  // A null body sends no body and no Content-Type header. An empty token sends no Authorization
  // header, which is how the 401 cases are made.
  Reply call(const std::string& method, const std::string& target, const Json& body = nullptr,
             const std::string& token = "svc") {
    Request request{method, target, {{"Host", "127.0.0.1:8787"}}, {}, body.is_null() ? "" : body.dump()};
    if (!body.is_null()) request.headers.emplace_back("Content-Type", "application/json");
    // The header name is lower-case here, while the hand-built request below spells it
    // Authorization. Both spellings must be accepted for these tests to pass.
    if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
    return handle_request(routes_, services_, request);
  }

  // Returns metadata.id from the reply. The tests expect 201 for the first deploy of a name and
  // 200 for a redeploy of the same name.
  std::string deploy(const Json& spec, int expected_status) {
    const Reply reply = call("POST", "/v1/projects/demo/apps", Json{{"spec", spec}});
    EXPECT_EQ(reply.status, expected_status) << reply.body.dump();
    return reply.body["metadata"]["id"].get<std::string>();
  }

  // Reads the database directly, under the store's lock, instead of going through the API.
  std::int64_t audit_rows() {
    return store_.with([](const Database& db) {
      Statement count = db.prepare("SELECT count(*) FROM log_rows WHERE audit = 1");
      count.step();
      return count.integer(0);
    });
  }

  // A minimal valid web spec. Tests vary only the image to make a new version of the same app.
  static Json web(const std::string& image) {
    return Json{{"name", "web"}, {"kind", "web"}, {"image", image}, {"httpPort", 8080}, {"replicas", 1}};
  }

  testing::TempFolder folder_;
  Settings settings_;
  Store store_;
  Identity identity_;
  std::unique_ptr<Runtime> runtime_;
  Services services_;
  Routes routes_;
};

TEST_F(ApiTest, EveryDeployIsANewVersionAndARollbackIsANewDeploymentOfAnOldSnapshot) {
  const std::string id = deploy(web("acme/web:1"), 201);
  // A second deploy under the name "web" is a new version of the same app, so the reply is 200,
  // not 201.
  deploy(web("acme/web:2"), 200);
  const std::string app = "/v1/projects/demo/apps/" + id;

  const Reply deployments = call("GET", app + "/deployments");
  ASSERT_EQ(deployments.status, 200);
  // Deployments are listed newest first. Version 2 is rolling and version 1 is marked superseded.
  EXPECT_EQ(deployments.body[0]["version"], 2);
  EXPECT_EQ(deployments.body[0]["outcome"], "rolling");
  EXPECT_EQ(deployments.body[1]["outcome"], "superseded");
  EXPECT_EQ(call("GET", app).body["status"]["url"], "http://web.demo.localhost:8787/");

  // Rolling back to 1 makes a new version 3 carrying version 1's spec. That is why currentVersion
  // reads 3 and the image is acme/web:1.
  const Reply rolled = call("POST", app + "/rollback", Json{{"spec", {{"toVersion", 1}}}});
  ASSERT_EQ(rolled.status, 200) << rolled.body.dump();
  EXPECT_EQ(rolled.body["status"]["currentVersion"], 3);
  EXPECT_EQ(rolled.body["spec"]["image"], "acme/web:1");
  EXPECT_EQ(call("GET", app + "/deployments").body[0]["rollbackOf"], 1);
  // Rolling back to the current version is a conflict (409), and rolling back to a version that
  // never existed is 404.
  EXPECT_EQ(call("POST", app + "/rollback", Json{{"spec", {{"toVersion", 3}}}}).status, 409);
  EXPECT_EQ(call("POST", app + "/rollback", Json{{"spec", {{"toVersion", 99}}}}).status, 404);
  // Nothing succeeded yet, so there is nothing to go back to by default.
  EXPECT_EQ(call("POST", app + "/rollback", Json{{"spec", {{"toVersion", nullptr}}}}).status, 409);

  const Reply scaled = call("PATCH", app, Json{{"spec", {{"replicas", 3}, {"size", "small-2"}}}});
  EXPECT_EQ(scaled.body["spec"]["replicas"], 3);
  EXPECT_EQ(scaled.body["spec"]["size"], "small-2");
  // A PATCH whose spec changes nothing is refused with 422.
  EXPECT_EQ(call("PATCH", app, Json{{"spec", Json::object()}}).status, 422);

  // DELETE is accepted with 202 and leaves the app visible as Terminating. While it is there,
  // deploying the same name conflicts with 409.
  EXPECT_EQ(call("DELETE", app).status, 202);
  EXPECT_EQ(call("GET", app).body["status"]["phase"], "Terminating");
  EXPECT_EQ(call("POST", "/v1/projects/demo/apps", Json{{"spec", web("acme/web:3")}}).status, 409);
  EXPECT_EQ(call("GET", "/v1/projects/demo/apps/app-nope").status, 404);
  EXPECT_EQ(call("GET", "/v1/projects/nope/apps").status, 404);
}

TEST_F(ApiTest, SpecsAndRunsThatCannotRunAreRefusedWithTheReason) {
  struct Case {
    Json spec;
    std::string detail;
  };
  // Each case pairs a bad spec with a part of the expected detail. The test matches with find, so
  // the message may say more around it.
  const std::vector<Case> cases{
      {{{"name", "Web"}, {"image", "a:1"}, {"httpPort", 80}}, "app name 'Web' must be a DNS label"},
      {{{"name", "web"}, {"httpPort", 80}}, "`image` is required"},
      {{{"name", "web"}, {"image", "a:1"}, {"kind", "batch"}, {"httpPort", 80}}, "unknown kind 'batch'"},
      {{{"name", "web"}, {"image", "a:1"}}, "a web app needs httpPort"},
      {{{"name", "web"}, {"image", "a:1"}, {"httpPort", 70000}}, "httpPort must be a TCP port"},
      {{{"name", "web"}, {"image", "a:1"}, {"httpPort", 80}, {"replicas", 21}}, "replicas must be between 0 and 20"},
      {{{"name", "web"}, {"image", "a:1"}, {"httpPort", 80}, {"env", {{"A", 1}}}}, "env A must be a string"},
      {{{"name", "web"}, {"image", "a:1"}, {"httpPort", 80}, {"env", {{"A\nB", "1"}}}},
       "is not an environment variable"},
  };
  for (const Case& bad : cases) {
    const Reply reply = call("POST", "/v1/projects/demo/apps", Json{{"spec", bad.spec}});
    EXPECT_EQ(reply.status, 422) << bad.spec.dump();
    EXPECT_NE(reply.body["detail"].get<std::string>().find(bad.detail), std::string::npos) << reply.body.dump();
  }
  // A body without spec is 400, a malformed request, rather than 422, an invalid spec.
  EXPECT_EQ(call("POST", "/v1/projects/demo/apps", Json{{"nospec", 1}}).status, 400);

  const std::string id = deploy(web("acme/web:1"), 201);
  const std::string runs = "/v1/projects/demo/apps/" + id + "/runs";
  // A command given as one string is refused. It must be an array, as the next request shows.
  EXPECT_EQ(call("POST", runs, Json{{"spec", {{"command", "ls -l"}}}}).status, 422);
  const Reply started = call("POST", runs, Json{{"spec", {{"command", {"echo", "hi"}}}}});
  ASSERT_EQ(started.status, 201);
  // The run takes the app's current image without being told it.
  EXPECT_EQ(started.body["image"], "acme/web:1");
  EXPECT_EQ(call("GET", runs).body[0]["status"], "Running");
}

TEST_F(ApiTest, RequestsAreRoutedCheckedAndAudited) {
  EXPECT_EQ(call("GET", "/v1/projects/demo/apps", nullptr, "").status, 401);
  EXPECT_EQ(call("GET", "/v1/projects/demo/apps", nullptr, "wrong").status, 401);
  EXPECT_EQ(call("GET", "/v1/nothing-here").status, 404);
  EXPECT_EQ(call("PUT", "/v1/projects/demo/apps").status, 405);
  // %zz is not a valid percent-escape, so the path cannot be decoded and the request gets 400.
  EXPECT_EQ(call("GET", "/v1/projects/demo%zz/apps").status, 400);
  // Built by hand because call() always serialises a Json body, while this one sends raw text that
  // is not JSON.
  Request broken{"POST",
                 "/v1/projects/demo/secrets",
                 {{"Host", "127.0.0.1:8787"}, {"Authorization", "Bearer svc"}, {"Content-Type", "application/json"}},
                 {},
                 "{not json"};
  EXPECT_EQ(handle_request(routes_, services_, broken).status, 400);
  EXPECT_TRUE(call("GET", "/v1/openapi.json").body["paths"].contains("/v1/projects/{project}/apps/{app}/runs"));

  // The count is read after the fixture's setup. Deploying must add exactly one audit row, and the
  // list GET must add none.
  const std::int64_t before = audit_rows();
  deploy(web("acme/web:1"), 201);
  call("GET", "/v1/projects/demo/apps");
  EXPECT_EQ(audit_rows(), before + 1) << "a change leaves one audit row, a read none";
}

TEST_F(ApiTest, SecretsKeepTheirValuesUntilRevealed) {
  const std::string secrets = "/v1/projects/demo/secrets";
  // The keys are given out of order, B then A, to show that listings sort them.
  const Reply created =
      call("POST", secrets, Json{{"spec", {{"name", "app-web"}, {"data", {{"B", "2"}, {"A", "1"}}}}}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // The creation reply never carries the values.
  EXPECT_FALSE(created.body.contains("data"));
  const std::string id = created.body["metadata"]["id"];
  // The list shows only the key names, sorted.
  EXPECT_EQ(call("GET", secrets).body[0]["spec"]["keys"], Json::parse(R"(["A","B"])"));
  EXPECT_EQ(call("POST", secrets + "/" + id + "/reveal", Json::object()).body["data"],
            Json::parse(R"({"A":"1","B":"2"})"));

  // A duplicate name gives 409. A key starting with a digit, or a value that is not a string,
  // gives 422.
  EXPECT_EQ(call("POST", secrets, Json{{"spec", {{"name", "app-web"}, {"data", {{"A", "1"}}}}}}).status, 409);
  EXPECT_EQ(call("POST", secrets, Json{{"spec", {{"name", "x"}, {"data", {{"1A", "1"}}}}}}).status, 422);
  EXPECT_EQ(call("POST", secrets, Json{{"spec", {{"name", "x"}, {"data", {{"A", 1}}}}}}).status, 422);

  // PATCH replaces the whole data set, so afterwards only C is left and A and B are gone.
  EXPECT_EQ(call("PATCH", secrets + "/" + id, Json{{"spec", {{"data", {{"C", "3"}}}}}}).status, 200);
  // Reveal works with no body at all, as well as with the empty object used above.
  EXPECT_EQ(call("POST", secrets + "/" + id + "/reveal").body["data"], Json::parse(R"({"C":"3"})"));
  EXPECT_EQ(call("DELETE", secrets + "/" + id).status, 204);
  EXPECT_EQ(call("POST", secrets + "/" + id + "/reveal").status, 404);
}

TEST_F(ApiTest, DomainsAndDatabasesKeepTheirRules) {
  const std::string domains = "/v1/projects/demo/apps/" + deploy(web("acme/web:1"), 201) + "/domains";
  // A custom hostname starts with dnsState "pending". The same hostname again is a conflict.
  EXPECT_EQ(call("POST", domains, Json{{"spec", {{"hostname", "shop.example.com"}}}}).body["dnsState"], "pending");
  EXPECT_EQ(call("POST", domains, Json{{"spec", {{"hostname", "shop.example.com"}}}}).status, 409);
  EXPECT_EQ(call("POST", domains, Json{{"spec", {{"hostname", "Not A Host"}}}}).status, 422);
  // The app's default domain cannot be removed. It is listed first, as web.demo.localhost.
  EXPECT_EQ(call("DELETE", domains + "/default").status, 409);
  EXPECT_EQ(call("GET", domains).body[0]["hostname"], "web.demo.localhost");

  const std::string instances = "/v1/projects/demo/service-instances";
  const Reply ordered = call("POST", instances, Json{{"spec", {{"name", "orders"}, {"offering", "postgres"}}}});
  ASSERT_EQ(ordered.status, 201) << ordered.body.dump();
  EXPECT_EQ(ordered.body["status"]["phase"], "Provisioning");
  EXPECT_EQ(call("POST", instances, Json{{"spec", {{"name", "orders"}, {"offering", "postgres"}}}}).status, 409);
  // An offering other than postgres is refused, as is a postgres persistence mode of "aof".
  EXPECT_EQ(call("POST", instances, Json{{"spec", {{"name", "x"}, {"offering", "mysql"}}}}).status, 422);
  EXPECT_EQ(
      call("POST", instances,
           Json{{"spec", {{"name", "x"}, {"offering", "postgres"}, {"params", {{"persistence", {{"mode", "aof"}}}}}}}})
          .status,
      422);
  // The id of the project's only network, the 'paas' network that ensure_project created.
  const std::string network = call("GET", "/v1/projects/demo/networks").body[0]["metadata"]["id"];
  const std::string endpoints = instances + "/" + ordered.body["metadata"]["id"].get<std::string>() + "/endpoints";
  EXPECT_EQ(call("POST", endpoints, Json{{"spec", {{"network", network}}}}).status, 201);
  // A second endpoint of the same instance on the same network conflicts. An unknown network gives
  // 404.
  EXPECT_EQ(call("POST", endpoints, Json{{"spec", {{"network", network}}}}).status, 409);
  EXPECT_EQ(call("POST", endpoints, Json{{"spec", {{"network", "net-nope"}}}}).status, 404);
}

}  // namespace
}  // namespace platform
