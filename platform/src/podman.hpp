// The podman adapter: the one place that knows podman's command line. Every
// call runs `podman` with an argument vector (never a shell) and with
// configuration of the platform's own (containers.conf, storage.conf,
// registries.conf and an auth file under DATA/podman), so images,
// containers and credentials stay in the data folder and the user's own
// podman state is never read or changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container_engine.hpp"
#include "process.hpp"

namespace platform {

// Every container the platform makes carries this label (besides its own
// app, version and replica, or run).
inline constexpr const char* kManagedLabel = "dev.tovak.managed";

class PodmanEngine : public ContainerEngine {
 public:
  // Writes the configuration and makes the folders under `folder`.
  explicit PodmanEngine(std::filesystem::path folder);

  // Nothing when podman can run a container here; the reason otherwise. The
  // probe runs a container from an empty root folder with a published port:
  // everything up to the start of its process must work, and podman then
  // reports the missing program with exit code 127.
  std::optional<std::string> probe();

  void pull(const PullRequest& request) override;
  std::string run(const ContainerSpec& spec) override;
  void start(const std::string& id) override;
  void remove(const std::vector<std::string>& ids) override;
  std::vector<ContainerStatus> list() override;

 private:
  ProcessResult podman(std::vector<std::string> arguments, std::chrono::milliseconds timeout);

  std::filesystem::path folder_;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// Podman's answer turned into the reason a pull failed: not found,
// unauthorised, TLS, unreachable, or its own last error line.
std::string pull_failure_reason(const std::string& image, const std::string& podman_error);
// The last "Error: …" line of podman's standard error (or its last line),
// short and without control characters.
std::string podman_error_line(const std::string& error_output);

}  // namespace platform
