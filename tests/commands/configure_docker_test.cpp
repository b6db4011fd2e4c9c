// configure-docker: the user's docker configuration and the helper link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/build_config.hpp"
#include "support/file_text.hpp"
#include "support/installed_tovak.hpp"
#include "support/tovak_sandbox.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::InstalledTovak;
using testing::read_text;
using ::testing::StartsWith;
using testing::TovakSandbox;
using testing::write_text;

// The file expected after a first configure-docker for r.example with no earlier file: JSON
// indented by two spaces, with no trailing newline.
constexpr const char* kFreshConfig = "{\n  \"credHelpers\": {\n    \"r.example\": \"tovak\"\n  }\n}";

// Keeps only the permission bits, so file type bits never enter a comparison.
fs::perms mode_of(const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; }

// umask can only be read by setting it, so it is set to 0 and restored at once. 0666 with the mask
// bits cleared is the mode a new file gets; for example, umask 022 gives 0644.
fs::perms default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<fs::perms>(0666 & ~mask);
}

// Each test gets its own installed copy of tovak, whose directory holds the helper link, and a
// sandbox whose HOME holds the docker configuration.
class ConfigureDockerTest : public ::testing::Test {
 protected:
  fs::path config_file() const { return sandbox.home() / ".docker" / "config.json"; }

  InstalledTovak tovak;
  TovakSandbox sandbox;
};

// A first run with no ~/.docker creates both the file and the link. The file gets the ordinary
// mode from the umask, not the owner-only mode of the temporary copy.
TEST_F(ConfigureDockerTest, CreatesTheConfigurationAndTheHelperLinkBesideTheExecutable) {
  const auto human = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "✓ Configured docker/podman to use the tovak credential helper for r.example.\n  helper: " +
                           tovak.helper_link().string() + "\n");
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(read_text(config_file()), kFreshConfig);
  EXPECT_EQ(mode_of(config_file()), default_file_mode());

  ASSERT_TRUE(fs::is_symlink(tovak.helper_link()));
  // The link holds the bare name tovak, relative to its own directory, and fs::equivalent confirms
  // that it resolves to the installed executable.
  EXPECT_EQ(fs::read_symlink(tovak.helper_link()), "tovak");
  EXPECT_TRUE(fs::equivalent(tovak.helper_link(), tovak.executable()));

  // A second run also succeeds, and --json reports the configuration path, the helper name and the
  // link path as shim.
  const auto machine = tovak.run(sandbox, {"configure-docker", "--registry", "r.example", "--json"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_EQ(machine.out, json({{"command", "configure-docker"},
                               {"data",
                                {{"config", config_file().string()},
                                 {"helper", "tovak"},
                                 {"registry", "r.example"},
                                 {"shim", tovak.helper_link().string()}}},
                               {"ok", true}})
                                 .dump() +
                             "\n");
}

TEST_F(ConfigureDockerTest, DefaultRegistryIsTheBuildSetting) {
  const auto result = tovak.run(sandbox, {"configure-docker"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Without --registry the entry is keyed by kDefaultRegistry from the build configuration.
  EXPECT_EQ(json::parse(read_text(config_file())), json({{"credHelpers", {{std::string(kDefaultRegistry), "tovak"}}}}));
}

// The file is merged, not overwritten: other keys and other registries' helpers stay, and the
// existing r.example entry ("old") is replaced.
TEST_F(ConfigureDockerTest, KeepsTheRestOfTheFileAndItsPermissions) {
  write_text(config_file(),
             R"({"psFormat":"table {{.ID}}","credHelpers":{"gcr.io":"gcloud","r.example":"old"},"auths":{"x.io":{}}})");
  fs::permissions(config_file(), static_cast<fs::perms>(0640));

  const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json expected = {{"auths", {{"x.io", json::object()}}},
                         {"credHelpers", {{"gcr.io", "gcloud"}, {"r.example", "tovak"}}},
                         {"psFormat", "table {{.ID}}"}};
  // The file is rewritten the way nlohmann dumps it with indent 2, keys in sorted order, so
  // psFormat moves after auths and credHelpers.
  EXPECT_EQ(read_text(config_file()), expected.dump(2));
  // The mode 0640 survives the rewrite instead of falling back to the umask mode.
  EXPECT_EQ(mode_of(config_file()), static_cast<fs::perms>(0640));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file().parent_path()), fs::directory_iterator()), 1);

  // A second registry is one more entry with the same helper.
  ASSERT_EQ(tovak.run(sandbox, {"configure-docker", "--registry", "s.example"}).exit_code, 0);
  // The second registry is added beside the first, and nothing earlier is lost.
  EXPECT_EQ(json::parse(read_text(config_file()))["credHelpers"],
            json({{"gcr.io", "gcloud"}, {"r.example", "tovak"}, {"s.example", "tovak"}}));
}

// A repeat run leaves the configuration byte for byte as the first run wrote it, yet rebuilds the
// link whatever occupies its path.
TEST_F(ConfigureDockerTest, RunningAgainChangesNothingButRecreatesTheLink) {
  ASSERT_EQ(tovak.run(sandbox, {"configure-docker", "--registry", "r.example"}).exit_code, 0);
  const std::string first = read_text(config_file());

  // Whatever sits at the link path, even a link to nowhere, is replaced.
  for (const auto& squatter : {"file", "dangling-link"}) {
    SCOPED_TRACE(squatter);
    // Removes the link the previous pass made, then puts either a regular file or a symlink to a
    // target that does not exist in its place.
    fs::remove(tovak.helper_link());
    if (std::string_view(squatter) == "file") {
      write_text(tovak.helper_link(), "#!/bin/sh\n");
    } else {
      fs::create_symlink("renamed-away", tovak.helper_link());
    }
    const auto again = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_text(config_file()), first);
    ASSERT_TRUE(fs::is_symlink(tovak.helper_link()));
    // Either squatter is replaced by the proper relative link to tovak.
    EXPECT_EQ(fs::read_symlink(tovak.helper_link()), "tovak");
  }
}

TEST_F(ConfigureDockerTest, AnEmptyFileCountsAsNoConfiguration) {
  // Empty and whitespace-only files both get the fresh contents instead of a parse error.
  for (const auto& content : {"", " \n\t"}) {
    write_text(config_file(), content);
    const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_text(config_file()), kFreshConfig);
  }
}

TEST_F(ConfigureDockerTest, ALinkedConfigurationStaysALink) {
  const fs::path dotfile = sandbox.home() / "dotfiles" / "docker.json";
  write_text(dotfile, R"({"credHelpers":{}})");
  fs::create_directories(config_file().parent_path());
  // config.json is a relative symlink into a dotfiles directory.
  fs::create_symlink("../dotfiles/docker.json", config_file());

  const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The write goes through the link to its target; the link itself stays and is not replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(read_text(dotfile), kFreshConfig);
}

// The user's file must survive anything we cannot make sense of, byte for byte.
TEST_F(ConfigureDockerTest, RefusesAConfigurationItCannotUnderstand) {
  // Every refusal ends with this advice, right before the newline.
  const std::string fix = " — fix it or move it aside, then run `tovak configure-docker` again";
  struct Case {
    std::string content;
    std::string message;  // after "error: <file> "
  };
  // The invalid-JSON message goes on with parser detail inside the parentheses, so only its start
  // is matched and the advice is checked on its own. The other cases are two top-level values that
  // are not objects and two credHelpers values that are not objects, null among them.
  const Case cases[] = {
      {"{\"auths\": {", "is not valid JSON ("},
      {"[\"r.example\"]", "does not hold a JSON object" + fix},
      {"\"tovak\"", "does not hold a JSON object" + fix},
      {R"({"credHelpers":["r.example"]})", "has a `credHelpers` that is not an object" + fix},
      {R"({"credHelpers":null})", "has a `credHelpers` that is not an object" + fix},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    write_text(config_file(), content);
    const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("error: " + config_file().string() + " " + message));
    EXPECT_THAT(result.err, HasSubstr(fix + "\n"));
    // The refused file keeps its exact bytes.
    EXPECT_EQ(read_text(config_file()), content);
    // symlink_status looks at the link path itself, so even a dangling link would count. No link
    // is made when the configuration is refused.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tovak.helper_link())));
  }
}

TEST_F(ConfigureDockerTest, AnUnreadableConfigurationIsNotReplaced) {
  // A non-empty directory at the configuration path makes the read fail with the system's "Is a
  // directory" message.
  fs::create_directories(config_file() / "inside");
  const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  // Under --json this failure is an envelope with code failure and exit 1, and the directory stays
  // in place.
  EXPECT_EQ(
      result.err,
      json({{"command", "configure-docker"},
            {"error", {{"code", "failure"}, {"message", "cannot read " + config_file().string() + ": Is a directory"}}},
            {"ok", false}})
              .dump() +
          "\n");
  EXPECT_TRUE(fs::is_directory(config_file() / "inside"));
}

TEST_F(ConfigureDockerTest, FailsWithoutAPlaceToWrite) {
  using Environment = std::map<std::string, std::string>;
  // A regular file to point HOME at, so that creating ~/.docker beneath it fails.
  const fs::path plain_file = sandbox.work() / "not-a-dir";
  write_text(plain_file, "x");
  struct Case {
    std::string name;
    std::function<void(Environment&)> arrange;
    std::string message;
  };
  // A HOME that is not valid UTF-8 is reported exactly like an unset HOME. A HOME that is a file
  // fails when ~/.docker is created, and a config.json linking into a missing directory fails at
  // the write.
  const Case cases[] = {
      {"HOME unset", [](Environment& env) { env.erase("HOME"); }, "HOME not set"},
      {"HOME not text", [](Environment& env) { env["HOME"] = "/tmp/\xff"; }, "HOME not set"},
      {"HOME is a file", [&](Environment& env) { env["HOME"] = plain_file.string(); },
       "cannot create ~/.docker: Not a directory"},
      {"config links into a missing directory",
       [&](Environment&) {
         fs::create_directories(config_file().parent_path());
         fs::create_symlink(sandbox.work() / "gone" / "config.json", config_file());
       },
       "cannot write " + config_file().string() + ": No such file or directory"},
  };
  // Each case starts from the sandbox's own environment. Changes on disk are not undone, so the
  // link made by the last case stays.
  const Environment original = sandbox.env();
  for (const auto& [name, arrange, message] : cases) {
    SCOPED_TRACE(name);
    sandbox.env() = original;
    arrange(sandbox.env());
    const auto result = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "error: " + message + "\n");
    // No helper link is made when the configuration could not be written.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tovak.helper_link())));
  }
}

// The configuration holds registry passwords, so its temporary copy must be
// owner-only before the first byte lands. A file size limit of zero kills the
// run at that first write and leaves the copy behind, with the mode it was
// created with.
TEST_F(ConfigureDockerTest, TheTemporaryCopyIsOwnerOnlyFromItsFirstByte) {
  // Starts from a file holding an auths entry, the kind of content the temporary copy must not
  // expose.
  write_text(config_file(), R"({"auths":{"r.example":{"auth":"c2VjcmV0"}}})");
  // The original is made readable by everyone, so a temporary copy that took its mode would fail
  // the owner-only check.
  fs::permissions(config_file(), static_cast<fs::perms>(0644));
  // With umask 022 a plainly created file would get 0644. ulimit -c 0 keeps a core file out of the
  // directory, and ulimit -f 0 makes the first write raise SIGXFSZ, which kills tovak with the
  // copy still in place.
  const auto killed = testing::run_process_after("umask 022; ulimit -c 0; ulimit -f 0", tovak.executable(),
                                                 {"configure-docker", "--registry", "r.example"},
                                                 {.cwd = sandbox.work(), .env = sandbox.env()});
  // The run must end by that signal; any other ending leaves nothing meaningful to inspect.
  ASSERT_EQ(killed.signal, SIGXFSZ) << killed.err;

  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(config_file().parent_path())) {
    if (entry.path().filename() != "config.json") leftovers.push_back(entry.path());
  }
  // Exactly one file sits beside config.json: the temporary copy, named config.json.tmp- followed
  // by a suffix, with mode 0600.
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_THAT(leftovers[0].filename().string(), StartsWith("config.json.tmp-"));
  EXPECT_EQ(mode_of(leftovers[0]), fs::perms::owner_read | fs::perms::owner_write);
  // The killed run leaves the original file untouched.
  EXPECT_EQ(read_text(config_file()), R"({"auths":{"r.example":{"auth":"c2VjcmV0"}}})");
}

TEST_F(ConfigureDockerTest, AMissingLinkDoesNotFailTheCommand) {
  // A non-empty directory can be neither removed nor replaced by a link.
  write_text(tovak.helper_link() / "keep", "x");

  // The configuration is still written and the run exits 0. The message reports the shim failure
  // with the system's "File exists" text and gives the ln -s command to create it by hand.
  const auto human = tovak.run(sandbox, {"configure-docker", "--registry", "r.example"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out,
            "✓ Configured credHelpers for r.example, but could not create the docker-credential-tovak shim (File "
            "exists).\n  Create it by hand next to tovak: ln -s tovak docker-credential-tovak\n");
  EXPECT_EQ(read_text(config_file()), kFreshConfig);

  const auto machine = tovak.run(sandbox, {"configure-docker", "--registry", "r.example", "--json"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  // In JSON output the missing link shows as a null shim.
  EXPECT_EQ(json::parse(machine.out)["data"]["shim"], nullptr);
}

}  // namespace
}  // namespace tovak
