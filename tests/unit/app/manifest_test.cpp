/*
 * Checks the app.toml loader: parse_app_toml turns TOML text into an AppToml record, read_manifest
 * also returns the keys it ignored, each with a suggested declared key, and load_app_toml and
 * load_optional_app_toml read app.toml from the working directory. Parsing keeps values exactly as
 * written and leaves their meaning to later code. Any text the record cannot hold becomes a
 * CliError with Exit::Usage whose message begins "invalid app.toml: ". The ManifestFile fixture
 * moves into a fresh temporary directory for each file test and moves back afterwards, so those
 * tests depend on the process working directory.
 */
#include "app/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/cli_error.hpp"

namespace tovak::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the record that both table layouts below must parse to. Every member holds a non-default
// value, so a member the parser skips makes the comparison fail.
AppToml every_member_set() {
  AppToml manifest;
  manifest.app = "shop";
  manifest.project = "acme";
  manifest.kind = "web";
  manifest.deploy.image = "acme/shop:1.0";
  manifest.http.port = 8080;
  manifest.http.checks = {.path = "/healthz", .interval = "10s", .timeout = "2s"};
  manifest.env = {{"LOG_LEVEL", "info"}, {"WORKERS", "3"}};
  manifest.scale = {.replicas = 2, .size = "small-1"};
  manifest.network = {.network = "private", .security_groups = std::vector<std::string>{"web", "db"}};
  manifest.cron = {.schedule = "0 * * * *", .command = std::vector<std::string>{"rake", "nightly"}};
  manifest.static_site = {
      .dir = "public", .spa = true, .not_found = "404.html", .immutable = std::vector<std::string>{"/assets/*"}};
  return manifest;
}

// With only app given, kind defaults to "web", optional members are empty and spa is false.
// Comparing against a record with just app set shows that no other member gets a value.
TEST(ManifestLoader, OnlyAppGivesTheDefaults) {
  const AppToml manifest = parse_app_toml("app = \"shop\"\n");
  EXPECT_EQ(manifest.kind, "web");
  EXPECT_FALSE(manifest.project);
  EXPECT_TRUE(manifest.env.empty());
  EXPECT_FALSE(manifest.static_site.spa);
  AppToml everything_else_absent;
  everything_else_absent.app = "shop";
  EXPECT_EQ(manifest, everything_else_absent);
}

// Standard and inline tables are the same to TOML, and keys the record does
// not declare are ignored at every level, whole tables included.
TEST(ManifestLoader, ReadsEveryMemberInEitherTableStyleIgnoringUndeclaredKeys) {
  // Besides the declared keys, this text carries undeclared ones at every level: region, registry,
  // the misspelt prot, retries, min, tz, index and the whole [build] table. It also lists WORKERS
  // before LOG_LEVEL. The result must still equal every_member_set, so none of those keys leaks in
  // and env equality does not depend on key order.
  const char* standard_tables = R"(app = "shop"
project = "acme"
kind = "web"
region = "eu"

[deploy]
image = "acme/shop:1.0"
registry = "elsewhere"

[http]
port = 8080
prot = 9090

[http.checks]
path = "/healthz"
interval = "10s"
timeout = "2s"
retries = 3

[env]
WORKERS = "3"
LOG_LEVEL = "info"

[scale]
replicas = 2
size = "small-1"
min = 1

[network]
network = "private"
security_groups = ["web", "db"]

[cron]
schedule = "0 * * * *"
command = ["rake", "nightly"]
tz = "UTC"

[static]
dir = "public"
spa = true
not_found = "404.html"
immutable = ["/assets/*"]
index = "index.html"

[build]
dockerfile = "Dockerfile"
)";
  // [http] stays a standard table so that checks can be written inline inside it; every other
  // table is inline and carries the same undeclared keys.
  const char* inline_tables = R"(app = "shop"
project = "acme"
kind = "web"
deploy = { image = "acme/shop:1.0", registry = "elsewhere" }
env = { WORKERS = "3", LOG_LEVEL = "info" }
scale = { replicas = 2, size = "small-1", min = 1 }
network = { network = "private", security_groups = ["web", "db"] }
cron = { schedule = "0 * * * *", command = ["rake", "nightly"], tz = "UTC" }
static = { dir = "public", spa = true, not_found = "404.html", immutable = ["/assets/*"] }
build = { dockerfile = "Dockerfile" }

[http]
port = 8080
checks = { path = "/healthz", interval = "10s", timeout = "2s", retries = 3 }
)";
  EXPECT_EQ(parse_app_toml(standard_tables), every_member_set());
  EXPECT_EQ(parse_app_toml(inline_tables), every_member_set());
}

// Ignored keys are named, each with the declared key of its table it looks
// like, whichever way the tables are written; a table the record does not
// declare is one key, and [env] declares every key.
TEST(ManifestLoader, NamesTheKeysItIgnoresWithTheNearestDeclaredOne) {
  // Each misspelling sits next to what it resembles: ap beside app, imgae in [deploy], prot in
  // [http], pth beside a real path in the inline checks, and a whole misspelt [deplyo] table
  // holding a valid key name.
  const ManifestReading reading = read_manifest(R"(app = "shop"
ap = "x"
region = "eu"
"we\u001b[2Jird" = 1
[deploy]
imgae = "acme/shop:1"
[http]
prot = 8080
checks = { pth = "/healthz", path = "/" }
[env]
ANYTHING = "goes"
[deplyo]
image = "x"
)");
  EXPECT_EQ(reading.manifest.app, "shop");
  // The image under [deplyo] does not reach deploy.image, because that table is ignored as a
  // whole.
  EXPECT_FALSE(reading.manifest.deploy.image);
  // The declared path in the same inline table is still read, although pth sits beside it.
  EXPECT_EQ(reading.manifest.http.checks.path, "/");
  // The expected order is not the order the keys are written in, and EXPECT_EQ on vectors checks
  // order too. region and the quoted key get no suggestion.
  const std::vector<UndeclaredKey> expected = {
      {"ap", "app"},
      {"deploy.imgae", "deploy.image"},
      {"deplyo", "deploy"},
      {"http.checks.pth", "http.checks.path"},
      {"http.prot", "http.port"},
      {"region", std::nullopt},
      {"\"we\\u001B[2Jird\"", std::nullopt},  // quoted as TOML would, its control character escaped
  };
  EXPECT_EQ(reading.undeclared, expected);
  // The warning names the full dotted key and adds the suggestion only when there is one, as the
  // next check shows.
  EXPECT_EQ(undeclared_key_warning(expected[1]), "unknown key deploy.imgae — did you mean deploy.image?");
  EXPECT_EQ(undeclared_key_warning(expected[5]), "unknown key region");

  // Keys inside [env] are never reported, and a declared key in another table produces no entry at
  // all.
  EXPECT_TRUE(read_manifest("app = \"a\"\n[env]\nX = \"1\"\n[static]\nspa = true\n").undeclared.empty());
}

// Parsing does not trim, lowercase, range-check or sign-check: a padded app, an empty project, a
// capitalised kind, a port of 70000 and negative replicas all come through unchanged.
TEST(ManifestLoader, KeepsValuesAsWrittenAndLeavesSemanticsToOthers) {
  const AppToml manifest = parse_app_toml(R"(app = " Shop "
project = ""
kind = "Static"
[http]
port = 70000
prot = 8080
[scale]
replicas = -3
[static]
dir = "dist"
)");
  EXPECT_EQ(manifest.app, " Shop ");
  EXPECT_EQ(manifest.project, "");
  EXPECT_EQ(manifest.kind, "Static");
  EXPECT_EQ(manifest.http.port, 70000);
  EXPECT_EQ(manifest.scale.replicas, -3);
  // Comparing the whole static table shows that setting dir leaves spa, not_found and immutable at
  // their defaults.
  StaticTable only_dir;
  only_dir.dir = "dist";
  EXPECT_EQ(manifest.static_site, only_dir);

  // An empty app and an explicit empty kind are accepted, and the empty kind is kept rather than
  // replaced by the "web" default. Empty [deploy] and [env] tables are accepted too.
  EXPECT_EQ(parse_app_toml("app = \"\"\nkind = \"\"\n[deploy]\n[env]\n").kind, "");
  // An [http] table holding only the undeclared prot equals a default HttpTable, so the
  // misspelling never fills port.
  EXPECT_EQ(parse_app_toml("app = \"a\"\n[http]\nprot = 8080\n").http, HttpTable{});
}

// Characters the TOML reader cannot classify are rewritten as escapes in
// strings of every kind and dropped from comments: the values stay as written.
TEST(ManifestLoader, ReadsAnyCharacterInStringsAndComments) {
  // Exercises every TOML string form with non-ASCII bytes: a quoted key with a literal value, a
  // multi-line basic string with an escaped quote, a multi-line literal that keeps its backslash,
  // a basic string closed by four quotes, a literal that keeps a backslash and double quotes, a
  // multi-line literal whose first newline is trimmed, and a line-ending backslash that swallows
  // the newline and indentation. The trailing comment on the app line must be dropped without
  // touching the value.
  const AppToml manifest = parse_app_toml(
      "app = \"caf\xC3\xA9\"  # caf\xC3\xA9 \xE3\x80\x81\n"
      "[env]\n"
      "\"\xC2\xA7\" = '\xE3\x80\x81'\n"
      "B = \"\"\"a\\\"\n\xC2\xA7\"\"\"\n"
      "C = '''\\\n\xEF\xB9\xB0'''\n"
      "D = \"\"\"\xC2\xA7\"\"\"\"\n"
      "E = 'C:\\dir \"\xC3\xA9\"'\n"
      "F = '''\n\xC3\xA9\\''''\n"
      "G = \"\"\"\\\n   \xC2\xA7\"\"\"\n");
  EXPECT_EQ(manifest.app, "caf\xC3\xA9");
  const std::map<std::string, std::string> env{
      {"\xC2\xA7", "\xE3\x80\x81"},  {"B", "a\"\n\xC2\xA7"}, {"C", "\\\n\xEF\xB9\xB0"}, {"D", "\xC2\xA7\""},
      {"E", "C:\\dir \"\xC3\xA9\""}, {"F", "\xC3\xA9\\'"},   {"G", "\xC2\xA7"}};
  EXPECT_EQ(manifest.env, env);
}

// Each text must fail with Exit::Usage. The cause is matched as a substring, so where it leaves
// out the position, only the key and the types are checked.
TEST(ManifestLoader, RejectsWhatTheRecordCannotHoldNamingKeyTypeAndPlace) {
  const struct {
    const char* text;
    const char* cause;
  } cases[] = {
      {"kind = \"web\"\n", "missing field `app`"},
      {"app = 1\n", "`app` must be a string, found an integer (line 1, column 7)"},
      {"app = \"a\"\nkind = true\n", "`kind` must be a string, found a boolean (line 2, column 8)"},
      {"app = \"a\"\n[http]\nport = \"8080\"\n", "`http.port` must be an integer, found a string (line 3, column 8)"},
      {"app = \"a\"\n[scale]\nreplicas = 2.0\n", "`scale.replicas` must be an integer, found a float"},
      {"app = \"a\"\n[static]\nspa = \"yes\"\n", "`static.spa` must be a boolean, found a string"},
      {"app = \"a\"\n[env]\nWORKERS = 3\n", "`env.WORKERS` must be a string, found an integer (line 3, column 11)"},
      {"app = \"a\"\n[network]\nsecurity_groups = \"web\"\n", "`network.security_groups` must be an array of strings"},
      {"app = \"a\"\n[cron]\ncommand = [\"run\", 1]\n",
       "`cron.command` must be an array of strings, found an integer (line 3, column 19)"},
      {"app = \"a\"\n[static]\nimmutable = [[\"a\"]]\n",
       "`static.immutable` must be an array of strings, found an array"},
      {"app = \"a\"\n[http.checks]\ninterval = 10\n", "`http.checks.interval` must be a string, found an integer"},
      {"app = \"a\"\nhttp = 8080\n", "`http` must be a table, found an integer"},
      {"app = \"a\"\n[http]\nchecks = \"/healthz\"\n", "`http.checks` must be a table, found a string"},
      {"app = \"a\"\n[[deploy]]\nimage = \"x\"\n", "`deploy` must be a table, found an array"},
      {"app = \"a\"\n[deploy]\nwhen = 2024-01-01\nimage = 2024-01-01T00:00:00Z\n",
       "`deploy.image` must be a string, found a date-time"},
      // TOML's own errors: the reader's wording, with the position added.
      {"app = \"a\"\napp = \"b\"\n", "(line 2, column"},
      {"app = \"a\"\n[env]\nA = \"1\"\n[env]\nB = \"2\"\n", "(line 4, column"},
      {"app = \"a\"\n[http]\nchecks = { path = \"/\" }\n[http.checks]\n", "(line 4, column"},
      {"app = \"a\"\nkind = \n", "(line 2, column"},
      {"app = \"a\"\n[scale]\nreplicas = 9223372036854775808\n", "(line 3, column"},
      // Characters the TOML reader cannot classify are refused outside
      // strings, where no non-ASCII character is valid; in a string they
      // reach the reader as escapes, whatever it makes of the rest.
      {"app = -caf\xC3\xA9\n", "unexpected character U+00E9 (line 1, column 11)"},
      {"app = \"a\" \xE3\x80\x81\n", "unexpected character U+3001 (line 1, column 11)"},
      {"app = \"a\"\n\xCC\xAA", "unexpected character U+032A (line 2, column 1)"},
      {"app = \"\\\xC3\xA9\"\n", "invalid escape of character U+00E9 (line 1, column 9)"},
      {"app = 0\"baf\xC3\xA9 \\u02e9\"\n[4env]\n", "(line 1, column"},
  };
  // A case that parses is reported together with its text. An exception other than CliError
  // escapes the loop and fails the whole test.
  for (const auto& c : cases) {
    try {
      parse_app_toml(c.text);
      ADD_FAILURE() << "loaded:\n" << c.text;
    } catch (const CliError& failure) {
      EXPECT_EQ(failure.code(), Exit::Usage) << c.text;
      EXPECT_THAT(failure.message(), StartsWith("invalid app.toml: ")) << c.text;
      EXPECT_THAT(failure.message(), HasSubstr(c.cause)) << c.text;
    }
  }
}

// The loader reads app.toml from the working directory, so each test gets a
// fresh, empty one.
class ManifestFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, which is why the
  // pattern is a writable string. If it fails, ASSERT_NE ends SetUp before the working directory
  // changes.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "tovak-manifest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
  }
  // The previous directory is restored before the temporary one is removed, so the process is
  // never left inside a deleted directory.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }
  // Binary mode writes the bytes exactly as given, with no newline translation.
  static void write_manifest(std::string_view text) { std::ofstream(app_toml_path(), std::ios::binary) << text; }
  // A missing manifest must look the same through both entry points: load_app_toml throws
  // Exit::NotFound with a hint to run init, and load_optional_app_toml returns an empty result.
  static void expect_not_found() {
    try {
      load_app_toml();
      ADD_FAILURE() << "loaded";
    } catch (const CliError& failure) {
      EXPECT_EQ(failure.code(), Exit::NotFound);
      EXPECT_EQ(failure.message(), "no app.toml in the current directory (run `tovak init`)");
    }
    EXPECT_FALSE(load_optional_app_toml());
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

// The same file is read through each loader, so both must look in the working directory.
TEST_F(ManifestFile, ReadsAppTomlFromTheWorkingDirectory) {
  write_manifest("app = \"shop\"\n[scale]\nreplicas = 2\n");
  EXPECT_EQ(load_app_toml().scale.replicas, 2);
  EXPECT_EQ(load_optional_app_toml()->app, "shop");
}

TEST_F(ManifestFile, AnythingUnreadableIsNotFound) {
  expect_not_found();

  // A directory where the file should be counts as not found. It is removed afterwards so that
  // write_manifest can create a regular file.
  std::filesystem::create_directory(app_toml_path());
  expect_not_found();
  std::filesystem::remove(app_toml_path());

  // Contents the loader cannot read are also reported as not found, not as a usage error.
  write_manifest("app = \"caf\xE9\"\n");
  expect_not_found();
}

// WORKERS = 3 is an integer where env needs a string. The strict loader reports it as Exit::Usage,
// while the optional loader swallows it and returns nothing.
TEST_F(ManifestFile, AnInvalidManifestIsReportedOrSwallowed) {
  write_manifest("app = \"shop\"\n[env]\nWORKERS = 3\n");
  try {
    load_app_toml();
    ADD_FAILURE() << "loaded";
  } catch (const CliError& failure) {
    EXPECT_EQ(failure.code(), Exit::Usage);
  }
  EXPECT_FALSE(load_optional_app_toml());
}

}  // namespace
}  // namespace tovak::app
