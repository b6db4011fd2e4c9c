// The podman engine's logic against a scripted container engine: rollouts
// beside the serving version, crash backoff, the failures a user sees, runs,
// and what a restarted platform keeps. Time is what the test says it is.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apps.hpp"
#include "loopback.hpp"
#include "runtime.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

// Nanoseconds per second; every time the test hands the runtime (now_, steps, rollout_ns) is in
// nanoseconds, so 20 * kSecond is the 20 s that the failure messages quote.
constexpr std::int64_t kSecond = 1'000'000'000;

// Answers every connection with one HTTP status line, until destroyed.
class AnsweringPort {
 public:
  AnsweringPort() : fd_(testing::loopback_listener(port_)) {
    // The accept loop runs on a thread of its own, so the runtime's readiness checks made during
    // converge on the test's thread still get an answer.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // Once the destructor shuts the listener down, accept fails and ends the loop; stopping_
        // also ends it if a connection arrives after the flag is set.
        if (client < 0 || stopping_) break;
        // At most one chunk of the request is read and then ignored; every request gets the same
        // answer.
        char buffer[512];
        (void)::recv(client, buffer, sizeof buffer, 0);
        // The send length is sizeof answer - 1, so the array's closing NUL is not sent.
        const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // The order matters: the flag is set first, shutdown wakes the blocked accept, and join waits
  // for the thread before the descriptor is closed under it.
  ~AnsweringPort() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Before the descriptor: making it sets the port.
  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A port nothing listens on.
int closed_port() {
  // Only the port that loopback_listener writes back through its reference is kept; the call's
  // return value is dropped.
  int port = 0;
  testing::loopback_listener(port, false);
  return port;
}

// Containers behave by their image's name: "crash" exits with code 3,
// "nocmd" cannot start its command (127), "silent" never opens its port,
// "missing" cannot be pulled; anything else serves.
class ScriptedEngine : public ContainerEngine {
 public:
  // silent_port_ is chosen once, so every "silent" container reports the same port, one with no
  // listener.
  explicit ScriptedEngine(int serving_port) : serving_port_(serving_port), silent_port_(closed_port()) {}

  void pull(const PullRequest& request) override {
    {
      // Pulls run side by side, each on a thread of its own.
      const std::lock_guard lock(pulls_mutex_);
      // The image is recorded before the "missing" check, so a pull that fails still shows up in
      // pulls.
      pulls.push_back(request.image);
    }
    if (request.image.find("missing") != std::string::npos)
      throw EngineError("cannot pull " + request.image + ": not found");
  }
  std::string run(const ContainerSpec& spec) override {
    // A "nocmd" image throws with 127 before any status is stored, so no container is left for it.
    if (spec.image.find("nocmd") != std::string::npos) throw EngineError("exec: no such file", 127);
    ContainerStatus status;
    status.id = "id-" + spec.name;
    status.name = spec.name;
    status.labels = spec.labels;
    // Only specs with a port get a host_port; "silent" points readiness checks at the dead port,
    // anything else at AnsweringPort.
    if (spec.port) status.host_port = spec.image.find("silent") != std::string::npos ? silent_port_ : serving_port_;
    const bool crashes = spec.image.find("crash") != std::string::npos;
    // A spec with a command (a run) is stored as already exited with 0, and a "crash" image as
    // exited with 3; only a commandless, non-crash container is running. Example: command
    // {"migrate"} on web:1 gives running false and exit_code 0.
    status.running = !crashes && spec.command.empty();
    if (!status.running) status.exit_code = crashes ? 3 : 0;
    // Entries are keyed by "id-" plus the name, so a second run under the same name overwrites the
    // first entry.
    containers[status.id] = status;
    environments[spec.name] = spec.environment;
    ++started;
    return status.id;
  }
  // start only counts the call and leaves the stored status alone, so a crashed container still
  // reads as exited after every restart.
  void start(const std::string& id) override { ++restarts[id]; }
  void remove(const std::vector<std::string>& ids) override {
    for (const std::string& id : ids) containers.erase(id);
  }
  std::vector<ContainerStatus> list() override {
    std::vector<ContainerStatus> all;
    for (const auto& [id, status] : containers) all.push_back(status);
    return all;
  }

  // Every container in the map must carry the version label; labels.at throws std::out_of_range
  // for any that lacks it.
  std::size_t running_of_version(const std::string& version) const {
    return static_cast<std::size_t>(std::count_if(containers.begin(), containers.end(), [&](const auto& entry) {
      return entry.second.running && entry.second.labels.at("dev.tovak.version") == version;
    }));
  }

  // These members are public so the tests can read them, and also plant containers directly.
  std::map<std::string, ContainerStatus> containers;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> environments;
  std::map<std::string, int> restarts;
  std::vector<std::string> pulls;
  int started = 0;

 private:
  int serving_port_;
  int silent_port_;
  std::mutex pulls_mutex_;
};

class ContainerRuntimeTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: store_ needs folder_, and engine_ needs answering_'s
  // port, so those declarations must stay in this order.
  ContainerRuntimeTest() : store_(folder_.path() / "platform.db"), shipper_(store_), engine_(answering_.port()) {
    settings_.data_dir = folder_.path();
    store_.with([](const Database& db) { ensure_project(db, "demo"); });
    runtime_ = start_runtime();
  }

  // Each call builds a fresh runtime over the same store and engine; assigning the result to
  // runtime_ is how a test restarts the platform.
  std::unique_ptr<Runtime> start_runtime() {
    ContainerRuntimeSettings limits;
    limits.log_folder = folder_.path();
    limits.rollout_ns = 20 * kSecond;
    return make_container_runtime("podman", "tests", store_, settings_, engine_, shipper_, limits);
  }

  // extra is merged over the base spec by update. The tests deploy the name "web" again and go on
  // using the first id, so a repeat deploy moves the same app to a new version.
  std::string deploy(const std::string& image, std::int64_t replicas = 1, Json extra = Json::object()) {
    Json spec{{"name", "web"}, {"kind", "web"}, {"image", image}, {"httpPort", 8080}, {"replicas", replicas}};
    spec.update(extra);
    return store_.with([&](const Database& db) {
      return deploy_app(db, settings_, "demo", "dev@x", Json{{"spec", spec}})
          .second["metadata"]["id"]
          .get<std::string>();
    });
  }

  Json app(const std::string& id) {
    return store_.with([&](const Database& db) { return get_app(db, settings_, "demo", id); });
  }
  std::string phase(const std::string& id) { return app(id)["status"]["phase"]; }

  // Rounds at `step` apart from now_ on until the app reaches `wanted`
  // (pulls finish on a thread of their own, so each round also waits a
  // moment of real time).
  bool converge_until(const std::string& id, const std::string& wanted, std::int64_t step = kSecond / 4,
                      int rounds = 400) {
    // converge runs before the phase is read, so the first round happens at now_ itself. With the
    // defaults, 400 rounds cover 100 s of test time and about 400 ms of real time for the pull
    // threads. now_ keeps its value between calls.
    for (int round = 0; round < rounds; ++round) {
      runtime_->converge(now_);
      if (phase(id) == wanted) return true;
      now_ += step;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<std::string> events(const std::string& id, const std::string& kind) {
    std::vector<std::string> found;
    // The messages come back in the store's list order, so the tests can index backoffs by
    // attempt.
    for (const Json& event : store_.with([&](const Database& db) { return list_events(db, "demo", id); }))
      if (event["kind"] == kind) found.push_back(event["message"]);
    return found;
  }

  testing::TempFolder folder_;
  Settings settings_;
  Store store_;
  LogShipper shipper_;
  AnsweringPort answering_;
  ScriptedEngine engine_;
  std::unique_ptr<Runtime> runtime_;
  // 1.7e9 s in nanoseconds is about 1.7e18, which still fits in int64.
  std::int64_t now_ = 1'700'000'000 * kSecond;
};

TEST_F(ContainerRuntimeTest, ANewVersionStartsBesideTheServingOneWhichStopsOnceTheNewIsReady) {
  // The secret named app-web is written straight into the store, so its TOKEN should appear in the
  // environment of web's containers.
  store_.with([](const Database& db) {
    db.prepare(
          "INSERT INTO secrets(id, project_id, name, data, created_at, updated_at) VALUES('s', 'demo', 'app-web', "
          "'{\"TOKEN\":\"t0p\"}', 0, 0)")
        .run();
  });
  const std::string id = deploy("registry.test/shop/web:1", 2, Json{{"env", {{"MODE", "live"}}}});
  ASSERT_TRUE(converge_until(id, "Running"));
  EXPECT_EQ(app(id)["status"]["replicasReady"], 2);
  EXPECT_EQ(runtime_->endpoints(id).size(), 2u);
  EXPECT_EQ(engine_.pulls, std::vector<std::string>{"registry.test/shop/web:1"});
  const auto environment = engine_.environments.begin()->second;
  // The expected environment holds the spec's env, PORT taken from httpPort, and the secret's key,
  // in this order.
  EXPECT_EQ(environment,
            (std::vector<std::pair<std::string, std::string>>{{"MODE", "live"}, {"PORT", "8080"}, {"TOKEN", "t0p"}}));

  deploy("registry.test/shop/web:2", 2);
  // Reaching Starting on version 2 while version 1 still has both replicas running shows that the
  // new version starts beside the old one.
  ASSERT_TRUE(converge_until(id, "Starting"));
  EXPECT_EQ(engine_.running_of_version("1"), 2u) << "the serving version keeps running while the new one starts";
  ASSERT_TRUE(converge_until(id, "Running"));
  EXPECT_EQ(engine_.running_of_version("1"), 0u);
  EXPECT_EQ(engine_.running_of_version("2"), 2u);
  // Only version 2's two replicas are left; version 1's containers were removed, not just stopped.
  EXPECT_EQ(engine_.containers.size(), 2u);

  // Scaling adds and removes replicas without touching the others.
  const int started = engine_.started;
  store_.with([&](const Database& db) { scale_app(db, settings_, "demo", id, Json{{"spec", {{"replicas", 3}}}}); });
  ASSERT_TRUE(converge_until(id, "Running"));
  // Going from 2 to 3 replicas starts exactly one container.
  EXPECT_EQ(engine_.started, started + 1);
  store_.with([&](const Database& db) { scale_app(db, settings_, "demo", id, Json{{"spec", {{"replicas", 1}}}}); });
  ASSERT_TRUE(converge_until(id, "Running"));
  EXPECT_EQ(engine_.containers.size(), 1u);
  // Container names follow tovak-<app>-v<version>-<replica>; scaling down to 1 keeps replica 0 of
  // version 2.
  EXPECT_TRUE(engine_.containers.contains("id-tovak-" + id + "-v2-0"));

  store_.with([&](const Database& db) { destroy_app(db, settings_, "demo", id); });
  // One round after destroy_app is enough to remove every container.
  runtime_->converge(now_);
  EXPECT_TRUE(engine_.containers.empty());
  EXPECT_TRUE(store_.with([&](const Database& db) { return list_apps(db, settings_, "demo"); }).empty());
}

TEST_F(ContainerRuntimeTest, ACrashingContainerRestartsWithDoublingPausesThenFailsWithItsExitCode) {
  const std::string id = deploy("registry.test/shop/web:1");
  ASSERT_TRUE(converge_until(id, "Running"));
  deploy("registry.test/shop/crash:2");
  // Each restart finds the container exited with 3 again, until the rollout window runs out.
  ASSERT_TRUE(converge_until(id, "Failed"));
  const std::string message = app(id)["status"]["message"];
  EXPECT_TRUE(message.starts_with("container exited with code 3 (restarted ")) << message;
  EXPECT_NE(message.find("within 20 s"), std::string::npos) << message;
  const auto backoffs = events(id, "BackOff");
  // The pauses double: 1, 2, 4, 8 s for restarts 1 to 4, a total of 15 s inside the 20 s window.
  ASSERT_GE(backoffs.size(), 4u);
  EXPECT_NE(backoffs[0].find("restart 1 in 1 s"), std::string::npos) << backoffs[0];
  EXPECT_NE(backoffs[1].find("restart 2 in 2 s"), std::string::npos) << backoffs[1];
  EXPECT_NE(backoffs[3].find("restart 4 in 8 s"), std::string::npos) << backoffs[3];
  // The failed version is removed, and version 1 keeps serving at its single endpoint.
  EXPECT_EQ(engine_.running_of_version("2"), 0u);
  EXPECT_EQ(engine_.containers.size(), 1u) << "only the serving version is left";
  EXPECT_EQ(runtime_->endpoints(id).size(), 1u);
  const Json deployments = store_.with([&](const Database& db) { return list_deployments(db, "demo", id); });
  EXPECT_EQ(deployments[0]["outcome"], "failed");
}

TEST_F(ContainerRuntimeTest, BadInputsFailWithTheirReasonAndLeaveNothingRunning) {
  struct Case {
    std::string image;
    std::string message_start;
  };
  const std::vector<Case> cases{
      {"registry.test/shop/missing:1", "cannot pull registry.test/shop/missing:1: not found"},
      {"Registry.test/Shop/Web", "'Registry.test/Shop/Web' is not an image reference"},
      {"--privileged", "'--privileged' is not an image reference"},
      {"registry.test/shop/nocmd:1", "container exited with code 127 — exec: no such file"},
      {"registry.test/shop/silent:1", "no replica answered on port 8080 within 20 s"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.image);
    const std::string id = deploy(bad.image);
    ASSERT_TRUE(converge_until(id, "Failed"));
    const std::string message = app(id)["status"]["message"];
    EXPECT_TRUE(message.starts_with(bad.message_start)) << message;
    // Every failure leaves no container behind.
    EXPECT_TRUE(engine_.containers.empty());
    // Destroying the app before the next case makes each deploy of "web" a fresh app.
    store_.with([&](const Database& db) { destroy_app(db, settings_, "demo", id); });
    runtime_->converge(now_);
  }
  // Since pull records every image it gets, a count of zero shows that no flag-like reference ever
  // reached the engine.
  EXPECT_EQ(std::count_if(engine_.pulls.begin(), engine_.pulls.end(),
                          [](const std::string& image) { return image.find("--") != std::string::npos; }),
            0);
}

TEST_F(ContainerRuntimeTest, RunsRecordTheirExitCodeAndACommandTheImageLacks) {
  const std::string id = deploy("registry.test/shop/web:1");
  ASSERT_TRUE(converge_until(id, "Running"));
  // An empty image leaves the run spec without one.
  const auto start = [&](Json command, const std::string& image = "") {
    Json spec{{"command", std::move(command)}};
    if (!image.empty()) spec["image"] = image;
    return store_.with([&](const Database& db) {
      return start_run(db, "demo", id, "dev@x", Json{{"spec", spec}})["metadata"]["id"].get<std::string>();
    });
  };
  // This run uses the app's image and exits with 0. The one below uses the "nocmd" image and fails
  // with 127.
  start({"migrate"});
  start({"x"}, "registry.test/shop/nocmd:1");
  // 50 rounds of a quarter second each are 12.5 s of test time, with 1 ms of real time per round
  // for the pull threads.
  for (int round = 0; round < 50; ++round) {
    runtime_->converge(now_ += kSecond / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Json runs = store_.with([&](const Database& db) { return list_runs(db, "demo", id); });
  std::map<int, std::string> outcome;
  // Runs are keyed by exit code, so each run must end with a different code.
  for (const Json& run : runs) outcome[run["exitCode"].get<int>()] = run["status"];
  EXPECT_EQ(outcome, (std::map<int, std::string>{{0, "Succeeded"}, {127, "Failed"}}));
  EXPECT_EQ(engine_.containers.size(), 1u) << "finished runs leave no container";
}

TEST_F(ContainerRuntimeTest, ARestartedPlatformKeepsTheContainersItWantsAndRemovesTheRest) {
  const std::string id = deploy("registry.test/shop/web:1", 2);
  ASSERT_TRUE(converge_until(id, "Running"));
  // What a platform that was killed leaves behind, beside its replicas: a
  // container of an older version, one the store never heard of, and one
  // of a run that is over.
  const auto leftover = [&](const std::string& name, std::map<std::string, std::string> labels) {
    ContainerStatus status;
    status.id = "id-" + name;
    status.name = name;
    status.labels = std::move(labels);
    status.running = true;
    engine_.containers[status.id] = status;
  };
  leftover("tovak-" + id + "-v0-0", {{"dev.tovak.app", id}, {"dev.tovak.version", "0"}, {"dev.tovak.replica", "0"}});
  leftover("tovak-app-gone-v1-0",
           {{"dev.tovak.app", "app-gone"}, {"dev.tovak.version", "1"}, {"dev.tovak.replica", "0"}});
  leftover("tovak-run-old", {{"dev.tovak.app", id}, {"dev.tovak.run", "run-old"}});
  const int started = engine_.started;

  // A new runtime over the same store and engine, as after a killed platform.
  runtime_ = start_runtime();
  ASSERT_TRUE(converge_until(id, "Running"));
  runtime_->converge(now_ += kSecond);
  // started unchanged means both version 1 replicas were adopted, not started again.
  EXPECT_EQ(engine_.started, started) << "the serving replicas were kept, not made again";
  // Of the five containers, only the two version 1 replicas remain; the old version, the unknown
  // app's container and the finished run's container are removed.
  EXPECT_EQ(engine_.containers.size(), 2u);
  EXPECT_TRUE(engine_.containers.contains("id-tovak-" + id + "-v1-1"));

  // stop_all removes every container but leaves the app wanted, so a fresh runtime starts its two
  // replicas again.
  runtime_->stop_all(now_);
  EXPECT_TRUE(engine_.containers.empty());
  runtime_ = start_runtime();
  runtime_->converge(now_ += kSecond);
  EXPECT_EQ(engine_.running_of_version("1"), 2u) << "a running app comes back after a stop";
}

}  // namespace
}  // namespace platform
