#include "cli/grammar.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "app/manifest.hpp"
#include "app/spec.hpp"
#include "cli/grammar_tree.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"
#include "logs/query.hpp"
#include "resources/databases.hpp"

namespace tovak::cli {

namespace {

constexpr const char* kRootAbout = "The tovak CLI — deploy apps and operate the fleet (ADR-0042)";

// CLI11's formatter, with two changes: the `db` alias stays out of command
// lists, and a command may carry a long help for its own --help page.
class HelpFormatter : public CLI::Formatter {
 public:
  void set_long_help(const CLI::App* app, std::string text) { long_help_[app] = std::move(text); }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), get_column_width());
    return out.str();
  }

  std::string make_description(const CLI::App* app) const override {
    const auto found = long_help_.find(app);
    if (found == long_help_.end()) return CLI::Formatter::make_description(app);
    return found->second + "\n";
  }

 private:
  std::map<const CLI::App*, std::string> long_help_;
};

constexpr std::pair<std::string_view, Shell> kShells[] = {{"bash", Shell::Bash},
                                                           {"elvish", Shell::Elvish},
                                                           {"fish", Shell::Fish},
                                                           {"powershell", Shell::PowerShell},
                                                           {"zsh", Shell::Zsh}};

std::optional<Shell> shell_named(std::string_view name) {
  for (const auto& [shell_name, shell] : kShells) {
    if (shell_name == name) return shell;
  }
  return std::nullopt;
}

template <typename Range>
std::vector<std::string> words_of(const Range& range) {
  return {std::begin(range), std::end(range)};
}

std::vector<std::string> shell_names() {
  std::vector<std::string> names;
  for (const auto& entry : kShells) names.emplace_back(entry.first);
  return names;
}

std::vector<std::string> size_names() {
  std::vector<std::string> names;
  for (const app::InstanceSize& size : app::SIZES) names.emplace_back(size.name);
  return names;
}

// Each severity's usual name, then the same as minimums ("warn+").
std::vector<std::string> level_words() {
  std::vector<std::string> exact;
  std::vector<std::int64_t> seen;
  for (const logs::LevelName& level : logs::LEVEL_NAMES) {
    if (std::find(seen.begin(), seen.end(), level.severity) != seen.end()) continue;
    seen.push_back(level.severity);
    exact.emplace_back(level.name);
  }
  std::vector<std::string> words = exact;
  for (const std::string& name : exact) words.push_back(name + "+");
  return words;
}

std::vector<std::string> failover_words() {
  return {std::string(resources::FAILOVER_ON_WORDS.front()), std::string(resources::FAILOVER_OFF_WORDS.front())};
}

std::string with_default(std::string help, const std::string& default_text) {
  if (!help.empty()) help += ' ';
  return help + "[default: " + default_text + "]";
}

CLI::Option* flag(CLI::App* app, const std::string& names, bool& target, const std::string& help = "") {
  return app->add_flag(names, target, help);
}

CLI::Option* text_option(CLI::App* app, const std::string& names, std::optional<std::string>& target,
                         const std::string& value_name, const std::string& help = "") {
  return app->add_option_function<std::string>(names, [&target](const std::string& value) { target = value; }, help)
      ->option_text("<" + value_name + ">");
}

// An option with a default: the bound string already holds it.
CLI::Option* text_option(CLI::App* app, const std::string& names, std::string& target, const std::string& value_name,
                         const std::string& help = "") {
  return app->add_option(names, target, with_default(help, target))->option_text("<" + value_name + ">");
}

template <typename Integer>
std::optional<Integer> parse_strict(std::string_view text) {
  if constexpr (std::is_signed_v<Integer>) {
    return parse_int64(text);
  } else {
    return parse_uint64(text);
  }
}

// Integers are checked by the parser: a value that is not a whole decimal
// number of the declared type, or is out of its range, is a usage error.
template <typename Integer, typename Target>
CLI::Option* integer_option(CLI::App* app, const std::string& names, Target& target, const std::string& value_name,
                            std::string help = "") {
  if constexpr (std::is_same_v<Target, Integer>) help = with_default(std::move(help), std::to_string(target));
  auto* option = app->add_option_function<std::string>(
      names, [&target](const std::string& value) { target = *parse_strict<Integer>(value); }, help);
  const std::string expected = std::is_signed_v<Integer> ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
  option->check(CLI::Validator(
      [expected](std::string& value) {
        return parse_strict<Integer>(value) ? std::string{} : "invalid value '" + value + "': expected " + expected;
      },
      ""));
  return option->option_text("<" + value_name + ">");
}

CLI::Option* positional(CLI::App* app, const std::string& value_name, std::string& target,
                        const std::string& help = "") {
  return app->add_option(value_name, target, help)->required()->type_name("");
}

// --json, --api, --project and -a/--app are accepted before or after any
// command word, so every command repeats them, bound to the same fields.
void add_global_options(CLI::App* app, Cli& cli) {
  flag(app, "--json", cli.json, "Machine output: one JSON envelope (streams are NDJSON). Branch on the exit code");
  text_option(app, "--api", cli.api, "API", "Override the API base (else $TOVAK_API, else the compiled default)");
  text_option(app, "--project", cli.project, "PROJECT",
              "Override the project (else app.toml's `project`, else the saved context)");
  text_option(app, "-a,--app", cli.app, "APP", "Override the app name (else app.toml's `app`)");
}

}  // namespace

class GrammarBuilder {
 public:
  GrammarBuilder(CLI::App& root, Cli& result, bool& command_seen,
                 std::optional<std::vector<std::string>>& help_words, HelpFormatter& formatter,
                 std::map<const CLI::Option*, std::vector<std::string>>& value_hints)
      : root_(root),
        result_(result),
        command_seen_(command_seen),
        help_words_(help_words),
        formatter_(formatter),
        value_hints_(value_hints) {}

  void build();

 private:
  // A top-level command: its record lands in the result when it is parsed.
  template <typename Args>
  std::pair<CLI::App*, std::shared_ptr<Args>> command(const std::string& about) {
    auto args = std::make_shared<Args>();
    CLI::App* app = root_.add_subcommand(std::string(Args::kName), about);
    add_global_options(app, result_);
    // The builder is gone by parse time; the callback holds what outlives it.
    app->callback([&result = result_, &seen = command_seen_, args] {
      result.cmd = *args;
      seen = true;
    });
    return {app, args};
  }

  // A subcommand of `parent`: its record becomes the parent's `cmd` variant.
  template <typename Args, typename ParentArgs>
  std::pair<CLI::App*, std::shared_ptr<Args>> subcommand(CLI::App* parent, const std::shared_ptr<ParentArgs>& parent_args,
                                                         const std::string& name, const std::string& about = "") {
    auto args = std::make_shared<Args>();
    CLI::App* app = parent->add_subcommand(name, about);
    add_global_options(app, result_);
    app->callback([args, parent_args] { parent_args->cmd = *args; });
    return {app, args};
  }

  CLI::Option* hint(CLI::Option* option, std::vector<std::string> values) {
    value_hints_[option] = std::move(values);
    return option;
  }

  void logs();
  void secrets();
  void domains();
  void projects();
  void pg();

  CLI::App& root_;
  Cli& result_;
  bool& command_seen_;
  std::optional<std::vector<std::string>>& help_words_;
  HelpFormatter& formatter_;
  std::map<const CLI::Option*, std::vector<std::string>>& value_hints_;
};

void GrammarBuilder::build() {
  {
    auto [app, args] = command<cmd::Login>("Log in via your identity provider (browser), through the cplane broker");
    text_option(app, "--email", args->email, "EMAIL");
    flag(app, "--no-browser", args->no_browser,
         "Don't open/expect a local browser — print a URL to open on any device and poll for the result. "
         "Auto-enabled over SSH. Use this for remote/headless shells where the loopback callback can't reach your "
         "terminal");
  }
  command<cmd::Logout>("Clear the cached login (best-effort server-side revoke)");
  command<cmd::Whoami>("Show the current identity / auth mode");
  {
    auto [app, args] = command<cmd::ConfigureDocker>("Wire docker up to authenticate to the registry via tovak");
    args->registry = std::string(kDefaultRegistry);
    text_option(app, "--registry", args->registry, "REGISTRY");
  }
  const auto add_init_options = [this](CLI::App* app, cmd::Init& init) {
    text_option(app, "--name", init.name, "NAME");
    text_option(app, "--image", init.image, "IMAGE");
    integer_option<std::int64_t>(app, "--port", init.port, "PORT");
    hint(text_option(app, "--kind", init.kind, "KIND"), words_of(app::WORKLOAD_KINDS));
  };
  {
    auto [app, args] = command<cmd::Init>("Write an `app.toml` in the current directory (no server effects)");
    add_init_options(app, *args);
  }
  {
    auto [app, args] = command<cmd::Launch>("Sugar: `init` + `deploy` (the < 5-min demo)");
    add_init_options(app, args->init);
    flag(app, "--detach", args->detach);
    text_option(app, "--timeout", args->timeout, "TIMEOUT");
  }
  {
    auto [app, args] = command<cmd::Deploy>("Deploy the app.toml spec (create-or-update), stream events → converged");
    text_option(app, "--image", args->image, "IMAGE");
    flag(app, "--detach", args->detach);
    text_option(app, "--timeout", args->timeout, "TIMEOUT");
  }
  command<cmd::Status>("Phase, version, replicas ready, URL");
  logs();
  command<cmd::Open>("Print (or open) the app's URL");
  command<cmd::Releases>("Release history: version, image, who, when, outcome");
  {
    auto [app, args] = command<cmd::Rollback>("Roll back to an earlier version (new deployment from an old snapshot)");
    integer_option<std::int64_t>(app, "--to", args->to, "TO");
  }
  {
    auto [app, args] = command<cmd::Destroy>("Destroy the app (level-triggered teardown)");
    flag(app, "--yes", args->yes);
  }
  command<cmd::Validate>("Lint app.toml (+ required fields per kind)");
  command<cmd::Diff>("Diff app.toml against the server's desired state");
  {
    auto [app, args] = command<cmd::Events>("The reconciler timeline for the app");
    flag(app, "-f,--follow", args->follow);
  }
  command<cmd::Doctor>("Connectivity, auth, and DNS checks for the app");
  {
    auto [app, args] = command<cmd::Docs>("The complete machine-readable command + schema reference");
    flag(app, "--full", args->full);
  }
  command<cmd::Sizes>("The instance-size catalog");
  {
    auto [app, args] = command<cmd::Scale>("Server-side patch of replicas / size (the imperative escape hatch)");
    integer_option<std::int64_t>(app, "--replicas", args->replicas, "REPLICAS");
    hint(text_option(app, "--size", args->size, "SIZE"), size_names());
  }
  {
    auto [app, args] = command<cmd::Run>(
        "Run a one-off job for the app (a settled run, e.g. a migration): `tovak run [--image REF] -- cmd`");
    text_option(app, "--image", args->image, "IMAGE");
    // Once the first command word is seen, every later word belongs to the
    // command, options included (`tovak run -- ./manage.py migrate --noinput`).
    app->add_option("COMMAND", args->command, "The command to run (after `--`)")->take_all()->type_name("");
    app->positionals_at_end();
  }
  command<cmd::Runs>("List the app's one-off runs (history)");
  secrets();
  domains();
  projects();
  pg();
  {
    auto [app, args] = command<cmd::Completions>("Generate a shell completion script");
    hint(app->add_option_function<std::string>(
                "SHELL", [args = args](const std::string& name) { args->shell = *shell_named(name); })
             ->required()
             ->check(CLI::IsMember(shell_names()))
             ->type_name(""),
         shell_names());
  }
  {
    auto [app, args] = command<cmd::Skill>("Print the bundled Claude Code skill, or install it into ~/.claude/skills");
    flag(app, "--install", args->install, "Write the skill to the Claude Code skills dir instead of printing it");
    text_option(app, "--dir", args->dir, "DIR", "Target skill directory (default: ~/.claude/skills/tovak)");
  }
  {
    auto [app, args] = command<cmd::CredentialHelper>(
        "The Docker/Podman credential-helper protocol (hidden; normally reached via the `docker-credential-tovak` "
        "symlink, not invoked by name)");
    app->group("");  // hidden from help and command lists, still accepted
    positional(app, "VERB", args->verb, "One of: get | store | erase | list");
  }
  {
    CLI::App* help = root_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    auto words = std::make_shared<std::vector<std::string>>();
    help->add_option("COMMAND", *words, "The subcommand whose help message to display")->take_all()->type_name("");
    help->callback([&help_words = help_words_, words] { help_words = *words; });
  }
}

void GrammarBuilder::logs() {
  auto [app, args] = command<cmd::Logs>(
      "The app's logs — tail by default; a time flag switches to query mode (ADR-0062 S2)");
  auto* follow = flag(app, "-f,--follow", args->follow,
                      "Follow the tail. The default when no time flag is given (`fly logs` muscle memory)");
  flag(app, "--no-follow", args->no_follow, "Print matching rows and exit, even without a time flag")->excludes(follow);
  text_option(app, "--since", args->since, "SINCE",
              "Lower time bound: a duration (`2h`, `30m`, `7d`) or an RFC-3339 instant. Implies --no-follow");
  text_option(app, "--until", args->until, "UNTIL", "Upper time bound, same forms. Implies --no-follow");
  hint(text_option(app, "--level", args->level, "LEVEL", "Exact level (`error`) or a minimum (`warn+`)"),
       level_words());
  hint(text_option(app, "--source", args->source, "SOURCE", "Record origin: container | kernel | console | app"),
       words_of(logs::RECORD_SOURCES));
  hint(text_option(app, "--stream", args->stream, "STREAM", "Container stream: stdout | stderr"),
       words_of(logs::CONTAINER_STREAMS));
  auto* process = text_option(app, "--process", args->process, "PROCESS",
                              "One process of the app (the container name: web, worker, …)");
  auto* instance = text_option(app, "--instance", args->instance, "INSTANCE",
                               "One instance: the replica ordinal (`2`) or a full resource id");
  text_option(app, "-q,--query", args->q, "Q", "Server-side text match over the body AND the extracted attributes");
  text_option(app, "--context", args->context, "CONTEXT",
              "With -q: also fetch ±this window of the same stream around each hit (`30s`)");
  auto* all = flag(app, "--all", args->all, "Read the whole project instead of one app (every resource, one time axis)");
  text_option(app, "--resource", args->resource, "RESOURCE",
              "Read one resource id (pod-… / ctr-…) instead of the app scope");
  flag(app, "--platform", args->platform,
       "Operator scope (ADR-0062 D8): the platform's OWN infra plane — reconciler narration plus the node daemons. "
       "The `journalctl`-over-SSH replacement; needs fleet-wide read")
      ->excludes(all)
      ->excludes(process)
      ->excludes(instance);
  text_option(app, "--node", args->node, "NODE", "Operator filter: only records shipped from this node");
  text_option(app, "--component", args->component, "COMPONENT",
              "Operator filter: only records from this platform component (ebpf | vmm | scheduler | …)");
  integer_option<std::int64_t>(app, "--limit", args->limit, "LIMIT");
  text_option(app, "--cursor", args->cursor, "CURSOR", "Continue a truncated page (the cursor printed on stderr)");
  flag(app, "--schema", args->schema, "Print the JSON-Schema of a --json row and exit");
  flag(app, "--no-color", args->no_color);
  flag(app, "--utc", args->utc, "Absolute UTC timestamps instead of HH:MM:SS");
  app->require_subcommand(0, 1);
  {
    auto [stats, stats_args] = subcommand<logs_cmd::Stats>(app, args, "stats",
                                                            "Histogram + facet counts for the window instead of rows");
    integer_option<std::uint64_t>(stats, "--buckets", stats_args->buckets, "BUCKETS", "Time buckets in the histogram");
  }
  {
    auto [sql, sql_args] = subcommand<logs_cmd::Sql>(
        app, args, "sql",
        "Read-only SQL over the window. The table is `logs`; `attr(attributes,'key')` reads one extracted field. "
        "Example: `tovak logs sql \"SELECT attr(attributes,'path') route, count(*) n FROM logs GROUP BY 1\"`");
    positional(sql, "STATEMENT", sql_args->statement, "The statement. SELECT/WITH only");
  }
}

void GrammarBuilder::secrets() {
  auto [app, args] = command<cmd::Secrets>("Manage the app's secrets (project secret `app-<name>`)");
  app->require_subcommand(0, 1);
  subcommand<secrets_cmd::List>(app, args, "list", "List the app's secret key names (never values)");
  {
    auto [set, set_args] =
        subcommand<secrets_cmd::Set>(app, args, "set", "Set one or more `KEY=VALUE` secrets (redeploys unless --stage)");
    set->add_option("KEY=VALUE", set_args->pairs)->required()->type_name("");
    flag(set, "--stage", set_args->stage);
  }
  {
    auto [unset, unset_args] =
        subcommand<secrets_cmd::Unset>(app, args, "unset", "Remove a secret key (redeploys unless --stage)");
    positional(unset, "KEY", unset_args->key);
    flag(unset, "--stage", unset_args->stage);
  }
  {
    auto [import, import_args] =
        subcommand<secrets_cmd::Import>(app, args, "import", "Import KEY=VALUE lines from stdin (a `.env` file)");
    flag(import, "--stage", import_args->stage);
  }
}

void GrammarBuilder::domains() {
  auto [app, args] = command<cmd::Domains>("Manage the app's custom domains");
  app->require_subcommand(0, 1);
  subcommand<domains_cmd::List>(app, args, "list");
  const auto host_command = [this, &domains_app = app, &domains_args = args]<typename Args>(const std::string& name) {
    auto [sub, sub_args] = subcommand<Args>(domains_app, domains_args, name);
    positional(sub, "HOST", sub_args->host);
  };
  host_command.template operator()<domains_cmd::Add>("add");
  host_command.template operator()<domains_cmd::Remove>("remove");
  host_command.template operator()<domains_cmd::Check>("check");
}

void GrammarBuilder::projects() {
  auto [app, args] = command<cmd::Projects>("");
  app->require_subcommand(0, 1);
  auto [use, use_args] = subcommand<projects_cmd::Use>(app, args, "use", "Set the default project for this machine");
  positional(use, "PROJECT", use_args->project);
  subcommand<projects_cmd::List>(app, args, "list", "List your projects");
}

void GrammarBuilder::pg() {
  auto [app, args] = command<cmd::Pg>(
      "Managed databases (ADR-0047): order one next to your app and get a connection string. `--offering` picks the "
      "engine — `postgres` by default, `valkey` for the in-memory one");
  app->alias("db");
  app->require_subcommand(0, 1);
  {
    auto [create, create_args] = subcommand<pg_cmd::Create>(
        app, args, "create",
        "Order a managed database and wire a private endpoint into your network (waits until ready)");
    positional(create, "NAME", create_args->name, "The database name (a DNS label)");
    hint(text_option(create, "--offering", create_args->offering, "OFFERING",
                     "The catalog offering to order — the engine (default: postgres; `valkey` for the in-memory one)"),
         words_of(resources::DATABASE_OFFERINGS));
    text_option(create, "--plan", create_args->plan, "PLAN", "The plan (default: dev)");
    text_option(create, "--network", create_args->network, "NETWORK",
                "The network to expose the endpoint in (default: the project's app network)");
    create->add_option("--security-group", create_args->security_group,
                       "Tenant security group gating the endpoint VIP (repeatable, ADR-0053). Only the group's INBOUND "
                       "rules apply — e.g. \"allow tcp/5432 from <app-server-SG>\". Omit ⇒ no VIP-level filtering (the "
                       "DB's own provider-side groups still govern its egress + non-endpoint traffic)")
        ->allow_extra_args(false)
        ->option_text("<SG>");
    hint(text_option(create, "--topology", create_args->topology, "SHAPE",
                     "How many nodes, and who decides a failover (ADR-0061 §2 — engines that offer a choice): "
                     "`single` (one node) or `replica` (a second node you promote yourself). Fixed for the life of "
                     "the instance"),
         words_of(resources::DATABASE_TOPOLOGIES));
    hint(text_option(create, "--persistence", create_args->persistence, "MODE",
                     "What survives a restart (ADR-0061 §3): `none` (pure cache — comes back empty), `snapshot`, "
                     "`aof`, or `aof+snapshot`. Fixed for the life of the instance"),
         words_of(resources::DATABASE_PERSISTENCE_MODES));
    hint(text_option(create, "--fsync", create_args->fsync, "WHEN",
                     "How often the append-only log is flushed: `everysec` (default), `always`, or `no`"),
         words_of(resources::DATABASE_FSYNC_POLICIES));
    flag(create, "--auto-failover", create_args->auto_failover,
         "Let the platform promote the replica by itself when the primary stops answering (ADR-0061 §7a, "
         "`--topology replica` only). The unreplicated tail is discarded without being asked. Unlike the flags above "
         "this one can be changed later: `tovak db failover <name>`");
    integer_option<std::uint64_t>(create, "--failover-after", create_args->failover_after, "SECONDS",
                                  "How long the primary must be unreachable before an automatic failover promotes, "
                                  "in seconds (default 20; 0 = as soon as the replica confirms it)");
    flag(create, "--detach", create_args->detach, "Don't wait for Ready — return once the order is placed");
  }
  {
    constexpr const char* kAbout = "Turn automatic failover on or off for a running database (ADR-0061 §7a)";
    auto [failover, failover_args] = subcommand<pg_cmd::Failover>(app, args, "failover", kAbout);
    formatter_.set_long_help(failover,
                             std::string(kAbout) +
                                 ".\n\nThe only ordered setting that can be changed while the database serves: it "
                                 "decides who promotes, not how the data is stored, so nothing has to be rebuilt for "
                                 "it to take effect.");
    positional(failover, "NAME", failover_args->name);
    hint(positional(failover, "STATE", failover_args->state), failover_words());
    integer_option<std::uint64_t>(failover, "--after", failover_args->after, "SECONDS",
                                  "How long the primary must be unreachable before promoting, in seconds (with `on`)");
  }
  subcommand<pg_cmd::List>(app, args, "list", "List managed databases in this project");
  {
    auto [uri, uri_args] =
        subcommand<pg_cmd::Uri>(app, args, "uri", "Show a database's connection URI (reveals the credential secret)");
    positional(uri, "NAME", uri_args->name);
  }
  {
    auto [attach, attach_args] = subcommand<pg_cmd::Attach>(
        app, args, "attach",
        "Print the credential secret name + key to reference from an app (`DATABASE_URL` via secretKeyRef)");
    positional(attach, "NAME", attach_args->name);
  }
  {
    auto [destroy, destroy_args] = subcommand<pg_cmd::Destroy>(
        app, args, "destroy", "Delete a managed database (drops the endpoint + credential secret)");
    positional(destroy, "NAME", destroy_args->name);
    flag(destroy, "--yes", destroy_args->yes);
  }
}

namespace {

// CLI11 splits "--name=value" itself and forgets that an "=" was written: an
// attached empty value ("--image=") reads as no value at all, so the option
// takes the next word ("--detach") as its value, and a flag given a value
// ("--json=false") is quietly read as true or false. So before parsing, every
// word that starts with "-" and holds an "=" gets a marker byte right after
// its first "=", and every option of the tree takes it out again: a value
// option's attached text (empty included) is its value, a flag refuses any
// attached text, and a whole word that became a value or an argument is given
// back as typed. Arguments are valid UTF-8 by then, so no one can type the marker.
constexpr char kAttached = '\xFF';

std::string with_attachment_marked(std::string word) {
  const std::size_t equals = word.find('=');
  if (word.starts_with('-') && equals != std::string::npos) word.insert(equals + 1, 1, kAttached);
  return word;
}

std::string without_markers(std::string text) {
  std::erase(text, kAttached);
  return text;
}

// What an option or argument receives, as typed.
std::string received_value(std::string_view value) {
  if (value.starts_with(kAttached)) return std::string(value.substr(1));  // --name=value
  // -n=value: CLI11 hands a short option everything after its letter.
  if (value.size() >= 2 && value[0] == '=' && value[1] == kAttached) return std::string(value.substr(2));
  return without_markers(std::string(value));
}

// A short flag given a value ("-h=x") leaves "=x" behind as a word of its
// own, which CLI11 reports only after it has honoured help and version.
std::optional<std::string> marked_leftover(const CLI::App& root) {
  for (const std::string& word : root.remaining(true)) {
    if (word.find(kAttached) != std::string::npos) return without_markers(word);
  }
  return std::nullopt;
}

void keep_attached_values_exact(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    if (option->get_items_expected_max() == 0) {
      option->check(CLI::Validator(
          [](std::string& value) {
            return value.find(kAttached) == std::string::npos ? std::string{} : std::string("takes no value");
          },
          ""));
    } else {
      option->transform(CLI::Validator(
          [](std::string& value) {
            value = received_value(value);
            return std::string{};
          },
          ""));
    }
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) keep_attached_values_exact(*sub);
}

// The commands selected by the parse, root first.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  for (auto selected = root.get_subcommands(); !selected.empty(); selected = selected.front()->get_subcommands()) {
    chain.push_back(selected.front());
  }
  return chain;
}

std::vector<std::string> visible_subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  // Hidden commands have no group; aliases are never offered.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* candidate) { return !candidate->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::vector<std::string> long_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back(name);
  }
  return names;
}

// "Did you mean '--image'?" for a word `app` could not place: a long option
// near one of its options, any other word near one of its commands.
std::optional<std::string> suggestion_for(const CLI::App& app, const std::string& word) {
  if (word.starts_with("--")) {
    const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
    if (const auto near = closest_match(name, long_option_names(app))) return "--" + *near;
    return std::nullopt;
  }
  if (word.starts_with('-')) return std::nullopt;
  return closest_match(word, visible_subcommand_names(app));
}

std::optional<std::string> suggestion_for_unplaced_words(const CLI::App& root) {
  for (const CLI::App* app : selected_chain(root)) {
    for (const std::string& word : app->remaining()) {
      if (const auto near = suggestion_for(*app, without_markers(word))) return near;
    }
  }
  return std::nullopt;
}

}  // namespace

// Commands that do nothing without a subcommand; the root is one too.
bool needs_subcommand(const CLI::App& app) {
  if (app.get_parent() == nullptr) return true;
  static const std::vector<std::string> kContainers = {"secrets", "domains", "projects", "pg"};
  return app.get_parent()->get_parent() == nullptr &&
         std::find(kContainers.begin(), kContainers.end(), app.get_name()) != kContainers.end();
}

namespace {

const CLI::App* deepest_selected(const CLI::App& root) {
  const CLI::App* current = &root;
  for (;;) {
    const auto selected = current->get_subcommands();
    if (selected.empty()) return current;
    current = selected.front();
  }
}

std::string help_of(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  return app.help(parent == nullptr ? "" : command_path(*parent));
}

ParserStop usage_error(const std::string& message, const std::optional<std::string>& suggestion = std::nullopt) {
  const std::string hint = suggestion ? "Did you mean '" + *suggestion + "'?\n" : "";
  return {2, "error: " + message + "\n" + hint + "Run with --help for more information.\n", false};
}

// `tovak help [COMMAND]...`: the named command's help on standard output. A
// fresh tree, because CLI11 renders the help of whatever subcommand was
// selected, and in the parsed tree that is `help` itself.
ParserStop help_for(const std::vector<std::string>& words) {
  Grammar fresh;
  CLI::App* target = &fresh.root();
  for (const auto& word : words) {
    CLI::App* next = nullptr;
    try {
      next = target->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr || next->get_name() == "help") {
      return usage_error("unrecognized subcommand '" + word + "'", suggestion_for(*target, word));
    }
    target = next;
  }
  return {0, help_of(*target), true};
}

}  // namespace

Grammar::Grammar() : root_(std::make_unique<CLI::App>(kRootAbout, "tovak")) {
  auto formatter = std::make_shared<HelpFormatter>();
  root_->formatter(formatter);
  root_->set_version_flag("-V,--version", "tovak " + std::string(kVersion), "Print version");
  root_->set_help_flag("-h,--help", "Print help");
  root_->require_subcommand(0, 1);
  add_global_options(root_.get(), result_);
  GrammarBuilder(*root_, result_, command_seen_, help_words_, *formatter, value_hints_).build();
  keep_attached_values_exact(*root_);
}

const std::vector<std::string>& Grammar::value_hints(const CLI::Option& option) const {
  static const std::vector<std::string> kNone;
  const auto found = value_hints_.find(&option);
  return found == value_hints_.end() ? kNone : found->second;
}

std::optional<Cli> Grammar::parsed() const {
  if (!command_seen_) return std::nullopt;
  return result_;
}

std::string command_path(const CLI::App& app) {
  if (app.get_parent() == nullptr) return app.get_name();
  return command_path(*app.get_parent()) + " " + app.get_name();
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) return usage_error("invalid UTF-8 was detected in one or more arguments");
  }
  Grammar grammar;
  CLI::App& root = grammar.root();
  std::vector<std::string> marked;
  for (auto word = args.rbegin(); word != args.rend(); ++word) marked.push_back(with_attachment_marked(*word));
  try {
    root.parse(marked);
  } catch (const CLI::Success& help_or_version) {
    if (const auto leftover = marked_leftover(root)) {
      return usage_error("The following argument was not expected: " + *leftover);
    }
    if (dynamic_cast<const CLI::CallForVersion*>(&help_or_version) != nullptr) {
      return ParserStop{0, std::string(help_or_version.what()) + "\n", true};
    }
    return ParserStop{0, help_of(*deepest_selected(root)), true};
  } catch (const CLI::ExtrasError& error) {
    return usage_error(without_markers(error.what()), suggestion_for_unplaced_words(root));
  } catch (const CLI::ParseError& error) {
    return usage_error(without_markers(error.what()));
  }
  if (grammar.help_words()) return help_for(*grammar.help_words());
  const CLI::App* deepest = deepest_selected(root);
  if (needs_subcommand(*deepest)) return ParserStop{2, help_of(*deepest), false};
  return *grammar.parsed();
}

std::string root_help() {
  Grammar grammar;
  return help_of(grammar.root());
}

namespace {

void collect_commands(const Grammar& grammar, const CLI::App& app, const std::vector<std::string>& path,
                      std::vector<GrammarCommand>& commands) {
  GrammarCommand command{path, {}, {}};
  for (const CLI::Option* option : app.get_options()) {
    if (!option->nonpositional()) {
      const auto& hints = grammar.value_hints(*option);
      if (option->get_required()) command.required_arguments.push_back(hints.empty() ? "x" : hints.front());
      continue;
    }
    GrammarOption entry{{}, option->get_items_expected_max() > 0};
    for (const auto& name : option->get_snames()) entry.names.push_back("-" + name);
    for (const auto& name : option->get_lnames()) entry.names.push_back("--" + name);
    command.options.push_back(std::move(entry));
  }
  commands.push_back(std::move(command));
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    auto sub_path = path;
    sub_path.push_back(sub->get_name());
    collect_commands(grammar, *sub, sub_path, commands);
  }
}

}  // namespace

std::vector<GrammarCommand> grammar_commands() {
  Grammar grammar;
  std::vector<GrammarCommand> commands;
  collect_commands(grammar, grammar.root(), {}, commands);
  return commands;
}

}  // namespace tovak::cli
