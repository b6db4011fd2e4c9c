// What the platform asks of a container engine, in its own terms: pull an
// image, run a container from it, start an exited one again, remove one,
// and list the ones it made. The podman adapter (podman.hpp) is the engine
// of a real platform; tests drive the runtime with a scripted one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A request the engine refused; `message` says why in the user's terms.
class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message, int exit_code = -1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  // The exit code of a container whose process could not be started (127:
  // no such command, 126: not executable); -1 for other failures.
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Where an image comes from, with what the engine needs to reach it.
struct PullRequest {
  // The qualified reference (ImageReference::qualified).
  std::string image;
  // For the platform's own registry: the CA that signed its certificate,
  // and the token to present; empty for any other registry.
  std::filesystem::path ca_file;
  std::string token;
};

struct ContainerSpec {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string image;
  // The process's whole environment besides what the image sets.
  std::vector<std::pair<std::string, std::string>> environment;
  // The container port to publish on an ephemeral port of 127.0.0.1.
  std::optional<int> port;
  // Replaces the image's command when not empty.
  std::vector<std::string> command;
  // Where the engine writes the container's output, one line per record.
  std::filesystem::path log_file;
};

struct ContainerStatus {
  std::string id;
  std::string name;
  std::map<std::string, std::string> labels;
  bool running = false;
  // Set once the container has run and stopped.
  std::optional<int> exit_code;
  // The 127.0.0.1 port the container port is published on.
  std::optional<int> host_port;
};

class ContainerEngine {
 public:
  virtual ~ContainerEngine() = default;
  // Throws EngineError with the reason the image cannot be had.
  virtual void pull(const PullRequest& request) = 0;
  // Creates and starts a container; its id. EngineError when it cannot.
  virtual std::string run(const ContainerSpec& spec) = 0;
  // Starts a stopped container again.
  virtual void start(const std::string& id) = 0;
  // Stops (briefly waiting) and removes containers; unknown ids are ignored.
  virtual void remove(const std::vector<std::string>& ids) = 0;
  // Every container the platform made, running or not.
  virtual std::vector<ContainerStatus> list() = 0;
};

}  // namespace platform
