/*
 * Tests the text and data behind the manifest commands. It covers the app.toml that init renders,
 * compared with golden files under tests/data, and the round trip from rendering back through
 * parse_app_toml. It also covers lint's problem list and its order, and the differences between a
 * manifest and a server's app spec, in both line and JSON form. Table-driven cases print the
 * varying input, so a failing row names itself.
 */
#include "app/manifest_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovak::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Not from __FILE__: compiled through ccache that path is relative to the build folder.
std::filesystem::path data_dir() { return std::filesystem::path(TOVAK_SOURCE_DIR) / "tests" / "data"; }

// Compares `actual` with tests/data/<name>. TOVAK_ACCEPT_GOLDEN=1 rewrites the
// file instead, for a deliberate change of the text (review the diff).
void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path file = data_dir() / name;
  const char* accept = std::getenv("TOVAK_ACCEPT_GOLDEN");
  // Only the exact value 1 rewrites the golden file; any other value compares.
  if (accept != nullptr && std::string_view(accept) == "1") {
    // Rewriting returns without comparing, so the test passes whatever the text is. Binary mode
    // keeps line endings exactly as rendered.
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  std::ifstream stream(file, std::ios::binary);
  // An ASSERT inside a void helper returns only from this helper, not from the calling test.
  ASSERT_TRUE(stream) << "no golden file " << file;
  std::stringstream expected;
  expected << stream.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "differs from " << file << " (TOVAK_ACCEPT_GOLDEN=1 rewrites it)";
}

// Builds init arguments with only kind, port and image set; every other member keeps its default.
cmd::Init init_flags(std::string kind, std::optional<std::int64_t> port = std::nullopt,
                     std::optional<std::string> image = std::nullopt) {
  cmd::Init args;
  args.kind = std::move(kind);
  args.port = port;
  args.image = std::move(image);
  return args;
}

TEST(InitText, DefaultWebApp) {
  expect_golden("init_default.toml", render_app_toml(init_record(init_flags("web"), "shop")));
}

TEST(InitText, WorkerWithImageHasNoHttpHeaderOrPort) {
  expect_golden("init_worker_with_image.toml",
                render_app_toml(init_record(init_flags("worker", 9000, "acme/worker:1.2"), "jobs")));
}

// A plain web init gets port 8080 and one replica. A given port, even -1, is kept only when the
// kind is exactly "web", so "Web" and other kinds get none. The kind itself is copied as given.
TEST(InitRecord, PortOnlyForTheExactWebKind) {
  AppToml expected;
  expected.app = "shop";
  expected.http.port = 8080;
  expected.scale.replicas = 1;
  EXPECT_EQ(init_record(init_flags("web"), "shop"), expected);

  const struct {
    cmd::Init flags;
    std::optional<std::int64_t> port;
  } cases[] = {
      {init_flags("web", 9000), 9000},
      {init_flags("web", -1), -1},
      {init_flags("worker", 9000), std::nullopt},
      {init_flags("Web", 9000), std::nullopt},
      {init_flags("static"), std::nullopt},
  };
  for (const auto& c : cases) {
    const AppToml record = init_record(c.flags, "shop");
    EXPECT_EQ(record.http.port, c.port) << c.flags.kind;
    EXPECT_EQ(record.kind, c.flags.kind);
  }
  // The image flag ends up as deploy.image.
  EXPECT_EQ(init_record(init_flags("worker", std::nullopt, "acme/w:1"), "w").deploy.image, "acme/w:1");
}

// Rows show the order: a given flag wins, even when empty. Otherwise the name is the last
// component of the working directory, and the root directory or no directory yields "app".
TEST(InitName, FlagThenWorkingDirectoryThenApp) {
  const struct {
    std::optional<std::string> flag;
    std::optional<std::filesystem::path> working_dir;
    const char* name;
  } cases[] = {
      {"given", "/srv/shop", "given"},     {"", "/srv/shop", ""},
      {std::nullopt, "/srv/shop", "shop"}, {std::nullopt, "/srv/caf\xE9", "caf\xEF\xBF\xBD"},
      {std::nullopt, "/", "app"},          {std::nullopt, std::nullopt, "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(init_app_name(c.flag, c.working_dir), c.name) << c.name;
}

// Whatever init writes must load back into the record it wrote, however odd
// the name, kind or image.
TEST(InitText, LoadsBackIntoTheSameRecord) {
  // Quotes, backslashes, TOML-like text, control bytes and non-ASCII text, each used as the name
  // and the image, and also as the kind.
  const char* texts[] = {
      "shop",
      "",
      "say \"hi\"",
      "back\\slash\\",
      "'single'",
      "\"\"\"",
      "tab\there\nnew\r\n",
      "\x01\x08\x0C\x1B\x1F\x7F",
      "café ☕ 日本",
      "a = \"b\"\n[x]",
      "#not a comment",
  };
  for (const char* text : texts) {
    // The kind runs through web, which gets the port, then worker, which does not, then the odd
    // text itself.
    for (const char* kind : {"web", "worker", text}) {
      const AppToml record = init_record(init_flags(kind, 3000, text), text);
      EXPECT_EQ(parse_app_toml(render_app_toml(record)), record) << text << " / " << kind;
    }
  }
}

// Every section is set, including empty keys, negative replicas and empty lists, so each member
// must survive render and parse.
TEST(ManifestText, EveryMemberRoundTrips) {
  AppToml manifest;
  manifest.app = "shop";
  manifest.project = "acme \"prod\"";
  manifest.kind = "cron";
  manifest.deploy.image = "acme/shop:1.0";
  manifest.http.checks = {.path = "/health\\z", .interval = "10s", .timeout = "2s"};
  manifest.env = {{"PLAIN", "1"},       {"", "empty key"}, {"dotted.key", "x"},
                  {"with space", "\n"}, {"ü", "ß"},        {"quote\"key", "v"}};
  manifest.scale = {.replicas = -2, .size = "small-1"};
  manifest.network = {.network = "private", .security_groups = std::vector<std::string>{}};
  manifest.cron = {.schedule = "0 * * * *", .command = std::vector<std::string>{"sh", "-c", "echo \"a\\b\""}};
  manifest.static_site = {
      .dir = "public", .spa = true, .not_found = "404.html", .immutable = std::vector<std::string>{"/assets/*", ""}};
  EXPECT_EQ(parse_app_toml(render_app_toml(manifest)), manifest);

  manifest.http.port = 8080;  // now with its own [http] header before [http.checks]
  EXPECT_EQ(parse_app_toml(render_app_toml(manifest)), manifest);
}

// Problems come out in the order app, image, then the kind's own requirement, so a record with
// several problems lists them in that order.
TEST(Lint, ProblemsInTheirFixedOrder) {
  constexpr const char* kApp = "`app` is required";
  constexpr const char* kImage = "[deploy].image is required (or pass --image at deploy)";
  constexpr const char* kPort = "[http].port is required for a web app";
  constexpr const char* kSchedule = "[cron].schedule is required for a cron app";

  const auto manifest = [](std::string app, std::string kind, std::optional<std::string> image) {
    AppToml record;
    record.app = std::move(app);
    record.kind = std::move(kind);
    record.deploy.image = std::move(image);
    return record;
  };
  AppToml web_with_port = manifest("shop", "web", "acme/shop:1");
  web_with_port.http.port = 8080;
  AppToml cron_with_schedule = manifest("job", "cron", "acme/job:1");
  cron_with_schedule.cron.schedule = "0 * * * *";
  AppToml cron_blank_schedule = cron_with_schedule;
  cron_blank_schedule.cron.schedule = " \t";

  AppToml static_with_dir = manifest("site", "static", std::nullopt);
  static_with_dir.static_site.dir = "public";
  AppToml static_blank_dir = static_with_dir;
  static_blank_dir.static_site.dir = " ";

  // Whitespace-only counts as missing for the name, image, schedule and dir. Kind matching is
  // exact, so "Web" gets no port check. A static app with a dir needs no image, but with a blank
  // dir it does.
  const struct {
    AppToml record;
    std::vector<std::string> problems;
  } cases[] = {
      {web_with_port, {}},
      {cron_with_schedule, {}},
      {manifest("shop", "worker", "acme/w:1"), {}},
      {manifest("shop", "Web", "acme/w:1"), {}},
      {manifest("shop", "web", "acme/shop:1"), {kPort}},
      {manifest(" \n", "cron", std::nullopt), {kApp, kImage, kSchedule}},
      {manifest("", "web", ""), {kApp, kImage, kPort}},
      {manifest("site", "static", std::nullopt), {kImage}},
      {static_with_dir, {}},  // the pushed site is its image
      {static_blank_dir, {kImage}},
      {manifest("shop", "worker", "   "), {kImage}},
      {cron_blank_schedule, {kSchedule}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lint_problems(c.record), c.problems) << "app '" << c.record.app << "' kind " << c.record.kind;
  }
}

// The image is compared only when the manifest has a non-empty one; replicas are always compared.
// A missing local count counts as 1, a server count that is not a number as 0, and a server image
// that is not a string as "".
TEST(Diff, ComparesImageOnlyWhenSetAndAlwaysReplicas) {
  const auto manifest = [](std::optional<std::string> image, std::optional<std::int64_t> replicas) {
    AppToml record;
    record.app = "shop";
    record.deploy.image = std::move(image);
    record.scale.replicas = replicas;
    return record;
  };
  const auto fields = [](const std::vector<FieldDifference>& differences) {
    std::vector<std::string> described;
    for (const auto& d : differences) described.push_back(d.field + " " + d.local.dump() + " " + d.server.dump());
    return described;
  };
  const Json server = Json::parse(R"({"spec":{"image":"acme/shop:1","replicas":2}})");

  EXPECT_THAT(fields(manifest_differences(manifest("acme/shop:1", 2), server)), IsEmpty());
  EXPECT_THAT(fields(manifest_differences(manifest(std::nullopt, 2), server)), IsEmpty());
  EXPECT_THAT(fields(manifest_differences(manifest("", 2), server)), IsEmpty());
  EXPECT_THAT(fields(manifest_differences(manifest("acme/shop:2", std::nullopt), server)),
              ElementsAre(R"(image "acme/shop:2" "acme/shop:1")", "replicas 1 2"));
  // The comparison is exact, so a trailing space counts as a difference.
  EXPECT_THAT(fields(manifest_differences(manifest("acme/shop:1 ", 2), server)),
              ElementsAre(R"(image "acme/shop:1 " "acme/shop:1")"));

  const Json odd_server = Json::parse(R"({"spec":{"image":5,"replicas":"2"}})");
  EXPECT_THAT(fields(manifest_differences(manifest("acme/shop:1", 2), odd_server)),
              ElementsAre(R"(image "acme/shop:1" "")", "replicas 2 0"));
  EXPECT_THAT(fields(manifest_differences(manifest(std::nullopt, std::nullopt), Json::array())),
              ElementsAre("replicas 1 0"));
  EXPECT_THAT(fields(manifest_differences(manifest(std::nullopt, 0), Json::parse(R"({"spec":{}})"))), IsEmpty());
}

// Human lines print each side as JSON, so strings keep their quotes and escapes. The data form
// lists the diffs in order, with inSync false when there are differences and true when there are
// none.
TEST(Diff, HumanLinesAndData) {
  const std::vector<FieldDifference> differences = {{"image", "acme/\"shop\":2", "acme/shop:1"}, {"replicas", 1, 0}};
  EXPECT_EQ(difference_line(differences[0]), R"(~ image: local="acme/\"shop\":2" server="acme/shop:1")");
  EXPECT_EQ(difference_line(differences[1]), "~ replicas: local=1 server=0");
  EXPECT_EQ(compact_json(diff_data(differences)),
            R"({"diffs":[{"field":"image","local":"acme/\"shop\":2","server":"acme/shop:1"},)"
            R"({"field":"replicas","local":1,"server":0}],"inSync":false})");
  EXPECT_EQ(compact_json(diff_data({})), R"({"diffs":[],"inSync":true})");
}

}  // namespace
}  // namespace tovak::app
