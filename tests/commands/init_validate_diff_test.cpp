// init, validate and diff through the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/file_text.hpp"
#include "support/logged_in.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

using testing::read_text;

using nlohmann::json;
using testing::CannedResponse;
using ::testing::HasSubstr;
using testing::ProcessResult;
using ::testing::StartsWith;
using testing::TovakSandbox;

namespace fs = std::filesystem;

// Expected manifests are read from the source tree's tests/data folder.
std::string golden(const std::string& name) {
  // Not from __FILE__: compiled through ccache that path is relative to the build folder.
  return read_text(fs::path(TOVAK_SOURCE_DIR) / "tests" / "data" / name);
}

// The sandbox runs in work(); init names the app after the directory it runs in.
ProcessResult run_in(TovakSandbox& sandbox, const fs::path& directory, const std::vector<std::string>& args) {
  // The directory must exist before it can be the process's working directory.
  fs::create_directories(directory);
  // Runs the binary with the sandbox's environment but from the given directory, so init sees that
  // directory's name.
  return testing::run_tovak(testing::tovak_binary(), args, {.cwd = directory, .env = sandbox.env()});
}

// Each test gets a fresh sandbox, and manifest() is the app.toml in its working directory.
class ManifestCommandsTest : public ::testing::Test {
 protected:
  fs::path manifest() const { return sandbox.work() / "app.toml"; }
  TovakSandbox sandbox;
};

TEST_F(ManifestCommandsTest, InitWritesAManifestNamedAfterTheDirectory) {
  const auto result = run_in(sandbox, sandbox.work() / "shop", {"init"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Wrote app.toml for app 'shop'.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_text(sandbox.work() / "shop" / "app.toml"), golden("init_default.toml"));

  // 0xE9 on its own is not valid UTF-8, so the app name carries U+FFFD in its place, both in the
  // JSON reply and in the written file.
  const auto odd = run_in(sandbox, sandbox.work() / "caf\xE9", {"init", "--json"});
  EXPECT_EQ(odd.exit_code, 0) << odd.err;
  EXPECT_EQ(odd.out,
            "{\"command\":\"init\",\"data\":{\"app\":\"caf\uFFFD\",\"file\":\"app.toml\",\"kind\":\"web\"},"
            "\"ok\":true}\n");
  EXPECT_THAT(read_text(sandbox.work() / "caf\xE9" / "app.toml"), StartsWith("app = \"caf\uFFFD\"\n"));
}

TEST_F(ManifestCommandsTest, InitFromFlagsNeedsNoLoginAndLoadsBack) {
  // This runs with no login set up, and every flag given must reach the written file, as the
  // golden copy shows.
  const auto result = sandbox.run(
      {"init", "--json", "--name", "jobs", "--kind", "worker", "--port", "9000", "--image", "acme/worker:1.2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, R"({"command":"init","data":{"app":"jobs","file":"app.toml","kind":"worker"},"ok":true})"
                        "\n");
  EXPECT_EQ(read_text(manifest()), golden("init_worker_with_image.toml"));

  // The file init wrote must load again; --project is passed since the worker manifest names no
  // project.
  const auto validated = sandbox.run({"validate", "--project", "acme"});
  EXPECT_EQ(validated.exit_code, 0) << validated.err;
  EXPECT_EQ(validated.out, "✓ app.toml is valid.\n");
}

TEST_F(ManifestCommandsTest, InitNeverReplacesWhatIsThere) {
  const auto expect_refused = [&](const std::string& what) {
    const auto human = sandbox.run({"init", "--name", "other"});
    // Exit 5 is the "conflict" class, and nothing is printed on stdout.
    EXPECT_EQ(human.exit_code, 5) << what;
    EXPECT_EQ(human.out, "") << what;
    EXPECT_EQ(human.err, "error: app.toml already exists (edit it, or delete it to re-init)\n") << what;
    const auto machine = sandbox.run({"init", "--json"});
    EXPECT_EQ(machine.err,
              "{\"command\":\"init\",\"error\":{\"code\":\"conflict\",\"message\":\"app.toml already exists (edit it, "
              "or delete it to re-init)\"},\"ok\":false}\n")
        << what;
  };

  sandbox.write_file("app.toml", "app = \"mine\"\n");
  expect_refused("a file");
  // The existing file is left untouched.
  EXPECT_EQ(read_text(manifest()), "app = \"mine\"\n");

  fs::remove(manifest());
  fs::create_directory(manifest());
  expect_refused("a directory");
  // A directory named app.toml also blocks init, and nothing is written into it.
  EXPECT_TRUE(fs::is_empty(manifest()));

  fs::remove(manifest());
  sandbox.write_file("elsewhere.toml", "kept");
  fs::create_symlink("elsewhere.toml", manifest());
  expect_refused("a link to a file");
  // A link to a file counts as a manifest, and the file it points at keeps its content.
  EXPECT_EQ(read_text(sandbox.work() / "elsewhere.toml"), "kept");
}

TEST_F(ManifestCommandsTest, InitReportsAFailedWrite) {
  // A dangling link is no manifest, but writing through it into a missing
  // directory fails.
  fs::create_symlink("missing/app.toml", manifest());
  const auto result = sandbox.run({"init"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The OS message follows this prefix, so only the start is compared; exit 1 is the generic
  // failure class.
  EXPECT_THAT(result.err, StartsWith("error: cannot write app.toml: "));
}

TEST_F(ManifestCommandsTest, ValidatePassesWithAProjectFromTheManifest) {
  sandbox.write_file("app.toml",
                     "app = \"shop\"\nproject = \"acme\"\n[deploy]\nimage = \"acme/shop:1\"\n"
                     "[http]\nport = 8080\n");
  // The project named in the manifest is enough, with no --project and no saved context.
  const auto result = sandbox.run({"validate", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"command\":\"validate\",\"data\":{\"valid\":true},\"ok\":true}\n");
}

TEST_F(ManifestCommandsTest, ValidateWarnsAboutIgnoredKeysAndStaysValid) {
  sandbox.write_file("app.toml",
                     "app = \"shop\"\nproject = \"acme\"\n[deploy]\nimgae = \"x\"\nimage = \"acme/shop:1\"\n"
                     "[http]\nport = 8080\n");
  const std::string warning = "unknown key deploy.imgae — did you mean deploy.image?";
  const auto human = sandbox.run({"validate"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "✓ app.toml is valid.\n");
  // Human mode prints the unknown key as a warning on stderr, and the manifest stays valid.
  EXPECT_EQ(human.err, "warning: " + warning + "\n");

  const auto machine = sandbox.run({"validate", "--json"});
  EXPECT_EQ(machine.exit_code, 0) << machine.err;
  // In JSON mode the warning moves into the data's "warnings" list and stderr stays empty.
  EXPECT_EQ(machine.err, "");
  EXPECT_EQ(json::parse(machine.out)["data"], (json{{"valid", true}, {"warnings", {warning}}}));
}

TEST_F(ManifestCommandsTest, ValidateListsEveryProblemThenFails) {
  // An app of only a space counts as missing, and each problem is reported, not just the first.
  sandbox.write_file("app.toml", "app = \" \"\nkind = \"cron\"\n[cron]\nschedule = \"\"\n");
  const std::string joined =
      "`app` is required; [deploy].image is required (or pass --image at deploy); [cron].schedule is required for "
      "a cron app";

  const auto human = sandbox.run({"validate", "--project", "acme"});
  EXPECT_EQ(human.exit_code, 2);
  // The human output lists one "✗" line per problem on stdout, and the error line joins them with
  // "; ". Both exit 2, the usage class.
  EXPECT_EQ(human.out,
            "✗ `app` is required\n✗ [deploy].image is required (or pass --image at deploy)\n"
            "✗ [cron].schedule is required for a cron app\n");
  EXPECT_EQ(human.err, "error: " + joined + "\n");

  const auto machine = sandbox.run({"validate", "--project", "acme", "--json"});
  EXPECT_EQ(machine.exit_code, 2);
  EXPECT_EQ(machine.out, "");
  EXPECT_EQ(json::parse(machine.err)["error"], (json{{"code", "usage"}, {"message", joined}}));
}

TEST_F(ManifestCommandsTest, ValidateNeedsAProjectBeforeShowingProblems) {
  sandbox.write_file("app.toml", "app = \"shop\"\n");
  // The missing project is reported alone, before any problem with the manifest itself.
  auto result = sandbox.run({"validate"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: no project — pass --project, set it in app.toml, or `tovak projects use <p>`\n");

  const auto context = sandbox.home() / ".config/tovak/context.json";
  fs::create_directories(context.parent_path());
  // A saved context supplies the project, after which the manifest's own problems appear: a web
  // app by default needs a port.
  std::ofstream(context) << R"({"project":"acme"})";
  result = sandbox.run({"validate"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out,
            "✗ [deploy].image is required (or pass --image at deploy)\n✗ [http].port is required for a web app\n");
}

TEST_F(ManifestCommandsTest, ValidateAndDiffNeedAReadableManifest) {
  // A missing manifest, a directory and a file that is not UTF-8 all read as "no app.toml" (exit
  // 4), while parse and type errors are usage errors (exit 2) that name the field and its
  // position.
  const struct {
    const char* setup;
    int exit_code;
    const char* error;
  } cases[] = {
      {"none", 4, "error: no app.toml in the current directory (run `tovak init`)\n"},
      {"directory", 4, "error: no app.toml in the current directory (run `tovak init`)\n"},
      {"app = \"caf\xE9\"\n", 4, "error: no app.toml in the current directory (run `tovak init`)\n"},
      {"kind = \"web\"\n", 2, "error: invalid app.toml: missing field `app`\n"},
      {"app = \"a\"\n[env]\nWORKERS = 3\n", 2,
       "error: invalid app.toml: `env.WORKERS` must be a string, found an integer (line 3, column 11)\n"},
  };
  for (const auto& c : cases) {
    // remove_all also clears the directory made for an earlier case.
    fs::remove_all(manifest());
    if (std::string_view(c.setup) == "directory") {
      fs::create_directory(manifest());
    } else if (std::string_view(c.setup) != "none") {
      sandbox.write_file("app.toml", c.setup);
    }
    // validate and diff must report the same way for each case.
    for (const char* command : {"validate", "diff"}) {
      const auto result = sandbox.run({command, "--project", "acme"});
      EXPECT_EQ(result.exit_code, c.exit_code) << command << " " << c.setup;
      EXPECT_EQ(result.err, c.error) << command << " " << c.setup;
    }
  }
}

// The project's app list holds two apps, so resolving "shop" must pick id a-1, not the first
// entry.
class DiffTest : public testing::LoggedInTest {
 protected:
  void SetUp() override {
    platform.on("GET", "/v1/projects/acme/apps",
                CannedResponse{.body = R"([{"metadata":{"id":"a-0"},"spec":{"name":"other"}},)"
                                       R"({"metadata":{"id":"a-1"},"spec":{"name":"shop"}}])"});
  }
  void server_app(const std::string& body) {
    platform.on("GET", "/v1/projects/acme/apps/a-1", CannedResponse{.body = body});
  }
};

TEST_F(DiffTest, ReportsImageAndReplicasAndStillSucceeds) {
  sandbox.write_file("app.toml", "app = \"shop\"\nproject = \"acme\"\n[deploy]\nimage = \"acme/shop:2\"\n");
  // The manifest has no [scale], so its replicas count as 1 against the server's 3.
  server_app(R"({"metadata":{"id":"a-1"},"spec":{"image":"acme/shop:1","replicas":3}})");

  // -a names another app: diff is about this manifest's app all the same.
  const auto human = sandbox.run({"diff", "-a", "other"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // A difference is reported, yet diff still exits 0.
  EXPECT_EQ(human.out, "~ image: local=\"acme/shop:2\" server=\"acme/shop:1\"\n~ replicas: local=1 server=3\n");
  EXPECT_EQ(human.err, "note: -a is ignored by diff; it compares app.toml's app 'shop'\n");
  ASSERT_EQ(platform.requests_to("GET", "/v1/projects/acme/apps/a-1").size(), 1u);
  // The detail request carries the static key that LoggedInTest supplies.
  EXPECT_EQ(platform.requests_to("GET", "/v1/projects/acme/apps/a-1")[0].header("authorization"), "Bearer svc");
  // Only the app found by name is fetched.
  EXPECT_TRUE(platform.requests_to("GET", "/v1/projects/acme/apps/a-0").empty());

  const auto machine = sandbox.run({"diff", "--json"});
  EXPECT_EQ(machine.exit_code, 0) << machine.err;
  // The JSON lists the differences in the same order as the human output, with the numbers kept as
  // numbers.
  EXPECT_EQ(machine.out,
            R"({"command":"diff","data":{"diffs":[{"field":"image","local":"acme/shop:2","server":"acme/shop:1"},)"
            R"({"field":"replicas","local":1,"server":3}],"inSync":false},"ok":true})"
            "\n");
}

TEST_F(DiffTest, InSyncWithoutALocalImage) {
  sandbox.write_file("app.toml", "app = \"shop\"\n[scale]\nreplicas = 2\n");
  // With no local image the image is not compared, so only the replica counts decide.
  server_app(R"({"spec":{"image":"acme/shop:9","replicas":2}})");
  auto result = sandbox.run({"diff", "--project", "acme"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ app.toml matches the server's desired state.\n");
  result = sandbox.run({"diff", "--project", "acme", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"diff\",\"data\":{\"diffs\":[],\"inSync\":true},\"ok\":true}\n");

  server_app(R"({"spec":{"image":"acme/shop:9"}})");
  result = sandbox.run({"diff", "--project", "acme"});
  // A server spec without replicas is read as 0.
  EXPECT_EQ(result.out, "~ replicas: local=2 server=0\n");
}

TEST_F(DiffTest, StopsAtTheFirstMissingPiece) {
  sandbox.write_file("app.toml", "app = \"shop\"\n");
  // Checks run in order: no project (exit 2), then no login (exit 3), then an unknown app (exit
  // 4).
  auto result = sandbox.run({"diff"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("no project"));

  sandbox.env().erase("TOVAK_API_TOKEN");
  result = sandbox.run({"diff", "--project", "acme"});
  EXPECT_EQ(result.exit_code, 3) << result.err;

  sandbox.env()["TOVAK_API_TOKEN"] = "svc";
  sandbox.write_file("app.toml", "app = \"gone\"\n");
  result = sandbox.run({"diff", "--project", "acme"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: app 'gone' not found in project acme\n");
  // The lookup of an unknown app stops before any app detail is fetched.
  EXPECT_TRUE(platform.requests_to("GET", "/v1/projects/acme/apps/a-1").empty());
}

}  // namespace
}  // namespace tovak
