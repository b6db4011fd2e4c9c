/*
 * Builds the command table that both the parser and the dispatcher walk: each entry pairs a
 * command's description with a function adding its grammar to the CLI11 tree and a function
 * running its handler. Grammar functions bind options and arguments to fields of the command's
 * record and register completion hints or closed choices through GrammarBuilder; subcommands write
 * their record into the parent's `cmd`. At parse time the command's callback stores its record in
 * a ParsedCommand under the command word, and run_command later finds the entry by that word and
 * hands the handler the record cast back to its type. Hint lists are derived from tables the
 * command code owns.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/capacity.hpp"
#include "app/lifecycle.hpp"
#include "app/manifest.hpp"
#include "app/manifest_commands.hpp"
#include "app/project_commands.hpp"
#include "app/spec.hpp"
#include "auth/commands.hpp"
#include "cli/command_grammar.hpp"
#include "cli/self_description.hpp"
#include "core/build_config.hpp"
#include "deploy/deploy.hpp"
#include "docker/credential_helper.hpp"
#include "docker/docker_commands.hpp"
#include "logs/logs_command.hpp"
#include "logs/query.hpp"
#include "resources/databases.hpp"
#include "resources/domains.hpp"
#include "resources/secrets.hpp"

namespace tovak::cli {

namespace {

// Kept in alphabetical order: shell_names offers the words in this order and shell_named maps a
// word back to its Shell.
constexpr std::pair<std::string_view, Shell> kShells[] = {{"bash", Shell::Bash},
                                                          {"elvish", Shell::Elvish},
                                                          {"fish", Shell::Fish},
                                                          {"powershell", Shell::PowerShell},
                                                          {"zsh", Shell::Zsh}};

// A linear scan over five entries; an unknown word gives nothing.
std::optional<Shell> shell_named(std::string_view name) {
  for (const auto& [shell_name, shell] : kShells) {
    if (shell_name == name) return shell;
  }
  return std::nullopt;
}

// The words of a table the command code owns, each with what it means to a
// person completing it; a word without a meaning here is offered bare.
template <typename Words>
std::vector<ValueChoice> described(const Words& words,
                                   std::initializer_list<std::pair<std::string_view, std::string_view>> meanings) {
  // The result keeps the order of `words`, not of `meanings`. Each word scans the whole meanings
  // list, so if a word were listed twice there the later meaning would win; a word with no meaning
  // gets empty help.
  std::vector<ValueChoice> values;
  for (const auto& word : words) {
    std::string help;
    for (const auto& [known, meaning] : meanings) {
      if (known == word) help = meaning;
    }
    values.push_back({std::string(word), help});
  }
  return values;
}

std::vector<ValueChoice> shell_names() {
  std::vector<ValueChoice> names;
  for (const auto& entry : kShells) names.push_back({std::string(entry.first), ""});
  return names;
}

// "0.25 CPU, 256 MiB"
std::vector<ValueChoice> size_names() {
  // The fraction is built from 1000 + thousandths so leading zeros survive: 250 millis gives
  // "1250", then "250", then "25" after trailing zeros go, so "0.25"; 50 millis gives "1050",
  // "050", "05", so "0.05"; 2000 millis has no fraction and stays "2".
  std::vector<ValueChoice> names;
  for (const app::InstanceSize& size : app::SIZES) {
    std::string cpus = std::to_string(size.cpu_millis / 1000);
    if (const auto thousandths = size.cpu_millis % 1000; thousandths != 0) {
      std::string fraction = std::to_string(1000 + thousandths).substr(1);
      while (fraction.ends_with('0')) fraction.pop_back();
      cpus += "." + fraction;
    }
    names.push_back({std::string(size.name), cpus + " CPU, " + std::to_string(size.memory_mb) + " MiB"});
  }
  return names;
}

// Each severity's usual name, then the same as minimums ("warn+").
std::vector<ValueChoice> level_words() {
  // When several names share a severity, only the first in table order is kept. Every kept name
  // then appears twice, exact first and as a minimum after, so N severities give 2N words: all
  // exact ones, then all "+" ones.
  std::vector<std::string> exact;
  std::vector<std::int64_t> seen;
  for (const logs::LevelName& level : logs::LEVEL_NAMES) {
    if (std::find(seen.begin(), seen.end(), level.severity) != seen.end()) continue;
    seen.push_back(level.severity);
    exact.emplace_back(level.name);
  }
  std::vector<ValueChoice> words;
  for (const std::string& name : exact) words.push_back({name, name + " only"});
  for (const std::string& name : exact) words.push_back({name + "+", name + " and above"});
  return words;
}

std::vector<ValueChoice> failover_words() {
  // Only the first word of each list is offered for completion; any other spellings in those lists
  // get no hint.
  return {{std::string(resources::FAILOVER_ON_WORDS.front()), "the platform promotes the replica"},
          {std::string(resources::FAILOVER_OFF_WORDS.front()), "you promote it"}};
}

// ---- Each command's grammar -------------------------------------------------
// A grammar function adds the command's own options, arguments and
// subcommands to `app`, bound to the fields of its record.

template <typename Args>
void no_arguments(GrammarBuilder&, CLI::App*, Args&) {}

void login_grammar(GrammarBuilder&, CLI::App* app, cmd::Login& args) {
  text_option(app, "--email", args.email, "EMAIL");
  flag(app, "--no-browser", args.no_browser,
       "Don't open/expect a local browser — print a URL to open on any device and poll for the result. "
       "Auto-enabled over SSH. Use this for remote/headless shells where the loopback callback can't reach your "
       "terminal");
}

void configure_docker_grammar(GrammarBuilder&, CLI::App* app, cmd::ConfigureDocker& args) {
  // The default is stored before the option is added because the defaulted text_option overload
  // reads the bound string to print "[default: …]" in help.
  args.registry = std::string(kDefaultRegistry);
  text_option(app, "--registry", args.registry, "REGISTRY");
}

void init_grammar(GrammarBuilder& g, CLI::App* app, cmd::Init& args) {
  text_option(app, "--name", args.name, "NAME");
  text_option(app, "--image", args.image, "IMAGE");
  integer_option<std::int64_t>(app, "--port", args.port, "PORT");
  // A hint, not a choice: completion offers the workload kinds, but the parser passes any other
  // word through to the handler.
  g.hint(text_option(app, "--kind", args.kind, "KIND"),
         described(app::WORKLOAD_KINDS, {{"web", "an HTTP service on [http].port"},
                                         {"worker", "a process without HTTP"},
                                         {"cron", "a job run on [cron].schedule"},
                                         {"static", "the files of [static].dir, served"}}));
}

void launch_grammar(GrammarBuilder& g, CLI::App* app, cmd::Launch& args) {
  // Reuses init's grammar on the nested record, so `launch` accepts every init option next to its
  // own.
  init_grammar(g, app, args.init);
  flag(app, "--detach", args.detach);
  text_option(app, "--timeout", args.timeout, "TIMEOUT");
}

void deploy_grammar(GrammarBuilder&, CLI::App* app, cmd::Deploy& args) {
  text_option(app, "--image", args.image, "IMAGE");
  flag(app, "--detach", args.detach);
  text_option(app, "--timeout", args.timeout, "TIMEOUT");
}

void rollback_grammar(GrammarBuilder&, CLI::App* app, cmd::Rollback& args) {
  // A value that is not a whole signed 64-bit decimal, such as "2.5" or "v3", is a usage error
  // raised by the parser.
  integer_option<std::int64_t>(app, "--to", args.to, "TO");
}

void destroy_grammar(GrammarBuilder&, CLI::App* app, cmd::Destroy& args) { flag(app, "--yes", args.yes); }

void events_grammar(GrammarBuilder&, CLI::App* app, cmd::Events& args) { flag(app, "-f,--follow", args.follow); }

void docs_grammar(GrammarBuilder&, CLI::App* app, cmd::Docs& args) { flag(app, "--full", args.full); }

void scale_grammar(GrammarBuilder& g, CLI::App* app, cmd::Scale& args) {
  integer_option<std::int64_t>(app, "--replicas", args.replicas, "REPLICAS");
  // The sizes come from the instance-size catalog with their CPU and memory as help, but any other
  // size word still parses.
  g.hint(text_option(app, "--size", args.size, "SIZE"), size_names());
}

void run_grammar(GrammarBuilder& g, CLI::App* app, cmd::Run& args) {
  text_option(app, "--image", args.image, "IMAGE");
  // Once the first command word is seen, every later word belongs to the
  // command, options included (`tovak run -- ./manage.py migrate --noinput`).
  g.values_from(app->add_option("COMMAND", args.command, "The command to run (after `--`)")->take_all()->type_name(""),
                ValueSource::files);
  // Together with take_all on COMMAND, the command's words are kept as one list in the order
  // given.
  app->positionals_at_end();
}

void completions_grammar(GrammarBuilder& g, CLI::App* app, cmd::Completions& args) {
  // The choices check runs before the option's function, so any word reaching shell_named is one
  // of the listed shells and its result is never empty here.
  g.choices(app->add_option_function<std::string>("SHELL",
                                                  [&args](const std::string& name) { args.shell = *shell_named(name); })
                ->required()
                ->type_name(""),
            shell_names());
}

void skill_grammar(GrammarBuilder& g, CLI::App* app, cmd::Skill& args) {
  flag(app, "--install", args.install, "Write the skill to the Claude Code skills dir instead of printing it");
  // Completion offers directory names for --dir; the default shown in its help is only text, the
  // field stays unset without the option.
  g.values_from(text_option(app, "--dir", args.dir, "DIR", "Target skill directory (default: ~/.claude/skills/tovak)"),
                ValueSource::directories);
}

void credential_helper_grammar(GrammarBuilder&, CLI::App* app, cmd::CredentialHelper& args) {
  // The verbs listed in help are not enforced here; any single word is accepted.
  positional(app, "VERB", args.verb, "One of: get | store | erase | list");
}

void logs_grammar(GrammarBuilder& g, CLI::App* app, cmd::Logs& args) {
  // The pointer is kept so --no-follow can exclude it: giving both is a usage error.
  auto* follow = flag(app, "-f,--follow", args.follow,
                      "Follow the tail. The default when no time flag is given (`fly logs` muscle memory)");
  flag(app, "--no-follow", args.no_follow, "Print matching rows and exit, even without a time flag")->excludes(follow);
  text_option(app, "--since", args.since, "SINCE",
              "Lower time bound: a duration (`2h`, `30m`, `7d`) or an RFC-3339 instant. Implies --no-follow");
  text_option(app, "--until", args.until, "UNTIL", "Upper time bound, same forms. Implies --no-follow");
  g.hint(text_option(app, "--level", args.level, "LEVEL", "Exact level (`error`) or a minimum (`warn+`)"),
         level_words());
  g.hint(text_option(app, "--source", args.source, "SOURCE", "Record origin: container | kernel | console | app"),
         described(logs::RECORD_SOURCES, {{"container", "what the app's containers wrote"},
                                          {"kernel", "the instance's kernel"},
                                          {"console", "the instance's console"},
                                          {"app", "what the app sent itself (OTLP)"}}));
  g.hint(text_option(app, "--stream", args.stream, "STREAM", "Container stream: stdout | stderr"),
         described(logs::CONTAINER_STREAMS, {{"stdout", "standard output"}, {"stderr", "standard error"}}));
  auto* process = text_option(app, "--process", args.process, "PROCESS",
                              "One process of the app (the container name: web, worker, …)");
  auto* instance = text_option(app, "--instance", args.instance, "INSTANCE",
                               "One instance: the replica ordinal (`2`) or a full resource id");
  text_option(app, "-q,--query", args.q, "Q", "Server-side text match over the body AND the extracted attributes");
  text_option(app, "--context", args.context, "CONTEXT",
              "With -q: also fetch ±this window of the same stream around each hit (`30s`)");
  auto* all = flag(app, "--all", args.all, "Read the whole project instead of one app (every resource, one time axis)");
  text_option(app, "--resource", args.resource, "RESOURCE",
              "Read one resource id (pod-… / ctr-…) instead of the app scope");
  // --platform cannot be combined with --all, --process or --instance, while --node, --component
  // and the other filters stay usable with it.
  flag(app, "--platform", args.platform,
       "Operator scope (ADR-0062 D8): the platform's OWN infra plane — reconciler narration plus the node daemons. "
       "The `journalctl`-over-SSH replacement; needs fleet-wide read")
      ->excludes(all)
      ->excludes(process)
      ->excludes(instance);
  text_option(app, "--node", args.node, "NODE", "Operator filter: only records shipped from this node");
  text_option(app, "--component", args.component, "COMPONENT",
              "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)");
  // Given as "--limit --json", the next option word is seen as a missing number and reported with
  // kNeedsNumber rather than as an invalid value.
  integer_option<std::int64_t>(app, "--limit", args.limit, "LIMIT");
  text_option(app, "--cursor", args.cursor, "CURSOR", "Continue a truncated page (the cursor printed on stderr)");
  flag(app, "--schema", args.schema, "Print the JSON-Schema of a --json row and exit");
  flag(app, "--no-color", args.no_color);
  flag(app, "--utc", args.utc, "Absolute UTC timestamps instead of HH:MM:SS");
  // Zero or one subcommand: `logs` alone is a full command, unlike the commands below that use
  // needs_subcommand and fail without one.
  app->require_subcommand(0, 1);
  {
    auto [stats, stats_args] =
        g.subcommand<logs_cmd::Stats>(app, args, "stats", "Histogram + facet counts for the window instead of rows");
    // Parsed as unsigned, so a negative bucket count is a usage error rather than a wrapped huge
    // number.
    integer_option<std::uint64_t>(stats, "--buckets", stats_args->buckets, "BUCKETS", "Time buckets in the histogram");
  }
  {
    auto [sql, sql_args] = g.subcommand<logs_cmd::Sql>(
        app, args, "sql",
        "Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads one extracted field. "
        "Example: `tovak logs sql \"SELECT attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1\"`");
    positional(sql, "STATEMENT", sql_args->statement, "The statement. SELECT/WITH only");
  }
}

void secrets_grammar(GrammarBuilder& g, CLI::App* app, cmd::Secrets& args) {
  // Without a subcommand, `secrets` prints its help as a usage error.
  g.needs_subcommand(app);
  // The returned pair is dropped because `list` has nothing to bind; its callback still records
  // the List record in the parent.
  g.subcommand<secrets_cmd::List>(app, args, "list", "List the app's secret key names (never values)");
  {
    auto [set, set_args] = g.subcommand<secrets_cmd::Set>(
        app, args, "set", "Set one or more `KEY=VALUE` secrets (redeploys unless --stage)");
    // Required, so `secrets set` with no pair is a usage error.
    set->add_option("KEY=VALUE", set_args->pairs)->required()->type_name("");
    flag(set, "--stage", set_args->stage);
  }
  {
    auto [unset, unset_args] =
        g.subcommand<secrets_cmd::Unset>(app, args, "unset", "Remove a secret key (redeploys unless --stage)");
    positional(unset, "KEY", unset_args->key);
    flag(unset, "--stage", unset_args->stage);
  }
  {
    auto [import, import_args] =
        g.subcommand<secrets_cmd::Import>(app, args, "import", "Import KEY=VALUE lines from stdin (a `.env` file)");
    flag(import, "--stage", import_args->stage);
  }
}

void domains_grammar(GrammarBuilder& g, CLI::App* app, cmd::Domains& args) {
  g.needs_subcommand(app);
  g.subcommand<domains_cmd::List>(app, args, "list");
  // Adds a subcommand taking one HOST positional; add, remove and check differ only in name and
  // record type. The type cannot be deduced from the string, hence the explicit `.template
  // operator()<…>` calls below.
  const auto host_command = [&g, app, &args]<typename Args>(const std::string& name) {
    auto [sub, sub_args] = g.subcommand<Args>(app, args, name);
    positional(sub, "HOST", sub_args->host);
  };
  host_command.template operator()<domains_cmd::Add>("add");
  host_command.template operator()<domains_cmd::Remove>("remove");
  host_command.template operator()<domains_cmd::Check>("check");
}

void projects_grammar(GrammarBuilder& g, CLI::App* app, cmd::Projects& args) {
  g.needs_subcommand(app);
  auto [use, use_args] = g.subcommand<projects_cmd::Use>(app, args, "use", "Set the default project for this machine");
  positional(use, "PROJECT", use_args->project);
  g.subcommand<projects_cmd::List>(app, args, "list", "List your projects");
}

void pg_grammar(GrammarBuilder& g, CLI::App* app, cmd::Pg& args) {
  // The ParsedCommand name comes from the description, so a line starting with `db` parses to the
  // command named "pg".
  app->alias("db");
  g.needs_subcommand(app);
  {
    auto [create, create_args] = g.subcommand<pg_cmd::Create>(
        app, args, "create",
        "Order a managed database and wire a private endpoint into your network (waits until ready)");
    positional(create, "NAME", create_args->name, "The database name (a DNS label)");
    g.hint(
        text_option(create, "--offering", create_args->offering, "OFFERING",
                    "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)"),
        described(resources::DATABASE_OFFERINGS, {{"postgres", "PostgreSQL"}, {"valkey", "Valkey, in memory"}}));
    text_option(create, "--plan", create_args->plan, "PLAN", "The plan (default: dev)");
    text_option(create, "--network", create_args->network, "NETWORK",
                "The network to expose the endpoint in (default: the project's app network)");
    // Bound with add_option directly; allow_extra_args(false) keeps each occurrence to one value,
    // so several groups need the option repeated.
    create
        ->add_option("--security-group", create_args->security_group,
                     "Tenant security group gating the endpoint VIP (repeatable, ADR-0053). Only the group's INBOUND "
                     "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering (the "
                     "DB's own provider-side groups still govern its egress + non-endpoint traffic)")
        ->allow_extra_args(false)
        ->option_text("<SG>");
    g.hint(text_option(create, "--topology", create_args->topology, "SHAPE",
                       "How many nodes, and who decides a failover (ADR-0061 §2 — engines that offer a choice): "
                       "`single` (one node) or `replica` (a second node you promote yourself). Fixed for the life of "
                       "the instance"),
           described(resources::DATABASE_TOPOLOGIES,
                     {{"single", "one node"}, {"replica", "a second node you promote yourself"}}));
    g.hint(text_option(create, "--persistence", create_args->persistence, "MODE",
                       "What survives a restart (ADR-0061 §3): `none` (pure cache — comes back empty), `snapshot`, "
                       "`aof`, or `aof+snapshot`. Fixed for the life of the instance"),
           described(resources::DATABASE_PERSISTENCE_MODES, {{"none", "pure cache: comes back empty"},
                                                             {"snapshot", "snapshots"},
                                                             {"aof", "the append-only log"},
                                                             {"aof+snapshot", "the append-only log and snapshots"}}));
    g.hint(text_option(create, "--fsync", create_args->fsync, "WHEN",
                       "How often the append-only log is flushed: `everysec` (default), `always`, or `no`"),
           described(resources::DATABASE_FSYNC_POLICIES, {{"everysec", "once a second (the default)"},
                                                          {"always", "at every write"},
                                                          {"no", "when the system flushes"}}));
    flag(create, "--auto-failover", create_args->auto_failover,
         "Let the platform promote the replica by itself when the primary stops answering (ADR-0061 §7a, "
         "`--topology replica` only). The unreplicated tail is discarded without being asked. Unlike the flags above "
         "this one can be changed later: `tovak db failover <name>`");
    // Parsed as unsigned, so 0 is accepted and a negative value is a usage error.
    integer_option<std::uint64_t>(create, "--failover-after", create_args->failover_after, "SECONDS",
                                  "How long the primary must be unreachable before an automatic failover promotes, "
                                  "in seconds (default 20; 0 = as soon as the replica confirms it)");
    flag(create, "--detach", create_args->detach, "Don't wait for Ready — return once the order is placed");
  }
  {
    constexpr const char* kAbout = "Turn automatic failover on or off for a running database (ADR-0061 §7a)";
    auto [failover, failover_args] = g.subcommand<pg_cmd::Failover>(app, args, "failover", kAbout);
    // The command's own --help page shows kAbout followed by this paragraph; lists of commands
    // show only kAbout.
    g.set_long_help(failover, std::string(kAbout) +
                                  ".\n\nThe only ordered setting that can be changed while the database serves: it "
                                  "decides who promotes, not how the data is stored, so nothing has to be rebuilt for "
                                  "it to take effect.");
    positional(failover, "NAME", failover_args->name);
    // STATE is offered the on and off words from failover_words, but the parser does not restrict
    // it to them.
    g.hint(positional(failover, "STATE", failover_args->state), failover_words());
    integer_option<std::uint64_t>(failover, "--after", failover_args->after, "SECONDS",
                                  "How long the primary must be unreachable before promoting, in seconds (with `on`)");
  }
  g.subcommand<pg_cmd::List>(app, args, "list", "List managed databases in this project");
  {
    auto [uri, uri_args] =
        g.subcommand<pg_cmd::Uri>(app, args, "uri", "Show a database's connection URI (reveals the credential secret)");
    positional(uri, "NAME", uri_args->name);
  }
  {
    auto [attach, attach_args] = g.subcommand<pg_cmd::Attach>(
        app, args, "attach",
        "Print the credential secret name + key to reference from an app (`DATABASE_URL` via secretKeyRef)");
    positional(attach, "NAME", attach_args->name);
  }
  {
    auto [destroy, destroy_args] = g.subcommand<pg_cmd::Destroy>(
        app, args, "destroy", "Delete a managed database (drops the endpoint + credential secret)");
    positional(destroy, "NAME", destroy_args->name);
    flag(destroy, "--yes", destroy_args->yes);
  }
}

// The helper speaks its own protocol and ends the process with its code.
void run_credential_helper(const GlobalOptions&, const Output&, const cmd::CredentialHelper& args) {
  // std::exit does not unwind the stack, so destructors of objects above this frame never run and
  // run_command never returns for this command.
  std::exit(docker::credential_helper(args.verb));
}

// ---- The table --------------------------------------------------------------

constexpr bool kPlatform = true;
// Readable names for the fourth field of every description below.
constexpr bool kLocal = false;

// Erases the record type: the grammar function and handler are typed on Args, the stored functions
// are not. The run function dereferences get_if<Args> without a check, which holds because
// run_command calls only the entry whose name matches the one builder.command stored alongside an
// Args record.
template <typename Args>
CommandEntry command(CommandDescription description, void (*grammar)(GrammarBuilder&, CLI::App*, Args&),
                     void (*handler)(const GlobalOptions&, const Output&, const Args&)) {
  // The description is captured by value since the stored function outlives this call.
  return {description, [description, grammar](GrammarBuilder& builder) { builder.command<Args>(description, grammar); },
          [handler](const GlobalOptions& options, const Output& out, const ParsedCommand& parsed) {
            handler(options, out, *parsed.get_if<Args>());
          }};
}

}  // namespace

// In help order.
const std::vector<CommandEntry>& command_table() {
  using enum Listing;
  // A function-local static, built once on first use, so the grammar, the descriptions and the
  // dispatch all see the same entries in the same order, which is also the order of help.
  static const std::vector<CommandEntry> kTable = {
      command<cmd::Login>(
          {"login", "Log in via your identity provider (browser), through the cplane broker", everywhere, kPlatform},
          login_grammar, auth::cmd_login),
      command<cmd::Logout>({"logout", "Clear the cached login (best-effort server-side revoke)", everywhere, kPlatform},
                           no_arguments, auth::cmd_logout),
      command<cmd::Whoami>({"whoami", "Show the current identity / auth mode", everywhere, kPlatform}, no_arguments,
                           auth::cmd_whoami),
      command<cmd::ConfigureDocker>(
          {"configure-docker", "Wire docker up to authenticate to the registry via tovak", everywhere, kLocal},
          configure_docker_grammar, docker::cmd_configure_docker),
      command<cmd::Init>(
          {"init", "Write an `app.toml` in the current directory (no server effects)", everywhere, kLocal},
          init_grammar, app::cmd_init),
      command<cmd::Launch>({"launch", "Sugar: `init` + `deploy` (the < 5-min demo)", everywhere, kPlatform},
                           launch_grammar, deploy::cmd_launch),
      command<cmd::Deploy>(
          {"deploy", "Deploy the app.toml spec (create-or-update), stream events → converged", everywhere, kPlatform},
          deploy_grammar, deploy::cmd_deploy),
      command<cmd::Status>({"status", "Phase, version, replicas ready, URL", everywhere, kPlatform}, no_arguments,
                           app::cmd_status),
      command<cmd::Logs>({"logs", "The app's logs — tail by default; a time flag switches to query mode (ADR-0062 S2)",
                          everywhere, kPlatform},
                         logs_grammar, logs::cmd_logs),
      command<cmd::Open>({"open", "Print (or open) the app's URL", everywhere, kPlatform}, no_arguments, app::cmd_open),
      command<cmd::Releases>({"releases", "Release history: version, image, who, when, outcome", everywhere, kPlatform},
                             no_arguments, app::cmd_releases),
      command<cmd::Rollback>(
          {"rollback", "Roll back to an earlier version (new deployment from an old snapshot)", everywhere, kPlatform},
          rollback_grammar, app::cmd_rollback),
      command<cmd::Destroy>({"destroy", "Destroy the app (level-triggered teardown)", everywhere, kPlatform},
                            destroy_grammar, app::cmd_destroy),
      command<cmd::Validate>({"validate", "Lint app.toml (+ required fields per kind)", everywhere, kLocal},
                             no_arguments, app::cmd_validate),
      command<cmd::Diff>({"diff", "Diff app.toml against the server's desired state", everywhere, kPlatform},
                         no_arguments, app::cmd_diff),
      command<cmd::Events>({"events", "The reconciler timeline for the app", everywhere, kPlatform}, events_grammar,
                           app::cmd_events),
      command<cmd::Doctor>({"doctor", "Connectivity, auth, and DNS checks for the app", everywhere, kPlatform},
                           no_arguments, app::cmd_doctor),
      command<cmd::Docs>({"docs", "The complete machine-readable command + schema reference", everywhere, kLocal},
                         docs_grammar, cmd_docs),
      command<cmd::Sizes>({"sizes", "The instance-size catalog", everywhere, kLocal}, no_arguments, app::cmd_sizes),
      command<cmd::Scale>(
          {"scale", "Server-side patch of replicas / size (the imperative escape hatch)", everywhere, kPlatform},
          scale_grammar, app::cmd_scale),
      command<cmd::Run>({"run",
                         "Run a one-off job for the app (a settled run, e.g. a migration): `tovak run [--image REF] "
                         "-- cmd`",
                         everywhere, kPlatform},
                        run_grammar, app::cmd_run),
      command<cmd::Runs>({"runs", "List the app's one-off runs (history)", everywhere, kPlatform}, no_arguments,
                         app::cmd_runs),
      command<cmd::Secrets>(
          {"secrets", "Manage the app's secrets (project secret `app-<name>`)", everywhere, kPlatform}, secrets_grammar,
          resources::cmd_secrets),
      command<cmd::Domains>({"domains", "Manage the app's custom domains", everywhere, kPlatform}, domains_grammar,
                            resources::cmd_domains),
      command<cmd::Projects>({"projects", "", everywhere, kPlatform}, projects_grammar, app::cmd_projects),
      command<cmd::Pg>({"pg",
                        "Managed databases (ADR-0047): order one next to your app and get a connection string. "
                        "`--offering` picks the engine — `postgres` by default, `valkey` for the in-memory one",
                        help_only, kPlatform},
                       pg_grammar, resources::cmd_pg),
      command<cmd::Completions>({"completions", "Generate a shell completion script", everywhere, kLocal},
                                completions_grammar, cmd_completions),
      command<cmd::Skill>(
          {"skill", "Print the bundled Claude Code skill, or install it into ~/.claude/skills", everywhere, kLocal},
          skill_grammar, cmd_skill),
      command<cmd::CredentialHelper>({"credential-helper",
                                      "The Docker/Podman credential-helper protocol (hidden; normally reached via the "
                                      "`docker-credential-tovak` symlink, not invoked by name)",
                                      hidden, kLocal},
                                     credential_helper_grammar, run_credential_helper),
  };
  return kTable;
}

std::vector<CommandDescription> command_descriptions() {
  std::vector<CommandDescription> descriptions;
  // Copies each description in table order.
  for (const CommandEntry& entry : command_table()) descriptions.push_back(entry.description);
  return descriptions;
}

void run_command(const Cli& cli, const Output& out) {
  for (const CommandEntry& entry : command_table()) {
    // Matching is by top-level word only, so subcommands and the `db` alias land on their parent's
    // entry; a default ParsedCommand has an empty name, which no entry here carries.
    if (entry.description.name == cli.cmd.name()) return entry.run(cli, out, cli.cmd);
  }
  // Reached only when the parsed name matches no entry in the table.
  throw CliError::failure("internal error: no command named " + std::string(cli.cmd.name()));
}

}  // namespace tovak::cli
