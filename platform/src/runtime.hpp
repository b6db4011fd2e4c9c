// The runtime: what turns the store's apps into something that runs. Two
// engines stand behind it. `narrate` runs nothing: the reconciler narrates
// every app's rollout and its generated traffic, as the platform did before
// it ran images. `podman` runs web and worker apps as containers through a
// ContainerEngine: it pulls, starts each version's replicas beside the
// serving ones, checks their readiness, restarts crashed ones with backoff,
// runs one-off jobs, and ships their output to the log store. Static sites
// are served by the platform itself under either engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "container_engine.hpp"
#include "log_shipper.hpp"
#include "store.hpp"

namespace platform {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // "podman" or "narrate".
  virtual std::string name() const = 0;
  // Why this engine was chosen, for the log, /healthz and run.sh status.
  virtual std::string reason() const = 0;
  // Whether the engine runs apps of this spec (and their runs) itself.
  virtual bool runs_itself(const Json& spec) const = 0;
  // One round: every app and run the engine runs moves towards what the
  // store asks for. Called by the reconciler, outside the store's lock.
  virtual void converge(std::int64_t now) = 0;
  // The 127.0.0.1 ports of the app's ready replicas of its serving version.
  virtual std::vector<int> endpoints(const std::string& app_id) const = 0;
  // The platform is stopping: everything the engine started stops and goes;
  // runs still going are recorded as stopped.
  virtual void stop_all(std::int64_t now) = 0;
};

std::unique_ptr<Runtime> make_narrated_runtime(std::string reason);

struct ContainerRuntimeSettings {
  // Where container output files go.
  std::filesystem::path log_folder;
  // How long a rollout may take before its deployment fails.
  std::int64_t rollout_ns = 60'000'000'000;
  // The first pause before a crashed replica starts again; it doubles up
  // to the longest.
  std::int64_t first_backoff_ns = 1'000'000'000;
  std::int64_t longest_backoff_ns = 30'000'000'000;
};

std::unique_ptr<Runtime> make_container_runtime(std::string name, std::string reason, Store& store,
                                                const Settings& settings, ContainerEngine& engine, LogShipper& shipper,
                                                ContainerRuntimeSettings runtime_settings);

}  // namespace platform
