// What every part of the platform shares: the JSON type, the error a
// request fails with, the clock, and the server's settings.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

using Json = nlohmann::json;

// A request that cannot be served: the status, the `detail` the client shows
// verbatim, and an optional machine `code`.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string detail, std::string code = {})
      : std::runtime_error(detail), status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// Nanoseconds since the Unix epoch.
std::int64_t now_ns();
// "2024-03-01T10:04:05.123Z".
std::string rfc3339(std::int64_t ns);
// Lower-case letters, digits and inner dashes, 1 to 63 characters.
bool is_dns_label(std::string_view text);
// The text without the spaces and tabs around it (HTTP's optional white
// space).
std::string_view trim_spaces(std::string_view text);
// Whether two ASCII texts are equal but for the case of their letters.
bool same_letters(std::string_view a, std::string_view b);
// Letters, digits and `_`, not starting with a digit: a name the
// environment of a process can hold.
bool is_env_name(std::string_view key);
// The body's member `spec` as an object; 400 when the body has none.
const Json& spec_of(const Json& body);

struct Settings {
  std::filesystem::path data_dir;
  // The API's port on 127.0.0.1, which app hosts share; 0 asks the system
  // for one, and the bound port replaces it before anything is served.
  int port = 8787;
  // The base URL clients reach the API under; app URLs and the pairing page
  // are built from it.
  std::string public_base;
  // host:port of the OCI registry the platform advertises; empty for none.
  std::string registry_host;
  // CA that signed the registry's certificate, for the platform's own checks.
  std::filesystem::path registry_ca;
  std::optional<std::string> service_token;
  std::string account = "developer@localhost";
  bool auto_approve_pairings = true;
  // How long each convergence phase lasts.
  std::chrono::milliseconds step{1500};
  std::chrono::milliseconds traffic_interval{1000};
  // How long a rollout of containers may take before its deployment fails.
  std::chrono::milliseconds rollout{60'000};
  std::int64_t session_ttl_secs = 600;
  // Bytes of logs one account may scan per hour; 0 lifts the limit.
  std::int64_t log_budget_bytes = std::int64_t{1} << 30;
  std::vector<std::string> projects{"demo"};
};

}  // namespace platform
