// status, open, releases, rollback, destroy, events, sizes, scale, run and runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/logged_in.hpp"

namespace tovak {
namespace {

using nlohmann::json;
using testing::AppCommandTest;
using testing::CannedResponse;
using ::testing::HasSubstr;

// Adds to the app-command fixture a way to see what the CLI hands to the desktop opener. The
// fixture supplies the sandbox, the fake platform, kAppPath and run_for_app, which adds the
// project and app flags.
class LifecycleTest : public AppCommandTest {
 protected:
  // A stand-in xdg-open first on PATH that writes the URL it gets to
  // $HOME/opened, and to $HOME/opener-gnutls the one variable the transport
  // sets for itself while it loads libcurl ("unset" when it is). The URL
  // file appears by a rename, whole: the test reads it as soon as it exists.
  void install_recording_opener() {
    // The stub lives under the sandbox home, so each test gets its own copy and its own output
    // files.
    const auto bin = sandbox.home() / "bin";
    std::filesystem::create_directories(bin);
    // `${GNUTLS_NO_IMPLICIT_INIT-unset}` prints "unset" only when the variable is absent; a
    // variable that is set but empty prints nothing. The opened URL is written to opened.part and
    // then renamed, so a reader that sees "opened" never sees it half-written.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                       "printf '%s' \"${GNUTLS_NO_IMPLICIT_INIT-unset}\" > \"$HOME/opener-gnutls\"\n"
                                       "printf '%s' \"$1\" > \"$HOME/opened.part\"\n"
                                       "mv \"$HOME/opened.part\" \"$HOME/opened\"\n";
    // Without the execute bit the PATH lookup would pass over the stub. owner_all grants the bit
    // to the owner only.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // PATH is replaced rather than extended, so the system xdg-open can never be found first.
    // /usr/bin and /bin stay on it so the script's sh, printf and mv still resolve.
    sandbox.env()["PATH"] = bin.string() + ":/usr/bin:/bin";
  }
};

// The human form labels and aligns a few fields. currentVersion 2 prints as "v2", and
// replicasReady over spec.replicas prints as "1/1". The --json form wraps the whole answer in an
// envelope with its keys sorted.
TEST_F(LifecycleTest, StatusPrintsLinesOrTheWholeObject) {
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"url":"https://w","phase":"Running",
      "replicasReady":1,"currentVersion":2},"spec":{"replicas":1},"metadata":{"id":"a1"}})"});
  auto result = run_for_app({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "app:      web\nphase:    Running\nversion:  v2\nreplicas: 1/1\nurl:      https://w\n");
  result = run_for_app({"status", "--json"});
  EXPECT_EQ(result.out,
            "{\"command\":\"status\",\"data\":{\"metadata\":{\"id\":\"a1\"},\"spec\":{\"replicas\":1},\"status\":{"
            "\"currentVersion\":2,\"phase\":\"Running\",\"replicasReady\":1,\"url\":\"https://w\"}},\"ok\":true}\n");
  // The request carries the service-account token from TOVAK_API_TOKEN as a bearer header.
  EXPECT_EQ(platform.requests_to("GET", kAppPath).at(0).header("authorization"), "Bearer svc-token");
}

// Checks the order of the failures: a missing project (2), then a missing app (2), then a missing
// login (3), then an app the platform does not know (4).
TEST_F(LifecycleTest, ResolutionFailuresComeInOrder) {
  sandbox.env().erase("TOVAK_API_TOKEN");
  auto result = sandbox.run({"status", "-a", "web"});
  EXPECT_EQ(result.exit_code, 2);  // no project is reported before the missing login
  EXPECT_THAT(result.err, HasSubstr("no project"));
  result = sandbox.run({"status", "--project", "shop"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("no app"));
  // run_for_app supplies both project and app, so the only thing left missing is the login; that
  // gives exit 3.
  EXPECT_EQ(run_for_app({"status"}).exit_code, 3);
  sandbox.env()["TOVAK_API_TOKEN"] = "svc-token";
  // In --json mode the error is a JSON object on stderr, and its message names both the app and
  // the project.
  result = sandbox.run({"status", "--project", "shop", "-a", "api", "--json"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_THAT(result.err, HasSubstr("\"message\":\"app 'api' not found in project shop\""));
}

TEST_F(LifecycleTest, OpenPrintsTheUrlAndOpensABrowserOnlyForPeople) {
  install_recording_opener();
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"url":"https://web.example"}})"});

  // In JSON mode the URL is only reported in the envelope. No opener may be started.
  auto result = run_for_app({"open", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"open\",\"data\":{\"url\":\"https://web.example\"},\"ok\":true}\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "opened"));

  result = run_for_app({"open"});
  EXPECT_EQ(result.out, "https://web.example\n");
  // The opener may still be running after tovak returns. The test waits up to 100 × 20 ms = 2 s
  // for the renamed file to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(sandbox.home() / "opened"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream opened(sandbox.home() / "opened");
  std::string url((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(url, "https://web.example");
  // The browser gets the user's environment, not the transport's.
  std::ifstream gnutls_setting(sandbox.home() / "opener-gnutls");
  // "unset" shows the opener did not inherit the GnuTLS variable that the transport sets in its
  // own environment.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(gnutls_setting)), {}), "unset");

  // A null URL is not an error in transport. It ends with exit 4 and a message of its own.
  platform.on("GET", kAppPath, CannedResponse{.body = R"({"status":{"url":null}})"});
  result = run_for_app({"open"});
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.err, "error: the app has no URL yet\n");
}

// The desktop opener acts on whatever it is given: a local file, a program,
// an option. Only web addresses reach it.
TEST_F(LifecycleTest, OpenRefusesWhatIsNoWebAddress) {
  // For each value the URL is still printed to stdout. The opener is refused, and the run exits 1.
  install_recording_opener();
  for (const std::string url : {"file:///etc/passwd", "/usr/bin/xcalc", "--help", "smb://host/share",
                                "javascript:alert(1)", "https://host --help"}) {
    SCOPED_TRACE(url);
    // The body is built with nlohmann::json, so quotes or slashes in the URL are escaped
    // correctly.
    platform.on("GET", kAppPath, CannedResponse{.body = json{{"status", {{"url", url}}}}.dump()});
    const auto result = run_for_app({"open"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, url + "\n");
    EXPECT_EQ(result.err,
              "error: refusing to open a URL that is not http:// or https:// — the platform answered '" + url + "'\n");
  }
  // No file exists to poll for here. The fixed 200 ms wait gives a wrongly started opener time to
  // write "opened".
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // an opener started by mistake would have written
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() / "opened"));
}

TEST_F(LifecycleTest, ReleasesAndRollback) {
  platform.on("GET", std::string(kAppPath) + "/deployments",
              CannedResponse{.body = R"([{"version":12,"outcome":"succeeded","image":"acme/web:2","createdBy":"ada"},
                                         {"version":11}])"});
  // Missing fields stay aligned: an absent outcome prints "?", and an absent image and creator
  // print as blanks.
  EXPECT_EQ(run_for_app({"releases"}).out, "v12  succeeded  acme/web:2  ada\nv11  ?            \n");

  platform.on("POST", std::string(kAppPath) + "/rollback",
              CannedResponse{.body = R"({"status":{"currentVersion":13}})"});
  // The version printed comes from the answer's currentVersion (13), not from any --to value.
  auto result = run_for_app({"rollback"});
  EXPECT_EQ(result.out, "✓ Rolled back web to v13.\n");
  result = run_for_app({"rollback", "--to", "11", "--json"});
  EXPECT_EQ(result.out, "{\"command\":\"rollback\",\"data\":{\"status\":{\"currentVersion\":13}},\"ok\":true}\n");
  const auto bodies = platform.requests_to("POST", std::string(kAppPath) + "/rollback");
  ASSERT_EQ(bodies.size(), 2u);
  // Without --to, toVersion is sent as null. With --to 11 it is sent as the number 11.
  EXPECT_EQ(bodies[0].body, R"({"spec":{"toVersion":null}})");
  EXPECT_EQ(bodies[1].body, R"({"spec":{"toVersion":11}})");
}

TEST_F(LifecycleTest, DestroyAsksFirst) {
  platform.on("DELETE", kAppPath, CannedResponse{.status = 202, .body = "{}"});
  const std::string question = "Destroy app 'web'? This deletes its pods, ingress, and domains. [y/N]: ";
  // Accepted answers are trimmed and matched without regard to case: "y", "YES" and "  Yes  " all
  // proceed.
  for (const char* yes : {"y\n", "YES\n", "  Yes  \n"}) {
    const auto result = run_for_app({"destroy"}, yes);
    EXPECT_EQ(result.exit_code, 0) << yes;
    EXPECT_EQ(result.out, question + "✓ Destroying web (teardown is level-triggered).\n");
  }
  // Anything else is a refusal with exit 2 and nothing sent. That includes "no", an empty line,
  // end of input ("") and a prefix such as "ye".
  for (const char* no : {"no\n", "\n", "", "ye\n"}) {
    const auto result = run_for_app({"destroy"}, no);
    EXPECT_EQ(result.exit_code, 2) << no;
    EXPECT_EQ(result.out, question);
    EXPECT_EQ(result.err, "error: aborted\n");
  }
  // Only the three accepted answers reached DELETE.
  EXPECT_EQ(platform.requests_to("DELETE", kAppPath).size(), 3u);

  // JSON mode refuses without --yes even when "y" is waiting on stdin. The question is never
  // printed.
  auto result = run_for_app({"destroy", "--json"}, "y\n");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("refusing to destroy without --yes in --json mode"));

  result = run_for_app({"destroy", "--json", "--yes"});
  EXPECT_EQ(result.out, "{\"command\":\"destroy\",\"data\":{\"app\":\"web\",\"destroying\":true},\"ok\":true}\n");
  // The --yes run is the fourth DELETE.
  EXPECT_EQ(platform.requests_to("DELETE", kAppPath).size(), 4u);

  // Asked before any login check; a missing project comes before the question.
  sandbox.env().erase("TOVAK_API_TOKEN");
  // With the token gone the question still appears, so the prompt comes before the login check.
  result = run_for_app({"destroy"}, "n\n");
  EXPECT_EQ(result.out, question);
  // Without --project the run stops before asking anything, and stdout stays empty.
  result = sandbox.run({"destroy", "-a", "web"}, "y\n");
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("no project"));
}

// Only a real end of input is a refusal; input that cannot be read is a failure.
TEST_F(LifecycleTest, DestroyTellsAReadFailureFromTheEndOfInput) {
  platform.on("DELETE", kAppPath, CannedResponse{.status = 202, .body = "{}"});
  struct Case {
    std::string setup;
    int exit_code;
    std::string err;
  };
  // `exec </` makes stdin a directory, so the read fails with EISDIR. `exec <&-` closes descriptor
  // 0, giving EBADF. Both exit 1. /dev/null gives a clean end of input, which is an ordinary
  // refusal with exit 2.
  const Case cases[] = {
      {"exec </", 1, "error: cannot read standard input: Is a directory\n"},
      {"exec <&-", 1, "error: cannot read standard input: Bad file descriptor\n"},
      {"exec </dev/null", 2, "error: aborted\n"},
  };
  for (const auto& [setup, exit_code, err] : cases) {
    SCOPED_TRACE(setup);
    const auto result = sandbox.run_after(setup, {"destroy", "--project", "shop", "-a", "web"});
    EXPECT_EQ(result.exit_code, exit_code);
    EXPECT_EQ(result.err, err);
  }
  // None of the three cases gets as far as contacting the platform.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(LifecycleTest, EventsAreDeduplicatedByTimeAndKind) {
  const std::string events = std::string(kAppPath) + "/events";
  // The two events at time 1 share the kind Scheduled but differ in message. Only the first,
  // "first", survives.
  platform.on("GET", events, CannedResponse{.body = R"([{"at":1,"kind":"Scheduled","message":"first"},
      {"at":1,"kind":"Scheduled","message":"again"},{"at":2,"kind":"Started","message":"up","extra":{"b":1,"a":2}}])"});
  auto result = run_for_app({"events"});
  EXPECT_EQ(result.out, "Scheduled  first\nStarted  up\n");
  result = run_for_app({"events", "--json"});
  // JSON mode prints each kept event as its own line with sorted keys (extra's b,a becomes a,b). A
  // closing envelope then gives the count.
  EXPECT_EQ(result.out,
            "{\"at\":1,\"kind\":\"Scheduled\",\"message\":\"first\"}\n"
            "{\"at\":2,\"extra\":{\"a\":2,\"b\":1},\"kind\":\"Started\",\"message\":\"up\"}\n"
            "{\"command\":\"events\",\"data\":{\"app\":\"web\",\"count\":2},\"ok\":true}\n");
  // An empty list prints no event lines, only the envelope with count 0.
  platform.on("GET", events, CannedResponse{.body = "[]"});
  EXPECT_EQ(run_for_app({"events", "--json"}).out,
            "{\"command\":\"events\",\"data\":{\"app\":\"web\",\"count\":0},\"ok\":true}\n");
}

TEST_F(LifecycleTest, FollowedEventsPrintOnceAndEndWithAFailingPoll) {
  const std::string events = std::string(kAppPath) + "/events";
  // The second poll repeats the event at time 1, which must not print again. The 404 on the third
  // poll ends the follow with exit 4 and the platform's detail as the message.
  platform.on_sequence("GET", events,
                       {CannedResponse{.body = R"([{"at":1,"kind":"A"}])"},
                        CannedResponse{.body = R"([{"at":1,"kind":"A"},{"at":2,"kind":"B","message":"m"}])"},
                        CannedResponse{.status = 404, .body = R"({"detail":"app deleted"})"}});
  const auto result = run_for_app({"events", "-f"});
  EXPECT_EQ(result.exit_code, 4);
  // An event without a message still gets the two-space separator.
  EXPECT_EQ(result.out, "A  \nB  m\n");
  EXPECT_EQ(result.err, "error: app deleted\n");
}

TEST_F(LifecycleTest, InterruptedFollowEndsQuietlyWith130) {
  platform.on("GET", std::string(kAppPath) + "/events", CannedResponse{.body = R"([{"at":1,"kind":"A"}])"});
  testing::ProcessOptions options;
  options.cwd = sandbox.work();
  options.env = sandbox.env();
  // The binary runs under /usr/bin/timeout, which sends SIGINT after 3 s. --preserve-status passes
  // tovak's own status through: 128 + 2 = 130. Over those 3 s the same event is polled repeatedly
  // but printed once, and stderr stays empty.
  const auto result = testing::run_process("/usr/bin/timeout",
                                           {"--preserve-status", "-s", "INT", "3", testing::tovak_binary().string(),
                                            "events", "-f", "--json", "--project", "shop", "-a", "web"},
                                           options);
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_EQ(result.out, "{\"at\":1,\"kind\":\"A\"}\n");
  EXPECT_EQ(result.err, "");
}

// The catalog is built in: no login, project or platform is needed.
TEST(SizesTest, PrintsTheCatalogWithoutALogin) {
  // A bare sandbox with no platform, token or project.
  const testing::TovakSandbox sandbox;
  auto result = sandbox.run({"sizes"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // CPU is shown in millicores with an "m" and memory in Mi. The JSON form carries the same six
  // sizes as cpuMillis, memoryMb and name.
  EXPECT_EQ(result.out,
            "SIZE           vCPU     MEMORY\n"
            "nano-1         100m      128Mi\n"
            "small-1        250m      256Mi\n"
            "small-2        500m      512Mi\n"
            "medium-1      1000m     1024Mi\n"
            "medium-2      2000m     2048Mi\n"
            "large-1       4000m     4096Mi\n");
  result = sandbox.run({"sizes", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const json envelope = json::parse(result.out);
  ASSERT_EQ(envelope["data"].size(), 6u);
  EXPECT_EQ(envelope["data"][0], (json{{"cpuMillis", 100}, {"memoryMb", 128}, {"name", "nano-1"}}));
  EXPECT_EQ(envelope["data"][5], (json{{"cpuMillis", 4000}, {"memoryMb", 4096}, {"name", "large-1"}}));
  EXPECT_EQ(result.err, "");
}

TEST_F(LifecycleTest, ScaleRunAndRuns) {
  // A bare `scale` fails as a usage error before the manifest, project or login are looked at.
  EXPECT_EQ(sandbox.run({"scale"}).exit_code, 2);  // before manifest, project or login

  platform.on("PATCH", kAppPath, CannedResponse{.body = R"({"spec":{"replicas":3}})"});
  auto result = run_for_app({"scale", "--replicas", "3", "--size", "small-2"});
  EXPECT_EQ(result.out, "✓ Scaled web.\n");
  // --size small-2 is expanded from the built-in catalog into cpuMillis 500 and memoryMb 512,
  // which are sent beside the size name and the replica count.
  EXPECT_EQ(platform.requests_to("PATCH", kAppPath).at(0).body,
            R"({"spec":{"cpuMillis":500,"memoryMb":512,"replicas":3,"size":"small-2"}})");

  platform.on("POST", std::string(kAppPath) + "/runs",
              CannedResponse{.status = 201, .body = R"({"status":"Running"})"});
  // Every word after "--" goes to the run's command as given. That includes --noinput, which tovak
  // does not parse.
  result = sandbox.run({"run", "--project", "shop", "-a", "web", "--", "./manage.py", "migrate", "--noinput"});
  // The answer carries no name, so the message has an empty name between two spaces.
  EXPECT_EQ(result.out, "✓ Started run  for web.\n");
  EXPECT_EQ(platform.requests_to("POST", std::string(kAppPath) + "/runs").at(0).body,
            R"({"spec":{"command":["./manage.py","migrate","--noinput"]}})");

  platform.on("GET", std::string(kAppPath) + "/runs",
              CannedResponse{.body = R"([{"name":"run-7","status":"Succeeded"},{"name":"run-8"}])"});
  // Names are padded to a fixed width, and a run without a status shows "?".
  EXPECT_EQ(run_for_app({"runs"}).out, "run-7                        Succeeded\nrun-8                        ?\n");
}

// A run goes on after the command returns: people hear where to watch it,
// in commands that name the same project and app.
TEST_F(LifecycleTest, RunSaysWhereItsOutputAndResultShow) {
  const std::string runs = std::string(kAppPath) + "/runs";
  platform.on("POST", runs, CannedResponse{.status = 201, .body = R"({"name":"run 7","status":"Running"})"});
  // The flags go before "--", after which every word is the command's.
  const auto run = [&](std::vector<std::string> words) {
    // The flags are inserted right after "run", ahead of "--".
    words.insert(words.begin() + 1, {"--project", "shop", "-a", "web"});
    return sandbox.run(words);
  };
  auto result = run({"run", "--", "./manage.py", "migrate"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "✓ Started run run 7 for web.\n");
  // The name "run 7" contains a space, so the hint quotes it for the shell. Both hints repeat the
  // project, and the runs hint repeats the app.
  EXPECT_EQ(result.err,
            "hint: follow its output with `tovak logs --resource 'run 7' -f --project shop`; `tovak runs --project "
            "shop -a web` shows its result\n");

  platform.on("POST", runs, CannedResponse{.status = 201, .body = R"({"status":"Running"})"});
  // With no name in the answer, only the runs hint is given.
  EXPECT_EQ(run({"run", "--", "true"}).err, "hint: `tovak runs --project shop -a web` shows its result\n");
  // JSON mode prints no hints.
  EXPECT_EQ(run({"run", "--json", "--", "true"}).err, "");
}

}  // namespace
}  // namespace tovak
