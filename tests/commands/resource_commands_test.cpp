// secrets, domains and managed databases through the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/logged_in.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::AppCommandTest;
using testing::CannedResponse;
using ::testing::HasSubstr;
using ::testing::Not;

// Every secrets stub and request check in this file uses this collection path of project shop.
constexpr const char* kSecrets = "/v1/projects/shop/secrets";

// Adds two helpers to the app fixture: one stubs a secret the app already has, the other keeps
// only the requests that change state.
class SecretsTest : public AppCommandTest {
 protected:
  // The listing holds two secrets. Only the one named app-web (id s1) belongs to app web; its
  // reveal is stubbed on s1 alone. Its spec lists keys A and B, which is what `list` prints.
  // `data` is spliced into the reveal body as raw JSON text, so callers can pass any shape,
  // including the broken ones used below.
  void existing_secret(const std::string& data) {
    platform.on("GET", kSecrets, CannedResponse{.body = R"([{"spec":{"name":"app-other"},"metadata":{"id":"s0"}},
                                           {"spec":{"name":"app-web","keys":["A","B"]},"metadata":{"id":"s1"}}])"});
    platform.on("POST", std::string(kSecrets) + "/s1/reveal", CannedResponse{.body = R"({"data":)" + data + "}"});
  }
  // Reveal is a POST that only reads, so it is matched by path and excluded along with every GET;
  // whatever remains (POST, PATCH, DELETE) is a write the command sent.
  std::vector<testing::RecordedRequest> writes() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : platform.requests()) {
      const bool reveal = request.path.find("/reveal") != std::string::npos;
      if (request.method != "GET" && !reveal) found.push_back(request);
    }
    return found;
  }
};

// The listing is empty, so `set` has to create the secret with a POST that carries the name
// app-web.
TEST_F(SecretsTest, SetCreatesTheSecretWhenTheAppHasNone) {
  platform.on("GET", kSecrets, CannedResponse{.body = "[]"});
  platform.on("POST", kSecrets, CannedResponse{.status = 201, .body = "{}"});
  // The pairs cover four cases. A repeated key keeps its last value (A=2). A value may hold '=',
  // because only the first one splits (K → a=b). A pair with nothing before '=' gives an empty
  // key. The count printed is the number of pairs given, 4, not the 3 distinct keys.
  const auto result = run_for_app({"secrets", "set", "A=1", "A=2", "K=a=b", "=x"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Secrets set 4 key(s). Run `tovak deploy` to roll the change out.\n");
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0].body, R"({"spec":{"data":{"":"x","A":"2","K":"a=b"},"name":"app-web"}})");
  // Secret values must never be echoed to either output stream.
  EXPECT_THAT(result.out + result.err, Not(HasSubstr("a=b")));
}

// With a secret already present, `set` sends a PATCH holding the full merged map without a name.
// Because app.toml declares a deploy image, a plain `set` also redeploys by POSTing the app.
TEST_F(SecretsTest, SetReplacesTheWholeMapAndRedeploysFromAppToml) {
  existing_secret(R"({"A":"old","B":"7"})");
  platform.on("PATCH", std::string(kSecrets) + "/s1", CannedResponse{.body = "{}"});
  platform.on("POST", "/v1/projects/shop/apps", CannedResponse{.status = 201, .body = "{}"});
  sandbox.write_file("app.toml", "app = \"web\"\nproject = \"shop\"\n[deploy]\nimage = \"acme/web:1\"\n");
  const auto result = sandbox.run({"secrets", "set", "C=3", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"command\":\"secrets\",\"data\":{\"app\":\"web\",\"applied\":true},\"ok\":true}\n");
  ASSERT_EQ(writes().size(), 2u);
  // The old A and B are kept and C is added. The whole map goes back, not just the changed key.
  EXPECT_EQ(writes()[0].body, R"({"spec":{"data":{"A":"old","B":"7","C":"3"}}})");
  EXPECT_EQ(json::parse(writes()[1].body)["spec"]["image"], "acme/web:1");

  // `--stage` skips the redeploy, so the count of app POSTs stays at the 1 left by the first run.
  const auto staged = sandbox.run({"secrets", "set", "D=4", "--stage"});
  EXPECT_EQ(staged.out, "✓ Secrets set 1 key(s) (staged — deploy to apply).\n");
  EXPECT_EQ(platform.requests_to("POST", "/v1/projects/shop/apps").size(), 1u);

  const auto redeploy = sandbox.run({"secrets", "set", "D=4"});
  EXPECT_EQ(redeploy.out, "✓ Secrets set 1 key(s); redeploying.\n");
}

// Both commands fail before sending any write. The malformed pair gives exit 2 and the unknown key
// gives exit 4.
TEST_F(SecretsTest, BadPairsAndUnknownKeysWriteNothing) {
  existing_secret(R"({"A":"1"})");
  auto result = run_for_app({"secrets", "set", "B=2", "NOPE"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: bad KEY=VALUE: 'NOPE'\n");
  // Parsing of the pair list happens only after the secret has been revealed.
  EXPECT_EQ(platform.requests_to("POST", std::string(kSecrets) + "/s1/reveal").size(), 1u);  // read first
  result = run_for_app({"secrets", "unset", "Z"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: no such secret key 'Z'\n");
  EXPECT_TRUE(writes().empty());
}

// Removing the only key deletes the secret instead of patching it to an empty map.
TEST_F(SecretsTest, UnsettingTheLastKeyDeletesTheSecret) {
  existing_secret(R"({"A":"1"})");
  platform.on("DELETE", std::string(kSecrets) + "/s1", CannedResponse{.status = 204});
  const auto result = run_for_app({"secrets", "unset", "A", "--stage"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Secrets unset 'A' (staged — deploy to apply).\n");
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0].method, "DELETE");
}

// Stdin is parsed as dotenv text. Comment and blank lines are skipped, and a line without '='
// (NAME) is dropped without error, so only X and Z count. Spaces around the key and value are
// trimmed and quotes are stripped, which yields X=y and Z=q.
TEST_F(SecretsTest, ImportMergesDotEnvLines) {
  existing_secret(R"({"A":"1"})");
  platform.on("PATCH", std::string(kSecrets) + "/s1", CannedResponse{.body = "{}"});
  const auto result = run_for_app({"secrets", "import", "--stage"}, "# c\n\nNAME\n  X = \"y\" \nZ=\"\"q\"\"\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Secrets imported 2 key(s) (staged — deploy to apply).\n");
  EXPECT_EQ(writes().at(0).body, R"({"spec":{"data":{"A":"1","X":"y","Z":"q"}}})");

  // Nothing accepted and no secret yet: nothing to write.
  platform.on("GET", kSecrets, CannedResponse{.body = "[]"});
  const auto empty = run_for_app({"secrets", "import", "--stage"}, "# nothing\n");
  EXPECT_EQ(empty.out, "✓ Secrets imported 0 key(s) (staged — deploy to apply).\n");
  EXPECT_EQ(writes().size(), 1u);

  // A value containing a byte that is not valid UTF-8 makes import fail with exit 1.
  EXPECT_EQ(run_for_app({"secrets", "import"}, "A=\xFF\n").exit_code, 1);
}

// Every change writes the whole map back, so a map that could not be read
// whole must stop it: the keys it missed would be deleted.
TEST_F(SecretsTest, AnUnreadableSecretIsNeverWrittenBack) {
  // Each case pairs raw reveal data with the message the command must print about it.
  struct Case {
    std::string data;
    std::string problem;
  };
  // The cases cover data that is null, an array or a string, and an object whose values include a
  // number, a null or a nested object.
  const Case cases[] = {
      {"null", "the revealed secret has no `data` object"},
      {R"(["A","1"])", "the revealed secret has no `data` object"},
      {R"("A=1")", "the revealed secret has no `data` object"},
      {R"({"A":"1","B":7})", "the value of secret key 'B' is not a string"},
      {R"({"A":null})", "the value of secret key 'A' is not a string"},
      {R"({"A":{"nested":"x"}})", "the value of secret key 'A' is not a string"},
  };
  // Both writes are stubbed to succeed. If one were sent it would not fail on its own, so only the
  // final empty writes() check proves that none was.
  platform.on("PATCH", std::string(kSecrets) + "/s1", CannedResponse{.body = "{}"});
  platform.on("DELETE", std::string(kSecrets) + "/s1", CannedResponse{.status = 204});
  // Every bad shape is tried with set, unset and import. Each must report the same bad response.
  // Even `unset A` gets this message rather than "no such key", so the map is checked before the
  // command's own logic runs.
  for (const auto& [data, problem] : cases) {
    existing_secret(data);
    for (const auto& [args, stdin_text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"secrets", "set", "NEW=1"}, ""}, {{"secrets", "unset", "A"}, ""}, {{"secrets", "import"}, "NEW=1\n"}}) {
      SCOPED_TRACE(data + " " + args[1]);
      const auto result = run_for_app(args, stdin_text);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, "error: bad response: " + problem + "\n");
      EXPECT_EQ(result.out, "");
    }
  }
  // The platform's own shape without the member at all.
  platform.on("POST", std::string(kSecrets) + "/s1/reveal", CannedResponse{.body = R"({"metadata":{"id":"s1"}})"});
  EXPECT_EQ(run_for_app({"secrets", "set", "NEW=1"}).err,
            "error: bad response: the revealed secret has no `data` object\n");
  EXPECT_TRUE(writes().empty());
}

// At a terminal the command says what it waits for; a pipe hears nothing.
// `script` gives the run a terminal and types the input into it.
TEST_F(SecretsTest, ImportAtATerminalSaysWhatItReads) {
  existing_secret(R"({"A":"1"})");
  platform.on("PATCH", std::string(kSecrets) + "/s1", CannedResponse{.body = "{}"});
  // The binary path is single-quoted because `script -c` hands this string to a shell.
  const std::string command = "'" + testing::tovak_binary().string() + "' secrets import --stage --project shop -a web";
  // `-q` suppresses script's own banner and `-e` passes the child's exit code through. The
  // typescript file goes to /dev/null. Everything the child prints reaches result.out.
  const auto result = testing::run_process("/usr/bin/script", {"-qec", command, "/dev/null"},
                                           {.cwd = sandbox.work(), .env = sandbox.env(), .stdin_text = "B=2\n"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  // Output through the terminal ends lines with "\r\n", so the expected strings include the
  // carriage return.
  EXPECT_THAT(result.out, HasSubstr("Reading KEY=VALUE lines from standard input — Ctrl-D to finish\r\n"));
  EXPECT_THAT(result.out, HasSubstr("✓ Secrets imported 1 key(s) (staged — deploy to apply).\r\n"));
  EXPECT_EQ(writes().at(0).body, R"({"spec":{"data":{"A":"1","B":"2"}}})");

  // With piped stdin the prompt is not printed, and stderr stays empty.
  EXPECT_EQ(run_for_app({"secrets", "import", "--stage"}, "B=2\n").err, "");
}

// Input that cannot be read is no empty input: it fails before any request.
TEST_F(SecretsTest, ImportFailsOnUnreadableStandardInput) {
  existing_secret(R"({"A":"1"})");
  struct Case {
    std::string setup;
    std::string reason;
  };
  const Case cases[] = {{"exec </", "Is a directory"}, {"exec <&-", "Bad file descriptor"}};
  for (const auto& [setup, reason] : cases) {
    SCOPED_TRACE(setup);
    const auto result = sandbox.run_after(setup, {"secrets", "import", "--project", "shop", "-a", "web"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "error: cannot read standard input: " + reason + "\n");
    EXPECT_EQ(result.out, "");
  }
  // Not even the secret listing is requested, so stdin is read before any request. `set` differs
  // here: it reveals the secret before it checks its arguments.
  EXPECT_TRUE(platform.requests().empty());
}

// Key names come from the listing's spec.keys, A and B. The revealed values are never fetched.
TEST_F(SecretsTest, ListShowsKeyNamesOnly) {
  existing_secret(R"({"A":"hidden-value"})");
  auto result = run_for_app({"secrets", "list"});
  EXPECT_EQ(result.out, "A\nB\n");
  result = run_for_app({"secrets", "list", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"secrets\",\"data\":{\"app\":\"web\",\"keys\":[\"A\",\"B\"]},\"ok\":true}\n");
  EXPECT_TRUE(platform.requests_to("POST", std::string(kSecrets) + "/s1/reveal").empty());

  // A listing that is not a JSON array yields an empty key list, not an error.
  platform.on("GET", kSecrets, CannedResponse{.body = R"({"not":"a list"})"});
  EXPECT_EQ(run_for_app({"secrets", "list", "--json"}).out,
            "{\"command\":\"secrets\",\"data\":{\"app\":\"web\",\"keys\":[]},\"ok\":true}\n");
}

using DomainsTest = AppCommandTest;

// The first entry shows the full formatting: a default marker, the DNS state, and "requested" when
// any certificate is present. The second entry has no fields, so it prints "?" for DNS and "none"
// for the certificate.
TEST_F(DomainsTest, ListAddRemoveCheck) {
  // kAppPath comes from the logged-in support header.
  const std::string domains = std::string(kAppPath) + "/domains";
  platform.on("GET", domains, CannedResponse{.body = R"([{"hostname":"shop.example","isDefault":true,"dnsState":"ok",
      "certificate":"c1","id":"d1"},{"hostname":"a.example"}])"});
  EXPECT_EQ(run_for_app({"domains", "list"}).out,
            "shop.example (default)  dns=ok cert=requested\na.example  dns=? cert=none\n");

  // The add request carries only the hostname. The reply then tells the user what DNS record to
  // create before running `check`.
  platform.on("POST", domains, CannedResponse{.status = 201, .body = R"({"hostname":"new.example"})"});
  auto result = run_for_app({"domains", "add", "new.example"});
  EXPECT_EQ(result.out,
            "✓ Added new.example.\n  Point an A record for new.example at your project's ingress VIP (the load "
            "balancer's front-end), then `tovak domains check new.example`.\n");
  EXPECT_EQ(platform.requests_to("POST", domains).at(0).body, R"({"spec":{"hostname":"new.example"}})");

  // a.example is listed but has no id. Removing it fails with exit 4 and "not found", and no
  // DELETE is sent.
  result = run_for_app({"domains", "remove", "a.example"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: domain 'a.example' not found\n");
  platform.on("DELETE", domains + "/d1", CannedResponse{.status = 204});
  // Removal resolves the hostname to its id d1 and sends a DELETE to that id.
  result = run_for_app({"domains", "remove", "shop.example", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"domains\",\"data\":{\"removed\":\"shop.example\"},\"ok\":true}\n");
  EXPECT_EQ(platform.requests_to("DELETE", domains + "/d1").size(), 1u);

  EXPECT_EQ(run_for_app({"domains", "check", "shop.example"}).out, "shop.example: dns=ok cert=requested\n");
  // The hostname lookup is case-sensitive: SHOP.example does not match and exits 4.
  EXPECT_EQ(run_for_app({"domains", "check", "SHOP.example"}).exit_code, 4);
}

// Stubs the platform for the happy path of a managed database. The catalog offers valkey and
// postgres. The project has no instances yet, and creating one returns i1. There are two networks,
// one of them named paas. A credential secret svc-db1 reveals a connection uri.
class PgTest : public AppCommandTest {
 protected:
  static constexpr const char* kInstances = "/v1/projects/shop/service-instances";
  void SetUp() override {
    AppCommandTest::SetUp();
    platform.on("GET", "/v1/projects/shop/service-catalog",
                CannedResponse{.body = R"([{"spec":{"name":"valkey"},"metadata":{"id":"off-v"}},
                                           {"spec":{"name":"postgres"},"metadata":{"id":"off-pg"}}])"});
    platform.on("GET", kInstances, CannedResponse{.body = "[]"});
    platform.on("POST", kInstances, CannedResponse{.status = 201, .body = R"({"metadata":{"id":"i1"}})"});
    platform.on("GET", "/v1/projects/shop/networks",
                CannedResponse{.body = R"([{"metadata":{"id":"n1"},"spec":{"name":"a"}},
                                           {"metadata":{"id":"n2"},"spec":{"name":"paas"}}])"});
    platform.on("POST", std::string(kInstances) + "/i1/endpoints", CannedResponse{.status = 201, .body = "{}"});
    platform.on("GET", kSecrets, CannedResponse{.body = R"([{"spec":{"name":"svc-db1"},"metadata":{"id":"s9"}}])"});
    platform.on("POST", std::string(kSecrets) + "/s9/reveal",
                CannedResponse{.body = R"({"data":{"uri":"postgres://u:p@10.0.0.5/db1"}})"});
  }
  // Each call prefixes the `pg` command and appends `--project shop`. The vector is taken by
  // value, so the caller's list is left unchanged.
  testing::ProcessResult pg(std::vector<std::string> args, const std::string& stdin_text = {}) const {
    args.insert(args.begin(), "pg");
    args.insert(args.end(), {"--project", "shop"});
    return sandbox.run(args, stdin_text);
  }
};

// Create orders a postgres instance on the dev plan. The empty first endpoint listing leads it to
// wire an endpoint into the network named paas (n2), and later listings report that endpoint and
// finally its VIP. The instance is polled until a VIP appears.
TEST_F(PgTest, CreateOrdersWiresAndWaitsForAVip) {
  platform.on_sequence("GET", std::string(kInstances) + "/i1/endpoints",
                       {CannedResponse{.body = "[]"}, CannedResponse{.body = R"([{"spec":{"network":"n2"}}])"},
                        CannedResponse{.body = R"([{"spec":{"network":"n2"},"status":{"vip":"10.0.0.5"}}])"}});
  platform.on("GET", std::string(kInstances) + "/i1", CannedResponse{.body = R"({"status":{"phase":"Ready"}})"});
  // Security groups repeat as a flag and reach the endpoint request in the order given.
  const auto result = pg({"create", "db1", "--security-group", "sg-1", "--security-group", "sg-2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "✓ Ordered db1 (postgres/dev).\n✓ Wiring private endpoint into your network…\n"
            "✓ db1 is ready at 10.0.0.5.\n  DATABASE_URL = postgres://u:p@10.0.0.5/db1\n"
            "  reference it in an app:  tovak pg attach db1\n");
  EXPECT_EQ(platform.requests_to("POST", kInstances).at(0).body,
            R"({"spec":{"name":"db1","offering":"off-pg","plan":"dev"}})");
  EXPECT_EQ(platform.requests_to("POST", std::string(kInstances) + "/i1/endpoints").at(0).body,
            R"({"spec":{"network":"n2","securityGroups":["sg-1","sg-2"]}})");
  EXPECT_EQ(platform.requests_to("GET", std::string(kInstances) + "/i1").size(), 2u);  // the VIP came on the 2nd poll
}

// An instance named db1 already exists, and its endpoint sits in n1. Create therefore orders
// nothing and wires nothing. The paas network n2 is ignored, and so is the `--offering valkey`
// flag.
TEST_F(PgTest, CreateResumesAnExistingInstance) {
  platform.on("GET", kInstances, CannedResponse{.body = R"([{"spec":{"name":"db1"},"metadata":{"id":"i1"}}])"});
  platform.on("GET", std::string(kInstances) + "/i1/endpoints",
              CannedResponse{.body = R"([{"spec":{"network":"n1"}}])"});
  // `--detach` returns right after resolving the instance, and the JSON reports its id.
  const auto result = pg({"create", "db1", "--offering", "valkey", "--detach", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"command\":\"pg\",\"data\":{\"detached\":true,\"instance\":\"i1\",\"name\":\"db1\"},\"ok\":true}\n");
  EXPECT_TRUE(platform.requests_to("POST", kInstances).empty());
  EXPECT_TRUE(platform.requests_to("POST", std::string(kInstances) + "/i1/endpoints").empty());
  EXPECT_THAT(pg({"create", "db1", "--detach"}).out,
              HasSubstr("• db1 is already reachable in network n1; leaving it there.\n"));
}

// Each refusal comes with its own exit code. Argument errors give 2 and missing catalog or network
// items give 4. A failed provisioning gives 1.
TEST_F(PgTest, CreateRefusalsAndFailures) {
  auto result = pg({"create", "cache", "--topology", "replica", "--persistence", "none"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("--topology replica needs a persistence mode"));
  // The topology/persistence conflict is rejected before the catalog is even fetched.
  EXPECT_TRUE(platform.requests_to("GET", "/v1/projects/shop/service-catalog").empty());

  result = pg({"create", "db1", "--offering", "mysql"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: no offering 'mysql' in the catalog — ask an operator to publish one\n");

  // Two networks, neither named paas, make the choice ambiguous, so a `--network` flag is
  // required.
  platform.on(
      "GET", "/v1/projects/shop/networks",
      CannedResponse{
          .body = R"([{"metadata":{"id":"n1"},"spec":{"name":"a"}},{"metadata":{"id":"n3"},"spec":{"name":"b"}}])"});
  EXPECT_THAT(pg({"create", "db1"}).err, HasSubstr("multiple networks — pass --network"));
  EXPECT_THAT(pg({"create", "db1", "--network", "zz"}).err, HasSubstr("network 'zz' not found in shop"));
  platform.on("GET", "/v1/projects/shop/networks", CannedResponse{.body = "[]"});
  EXPECT_THAT(pg({"create", "db1"}).err, HasSubstr("no network in this project — create one first or pass --network"));

  // A single network is chosen without a flag, even though it has no name. The instance then
  // reports phase Failed, and its status_message becomes the error text.
  platform.on("GET", "/v1/projects/shop/networks", CannedResponse{.body = R"([{"metadata":{"id":"only"}}])"});
  platform.on("GET", std::string(kInstances) + "/i1/endpoints", CannedResponse{.body = "[]"});
  platform.on("GET", std::string(kInstances) + "/i1",
              CannedResponse{.body = R"({"status":{"phase":"Failed","status_message":"quota"}})"});
  result = pg({"create", "db1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: provisioning failed: quota\n");
}

// The project lists db1 as i1 in phase Ready. Failover toggles a flag in the instance's params
// through a PATCH.
TEST_F(PgTest, FailoverListUriAttachDestroy) {
  platform.on("GET", kInstances,
              CannedResponse{.body = R"([{"spec":{"name":"db1"},"metadata":{"id":"i1"},"status":{"phase":"Ready"}}])"});
  platform.on("PATCH", std::string(kInstances) + "/i1",
              CannedResponse{.body = R"({"spec":{"params":{"autoFailover":true}}})"});
  // The argument is trimmed and lower-cased before matching, so " ON " means on.
  auto result = pg({"failover", "db1", " ON "});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "✓ db1: the platform promotes the replica after the provider's default of an unreachable primary.\n"
            "  It promotes only when the replica also reports its link down; the unreplicated tail is discarded.\n");
  // Without `--after`, the grace period is sent as an explicit null.
  EXPECT_EQ(platform.requests_to("PATCH", std::string(kInstances) + "/i1").at(0).body,
            R"({"spec":{"params":{"autoFailover":true,"autoFailoverGraceSeconds":null}}})");
  // `--after` combined with `off` is a usage error.
  EXPECT_EQ(pg({"failover", "db1", "off", "--after", "30"}).exit_code, 2);
  result = pg({"failover", "db1", "Maybe"});
  EXPECT_EQ(result.exit_code, 2);
  // The error shows the value after lower-casing, so "Maybe" is reported as 'maybe'.
  EXPECT_EQ(result.err, "error: expected `on` or `off`, got 'maybe'\n");
  EXPECT_EQ(pg({"failover", "nope", "on"}).exit_code, 4);

  platform.on("GET", "/v1/projects/shop/service-endpoints", CannedResponse{.body = "[]"});
  // The row pads the name and the phase. It prints "-" when no service endpoint is listed.
  EXPECT_EQ(pg({"list"}).out, "db1                  Ready        -\n");
  // The uri is revealed from the secret named svc- followed by the instance name.
  EXPECT_EQ(pg({"uri", "db1"}).out, "postgres://u:p@10.0.0.5/db1\n");
  EXPECT_EQ(pg({"attach", "db1"}).out,
            "Reference the database from an app via secretKeyRef:\n"
            "  env:  DATABASE_URL  ←  secret 'svc-db1' key 'uri'\n"
            "  app.toml:  [env]\n  DATABASE_URL = { secret = \"svc-db1\", key = \"uri\" }\n");
  // No secret named svc-other exists, which is reported as not ready yet.
  EXPECT_EQ(pg({"uri", "other"}).err, "error: credential secret for 'other' not ready yet\n");

  result = pg({"destroy", "db1"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "error: refusing to destroy 'db1' without --yes\n");
  platform.on("DELETE", std::string(kInstances) + "/i1", CannedResponse{.status = 202});
  // The `db` command name reaches the same handler, and the JSON still reports the command as
  // `pg`.
  EXPECT_EQ(sandbox.run({"db", "destroy", "db1", "--json", "--project", "shop"}).out,
            "{\"command\":\"pg\",\"data\":{\"destroyed\":true,\"name\":\"db1\"},\"ok\":true}\n");
}

}  // namespace
}  // namespace tovak
