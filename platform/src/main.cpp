// tovak-platform: a platform server on loopback for developing and testing
// the tovak client. `serve` runs it; `approve` signs a waiting sign-in in.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "common.hpp"
#include "crypto.hpp"
#include "http_api.hpp"
#include "identity.hpp"
#include "log_shipper.hpp"
#include "podman.hpp"
#include "reconciler.hpp"
#include "store.hpp"

namespace {

using platform::Settings;

// An empty variable counts as unset. XDG_DATA_HOME comes first, then HOME's .local/share, and only
// when both are missing is a folder relative to the working directory used.
std::filesystem::path default_data_dir() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home != '\0') {
    return std::filesystem::path(data_home) / "tovak-platform";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "tovak-platform";
  }
  return ".tovak-platform";
}

// The data folder holds the signing key and every secret: owner-only.
void prepare_data_dir(const std::filesystem::path& dir) {
  ::umask(077);
  // The umask set just above makes every folder and file this process creates afterwards
  // owner-only. An existing folder keeps its old mode through create_directories, so permissions
  // replaces that mode outright.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// The engine that runs apps: podman when asked for, or for `auto` when a
// probe container runs; narration otherwise. `--runtime podman` refuses to
// start without a working podman.
std::unique_ptr<platform::Runtime> choose_runtime(const std::string& choice, platform::Store& store,
                                                  const Settings& settings,
                                                  std::unique_ptr<platform::PodmanEngine>& podman,
                                                  platform::LogShipper& shipper) {
  // With narrate, podman is left null and no podman configuration is written.
  if (choice == "narrate") return platform::make_narrated_runtime("chosen with --runtime narrate");
  // The engine is built, and its config files written, before probing. It is kept through the
  // caller's pointer, so it outlives this call for the container runtime that uses it.
  podman = std::make_unique<platform::PodmanEngine>(settings.data_dir / "podman");
  // A problem is refused with --runtime podman, while auto falls back to narration with the
  // probe's reason.
  if (const auto problem = podman->probe()) {
    if (choice == "podman") throw std::runtime_error("--runtime podman: " + *problem);
    return platform::make_narrated_runtime("auto: " + *problem + " — apps are narrated, not run");
  }
  platform::ContainerRuntimeSettings limits;
  limits.log_folder = settings.data_dir / "podman" / "logs";
  std::filesystem::create_directories(limits.log_folder);
  // The rollout limit is converted to nanoseconds, the unit of now_ns().
  limits.rollout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.rollout).count();
  return platform::make_container_runtime(
      "podman", choice == "auto" ? "auto: a probe container ran under podman" : "chosen with --runtime podman", store,
      settings, *podman, shipper, limits);
}

int serve(Settings settings, const std::string& runtime_choice) {
  prepare_data_dir(settings.data_dir);
  platform::Store store(settings.data_dir / "platform.db");
  store.with([&](const platform::Database& db) {
    for (const std::string& project : settings.projects) platform::ensure_project(db, project);
  });
  // The signing key lives in jwt.key in the data folder, and 32 is passed for its size.
  const platform::Identity identity(settings, platform::load_or_create_key(settings.data_dir / "jwt.key", 32));
  platform::LogShipper shipper(store);
  std::unique_ptr<platform::PodmanEngine> podman;
  const auto runtime = choose_runtime(runtime_choice, store, settings, podman, shipper);
  std::cout << "tovak-platform: runtime " << runtime->name() << " (" << runtime->reason() << ")" << std::endl;
  {
    // The file is truncated on each start, so it holds only this run's runtime choice. The inner
    // block closes the stream before serving.
    std::ofstream note(settings.data_dir / "runtime", std::ios::trunc);
    note << runtime->name() << " (" << runtime->reason() << ")\n";
  }
  platform::HttpApi api(store, settings, identity, *runtime);
  // With --port 0 the port is known only now; nothing reads the settings
  // before it is set (the other threads start below).
  settings.port = api.bind();
  if (settings.public_base.empty()) settings.public_base = "http://127.0.0.1:" + std::to_string(settings.port);

  // Signals are taken by one waiting thread, so that every other thread
  // runs undisturbed and shutdown happens in one place.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is blocked before any thread is created, so every thread inherits it and SIGINT or
  // SIGTERM reaches only sigwait. Blocked later, a signal could land on another thread and kill
  // the process by its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::StopSignal stop;
  // The threads capture locals by reference, so each must be joined before serve returns.
  std::thread reconciler([&] { platform::reconcile_until_stopped(store, settings, *runtime, stop); });
  std::thread log_shipping([&] {
    // The loop ends once wait_for reports the stop raised. A failed pass is reported and the next
    // pass tries again, so the thread never ends on an exception.
    while (!stop.wait_for(std::chrono::milliseconds(250))) {
      try {
        shipper.ship(platform::now_ns());
      } catch (const std::exception& failure) {
        std::cerr << "tovak-platform: log shipping: " << failure.what() << std::endl;
      }
    }
  });
  // The waiter turns one signal into a full shutdown: stopping the background threads and the HTTP
  // loop makes api.serve below return.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    stop.raise();
    api.stop();
  });
  std::cout << "tovak-platform: serving " << settings.public_base << " (data in " << settings.data_dir.string() << ")"
            << std::endl;
  api.serve();
  // serve() also returns when listening fails; wake the waiter either way.
  stop.raise();
  // When serve returned by itself, the waiter is still in sigwait. SIGTERM is in its waited set,
  // so sigwait returns and the waiter can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // The reconciler is joined before stop_all, so no convergence overlaps the stopping of
  // containers.
  reconciler.join();
  // What ran stops with the platform; the next start brings running apps
  // back from the store.
  try {
    runtime->stop_all(platform::now_ns());
  } catch (const std::exception& failure) {
    std::cerr << "tovak-platform: stopping the containers: " << failure.what() << std::endl;
  }
  // The shipping loop also ends on the raised stop. It is joined last, so a pass still running may
  // overlap stop_all.
  log_shipping.join();
  return 0;
}

// The database file is opened directly, with no server running. A missing file is reported rather
// than opened, so a wrong --data-dir yields a hint.
int approve(const std::filesystem::path& data_dir, const std::string& pairing, const std::string& account) {
  const std::filesystem::path file = data_dir / "platform.db";
  if (!std::filesystem::exists(file)) {
    std::cerr << "tovak-platform: no platform data in " << data_dir.string()
              << " — pass the --data-dir the server uses\n";
    return 1;
  }
  const platform::Database db(file);
  try {
    platform::approve_pairing(db, pairing, account);
  } catch (const platform::ApiError& failure) {
    std::cerr << "tovak-platform: " << failure.what() << '\n';
    return 1;
  }
  std::cout << "approved " << pairing << " for " << account << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"A local platform for the tovak client: its API on 127.0.0.1, for development and tests"};
  // Exactly one subcommand is required. fallthrough lets --data-dir appear after the subcommand
  // and still reach the parent option.
  cli.require_subcommand(1);
  cli.fallthrough();
  Settings settings;
  settings.data_dir = default_data_dir();
  // The option is parsed as a string so its help shows the computed default. It replaces the path
  // in settings only after parsing.
  std::string data_dir = settings.data_dir.string();
  cli.add_option("--data-dir", data_dir, "Folder holding the state, the signing key and the certificates")
      ->capture_default_str();

  CLI::App* serve_command = cli.add_subcommand("serve", "Serve the API until SIGINT or SIGTERM");
  serve_command->add_option("--port", settings.port, "Loopback port of the API (0: one the system picks)")
      ->capture_default_str();
  serve_command->add_option("--public-base", settings.public_base,
                            "Base URL clients use (default http://127.0.0.1:PORT)");
  serve_command->add_option("--registry", settings.registry_host, "host:port of the OCI registry to advertise");
  std::string registry_ca;
  serve_command->add_option("--registry-ca", registry_ca, "CA certificate the registry's TLS certificate chains to");
  std::string service_token;
  serve_command->add_option("--service-token", service_token, "A static bearer token accepted besides sessions")
      ->envname("TOVAK_PLATFORM_SERVICE_TOKEN");
  serve_command->add_option("--account", settings.account, "The account local sign-ins get")->capture_default_str();
  std::string approval = "auto";
  serve_command
      ->add_option("--pairing-approval", approval,
                   "auto: every sign-in is approved at once, for whoever reaches the port; manual: a browser sign-in "
                   "or pairing waits for `approve`")
      ->check(CLI::IsMember({"auto", "manual"}))
      ->capture_default_str();
  // Durations are parsed as plain millisecond counts with range checks and turned back into chrono
  // durations after parsing.
  std::int64_t step_ms = settings.step.count();
  serve_command->add_option("--step-ms", step_ms, "How long each convergence phase lasts")
      ->check(CLI::Range(10, 600'000))
      ->capture_default_str();
  std::int64_t traffic_ms = settings.traffic_interval.count();
  serve_command->add_option("--traffic-ms", traffic_ms, "Pause between generated request lines of each replica")
      ->check(CLI::Range(50, 600'000))
      ->capture_default_str();
  serve_command->add_option("--session-ttl", settings.session_ttl_secs, "Lifetime of a session token in seconds")
      ->check(CLI::Range(30, 86'400))
      ->capture_default_str();
  serve_command
      ->add_option("--log-budget-bytes", settings.log_budget_bytes,
                   "Log bytes one account may scan per hour before 429 (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  std::int64_t rollout_ms = settings.rollout.count();
  serve_command
      ->add_option("--rollout-ms", rollout_ms, "How long a rollout of containers may take before its deployment fails")
      ->check(CLI::Range(1'000, 3'600'000))
      ->capture_default_str();
  std::string runtime_choice = "auto";
  serve_command
      ->add_option("--runtime", runtime_choice,
                   "podman: run images as containers, or refuse to start when podman cannot run one; narrate: run "
                   "nothing and narrate rollouts; auto: podman when a probe container runs, else narrate")
      ->check(CLI::IsMember({"podman", "narrate", "auto"}))
      ->capture_default_str();
  std::vector<std::string> projects;
  serve_command->add_option("--project", projects, "A project to create at start (repeatable; default: demo)");

  CLI::App* approve_command =
      cli.add_subcommand("approve",
                         "Approve a waiting sign-in: a device pairing, or a browser sign-in under manual "
                         "approval (the id its page shows)");
  std::string pairing;
  approve_command->add_option("pairing-id", pairing, "The id the sign-in's page shows (pair-…)")->required();
  // approve has its own --account, starting from the same default as serve's.
  std::string approve_account = settings.account;
  approve_command->add_option("--account", approve_account, "The account to sign in")->capture_default_str();

  // On --help or a parse error, this macro returns from main with CLI11's exit code.
  CLI11_PARSE(cli, argc, argv);

  try {
    // approve returns before settings are filled in; only the data folder and its own account
    // matter to it.
    if (approve_command->parsed()) return approve(data_dir, pairing, approve_account);
    settings.data_dir = data_dir;
    // Empty values leave the Settings defaults in place; the token may also come from
    // TOVAK_PLATFORM_SERVICE_TOKEN.
    if (!registry_ca.empty()) settings.registry_ca = registry_ca;
    if (!service_token.empty()) settings.service_token = service_token;
    settings.auto_approve_pairings = approval == "auto";
    settings.step = std::chrono::milliseconds(step_ms);
    settings.traffic_interval = std::chrono::milliseconds(traffic_ms);
    settings.rollout = std::chrono::milliseconds(rollout_ms);
    // Projects replace the default list only when at least one --project was given.
    if (!projects.empty()) settings.projects = projects;
    return serve(std::move(settings), runtime_choice);
  } catch (const std::exception& failure) {
    std::cerr << "tovak-platform: " << failure.what() << '\n';
    return 1;
  }
}
