/*
 * Runs the podman command line with a private configuration for the container runtime. The
 * constructor writes config files under its folder, and every call runs podman with environment
 * variables pointing at those files. probe checks that a container can run here. pull fetches an
 * image, with an optional CA and token. run starts a detached, labelled container. start, remove
 * and list act on containers that carry the managed label. Failures become EngineError carrying
 * one readable line taken from podman's stderr, and pull failures are further sorted into likely
 * causes.
 */
#include "podman.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common.hpp"
#include "crypto.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

// kQuick bounds ordinary podman commands; kPull allows five minutes because a pull may download
// whole images.
constexpr auto kQuick = 30s;
constexpr auto kPull = 300s;
// Output a container may leave in its log before conmon starts it over.
constexpr std::size_t kLogSizeMax = 8 << 20;

void write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Dumping the path as a JSON string gives a double-quoted, escaped value, so a path holding quotes
// or backslashes stays one value in the config files.
std::string quoted(const std::filesystem::path& path) { return Json(path.string()).dump(); }

// Matching is case-insensitive only on the text side: the text is lowercased and the needles are
// not, so needles must be written in lowercase. For example, "X509: unknown authority" matches
// "x509".
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return lower.find(needle) != std::string::npos; });
}

// Gives nullopt when the member is absent or not an integer, so callers choose their own default.
std::optional<int> integer_member(const Json& object, const char* name) {
  if (!object.contains(name) || !object[name].is_number_integer()) return std::nullopt;
  return object[name].get<int>();
}

}  // namespace

// The last line starting with "Error: " wins, with that prefix cut. Failing any such line, the
// first non-empty line without level=warning is used. For example, "level=warning msg=x\nError:
// image not known" gives "image not known". A final line with no newline is still read, because
// end falls back to the text's size.
std::string podman_error_line(const std::string& error_output) {
  std::string chosen;
  std::size_t start = 0;
  while (start < error_output.size()) {
    const std::size_t end = std::min(error_output.find('\n', start), error_output.size());
    const std::string line = error_output.substr(start, end - start);
    if (line.starts_with("Error: ")) {
      chosen = line.substr(7);
    } else if (chosen.empty() && !line.empty() && line.find("level=warning") == std::string::npos) {
      chosen = line;
    }
    start = end + 1;
  }
  std::string shown;
  // The result is cut to 300 bytes, and control bytes, including tabs, become '?' so the line
  // stays one printable line.
  for (const char c : chosen.substr(0, 300)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return shown;
}

// The first matching category wins, and matching looks at the whole stderr, not just the chosen
// line. So output mentioning both "x509" and "404" is reported as a TLS problem.
std::string pull_failure_reason(const std::string& image, const std::string& podman_error) {
  const std::string detail = podman_error_line(podman_error);
  if (contains_any(podman_error, {"x509", "certificate", "tls: "}))
    return "cannot pull " + image + ": the registry's TLS certificate is not trusted (" + detail + ")";
  if (contains_any(podman_error, {"unauthorized", "authentication required", "denied", "403 forbidden"}))
    return "cannot pull " + image + ": unauthorised — the registry refused the credentials (" + detail + ")";
  if (contains_any(podman_error, {"manifest unknown", "name unknown", "not found", "404"}))
    return "cannot pull " + image + ": not found — the registry has no such repository or tag (" + detail + ")";
  if (contains_any(podman_error,
                   {"connection refused", "no such host", "i/o timeout", "network is unreachable", "dial tcp"}))
    return "cannot pull " + image + ": the registry cannot be reached (" + detail + ")";
  return "cannot pull " + image + ": " + detail;
}

// Every construction rewrites the config files, so they always match this code. Only auth.json is
// replaced by an empty list of credentials.
PodmanEngine::PodmanEngine(std::filesystem::path folder) : folder_(std::move(folder)) {
  for (const char* sub : {"storage", "run", "tmp", "env", "probe", "registry-ca"})
    std::filesystem::create_directories(folder_ / sub);
  // runc and explicit limits: the default runtime cannot set the limits it
  // inherits on machines like CI's. Events go to a file, not the journal.
  write_file(folder_ / "containers.conf",
             "[containers]\n"
             "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
             "log_driver = \"k8s-file\"\n"
             "log_size_max = " +
                 std::to_string(kLogSizeMax) +
                 "\n"
                 "[engine]\n"
                 "runtime = \"runc\"\n"
                 "events_logger = \"file\"\n"
                 "cgroup_manager = \"cgroupfs\"\n"
                 "tmp_dir = " +
                 quoted(folder_ / "tmp") + "\n");
  write_file(folder_ / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = " + quoted(folder_ / "storage") +
                                           "\nrunroot = " + quoted(folder_ / "run") + "\n");
  // References are always qualified before they reach podman: no guessing.
  write_file(folder_ / "registries.conf", "unqualified-search-registries = []\nshort-name-mode = \"disabled\"\n");
  write_file(folder_ / "auth.json", "{\"auths\":{}}");
  // Every podman call gets these variables, so podman reads the files above in place of its usual
  // configuration and credentials.
  environment_ = {{"CONTAINERS_CONF", (folder_ / "containers.conf").string()},
                  {"CONTAINERS_STORAGE_CONF", (folder_ / "storage.conf").string()},
                  {"CONTAINERS_REGISTRIES_CONF", (folder_ / "registries.conf").string()},
                  {"REGISTRY_AUTH_FILE", (folder_ / "auth.json").string()}};
}

// "podman" is prepended, so arguments[1] is the subcommand named in the timeout message. A nonzero
// exit is not an error here: each caller checks exit_code itself. Only a timeout or a failure to
// launch throws.
ProcessResult PodmanEngine::podman(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
  arguments.insert(arguments.begin(), "podman");
  try {
    ProcessResult result = run_process(arguments, {environment_, timeout, 1 << 20});
    if (result.timed_out) throw EngineError("podman " + arguments[1] + " did not finish within the time allowed");
    return result;
  } catch (const std::system_error& failure) {
    throw EngineError(std::string("podman cannot be started (is it installed?): ") + failure.what());
  }
}

// The probe runs /tovak-probe from the probe folder as its root filesystem, with bridge networking
// and a published port. The constructor creates that folder and nothing here writes a program into
// it. Exit 127 (command not found) therefore shows that podman set up the network and port and
// reached the container's command. Any other outcome means podman failed before that, and its
// error line is returned.
std::optional<std::string> PodmanEngine::probe() {
  try {
    const ProcessResult result = podman({"run", "--rm", "--rootfs", "--network", "bridge", "-p", "127.0.0.1::9",
                                         (folder_ / "probe").string(), "/tovak-probe"},
                                        kQuick);
    if (result.exit_code == 127) return std::nullopt;
    return "podman cannot run a container here: " + podman_error_line(result.err);
  } catch (const EngineError& failure) {
    return failure.what();
  }
}

void PodmanEngine::pull(const PullRequest& request) {
  // Pulls run side by side: each writes files of its own, and the CA is
  // replaced by a rename, so no pull ever reads a file half written.
  const std::string unique = random_id("pull");
  std::vector<std::string> arguments{"pull", "--quiet"};
  if (!request.ca_file.empty()) {
    const std::filesystem::path staged = folder_ / "registry-ca" / (unique + ".tmp");
    // The CA is copied to a private temporary file and then renamed over ca.crt in the same
    // folder. A concurrent pull therefore sees either the old or the new certificate whole.
    std::filesystem::copy_file(request.ca_file, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, folder_ / "registry-ca" / "ca.crt");
    arguments.insert(arguments.end(), {"--cert-dir", (folder_ / "registry-ca").string()});
  }
  std::filesystem::path auth_file;
  if (!request.token.empty()) {
    // The credentials go in a file of the data folder (owner-only), never
    // on a command line that other users can read.
    const std::string host = request.image.substr(0, request.image.find('/'));
    auth_file = folder_ / (unique + "-auth.json");
    write_file(auth_file, Json{{"auths", {{host, {{"auth", base64(std::string("_token:") + request.token)}}}}}}.dump());
    arguments.insert(arguments.end(), {"--authfile", auth_file.string()});
  }
  arguments.push_back(request.image);
  ProcessResult result;
  try {
    result = podman(arguments, kPull);
  } catch (...) {
    if (!auth_file.empty()) std::filesystem::remove(auth_file);
    throw;
  }
  if (!auth_file.empty()) std::filesystem::remove(auth_file);
  if (result.exit_code != 0) throw EngineError(pull_failure_reason(request.image, result.err));
}

std::string PodmanEngine::run(const ContainerSpec& spec) {
  // The environment goes in through an owner-only file, removed once podman
  // has read it: values never appear on a command line.
  const std::filesystem::path env_file = folder_ / "env" / (spec.name + ".env");
  std::string env_text;
  for (const auto& [name, value] : spec.environment) {
    if (!is_env_name(name)) throw EngineError("'" + name + "' is not an environment variable name");
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos)
      throw EngineError("the value of " + name +
                        " holds a line break, which a container's environment cannot hold here");
    env_text += name + "=" + value + "\n";
  }
  write_file(env_file, env_text);
  // --pull never requires the image to be present already, so pull must come first. The managed
  // label is what list filters on.
  std::vector<std::string> arguments{"run",
                                     "--detach",
                                     "--name",
                                     spec.name,
                                     "--pull",
                                     "never",
                                     "--network",
                                     "bridge",
                                     "--security-opt",
                                     "no-new-privileges",
                                     "--env-file",
                                     env_file.string(),
                                     "--log-driver",
                                     "k8s-file",
                                     "--log-opt",
                                     "path=" + spec.log_file.string(),
                                     "--label",
                                     std::string(kManagedLabel) + "=true"};
  for (const auto& [key, value] : spec.labels) arguments.insert(arguments.end(), {"--label", key + "=" + value});
  // The port is published on a loopback host port that the system picks; list reads the chosen
  // port back.
  if (spec.port) arguments.insert(arguments.end(), {"--publish", "127.0.0.1::" + std::to_string(*spec.port)});
  arguments.push_back(spec.image);
  arguments.insert(arguments.end(), spec.command.begin(), spec.command.end());
  ProcessResult result;
  try {
    result = podman(arguments, kQuick);
  } catch (...) {
    std::filesystem::remove(env_file);
    throw;
  }
  std::filesystem::remove(env_file);
  // On success, podman's first stdout line is the new container's id.
  if (result.exit_code == 0) return std::string(result.out.substr(0, result.out.find('\n')));
  // 126 and 127 are the container's own: its command cannot be run. The
  // container was made, but never ran: it goes.
  remove({spec.name});
  if (result.exit_code == 126 || result.exit_code == 127)
    throw EngineError(podman_error_line(result.err), result.exit_code);
  throw EngineError("podman cannot start the container: " + podman_error_line(result.err));
}

void PodmanEngine::start(const std::string& id) {
  const ProcessResult result = podman({"start", id}, kQuick);
  if (result.exit_code != 0) throw EngineError("podman cannot start " + id + ": " + podman_error_line(result.err));
}

void PodmanEngine::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // --ignore makes ids that no longer exist no error; --time 1 gives each container one second to
  // stop before it is killed.
  std::vector<std::string> arguments{"rm", "--force", "--ignore", "--time", "1"};
  arguments.insert(arguments.end(), ids.begin(), ids.end());
  const ProcessResult result = podman(arguments, kQuick);
  if (result.exit_code != 0) throw EngineError("podman cannot remove containers: " + podman_error_line(result.err));
}

std::vector<ContainerStatus> PodmanEngine::list() {
  const ProcessResult result =
      podman({"ps", "--all", "--format", "json", "--filter", std::string("label=") + kManagedLabel + "=true"}, kQuick);
  if (result.exit_code != 0) throw EngineError("podman cannot list containers: " + podman_error_line(result.err));
  // Parsing without exceptions turns malformed output into a non-array, which the next check
  // reports.
  const Json answer = Json::parse(result.out, nullptr, false);
  if (!answer.is_array()) throw EngineError("podman ps answered something other than a JSON list");
  std::vector<ContainerStatus> containers;
  for (const Json& entry : answer) {
    if (!entry.is_object()) continue;
    ContainerStatus status;
    status.id = entry.value("Id", "");
    if (entry.contains("Names") && entry["Names"].is_array() && !entry["Names"].empty() &&
        entry["Names"][0].is_string())
      status.name = entry["Names"][0].get<std::string>();
    if (entry.contains("Labels") && entry["Labels"].is_object()) {
      for (const auto& [key, value] : entry["Labels"].items())
        if (value.is_string()) status.labels[key] = value.get<std::string>();
    }
    const std::string state = entry.value("State", "");
    status.running = state == "running";
    // An exit code is recorded only for exited or stopped containers, and 0 is used when podman
    // gives none.
    if (state == "exited" || state == "stopped") status.exit_code = integer_member(entry, "ExitCode").value_or(0);
    if (entry.contains("Ports") && entry["Ports"].is_array()) {
      for (const Json& port : entry["Ports"]) {
        // Each entry overwrites host_port, so the last port object decides it, and nullopt results
        // if that object lacks host_port.
        if (port.is_object()) status.host_port = integer_member(port, "host_port");
      }
    }
    containers.push_back(std::move(status));
  }
  return containers;
}

}  // namespace platform
