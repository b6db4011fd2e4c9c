/*
 * Starts a docker-registry process for tests and stops it again when the object is destroyed. The
 * constructor writes config.yml under dir and spawns the binary with stdin from /dev/null and both
 * output streams in one log file. It then polls that log for the listening line and probes the
 * port the server chose. log, wait_for_log_lines and occurrences let tests count log lines while
 * the server runs.
 */
#include "support/registry_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/file_text.hpp"

namespace tovak::testing {

namespace fs = std::filesystem;

namespace {

// A plain TCP connect to the loopback port, with no TLS handshake, only checks that something is
// listening.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

RegistryProcess::RegistryProcess(const fs::path& dir, const TestCertificates& certificates, const fs::path& htpasswd)
    : dir_(dir) {
  fs::create_directories(dir / "storage");
  // YAML reads JSON, which spares the indentation rules. The "listening on"
  // line that names the port is logged at level info.
  nlohmann::json config = {
      {"version", "0.1"},
      {"log", {{"level", "info"}, {"accesslog", {{"disabled", false}}}}},
      {"storage", {{"filesystem", {{"rootdirectory", (dir / "storage").string()}}}}},
      {"http",
       {{"addr", "127.0.0.1:0"},
        {"tls", {{"certificate", certificates.server_cert.string()}, {"key", certificates.server_key.string()}}}}},
  };
  // An empty htpasswd path leaves the registry without an auth section.
  if (!htpasswd.empty()) config["auth"] = {{"htpasswd", {{"realm", "tovak-test"}, {"path", htpasswd.string()}}}};
  write_text(dir / "config.yml", config.dump(2));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: stdin is opened from /dev/null and stdout to a truncated log, then stderr
  // is copied from fd 1 so both streams share the file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string config_path = (dir / "config.yml").string();
  // const_cast only fits posix_spawn's char* parameters; the strings must outlive the call.
  std::vector<char*> argv{const_cast<char*>(kBinary), const_cast<char*>("serve"),
                          const_cast<char*>(config_path.c_str()), nullptr};
  // Settings named REGISTRY_* in the environment would override the file.
  std::vector<char*> env{const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  const int spawned = posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("cannot start ") + kBinary);
  // A constructor that throws never runs the destructor, so the child is stopped here before
  // rethrowing.
  try {
    wait_until_serving();
  } catch (...) {
    stop();
    throw;
  }
}

RegistryProcess::~RegistryProcess() { stop(); }

std::string RegistryProcess::log() const { return read_text(log_path()); }

std::size_t RegistryProcess::wait_for_log_lines(std::string_view needle, std::size_t at_least) const {
  std::size_t count = 0;
  // Tries up to 100 times, 50 ms apart, and returns the last count, which may still be below
  // at_least.
  for (int attempt = 0; attempt < 100; ++attempt) {
    count = occurrences(log(), needle);
    if (count >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

std::size_t RegistryProcess::occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

void RegistryProcess::stop() const {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// The port comes from the registry's "listening on 127.0.0.1:PORT" line; it
// serves once a connection to it is accepted.
void RegistryProcess::wait_until_serving() {
  constexpr std::string_view kListening = "listening on 127.0.0.1:";
  for (int attempt = 0; attempt < 300; ++attempt) {
    int status = 0;
    // A child that has already exited is reported with its log instead of being polled for the
    // full 300 rounds of 100 ms.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("docker-registry exited:\n" + log());
    const std::string text = log();
    if (const std::size_t at = text.find(kListening); at != std::string::npos) {
      // stoi reads the digits that follow the colon and stops at the first non-digit, so "5000"
      // followed by the rest of the log gives 5000.
      port_ = std::stoi(text.substr(at + kListening.size()));
      // The line can appear before connections are accepted, so the port is probed and the loop
      // retries until it answers.
      if (accepts_connections(port_)) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("docker-registry did not start serving:\n" + log());
}

}  // namespace tovak::testing
