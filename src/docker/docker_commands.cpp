/*
 * Implements `configure-docker`. It finds ~/.docker under HOME and creates it if needed. It loads
 * config.json, points credHelpers for the given registry at the tovak suffix, and writes the
 * result back through replace_file. Only after the file is written does it try to create the
 * credential shim. Either way it reports success, with the shim path, or null if the shim could
 * not be made.
 */
#include "docker/docker_commands.hpp"

#include <system_error>

#include "core/cli_error.hpp"
#include "core/environment.hpp"
#include "core/files.hpp"
#include "docker/cred_shim.hpp"
#include "docker/docker_config.hpp"

namespace tovak::docker {

namespace fs = std::filesystem;

void cmd_configure_docker(const GlobalOptions&, const Output& out, const cmd::ConfigureDocker& args) {
  const auto home = env_text("HOME");
  if (!home) throw CliError::failure("HOME not set");

  const fs::path docker_dir = fs::path(*home) / ".docker";
  std::error_code error;
  // create_directories reports no error when the directory already exists, so only a real failure
  // stops the run.
  fs::create_directories(docker_dir, error);
  if (error) throw CliError::failure("cannot create ~/.docker: " + error.message());

  const fs::path config_file = docker_dir / "config.json";
  // load_docker_config throws on a file it cannot understand, so nothing is written in that case.
  const Json config = with_cred_helper(load_docker_config(config_file), args.registry);
  try {
    replace_file(config_file, pretty_json(config));
  } catch (const IoError& failure) {
    throw CliError::failure("cannot write " + config_file.string() + ": " + failure.what());
  }

  // The configuration is already in place: a missing link only costs the
  // user one command, which the message spells out.
  const ShimResult shim = ensure_cred_shim();
  // Stays null in the JSON result when the shim could not be created.
  Json shim_path = nullptr;
  if (const auto* link = std::get_if<fs::path>(&shim)) {
    out.line("✓ Configured docker/podman to use the tovak credential helper for " + args.registry +
             ".\n  helper: " + link->string());
    shim_path = link->string();
  } else {
    out.line("✓ Configured credHelpers for " + args.registry + ", but could not create the " + kShimName + " shim (" +
             std::get<std::string>(shim) + ").\n  Create it by hand next to tovak: ln -s tovak " + kShimName);
  }
  out.success(Json{
      {"config", config_file.string()}, {"helper", kHelperSuffix}, {"registry", args.registry}, {"shim", shim_path}});
}

}  // namespace tovak::docker
