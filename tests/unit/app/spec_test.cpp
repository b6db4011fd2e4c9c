/*
 * Checks deploy_spec, which turns an AppToml and an optional image override into the {"spec": ...}
 * body of a deploy, together with the size catalog and the duration parser it draws on. Expected
 * bodies are compared as compact_json text with keys in sorted order, so member names, values and
 * omissions are all checked exactly. named builds a manifest with only app, kind and image, and
 * fully_set adds every optional member so that the kind alone decides what is kept. Failures are
 * CliError with Exit::Usage and fixed messages.
 */
#include "app/spec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/cli_error.hpp"

namespace tovak::app {
namespace {

// Expected when neither the override nor the manifest yields a usable image, for every kind except
// exactly "static".
constexpr const char* kNoImage = "no image — set [deploy].image in app.toml or pass --image";
// Expected instead of kNoImage when the kind is exactly "static" and no usable image is found.
constexpr const char* kStaticWithoutArtifact =
    "internal: a static deploy reached the spec builder without a pushed artifact";

AppToml named(std::string kind, std::optional<std::string> image) {
  AppToml manifest;
  manifest.app = "api";
  manifest.kind = std::move(kind);
  manifest.deploy.image = std::move(image);
  return manifest;
}

// Every member that can be left out, set.
AppToml fully_set(std::string kind) {
  AppToml manifest = named(std::move(kind), "acme/api:1.0");
  manifest.http.port = 8080;
  manifest.http.checks = {.path = "/healthz", .interval = "10s", .timeout = "2s"};
  manifest.scale = {.replicas = 3, .size = "medium-2"};
  manifest.network = {.network = "private", .security_groups = std::vector<std::string>{"web"}};
  manifest.cron = {.schedule = "0 * * * *", .command = std::vector<std::string>{"rake", "nightly"}};
  manifest.static_site = {
      .dir = "public", .spa = true, .not_found = "404.html", .immutable = std::vector<std::string>{"/assets/*"}};
  return manifest;
}

// Serialises compactly so tests can compare exact bytes. The override defaults to none.
std::string spec_text(const AppToml& manifest, const std::optional<std::string>& image_override = std::nullopt) {
  return compact_json(deploy_spec(manifest, image_override));
}

// small-1 resolves to 250 millicores and 256 MB, and the durations "10s" and "2s" become 10 and 2
// seconds.
TEST(DeploySpec, TheWorkedExampleByteForByte) {
  AppToml manifest = named("web", "acme/api:1.0");
  manifest.http.port = 8080;
  manifest.http.checks = {.path = "/healthz", .interval = "10s", .timeout = "2s"};
  manifest.env = {{"LOG_LEVEL", "info"}};
  manifest.scale = {.replicas = 2, .size = "small-1"};
  EXPECT_EQ(spec_text(manifest),
            R"({"spec":{"cpuMillis":250,"env":{"LOG_LEVEL":"info"},"healthIntervalS":10,"healthPath":"/healthz",)"
            R"("healthTimeoutS":2,"httpPort":8080,"image":"acme/api:1.0","kind":"web","memoryMb":256,"name":"api",)"
            R"("replicas":2,"size":"small-1"}})");
}

// With no size, cpuMillis and memoryMb are still present as 0, and replicas defaults to 1. env
// keys come out sorted, and an empty env is sent as an empty object rather than left out.
TEST(DeploySpec, TheBareMinimumCarriesTheAlwaysPresentMembersOnly) {
  AppToml manifest = named("worker", "acme/api:1.0");
  manifest.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(spec_text(manifest), R"({"spec":{"cpuMillis":0,"env":{"A":"1","B":"2"},"image":"acme/api:1.0",)"
                                 R"("kind":"worker","memoryMb":0,"name":"api","replicas":1}})");
  EXPECT_EQ(deploy_spec(named("worker", "x"), std::nullopt)["spec"]["env"], Json::object());
}

// A cron kind keeps the http, network and cron members. medium-2 gives 2000 and 2048, and no
// staticConfig appears.
TEST(DeploySpec, EveryOptionalMemberWhenSet) {
  EXPECT_EQ(spec_text(fully_set("cron")),
            R"({"spec":{"cpuMillis":2000,"cronCommand":["rake","nightly"],"cronSchedule":"0 * * * *","env":{},)"
            R"("healthIntervalS":10,"healthPath":"/healthz","healthTimeoutS":2,"httpPort":8080,)"
            R"("image":"acme/api:1.0","kind":"cron","memoryMb":2048,"name":"api","network":"private",)"
            R"("replicas":3,"securityGroups":["web"],"size":"medium-2"}})");
}

// For static, the http and network members are dropped while the cron members and the size stay.
// staticConfig holds the static options, with unset ones as null and spa as false.
TEST(DeploySpec, AStaticSiteKeepsOnlyWhatTheServedSiteUses) {
  EXPECT_EQ(spec_text(fully_set("static")),
            R"({"spec":{"cpuMillis":2000,"cronCommand":["rake","nightly"],"cronSchedule":"0 * * * *","env":{},)"
            R"("image":"acme/api:1.0","kind":"static","memoryMb":2048,"name":"api","replicas":3,"size":"medium-2",)"
            R"("staticConfig":{"immutable":["/assets/*"],"notFound":"404.html","spa":true}}})");
  EXPECT_EQ(deploy_spec(named("static", "reg/site@sha256:ab"), std::nullopt)["spec"]["staticConfig"],
            Json::parse(R"({"immutable":null,"notFound":null,"spa":false})"));
  // Only the exact kind is special.
  EXPECT_FALSE(deploy_spec(fully_set("Static"), std::nullopt)["spec"].contains("staticConfig"));
  EXPECT_EQ(deploy_spec(fully_set("Static"), std::nullopt)["spec"]["httpPort"], 8080);
}

TEST(DeploySpec, SizesOutsideTheCatalogAreSentWithZeroResources) {
  // Catalog lookup is exact, so a different case, a leading space or an empty name all miss; the
  // name is still sent as given.
  for (const char* size : {"huge-9", "Small-1", " small-1", ""}) {
    AppToml manifest = named("web", "x");
    manifest.scale.size = size;
    const Json spec = deploy_spec(manifest, std::nullopt)["spec"];
    EXPECT_EQ(spec["size"], size);
    EXPECT_EQ(spec["cpuMillis"], 0) << size;
    EXPECT_EQ(spec["memoryMb"], 0) << size;
  }
}

// A duration that fails to parse is left out without an error: "abc" and "7d" (there is no d unit)
// vanish, while " 1m " is trimmed and becomes 60.
TEST(DeploySpec, AHealthDurationThatDoesNotParseIsDroppedSilently) {
  AppToml manifest = named("web", "x");
  manifest.http.checks.interval = "10s";
  manifest.http.checks.timeout = "abc";
  Json spec = deploy_spec(manifest, std::nullopt)["spec"];
  EXPECT_EQ(spec["healthIntervalS"], 10);
  EXPECT_FALSE(spec.contains("healthTimeoutS"));

  manifest.http.checks.interval = "7d";
  manifest.http.checks.timeout = " 1m ";
  spec = deploy_spec(manifest, std::nullopt)["spec"];
  EXPECT_FALSE(spec.contains("healthIntervalS"));
  EXPECT_EQ(spec["healthTimeoutS"], 60);
}

// An override that is set is used even when blank, and a blank one fails. A blank manifest image
// counts as none, and the override is sent untrimmed. For exactly "static", a missing usable image
// gives the internal message.
TEST(DeploySpec, ImageChoice) {
  const struct {
    const char* kind;
    std::optional<std::string> manifest_image;
    std::optional<std::string> image_override;
    std::optional<std::string> sent;  // nothing: the build fails
    const char* failure;
  } cases[] = {
      {"web", "acme/api:1.0", std::nullopt, "acme/api:1.0", nullptr},
      {"web", "acme/api:1.0", "acme/api:2.0", "acme/api:2.0", nullptr},
      {"web", "   ", "acme/api:2.0", "acme/api:2.0", nullptr},
      {"web", std::nullopt, " acme/api:2.0\t", " acme/api:2.0\t", nullptr},  // sent untrimmed
      {"web", "   ", std::nullopt, std::nullopt, kNoImage},
      {"web", "acme/api:1.0", "", std::nullopt, kNoImage},  // a blank override never falls back
      {"worker", std::nullopt, std::nullopt, std::nullopt, kNoImage},
      {"Static", std::nullopt, std::nullopt, std::nullopt, kNoImage},
      {"static", std::nullopt, std::nullopt, std::nullopt, kStaticWithoutArtifact},
      {"static", "acme/site:1", " \n", std::nullopt, kStaticWithoutArtifact},
      {"static", std::nullopt, "reg/site@sha256:ab", "reg/site@sha256:ab", nullptr},
  };
  for (const auto& c : cases) {
    AppToml manifest = named(c.kind, c.manifest_image);
    // Even a manifest full of other mistakes fails on the image first.
    manifest.scale.replicas = -1;
    const std::string label =
        std::string(c.kind) + " " + c.manifest_image.value_or("(none)") + " / " + c.image_override.value_or("(none)");
    try {
      const Json body = deploy_spec(manifest, c.image_override);
      // A case that succeeds must have expected an image, because comparing an empty optional with
      // a string fails.
      EXPECT_EQ(c.sent, body["spec"]["image"].get<std::string>()) << label;
    } catch (const CliError& failure) {
      EXPECT_FALSE(c.sent) << label << ": " << failure.message();
      EXPECT_EQ(failure.code(), Exit::Usage) << label;
      EXPECT_EQ(failure.message(), c.failure) << label;
    }
  }
}

// Accepted: an optional sign, decimal digits with leading zeros allowed, one optional lowercase s,
// m or h, and surrounding whitespace. The product must fit in 64 bits: 2562047788015215h is
// 9223372036854774000 seconds, just under the maximum, while one more hour overflows.
TEST(Durations, SecondsFromAnIntegerWithAnOptionalUnit) {
  const std::pair<const char*, std::int64_t> parsed[] = {
      {"30", 30},
      {"-5", -5},
      {"+7", 7},
      {"10s", 10},
      {"5m", 300},
      {"2h", 7200},
      {"+3m", 180},
      {"0s", 0},
      {"-0s", 0},
      {"-1m", -60},
      {" 5m ", 300},
      {"\t2h\n", 7200},
      {"007s", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808s", std::numeric_limits<std::int64_t>::min()},
      {"2562047788015215h", 2562047788015215 * 3600},
  };
  for (const auto& [text, secs] : parsed) EXPECT_EQ(parse_duration_secs(text), secs) << text;

  const char* rejected[] = {
      "",
      "   ",
      "1.5m",
      "10 s",
      "1h30m",
      "5M",
      "7d",
      "m",
      "s",
      "+m",
      "+-5",
      "-+5s",
      "--5",
      "5ms",
      "1e3",
      "0x10",
      "５s",
      "5秒",
      "5 m",
      "+",
      "-",
      "9223372036854775808",
      "2562047788015216h",
      "-153722867280912931m",  // the seconds would not fit in 64 bits
  };
  // Every rejected text gives an empty result, not an exception.
  for (const char* text : rejected) EXPECT_EQ(parse_duration_secs(text), std::nullopt) << text;
}

// SIZES lists the sizes in ascending order, and resolve_size matches names exactly, returning 0
// and 0 for no name or any unknown name.
TEST(SizeCatalog, InOrderWithExactLookup) {
  std::vector<std::string_view> names;
  for (const InstanceSize& size : SIZES) names.push_back(size.name);
  EXPECT_THAT(names, ::testing::ElementsAre("nano-1", "small-1", "small-2", "medium-1", "medium-2", "large-1"));

  const std::pair<std::optional<std::string>, std::pair<std::int64_t, std::int64_t>> cases[] = {
      {"nano-1", {100, 128}},
      {"small-1", {250, 256}},
      {"small-2", {500, 512}},
      {"medium-1", {1000, 1024}},
      {"medium-2", {2000, 2048}},
      {"large-1", {4000, 4096}},
      {std::nullopt, {0, 0}},
      {"Small-1", {0, 0}},
      {"small-1 ", {0, 0}},
      {"huge-9", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& [name, resources] : cases) EXPECT_EQ(resolve_size(name), resources) << name.value_or("(none)");
}

}  // namespace
}  // namespace tovak::app
