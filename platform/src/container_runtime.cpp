/*
 * Runs web and worker apps, and one-off runs of them, as containers of an engine, moving a little
 * closer to what the store holds on each converge call. The first call adopts or removes what the
 * engine already runs. After that the engine is listed periodically to refresh an in-memory
 * replica table, and each app is stepped through Terminating, Pending, Pulling, Starting and its
 * steady phases, with phases, ready counts and events written back through the store. Image pulls
 * run as std::async futures keyed by app version or run, and they are polled without waiting. The
 * replica table and the serving map are read by endpoints under a mutex; the other maps are used
 * without it.
 */
#include <charconv>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "apps.hpp"
#include "http_probe.hpp"
#include "image_reference.hpp"
#include "runtime.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

// These labels tie a container to its app, version and ordinal, or to its run; recover and observe
// read them back to match containers to store rows.
constexpr const char* kAppLabel = "dev.tovak.app";
constexpr const char* kVersionLabel = "dev.tovak.version";
constexpr const char* kReplicaLabel = "dev.tovak.replica";
constexpr const char* kRunLabel = "dev.tovak.run";
constexpr std::int64_t kSecondNs = 1'000'000'000;
// How often the engine is asked what runs: often while replicas start, else
// once a second.
constexpr std::int64_t kListWhileStartingNs = kSecondNs / 4;
constexpr std::int64_t kListNs = kSecondNs;
// A replica without an HTTP port is ready once it has kept running this long.
constexpr std::int64_t kSteadyNs = kSecondNs;
constexpr auto kProbeTimeout = 500ms;

// A spec without `kind` counts as web, so this runtime runs it.
bool is_container_kind(const Json& spec) {
  const std::string kind = spec.value("kind", "web");
  return kind == "web" || kind == "worker";
}

// A missing `replicas` means one replica.
std::int64_t replicas_of(const Json& spec) { return spec.value("replicas", std::int64_t{1}); }

// Only an integer `httpPort` counts. Any other value means no port is published, and probe falls
// back to the replica staying up.
std::optional<int> http_port_of(const Json& spec) {
  if (!spec.contains("httpPort") || !spec["httpPort"].is_number_integer()) return std::nullopt;
  return spec["httpPort"].get<int>();
}

// A missing label, a non-number, or trailing text such as "3x" all give nullopt, and recover then
// removes such a container.
std::optional<std::int64_t> number(const std::map<std::string, std::string>& labels, const char* name) {
  const auto found = labels.find(name);
  if (found == labels.end()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
  if (error != std::errc() || end != found->second.data() + found->second.size()) return std::nullopt;
  return value;
}

// Rounds to the nearest second: 1,500,000,000 ns gives "2 s" and 1,400,000,000 ns gives "1 s".
std::string seconds_text(std::int64_t ns) { return std::to_string((ns + kSecondNs / 2) / kSecondNs) + " s"; }

// One container of an app version, keyed in replicas_ by its container name. An empty id means no
// container exists yet, and ensure creates one.
struct Replica {
  std::string app_id;
  std::int64_t version = 0;
  std::int64_t ordinal = 0;
  std::string id;
  std::optional<int> host_port;
  bool running = false;
  bool ready = false;
  // Since when it has been seen running, in this start.
  std::int64_t running_since = 0;
  // The code of its last exit, while it waits to start again.
  std::optional<int> exit_code;
  // Survives the restart that clears exit_code, so deadline_message can still quote the code of a
  // replica that came back up.
  std::optional<int> last_exit_code;
  // Incremented at each restart from backoff and reset to 0 when probe finds the replica ready, so
  // the backoff grows only across consecutive failures.
  int restarts = 0;
  // When it starts again after a crash; 0 when no restart is pending.
  std::int64_t restart_at = 0;
};

// The container of a one-off run; observe sets exit_code once the engine reports it stopped.
struct RunContainer {
  std::string id;
  std::optional<int> exit_code;
};

// A failure that waiting will not mend: the deployment fails at once.
struct StartFailure {
  std::string message;
};

class ContainerRuntime : public Runtime {
 public:
  // started_at_ lets recover tell runs created before this instance started, which may be lost,
  // from newer ones that step_runs has yet to start.
  ContainerRuntime(std::string name, std::string reason, Store& store, const Settings& settings,
                   ContainerEngine& engine, LogShipper& shipper, ContainerRuntimeSettings runtime_settings)
      : name_(std::move(name)),
        reason_(std::move(reason)),
        store_(store),
        settings_(settings),
        engine_(engine),
        shipper_(shipper),
        limits_(std::move(runtime_settings)),
        started_at_(now_ns()) {}

  std::string name() const override { return name_; }
  std::string reason() const override { return reason_; }
  bool runs_itself(const Json& spec) const override { return is_container_kind(spec); }

  // Only ready replicas of the version recorded in serving_ that have a published port are
  // returned. During a rollout, traffic therefore stays on the old version until the new one takes
  // over, and an app that serves nothing gives an empty list.
  std::vector<int> endpoints(const std::string& app_id) const override {
    const std::lock_guard lock(mutex_);
    const auto serving = serving_.find(app_id);
    std::vector<int> ports;
    for (const auto& [name, replica] : replicas_) {
      if (replica.app_id == app_id && serving != serving_.end() && replica.version == serving->second &&
          replica.ready && replica.host_port)
        ports.push_back(*replica.host_port);
    }
    return ports;
  }

  void converge(std::int64_t now) override {
    // Recovery runs once and before the first listing; otherwise observe would remove containers
    // from before a restart as strays, since they are not yet in replicas_.
    if (!recovered_) {
      recover(now);
      recovered_ = true;
    }
    if (now >= next_list_) {
      observe(engine_.list(), now);
      // starting_ still holds last round's value here: it is cleared below and set again by step
      // or ensure while replicas start. The next listing then comes after a quarter second instead
      // of a second.
      next_list_ = now + (starting_ ? kListWhileStartingNs : kListNs);
    }
    const auto apps = store_.with(
        [&](const Database& db) { return engine_apps(db, [this](const Json& spec) { return runs_itself(spec); }); });
    starting_ = false;
    std::set<std::string> present;
    for (const AppView& app : apps) {
      present.insert(app.id);
      try {
        step(app, now);
      } catch (const std::exception& failure) {
        // One app's trouble must not hold up the others; the next round
        // tries again.
        std::fprintf(stderr, "tovak-platform: runtime: %s: %s\n", app.name.c_str(), failure.what());
      }
    }
    // Containers of apps that are gone (destroyed while the platform ran
    // another engine, or removed from the store) go too.
    remove_replicas([&](const Replica& replica) { return !present.contains(replica.app_id); });
    // Runs are stepped after the apps, so removals for gone apps do not touch run containers,
    // which are not in replicas_.
    step_runs(now);
  }

  // Clears the replica table and serving map under the lock, and finishes every tracked run in the
  // store with code 143. The engine removal and the end of log shipping come only after all of
  // that.
  void stop_all(std::int64_t now) override {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [name, replica] : replicas_) {
        if (!replica.id.empty()) ids.push_back(replica.id);
        names.push_back(name);
      }
      replicas_.clear();
      serving_.clear();
    }
    const auto runs = store_.with([](const Database& db) { return running_runs(db); });
    for (const RunView& run : runs) {
      const auto found = runs_.find(run.id);
      // A run with no container here, because it was never started or another runtime runs it, is
      // left untouched.
      if (found == runs_.end()) continue;
      ids.push_back(found->second.id);
      names.push_back(run_container(run.id));
      store_.with([&](const Database& db) { finish_run(db, run, 143, now, "stopped with the platform"); });
    }
    runs_.clear();
    engine_.remove(ids);
    for (const std::string& name : names) shipper_.finish(name);
  }

 private:
  // A replica container's name is built from the app id, version and ordinal, and ends like
  // "-a1-v3-0" for app a1, version 3, ordinal 0. recover rejects any container whose name is not
  // this text for its labels.
  static std::string replica_container(const std::string& app_id, std::int64_t version, std::int64_t ordinal) {
    return "tovak-" + app_id + "-v" + std::to_string(version) + "-" + std::to_string(ordinal);
  }
  static std::string run_container(const std::string& run_id) { return "tovak-" + run_id; }
  std::filesystem::path log_file(const std::string& container) const {
    return limits_.log_folder / (container + ".log");
  }

  // The rows already stored for a resource end at this time.
  std::int64_t stored_until(const std::string& resource) {
    // The time of the newest stored container row for the resource becomes the log source's
    // `after`; it is 0 when the resource has no such row.
    return store_.with([&](const Database& db) {
      Statement last =
          db.prepare("SELECT max(created_at) FROM log_rows WHERE resource_id = ? AND source = 'container'");
      last.bind(1, resource).step();
      return last.is_null(0) ? std::int64_t{0} : last.integer(0);
    });
  }

  void watch_replica(const AppView& app, std::int64_t version, std::int64_t ordinal, const std::string& container,
                     std::int64_t after) {
    // The resource id is "pod-" plus the app name, version and ordinal. recover builds the same
    // text to look up stored rows, so the two must stay in step.
    const std::string replica = app.name + "-v" + std::to_string(version) + "-" + std::to_string(ordinal);
    shipper_.watch(container,
                   LogSource{log_file(container), app.project, app.name, "pod-" + replica, replica, ordinal, after});
  }

  // What the store wants is matched with what the engine still runs from
  // before a restart: containers of the serving version (or of a rollout
  // still starting) are kept, every other one goes; runs that were going
  // keep going, runs whose container is gone are recorded as lost.
  void recover(std::int64_t now) {
    const auto statuses = engine_.list();
    std::map<std::string, AppView> apps;
    for (AppView& app : store_.with([&](const Database& db) {
           return engine_apps(db, [this](const Json& spec) { return runs_itself(spec); });
         }))
      apps.emplace(app.id, std::move(app));
    std::map<std::string, RunView> runs;
    for (RunView& run : store_.with([](const Database& db) { return running_runs(db); }))
      runs.emplace(run.id, std::move(run));

    std::vector<std::string> unwanted;
    for (const ContainerStatus& status : statuses) {
      if (const auto run_label = status.labels.find(kRunLabel); run_label != status.labels.end()) {
        const auto run = runs.find(run_label->second);
        // A run container is adopted only if its run is still running in the store, its name is
        // the one run_container gives, and no container has been adopted for that run yet; any
        // other is removed.
        if (run == runs.end() || status.name != run_container(run->first) || runs_.contains(run->first)) {
          unwanted.push_back(status.id);
          continue;
        }
        runs_[run->first] = RunContainer{status.id, status.exit_code};
        shipper_.watch(status.name, LogSource{log_file(status.name), run->second.project, run->second.app,
                                              run->second.name, "run", 0, stored_until(run->second.name)});
        continue;
      }
      const auto app_label = status.labels.find(kAppLabel);
      const auto version = number(status.labels, kVersionLabel);
      const auto ordinal = number(status.labels, kReplicaLabel);
      const auto app = app_label == status.labels.end() ? apps.end() : apps.find(app_label->second);
      // A container survives this first check only if it is running, belongs to a known app that
      // is not Terminating, has labels that parse, has the name its labels imply, and is the first
      // of that name. An exited replica is removed and later made again.
      bool keep = app != apps.end() && version && ordinal && status.running &&
                  status.name == replica_container(app->first, *version, *ordinal) &&
                  !replicas_.contains(status.name) && app->second.phase != "Terminating";
      if (keep) {
        const AppView& owner = app->second;
        // A serving value of 0 means nothing serves yet, so version 0 never counts as serving.
        const bool serving = *version == owner.serving && owner.serving != 0;
        const bool rolling_out = *version == owner.version && owner.phase == "Starting";
        const std::optional<Json> spec = store_.with([&](const Database& db) {
          return *version == owner.version ? std::optional<Json>(owner.spec) : deployment_spec(db, owner.id, *version);
        });
        // The spec of the container's own version decides the count, so surplus ordinals go: with
        // replicas 2, ordinal 2 is removed.
        keep = (serving || rolling_out) && spec && *ordinal < replicas_of(*spec);
      }
      if (!keep) {
        unwanted.push_back(status.id);
        continue;
      }
      Replica replica;
      replica.app_id = app->first;
      replica.version = *version;
      replica.ordinal = *ordinal;
      replica.id = status.id;
      replica.host_port = status.host_port;
      replica.running = true;
      replica.running_since = now;
      const std::string resource =
          "pod-" + app->second.name + "-v" + std::to_string(*version) + "-" + std::to_string(*ordinal);
      watch_replica(app->second, *version, *ordinal, status.name, stored_until(resource));
      const std::lock_guard lock(mutex_);
      replicas_.emplace(status.name, replica);
      // Only the serving version enters serving_. An adopted rollout becomes serving when step
      // finds all its replicas ready.
      if (*version == app->second.serving) serving_[app->first] = *version;
    }
    engine_.remove(unwanted);
    for (const auto& [id, run] : runs) {
      // A run without a container is recorded as lost only if it was created before this instance
      // started and belongs to this runtime; newer runs are left for step_runs to start.
      if (runs_.contains(id) || run.created_at >= started_at_ || !runs_itself(run.app_spec)) continue;
      store_.with(
          [&](const Database& db) { finish_run(db, run, 137, now, "lost: the platform stopped while it ran"); });
    }
  }

  // Takes in what the engine reports: which containers run, which exited
  // with what code, and where their ports are.
  void observe(const std::vector<ContainerStatus>& statuses, std::int64_t now) {
    std::set<std::string> seen;
    std::vector<std::string> strays;
    {
      const std::lock_guard lock(mutex_);
      for (const ContainerStatus& status : statuses) {
        seen.insert(status.name);
        // A run container whose run is not tracked is a stray. A stopped one with no reported code
        // counts as exit 0.
        if (const auto run_label = status.labels.find(kRunLabel); run_label != status.labels.end()) {
          const auto run = runs_.find(run_label->second);
          if (run == runs_.end())
            strays.push_back(status.id);
          else if (!status.running)
            run->second.exit_code = status.exit_code.value_or(0);
          continue;
        }
        const auto replica = replicas_.find(status.name);
        if (replica == replicas_.end()) {
          strays.push_back(status.id);
          continue;
        }
        Replica& known = replica->second;
        known.host_port = status.host_port;
        // running_since restarts each time the container is seen coming back up; probe's steady
        // check measures from it.
        if (status.running && !known.running) known.running_since = now;
        known.running = status.running;
        if (!status.running) {
          known.ready = false;
          // The exit code is taken only while no restart is scheduled, so ensure schedules one
          // backoff per exit and not another while the replica waits.
          if (status.exit_code && known.restart_at == 0) known.exit_code = status.exit_code;
        }
      }
      // A container that disappeared is made again.
      for (auto& [name, replica] : replicas_) {
        if (!seen.contains(name)) {
          // Clearing the id makes ensure create the container again on its next pass.
          replica.id.clear();
          replica.running = false;
          replica.ready = false;
        }
      }
    }
    // Strays are removed after the lock is released, so endpoints does not wait on the engine
    // call.
    engine_.remove(strays);
  }

  template <typename Which>
  void remove_replicas(Which which) {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    {
      const std::lock_guard lock(mutex_);
      for (auto entry = replicas_.begin(); entry != replicas_.end();) {
        if (!which(entry->second)) {
          ++entry;
          continue;
        }
        if (!entry->second.id.empty()) ids.push_back(entry->second.id);
        names.push_back(entry->first);
        entry = replicas_.erase(entry);
      }
    }
    engine_.remove(ids);
    for (const std::string& name : names) shipper_.finish(name);
  }

  void start_pull(const std::string& key, const std::string& image) {
    const auto reference = parse_image_reference(image);
    if (!reference) {
      // An unparseable reference gets a future that is already ready with the reason, so
      // pull_verdict reports it the same way as an engine refusal.
      std::promise<std::optional<std::string>> refused;
      refused.set_value("'" + image +
                        "' is not an image reference — use [registry/]repository[:tag][@sha256:digest] in lower case");
      pulls_[key] = refused.get_future();
      return;
    }
    PullRequest request{reference->qualified(), {}, {}};
    // Only a reference whose parsed registry is the platform's own gets the CA file and token.
    if (!settings_.registry_host.empty() && reference->registry == settings_.registry_host) {
      request.ca_file = settings_.registry_ca;
      // The registry's token exchange takes an API token: the platform's
      // own static one, when it has one.
      request.token = settings_.service_token.value_or("");
    }
    // A future from std::async waits in its destructor for its task, so replacing or erasing an
    // entry of pulls_ waits for that pull to end. The lambda captures this, so the runtime must
    // outlive every pull.
    pulls_[key] = std::async(std::launch::async, [this, request]() -> std::optional<std::string> {
      try {
        engine_.pull(request);
        return std::nullopt;
      } catch (const EngineError& failure) {
        return std::string(failure.what());
      }
    });
  }

  // The pull's verdict once it is in: nothing while it runs, an empty text
  // for success, the reason otherwise.
  std::optional<std::string> pull_verdict(const std::string& key, const std::string& image) {
    // The first call for a key starts the pull and returns nothing. A verdict is handed out once
    // and then erased, so a later call starts a new pull.
    const auto pull = pulls_.find(key);
    if (pull == pulls_.end()) {
      start_pull(key, image);
      return std::nullopt;
    }
    // wait_for(0s) only polls: a pull still running leaves the caller to try again next round.
    if (pull->second.wait_for(0s) != std::future_status::ready) return std::nullopt;
    const std::optional<std::string> failure = pull->second.get();
    pulls_.erase(pull);
    // Success comes back as an empty text; for an app in Pulling, an empty verdict moves it to
    // Starting.
    return failure.value_or("");
  }

  // Makes the replicas 0..count-1 of a version exist and restarts crashed
  // ones once their backoff has passed; a StartFailure when a container
  // cannot be made at all.
  std::optional<StartFailure> ensure(const AppView& app, std::int64_t version, const Json& spec, std::int64_t now) {
    const std::int64_t count = replicas_of(spec);
    // Scaling down removes the ordinals at or beyond the new count first: going from 3 to 1
    // removes ordinals 1 and 2.
    remove_replicas([&](const Replica& replica) {
      return replica.app_id == app.id && replica.version == version && replica.ordinal >= count;
    });
    for (std::int64_t ordinal = 0; ordinal < count; ++ordinal) {
      const std::string name = replica_container(app.id, version, ordinal);
      Replica current;
      {
        const std::lock_guard lock(mutex_);
        const auto found = replicas_.find(name);
        if (found != replicas_.end()) current = found->second;
      }
      if (current.id.empty()) {
        // The first replica that cannot be made ends the pass, and later ordinals are not tried
        // this round.
        if (auto failure = create(app, version, ordinal, spec, name, now)) return failure;
        continue;
      }
      if (current.exit_code && current.restart_at == 0) {
        // The backoff doubles with each consecutive exit and is capped at longest_backoff_ns; the
        // shift stops at 30. With a first backoff of 1 s, the third exit waits 4 s.
        const int exits = current.restarts + 1;
        const std::int64_t pause =
            std::min(limits_.longest_backoff_ns, limits_.first_backoff_ns << std::min(exits - 1, 30));
        update(name, [&](Replica& replica) {
          replica.restart_at = now + pause;
          replica.last_exit_code = replica.exit_code;
        });
        store_.with([&](const Database& db) {
          record_event(db, app.id, "BackOff",
                       app.name + "-v" + std::to_string(version) + "-" + std::to_string(ordinal) +
                           " exited with code " + std::to_string(*current.exit_code) + "; restart " +
                           std::to_string(exits) + " in " + seconds_text(pause),
                       now, "warn");
        });
      } else if (current.restart_at != 0 && now >= current.restart_at) {
        // Once the backoff is over, the same container is started again. restarts counts the
        // attempt, and exit_code is cleared so the next exit can schedule a new backoff.
        update(name, [&](Replica& replica) {
          replica.restart_at = 0;
          replica.exit_code.reset();
          replica.restarts += 1;
          replica.ready = false;
        });
        try {
          engine_.start(current.id);
        } catch (const EngineError&) {
          // Made again from scratch in the next round.
          update(name, [](Replica& replica) { replica.id.clear(); });
        }
        // The restarted replica makes the next engine listing come sooner.
        starting_ = true;
      }
    }
    return std::nullopt;
  }

  // Builds the labelled container of one replica. Its log watch starts from time 0 before the
  // engine call and is ended again if the engine refuses.
  std::optional<StartFailure> create(const AppView& app, std::int64_t version, std::int64_t ordinal, const Json& spec,
                                     const std::string& name, std::int64_t now) {
    const auto reference = parse_image_reference(spec.value("image", ""));
    if (!reference) return StartFailure{"'" + spec.value("image", "") + "' is not an image reference"};
    ContainerSpec container;
    container.name = name;
    container.labels = {
        {kAppLabel, app.id}, {kVersionLabel, std::to_string(version)}, {kReplicaLabel, std::to_string(ordinal)}};
    container.image = reference->qualified();
    container.environment =
        store_.with([&](const Database& db) { return app_environment(db, app.project, app.name, spec); });
    container.port = http_port_of(spec);
    container.log_file = log_file(name);
    watch_replica(app, version, ordinal, name, 0);
    starting_ = true;
    try {
      const std::string id = engine_.run(container);
      const std::lock_guard lock(mutex_);
      Replica& replica = replicas_[name];
      replica.app_id = app.id;
      replica.version = version;
      replica.ordinal = ordinal;
      replica.id = id;
      replica.running = true;
      replica.running_since = now;
      replica.exit_code.reset();
      return std::nullopt;
    } catch (const EngineError& failure) {
      shipper_.finish(name);
      // When the engine gives an exit code, it goes into the message: 127 gives "container exited
      // with code 127 — " followed by the engine's reason.
      if (failure.exit_code() >= 0)
        return StartFailure{"container exited with code " + std::to_string(failure.exit_code()) + " — " +
                            failure.what()};
      return StartFailure{failure.what()};
    }
  }

  // Applies change under the lock; a replica removed meanwhile is skipped.
  template <typename Change>
  void update(const std::string& name, Change change) {
    const std::lock_guard lock(mutex_);
    const auto found = replicas_.find(name);
    if (found != replicas_.end()) change(found->second);
  }

  // Checks the replicas of a version that run but are not ready yet; the
  // number ready.
  std::int64_t probe(const std::string& app_id, std::int64_t version, const Json& spec, std::int64_t now) {
    std::vector<std::pair<std::string, Replica>> candidates;
    std::int64_t ready = 0;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [name, replica] : replicas_) {
        if (replica.app_id != app_id || replica.version != version) continue;
        if (replica.ready) ++ready;
        // Candidates are copied out so the HTTP probes run without the lock held; replicas already
        // ready are only counted.
        if (!replica.ready && replica.running && !replica.id.empty()) candidates.emplace_back(name, replica);
      }
    }
    const auto port = http_port_of(spec);
    const std::string path = spec.contains("healthPath") && spec["healthPath"].is_string()
                                 ? spec["healthPath"].get<std::string>()
                                 : std::string("/");
    for (const auto& [name, replica] : candidates) {
      bool answers = false;
      if (!port) {
        // Without an HTTP port, a replica first seen up at time t becomes ready at a probe at t +
        // 1 s or later.
        answers = now - replica.running_since >= kSteadyNs;
      } else if (replica.host_port) {
        const auto status = http_status(*replica.host_port, path.starts_with('/') ? path : "/" + path, kProbeTimeout);
        // Without `healthPath`, any status that http_status returns counts; with it, only 200 to
        // 399. A replica with a port but no published host port is not probed.
        answers = status && (!spec.contains("healthPath") || (*status >= 200 && *status < 400));
      }
      if (!answers) continue;
      ++ready;
      update(name, [](Replica& found) {
        found.ready = true;
        // Becoming ready resets restarts, so a later crash starts from the first backoff again.
        found.restarts = 0;
      });
    }
    return ready;
  }

  std::string deadline_message(const AppView& app, std::int64_t version, const Json& spec) {
    std::optional<int> exit_code;
    int restarts = 0;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& [name, replica] : replicas_) {
        if (replica.app_id != app.id || replica.version != version) continue;
        // The first replica in name order with a current or last exit code supplies the code and
        // its restart count. Otherwise the message names the check that never passed.
        const auto code = replica.exit_code ? replica.exit_code : replica.last_exit_code;
        if (code && !exit_code) {
          exit_code = code;
          restarts = replica.restarts;
        }
      }
    }
    const std::string within = " within " + seconds_text(limits_.rollout_ns);
    if (exit_code)
      return "container exited with code " + std::to_string(*exit_code) + " (restarted " + std::to_string(restarts) +
             " times); no replica was ready" + within;
    if (const auto port = http_port_of(spec)) {
      if (spec.contains("healthPath") && spec["healthPath"].is_string())
        return "no replica answered GET " + spec["healthPath"].get<std::string>() + " with 2xx or 3xx on port " +
               std::to_string(*port) + within;
      return "no replica answered on port " + std::to_string(*port) + within;
    }
    return "no replica kept running" + within;
  }

  void fail(const AppView& app, const std::string& message, std::int64_t now) {
    // Only replicas of the app's current version are removed, so an older serving version keeps
    // its replicas while the app is Failed. The ready count and the phase are written in one
    // transaction.
    remove_replicas([&](const Replica& replica) { return replica.app_id == app.id && replica.version == app.version; });
    store_.with([&](const Database& db) {
      Transaction transaction(db);
      set_ready(db, app.id, 0, now);
      set_phase(db, app.id, "Failed", message, now, "error");
      transaction.commit();
    });
  }

  void step(const AppView& app, std::int64_t now) {
    const std::string image = app.spec.value("image", "");
    // The key includes the version, so a pull started for one version is never read for a newer
    // one.
    const std::string pull_key = app.id + ":" + std::to_string(app.version);
    if (app.phase == "Terminating") {
      // Every replica of the app goes, and serving_ drops it so endpoints returns nothing, before
      // the row itself is deleted.
      remove_replicas([&](const Replica& replica) { return replica.app_id == app.id; });
      {
        const std::lock_guard lock(mutex_);
        serving_.erase(app.id);
      }
      store_.with([&](const Database& db) { delete_app(db, app.id, now); });
      return;
    }
    if (app.phase == "Pending") {
      // A rollout that a newer deployment superseded stops here.
      remove_replicas(
          [&](const Replica& replica) { return replica.app_id == app.id && replica.version != app.serving; });
      // The pull starts one step before the app shows Pulling, so the first Pulling step may
      // already find a verdict.
      start_pull(pull_key, image);
      store_.with([&](const Database& db) { set_phase(db, app.id, "Pulling", "pulling " + image, now); });
      return;
    }
    if (app.phase == "Pulling") {
      const auto verdict = pull_verdict(pull_key, image);
      // With no verdict yet, the app stays in Pulling until a later round.
      if (!verdict) return;
      if (!verdict->empty()) return fail(app, *verdict, now);
      const std::int64_t count = replicas_of(app.spec);
      store_.with([&](const Database& db) {
        Transaction transaction(db);
        record_event(db, app.id, "Pulled", image, now);
        // For example, 3 replicas with v2 serving give "starting 3 replica(s) beside v2".
        set_phase(db, app.id, "Starting",
                  "starting " + std::to_string(count) + " replica(s)" +
                      (app.serving != 0 ? " beside v" + std::to_string(app.serving) : ""),
                  now);
        transaction.commit();
      });
      return;
    }
    if (app.phase == "Starting") {
      starting_ = true;
      if (const auto failure = ensure(app, app.version, app.spec, now)) return fail(app, failure->message, now);
      const std::int64_t ready = probe(app.id, app.version, app.spec, now);
      const std::int64_t count = replicas_of(app.spec);
      // With replicas 0, ensure makes nothing and probe counts 0, so the rollout finishes at once
      // as "scaled to zero".
      if (ready == count) {
        // The new version serves; the old one stops.
        {
          const std::lock_guard lock(mutex_);
          serving_[app.id] = app.version;
        }
        // The switch happens only once every new replica is ready: serving_ moves first, then the
        // old version's containers go.
        remove_replicas(
            [&](const Replica& replica) { return replica.app_id == app.id && replica.version != app.version; });
        store_.with([&](const Database& db) {
          Transaction transaction(db);
          set_serving(db, app.id, app.version);
          set_ready(db, app.id, ready, now);
          set_phase(
              db, app.id, "Running",
              count == 0 ? "scaled to zero" : std::to_string(ready) + "/" + std::to_string(count) + " replicas ready",
              now);
          transaction.commit();
        });
      } else if (now - app.phase_since > limits_.rollout_ns) {
        fail(app, deadline_message(app, app.version, app.spec), now);
      } else {
        store_.with([&](const Database& db) { set_ready(db, app.id, ready, now); });
      }
      return;
    }
    // Running, Scaling or Failed: the serving version keeps its replicas.
    const std::int64_t serving = app.serving != 0 || app.phase == "Failed" ? app.serving : app.version;
    if (serving == 0) return;
    const std::optional<Json> spec =
        serving == app.version ? std::optional<Json>(app.spec)
                               : store_.with([&](const Database& db) { return deployment_spec(db, app.id, serving); });
    // Without a stored spec for the serving version there is nothing to run, and the app is left
    // alone.
    if (!spec) return;
    {
      const std::lock_guard lock(mutex_);
      serving_[app.id] = serving;
    }
    remove_replicas([&](const Replica& replica) { return replica.app_id == app.id && replica.version != serving; });
    // The chosen version is stored when the store had none serving.
    if (app.serving == 0) store_.with([&](const Database& db) { set_serving(db, app.id, serving); });
    // A replica that cannot be made (its image gone from the engine's
    // storage) waits for a pull of the image and tries again later.
    if (const auto retry = retry_at_.find(app.id); retry != retry_at_.end() && now < retry->second) return;
    // Failing to make a replica here does not fail the app. It waits 5 s, and meanwhile a pull of
    // the serving image runs under its own key; that verdict is only polled to start and consume
    // the pull, and its result is not used.
    if (ensure(app, serving, *spec, now)) {
      retry_at_[app.id] = now + 5 * kSecondNs;
      pull_verdict(app.id + ":serving", spec->value("image", ""));
      return;
    }
    retry_at_.erase(app.id);
    const std::int64_t ready = probe(app.id, serving, *spec, now);
    // For a Failed app the ready count is not rewritten; fail has already set it to 0.
    if (app.phase == "Failed") return;
    store_.with([&](const Database& db) {
      Transaction transaction(db);
      set_ready(db, app.id, ready, now);
      // Scaling ends once every replica of the new count is ready. ready stands for both sides of
      // the fraction because the two are equal here.
      if (app.phase == "Scaling" && ready == replicas_of(*spec))
        set_phase(
            db, app.id, "Running",
            ready == 0 ? "scaled to zero" : std::to_string(ready) + "/" + std::to_string(ready) + " replicas ready",
            now);
      transaction.commit();
    });
  }

  void step_runs(std::int64_t now) {
    const auto runs = store_.with([](const Database& db) { return running_runs(db); });
    for (const RunView& run : runs) {
      // Runs of apps this runtime does not run itself are left for the reconciler.
      if (!runs_itself(run.app_spec)) continue;
      const std::string name = run_container(run.id);
      if (const auto started = runs_.find(run.id); started != runs_.end()) {
        // A started run is finished only once observe has seen it stop; then its container goes,
        // its log shipping ends, and its code is recorded.
        if (!started->second.exit_code) continue;
        const int code = *started->second.exit_code;
        const std::string id = started->second.id;
        runs_.erase(started);
        engine_.remove({id});
        shipper_.finish(name);
        store_.with([&](const Database& db) { finish_run(db, run, code, now); });
        continue;
      }
      // Each run pulls its image under its own key before its container is made.
      const auto verdict = pull_verdict("run:" + run.id, run.image);
      if (!verdict) continue;
      if (!verdict->empty()) {
        // A refused pull finishes the run with code 125, and no container is made.
        store_.with([&](const Database& db) { finish_run(db, run, 125, now, *verdict); });
        continue;
      }
      ContainerSpec container;
      container.name = name;
      container.labels = {{kAppLabel, run.app_id}, {kRunLabel, run.id}};
      // The reference parses here: an empty verdict comes only from an engine pull, and start_pull
      // starts one only for a parsed reference.
      container.image = parse_image_reference(run.image)->qualified();
      container.environment =
          store_.with([&](const Database& db) { return app_environment(db, run.project, run.app, run.app_spec); });
      for (const Json& word : run.command) container.command.push_back(word.get<std::string>());
      container.log_file = log_file(name);
      shipper_.watch(name, LogSource{container.log_file, run.project, run.app, run.name, "run", 0, 0});
      try {
        runs_[run.id] = RunContainer{engine_.run(container), std::nullopt};
      } catch (const EngineError& failure) {
        shipper_.finish(name);
        store_.with([&](const Database& db) {
          // The engine's exit code is kept when it has one; otherwise the run ends with 125.
          finish_run(db, run, failure.exit_code() >= 0 ? failure.exit_code() : 125, now, failure.what());
        });
      }
    }
  }

  std::string name_;
  std::string reason_;
  Store& store_;
  const Settings& settings_;
  ContainerEngine& engine_;
  LogShipper& shipper_;
  ContainerRuntimeSettings limits_;
  std::int64_t started_at_;

  // Read by request threads (endpoints) while the reconciler changes them.
  mutable std::mutex mutex_;
  std::map<std::string, Replica> replicas_;
  std::map<std::string, std::int64_t> serving_;

  // Keyed by app id and version, by app id with ":serving", or by "run:" and a run id.
  std::map<std::string, std::future<std::optional<std::string>>> pulls_;
  // The container of each started run, by run id.
  std::map<std::string, RunContainer> runs_;
  // The time before which an app whose serving replica could not be made does not try again.
  std::map<std::string, std::int64_t> retry_at_;
  bool recovered_ = false;
  bool starting_ = false;
  // 0 makes the first converge list the engine at once.
  std::int64_t next_list_ = 0;
};

}  // namespace

// The runtime keeps references to store, settings, engine and shipper, so they must outlive it.
std::unique_ptr<Runtime> make_container_runtime(std::string name, std::string reason, Store& store,
                                                const Settings& settings, ContainerEngine& engine, LogShipper& shipper,
                                                ContainerRuntimeSettings runtime_settings) {
  return std::make_unique<ContainerRuntime>(std::move(name), std::move(reason), store, settings, engine, shipper,
                                            std::move(runtime_settings));
}

}  // namespace platform
