/*
 * Exercises the command-line grammar through parse_command_line, which returns either a Cli record
 * or a ParserStop holding an exit code, the text and whether it goes to standard output. The small
 * helpers split a line into words and unwrap one alternative, recording a failure instead of
 * throwing so that one bad case doesn't hide the rest. LineBuilder walks grammar_commands() to
 * build, for each command, a line that parses. Because of that, the property tests over options
 * and flags also cover entries they never name. The remaining tests pin exact error, suggestion
 * and help texts, including wrapping to a terminal's width.
 */
#include "cli/grammar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/capacity.hpp"
#include "app/lifecycle.hpp"
#include "app/manifest_commands.hpp"
#include "app/project_commands.hpp"
#include "auth/commands.hpp"
#include "cli/commands.hpp"
#include "cli/help_width.hpp"
#include "cli/self_description.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"
#include "deploy/deploy.hpp"
#include "docker/docker_commands.hpp"
#include "logs/logs_command.hpp"
#include "resources/databases.hpp"
#include "resources/domains.hpp"
#include "resources/secrets.hpp"

namespace tovak::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Splits on any whitespace and keeps no quoting, so cases that need a word containing spaces pass
// an explicit vector instead.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream stream(line);
  for (std::string word; stream >> word;) result.push_back(word);
  return result;
}

// On a stop it records the failure and returns a default Cli, so the caller's own checks still run
// and fail visibly instead of throwing on a wrong variant access.
Cli parse_ok(const std::vector<std::string>& args) {
  auto outcome = parse_command_line(args);
  if (auto* stop = std::get_if<ParserStop>(&outcome)) {
    ADD_FAILURE() << "parser stopped with " << stop->exit_code << ": " << stop->text;
    return {};
  }
  return std::get<Cli>(outcome);
}

ParserStop parse_stop(const std::vector<std::string>& args) {
  auto outcome = parse_command_line(args);
  if (auto* stop = std::get_if<ParserStop>(&outcome)) return *stop;
  // The placeholder's exit code -1 is one no expectation here asks for, so any check made on it
  // also fails.
  ADD_FAILURE() << "expected the parser to stop";
  return {-1, "", false};
}

// Looks the parsed command up as Args. On a mismatch it reports the name actually parsed and
// returns a static default, whose lifetime outlasts the reference handed back.
template <typename Args>
const Args& as(const Cli& cli) {
  static const Args kEmpty{};
  const Args* args = cli.cmd.get_if<Args>();
  if (args == nullptr) {
    ADD_FAILURE() << "parsed as " << cli.cmd.name();
    return kEmpty;
  }
  return *args;
}

// Each case pairs a line with checks on the record it yields. Options left out must show their
// defaults, such as init's kind web, deploy's timeout 5m and logs' limit 200.
TEST(Grammar, ValidCommandLinesFillTheirRecords) {
  struct Case {
    std::string line;
    std::function<void(const Cli&)> check;
  };
  const Case cases[] = {
      {"login --email a@b.c --no-browser",
       [](const Cli& c) {
         EXPECT_EQ(as<cmd::Login>(c).email, "a@b.c");
         EXPECT_TRUE(as<cmd::Login>(c).no_browser);
       }},
      {"configure-docker", [](const Cli& c) { EXPECT_EQ(as<cmd::ConfigureDocker>(c).registry, kDefaultRegistry); }},
      {"configure-docker --registry r.example",
       [](const Cli& c) { EXPECT_EQ(as<cmd::ConfigureDocker>(c).registry, "r.example"); }},
      {"init",
       [](const Cli& c) {
         const auto& init = as<cmd::Init>(c);
         EXPECT_EQ(init.kind, "web");
         EXPECT_FALSE(init.name || init.image || init.port);
       }},
      {"init --name web --image nginx:1 --port -8080 --kind worker",
       [](const Cli& c) {
         const auto& init = as<cmd::Init>(c);
         EXPECT_EQ(init.name, "web");
         EXPECT_EQ(init.image, "nginx:1");
         // -8080 follows --port, which takes a value, so it is read as the number and not as an
         // option.
         EXPECT_EQ(init.port, -8080);
         EXPECT_EQ(init.kind, "worker");
       }},
      {"launch --name web --port 80 --detach --timeout 10m",
       [](const Cli& c) {
         const auto& launch = as<cmd::Launch>(c);
         EXPECT_EQ(launch.init.name, "web");
         EXPECT_EQ(launch.init.port, 80);
         EXPECT_EQ(launch.init.kind, "web");
         EXPECT_TRUE(launch.detach);
         EXPECT_EQ(launch.timeout, "10m");
       }},
      {"deploy",
       [](const Cli& c) {
         EXPECT_EQ(as<cmd::Deploy>(c).timeout, "5m");
         EXPECT_FALSE(as<cmd::Deploy>(c).detach);
       }},
      {"--json deploy --image x",
       [](const Cli& c) {
         // Global options such as --json, --api, --project and -a may stand before or after the
         // command word and always land on Cli itself.
         EXPECT_TRUE(c.json);
         EXPECT_EQ(as<cmd::Deploy>(c).image, "x");
       }},
      {"deploy --json --api http://127.0.0.1:1 --project p -a web",
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         EXPECT_EQ(c.api, "http://127.0.0.1:1");
         EXPECT_EQ(c.project, "p");
         EXPECT_EQ(c.app, "web");
       }},
      {"-a web status --json",
       [](const Cli& c) {
         EXPECT_EQ(c.app, "web");
         EXPECT_TRUE(c.json);
         as<cmd::Status>(c);
       }},
      {"status -a web --json",
       [](const Cli& c) {
         EXPECT_EQ(c.app, "web");
         EXPECT_TRUE(c.json);
       }},
      {"logs",
       [](const Cli& c) {
         const auto& logs = as<cmd::Logs>(c);
         EXPECT_FALSE(logs.cmd);
         EXPECT_EQ(logs.limit, 200);
         EXPECT_FALSE(logs.follow || logs.no_follow || logs.platform || logs.all || logs.schema);
       }},
      {"logs -f --level warn+ -q timeout --context 30s --process web --instance 2 --limit 50 --utc --no-color",
       [](const Cli& c) {
         const auto& logs = as<cmd::Logs>(c);
         EXPECT_TRUE(logs.follow && logs.utc && logs.no_color);
         EXPECT_EQ(logs.level, "warn+");
         EXPECT_EQ(logs.q, "timeout");
         EXPECT_EQ(logs.context, "30s");
         EXPECT_EQ(logs.process, "web");
         EXPECT_EQ(logs.instance, "2");
         EXPECT_EQ(logs.limit, 50);
       }},
      {"logs --platform --node n1 --component vmm --since 2h --until 1h",
       [](const Cli& c) {
         const auto& logs = as<cmd::Logs>(c);
         EXPECT_TRUE(logs.platform);
         EXPECT_EQ(logs.node, "n1");
         EXPECT_EQ(logs.component, "vmm");
         EXPECT_EQ(logs.since, "2h");
         EXPECT_EQ(logs.until, "1h");
       }},
      {"logs --all --since 1h stats --buckets 12 --json",
       [](const Cli& c) {
         const auto& logs = as<cmd::Logs>(c);
         EXPECT_TRUE(logs.all);
         ASSERT_TRUE(logs.cmd);
         // Options before stats belong to logs and those after it to stats. A --json given after
         // the subcommand still reaches Cli.
         EXPECT_EQ(std::get<logs_cmd::Stats>(*logs.cmd).buckets, 12u);
         EXPECT_TRUE(c.json);
       }},
      {"logs stats", [](const Cli& c) { EXPECT_EQ(std::get<logs_cmd::Stats>(*as<cmd::Logs>(c).cmd).buckets, 60u); }},
      {"logs --resource pod-1 --cursor abc --schema sql SELECT",
       [](const Cli& c) {
         const auto& logs = as<cmd::Logs>(c);
         EXPECT_EQ(logs.resource, "pod-1");
         EXPECT_EQ(logs.cursor, "abc");
         EXPECT_TRUE(logs.schema);
         // The statement here is a single word because words() would split a longer one;
         // multi-word statements are passed as explicit vectors elsewhere.
         EXPECT_EQ(std::get<logs_cmd::Sql>(*logs.cmd).statement, "SELECT");
       }},
      {"open", [](const Cli& c) { as<cmd::Open>(c); }},
      {"releases", [](const Cli& c) { as<cmd::Releases>(c); }},
      {"rollback", [](const Cli& c) { EXPECT_FALSE(as<cmd::Rollback>(c).to); }},
      {"rollback --to 3", [](const Cli& c) { EXPECT_EQ(as<cmd::Rollback>(c).to, 3); }},
      {"destroy --yes", [](const Cli& c) { EXPECT_TRUE(as<cmd::Destroy>(c).yes); }},
      {"validate", [](const Cli& c) { as<cmd::Validate>(c); }},
      {"diff", [](const Cli& c) { as<cmd::Diff>(c); }},
      {"events -f", [](const Cli& c) { EXPECT_TRUE(as<cmd::Events>(c).follow); }},
      {"doctor", [](const Cli& c) { as<cmd::Doctor>(c); }},
      {"docs --full", [](const Cli& c) { EXPECT_TRUE(as<cmd::Docs>(c).full); }},
      {"sizes --json", [](const Cli& c) { as<cmd::Sizes>(c); }},
      {"scale --replicas 0 --size m",
       [](const Cli& c) {
         EXPECT_EQ(as<cmd::Scale>(c).replicas, 0);
         EXPECT_EQ(as<cmd::Scale>(c).size, "m");
       }},
      {"run", [](const Cli& c) { EXPECT_TRUE(as<cmd::Run>(c).command.empty()); }},
      {"run -- echo -n hi",
       [](const Cli& c) {
         // After --, every word goes to the command verbatim, including ones that look like
         // options.
         EXPECT_EQ(as<cmd::Run>(c).command, (std::vector<std::string>{"echo", "-n", "hi"}));
       }},
      {"run --json --image img ./manage.py migrate --noinput --image other -a x",
       [](const Cli& c) {
         // Without --, options are read only until the first command word. From ./manage.py on,
         // --image other and -a x belong to the command, so run.image stays img and no app is set.
         const auto& run = as<cmd::Run>(c);
         EXPECT_TRUE(c.json);
         EXPECT_EQ(run.image, "img");
         EXPECT_EQ(run.command,
                   (std::vector<std::string>{"./manage.py", "migrate", "--noinput", "--image", "other", "-a", "x"}));
         EXPECT_FALSE(c.app);
       }},
      {"runs", [](const Cli& c) { as<cmd::Runs>(c); }},
      {"secrets list", [](const Cli& c) { std::get<secrets_cmd::List>(as<cmd::Secrets>(c).cmd); }},
      {"secrets set A=1 B=x=y --stage",
       [](const Cli& c) {
         const auto& set = std::get<secrets_cmd::Set>(as<cmd::Secrets>(c).cmd);
         // Pairs are stored as typed, so B=x=y keeps its second =.
         EXPECT_EQ(set.pairs, (std::vector<std::string>{"A=1", "B=x=y"}));
         EXPECT_TRUE(set.stage);
       }},
      {"secrets unset A",
       [](const Cli& c) {
         const auto& unset = std::get<secrets_cmd::Unset>(as<cmd::Secrets>(c).cmd);
         EXPECT_EQ(unset.key, "A");
         EXPECT_FALSE(unset.stage);
       }},
      {"secrets import --stage",
       [](const Cli& c) { EXPECT_TRUE(std::get<secrets_cmd::Import>(as<cmd::Secrets>(c).cmd).stage); }},
      {"domains list", [](const Cli& c) { std::get<domains_cmd::List>(as<cmd::Domains>(c).cmd); }},
      {"domains add example.com",
       [](const Cli& c) { EXPECT_EQ(std::get<domains_cmd::Add>(as<cmd::Domains>(c).cmd).host, "example.com"); }},
      {"domains remove example.com",
       [](const Cli& c) { EXPECT_EQ(std::get<domains_cmd::Remove>(as<cmd::Domains>(c).cmd).host, "example.com"); }},
      {"domains check example.com",
       [](const Cli& c) { EXPECT_EQ(std::get<domains_cmd::Check>(as<cmd::Domains>(c).cmd).host, "example.com"); }},
      {"projects use acme",
       [](const Cli& c) { EXPECT_EQ(std::get<projects_cmd::Use>(as<cmd::Projects>(c).cmd).project, "acme"); }},
      {"projects list", [](const Cli& c) { std::get<projects_cmd::List>(as<cmd::Projects>(c).cmd); }},
      {"pg create db1",
       [](const Cli& c) {
         const auto& create = std::get<pg_cmd::Create>(as<cmd::Pg>(c).cmd);
         EXPECT_EQ(create.name, "db1");
         EXPECT_EQ(create.offering, "postgres");
         EXPECT_EQ(create.plan, "dev");
         EXPECT_TRUE(create.security_group.empty());
         EXPECT_FALSE(create.failover_after || create.auto_failover || create.detach);
       }},
      {"db create cache --offering valkey --plan prod --network n --security-group a --security-group b "
       "--topology replica --persistence aof+snapshot --fsync always --auto-failover --failover-after 0 --detach",
       [](const Cli& c) {
         // db parses as pg. --security-group may repeat and collects its values in order, and
         // --failover-after 0 is kept as an explicit 0 rather than absent.
         const auto& create = std::get<pg_cmd::Create>(as<cmd::Pg>(c).cmd);
         EXPECT_EQ(create.offering, "valkey");
         EXPECT_EQ(create.plan, "prod");
         EXPECT_EQ(create.network, "n");
         EXPECT_EQ(create.security_group, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(create.topology, "replica");
         EXPECT_EQ(create.persistence, "aof+snapshot");
         EXPECT_EQ(create.fsync, "always");
         EXPECT_TRUE(create.auto_failover && create.detach);
         EXPECT_EQ(create.failover_after, 0u);
       }},
      {"pg failover db1 on --after 30",
       [](const Cli& c) {
         const auto& failover = std::get<pg_cmd::Failover>(as<cmd::Pg>(c).cmd);
         EXPECT_EQ(failover.name, "db1");
         EXPECT_EQ(failover.state, "on");
         EXPECT_EQ(failover.after, 30u);
       }},
      {"db list",
       [](const Cli& c) {
         std::get<pg_cmd::List>(as<cmd::Pg>(c).cmd);
         // The alias is resolved during parsing, so the command reports the name pg, not db.
         EXPECT_EQ(c.cmd.name(), "pg");
       }},
      {"pg uri db1", [](const Cli& c) { EXPECT_EQ(std::get<pg_cmd::Uri>(as<cmd::Pg>(c).cmd).name, "db1"); }},
      {"pg attach db1", [](const Cli& c) { EXPECT_EQ(std::get<pg_cmd::Attach>(as<cmd::Pg>(c).cmd).name, "db1"); }},
      {"pg destroy db1 --yes", [](const Cli& c) { EXPECT_TRUE(std::get<pg_cmd::Destroy>(as<cmd::Pg>(c).cmd).yes); }},
      {"completions zsh --json",
       [](const Cli& c) {
         EXPECT_EQ(as<cmd::Completions>(c).shell, Shell::Zsh);
         EXPECT_TRUE(c.json);
       }},
      {"completions powershell", [](const Cli& c) { EXPECT_EQ(as<cmd::Completions>(c).shell, Shell::PowerShell); }},
      {"skill --install --dir /tmp/x",
       [](const Cli& c) {
         EXPECT_TRUE(as<cmd::Skill>(c).install);
         EXPECT_EQ(as<cmd::Skill>(c).dir, "/tmp/x");
       }},
      {"credential-helper get", [](const Cli& c) { EXPECT_EQ(as<cmd::CredentialHelper>(c).verb, "get"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // SCOPED_TRACE labels any failure inside check with the line that produced it.
    c.check(parse_ok(words(c.line)));
  }
}

TEST(Grammar, UsageErrorsStopWithExitTwoOnStandardError) {
  // Covers unknown words, extra arguments, mutually exclusive logs flags and non-integer values.
  // It also covers 9223372036854775808 (one past the largest signed 64-bit value), a negative
  // count for an unsigned option, missing arguments or subcommands, unknown shells and --version
  // below the root.
  const char* lines[] = {
      "",
      "--json",
      "bogus",
      "--json deploy --bogus",
      "status extra",
      "status deploy",
      "logs --follow --no-follow",
      "logs --platform --all",
      "logs --platform --process web",
      "logs --platform --instance 2",
      "logs stats --since 1h",  // window flags belong to `logs` itself
      "logs sql",
      "logs --limit ten",
      "logs --limit 1.5",
      "logs --limit 9223372036854775808",
      "logs stats --buckets -1",
      "init --port 80x",
      "rollback --to",
      "scale --replicas 1e2",
      "pg create",
      "pg create db --failover-after -5",
      "pg failover db1",
      "secrets",
      "secrets set",
      "secrets unset",
      "domains",
      "domains add",
      "projects",
      "projects use",
      "pg",
      "db",
      "completions",
      "completions tcsh",
      "credential-helper",
      "status --version",
      "help nope",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const ParserStop stop = parse_stop(words(line));
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_FALSE(stop.to_stdout);
    // Even where --json was given, a usage error must not read like a JSON success body.
    EXPECT_THAT(stop.text, Not(HasSubstr("\"ok\"")));
  }
}

// A container called without its subcommand, and the bare root, print their help as an error. Each
// text is matched by a phrase that only that page holds.
TEST(Grammar, ContainersAndTheBareRootPrintTheirHelpAsAnError) {
  const ParserStop bare = parse_stop({});
  EXPECT_THAT(bare.text, HasSubstr("The tovak CLI — deploy apps and operate the fleet (ADR-0042)"));
  const ParserStop secrets = parse_stop({"secrets"});
  EXPECT_THAT(secrets.text, HasSubstr("List the app's secret key names (never values)"));
  const ParserStop db = parse_stop({"db", "--json"});
  EXPECT_THAT(db.text, HasSubstr("Order a managed database"));
}

TEST(Grammar, NonUtf8ArgumentsAreUsageErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status", "-a", "we\xFF"}, {"\xC3\x28"}, {"run", "--", "echo", "\xFF"}}) {
    const ParserStop stop = parse_stop(args);
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_THAT(stop.text, HasSubstr("UTF-8"));
  }
}

// Help and version stop with exit code 0 on standard output. A leading --json does not turn --help
// into an error.
TEST(Grammar, HelpAndVersionGoToStandardOutputWithExitZero) {
  const ParserStop version = parse_stop({"-V"});
  EXPECT_EQ(version.text, "tovak 0.2.0\n");
  EXPECT_EQ(parse_stop({"--version"}).text, "tovak 0.2.0\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"help"},
                                                                {"deploy", "--help"},
                                                                {"help", "deploy"},
                                                                {"logs", "stats", "-h"},
                                                                {"help", "db", "create"},
                                                                {"--json", "--help"}}) {
    const ParserStop stop = parse_stop(args);
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_TRUE(stop.to_stdout);
    EXPECT_FALSE(stop.text.empty());
  }
  // Asking through help or through --help must give the same page, and bare help gives exactly
  // root_help().
  EXPECT_EQ(parse_stop({"help", "deploy"}).text, parse_stop({"deploy", "--help"}).text);
  EXPECT_EQ(parse_stop({"help"}).text, root_help());
}

// Walks the command descriptions in their order. Each listed command must appear on its own
// indented row, at a later offset than the row before. Hidden commands, the credential helper and
// the db alias must be absent altogether.
TEST(Grammar, RootHelpListsVisibleCommandsInOrderAndHidesTheRest) {
  const std::string help = root_help();
  std::size_t previous = 0;
  for (const CommandDescription& command : command_descriptions()) {
    const std::string name(command.name);
    if (command.listing == Listing::hidden) {
      EXPECT_THAT(help, Not(HasSubstr(name)));
      continue;
    }
    // Anchoring on a newline, two spaces, the name and a space matches only a listing row, never
    // the same name inside a description.
    const std::size_t at = help.find("\n  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }
  EXPECT_THAT(help, Not(HasSubstr("credential-helper")));
  EXPECT_THAT(help, Not(HasSubstr("db")));
  EXPECT_THAT(help, HasSubstr("-V,--version"));
  EXPECT_THAT(help, HasSubstr("Override the project (else app.toml's `project`, else the saved context)"));
}

// A command's own page shows its long description in full, plus its value placeholders and
// defaults.
TEST(Grammar, LongHelpAndDefaultsAppearOnTheirPages) {
  const std::string failover = parse_stop({"pg", "failover", "--help"}).text;
  EXPECT_THAT(failover, HasSubstr("Turn automatic failover on or off for a running database (ADR-0061 §7a).\n\n"
                                  "The only ordered setting that can be changed while the database serves"));
  EXPECT_THAT(parse_stop({"logs", "--help"}).text, HasSubstr("--limit <LIMIT>"));
  EXPECT_THAT(parse_stop({"logs", "--help"}).text, HasSubstr("[default: 200]"));
  EXPECT_THAT(parse_stop({"deploy", "--help"}).text, HasSubstr("[default: 5m]"));
  EXPECT_THAT(parse_stop({"pg", "create", "--help"}).text, HasSubstr("--security-group <SG>"));
  // By name, the same on every run.
  EXPECT_THAT(parse_stop({"logs", "--help"}).text, HasSubstr("--platform Excludes: --all --instance --process\n"));
}

// name() gives the top-level word even when a subcommand was what got parsed.
TEST(CommandName, IsTheTopLevelWord) {
  EXPECT_EQ(parse_ok({"logs", "sql", "SELECT 1"}).cmd.name(), "logs");
  EXPECT_EQ(parse_ok({"secrets", "set", "A=1"}).cmd.name(), "secrets");
  EXPECT_EQ(parse_ok({"configure-docker"}).cmd.name(), "configure-docker");
  EXPECT_EQ(parse_ok({"credential-helper", "list"}).cmd.name(), "credential-helper");
}

// ---- every option and flag, as the grammar lists them ----------------------

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  // Empty words are shown as '' so a trace can tell --image followed by an empty value from a
  // missing word.
  for (const auto& word : words) line += (line.empty() ? "" : " ") + (word.empty() ? "''" : word);
  return line;
}

// A line that reaches `command` with `words` among its options and parses:
// the command's words, a value for each required argument, the words, and,
// where the command does nothing without one, its first subcommand.
class LineBuilder {
 public:
  // Computes every command's tail once, at construction; each computation parses that command's
  // bare line once.
  explicit LineBuilder(std::vector<GrammarCommand> commands) : commands_(std::move(commands)) {
    for (const auto& command : commands_) tails_.push_back(completion(command));
  }

  const std::vector<GrammarCommand>& commands() const { return commands_; }

  // Order matters: path, placeholder required arguments, the given words, then the tail. The words
  // come before any subcommand, so they stay options of this command.
  std::vector<std::string> line(const GrammarCommand& command, const std::vector<std::string>& words) const {
    std::vector<std::string> line = command.path;
    line.insert(line.end(), command.required_arguments.begin(), command.required_arguments.end());
    line.insert(line.end(), words.begin(), words.end());
    // The tail is found by index, taken from the command's address within commands_. command must
    // therefore be a reference into commands(); a copy would give a meaningless index.
    const auto& tail = tails_[static_cast<std::size_t>(&command - commands_.data())];
    line.insert(line.end(), tail.begin(), tail.end());
    return line;
  }

  // True if any name of any option matches exactly, so a flag listed with both a short and a long
  // form is found by either.
  bool has_option(const GrammarCommand& command, const std::string& name) const {
    return std::any_of(command.options.begin(), command.options.end(), [&](const GrammarOption& option) {
      return std::find(option.names.begin(), option.names.end(), name) != option.names.end();
    });
  }

 private:
  std::vector<std::string> completion(const GrammarCommand& command) const {
    // A command that parses with only its required arguments needs no tail. Otherwise the first
    // direct child in grammar order, with its own required arguments, is used; a command with
    // neither gets an empty tail.
    if (std::holds_alternative<Cli>(parse_command_line(bare(command)))) return {};
    for (const auto& sub : commands_) {
      // A direct child has exactly one more path word and shares every earlier one: pg failover is
      // a child of pg, but logs stats is not.
      if (sub.path.size() != command.path.size() + 1 ||
          !std::equal(command.path.begin(), command.path.end(), sub.path.begin())) {
        continue;
      }
      std::vector<std::string> words{sub.path.back()};
      words.insert(words.end(), sub.required_arguments.begin(), sub.required_arguments.end());
      return words;
    }
    return {};
  }

  static std::vector<std::string> bare(const GrammarCommand& command) {
    std::vector<std::string> line = command.path;
    line.insert(line.end(), command.required_arguments.begin(), command.required_arguments.end());
    return line;
  }

  std::vector<GrammarCommand> commands_;
  std::vector<std::vector<std::string>> tails_;  // per command, the words completion() gives
};

// Every grammar entry must parse with its placeholder arguments and tail, hidden commands and the
// alias included. The root is the empty path and reaches a command through its tail.
TEST(GrammarWalk, ReachesEveryCommandIncludingHiddenOnesAndTheAlias) {
  const LineBuilder lines(grammar_commands());
  std::vector<std::string> paths;
  for (const auto& command : lines.commands()) {
    paths.push_back(joined(command.path));
    const auto outcome = parse_command_line(lines.line(command, {}));
    // `help` answers with the help text; every other line is a command.
    if (command.path == std::vector<std::string>{"help"}) {
      EXPECT_EQ(std::get<ParserStop>(outcome).exit_code, 0);
    } else {
      EXPECT_TRUE(std::holds_alternative<Cli>(outcome)) << joined(lines.line(command, {}));
    }
  }
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"", "deploy", "credential-helper", "pg failover", "logs stats", "help"}));
  // A lower bound, not an exact count: adding commands keeps this passing, while losing most of
  // the grammar does not.
  EXPECT_GE(lines.commands().size(), 45u);
}

// A command line is parsed by a tree that builds only the commands it names;
// each command's page must still be the one the whole tree (`help …`) shows,
// also when an alias names it.
TEST(Grammar, EveryCommandsHelpMatchesTheWholeGrammarsPage) {
  std::size_t compared = 0;
  for (const GrammarCommand& command : grammar_commands()) {
    // The root and help's own entries are left out. Every other path is asked both as path --help
    // and as help path.
    if (command.path.empty() || command.path.front() == "help") continue;
    std::vector<std::string> asked = command.path;
    asked.emplace_back("--help");
    std::vector<std::string> from_help{"help"};
    from_help.insert(from_help.end(), command.path.begin(), command.path.end());
    EXPECT_EQ(parse_stop(asked).text, parse_stop(from_help).text) << joined(command.path);
    ++compared;
  }
  EXPECT_GE(compared, 40u);
  // The alias leads to the page of the command it names, whether --help comes after it or before.
  EXPECT_EQ(parse_stop({"db", "--help"}).text, parse_stop({"pg", "--help"}).text);
  EXPECT_EQ(parse_stop({"--help", "db", "list"}).text, parse_stop({"help", "pg", "list"}).text);
}

// An attached value is the value, whatever it is, including nothing at all:
// "--image=" means the empty image, never "take the next word".
TEST(GrammarWalk, EveryOptionTakesAnAttachedValueExactlyAsWritten) {
  const LineBuilder lines(grammar_commands());
  std::size_t checked = 0;
  for (const auto& command : lines.commands()) {
    // Only commands offering --json are walked. The trailing --json is the marker showing that the
    // word after the option was not swallowed as its value.
    if (!lines.has_option(command, "--json")) continue;  // `help` only
    // The same line without the option, used to prove the option actually changed the outcome.
    const auto without_option = parse_command_line(lines.line(command, {"--json"}));
    for (const auto& option : command.options) {
      if (!option.takes_value) continue;
      for (const auto& name : option.names) {
        // The empty value checks that name= never takes the next word. k=v checks that only the
        // first = separates the name from the value.
        for (const std::string value : {"", "k=v"}) {
          const auto attached = lines.line(command, {name + "=" + value, "--json"});
          SCOPED_TRACE(joined(attached));
          const auto outcome = parse_command_line(attached);
          // Whole outcomes are compared with the variant's ==, so a stop only equals a stop and a
          // Cli only a Cli.
          EXPECT_TRUE(outcome == parse_command_line(lines.line(command, {name, value, "--json"})))
              << "differs from the value given as a word of its own";
          EXPECT_FALSE(outcome == without_option) << "the option did not take the value";
          if (const Cli* cli = std::get_if<Cli>(&outcome)) {
            EXPECT_TRUE(cli->json) << "the next word was swallowed";
          }
          ++checked;
        }
      }
    }
  }
  // Fails if the walk checked nothing, for example if no command listed an option that takes a
  // value.
  EXPECT_GT(checked, 0u);
}

// Every flag must parse bare, or answer with exit 0 as help and version do. name= with any value,
// empty or boolean-looking alike, is a usage error on standard error.
TEST(GrammarWalk, NoFlagTakesAValue) {
  const LineBuilder lines(grammar_commands());
  for (const auto& command : lines.commands()) {
    for (const auto& option : command.options) {
      if (option.takes_value) continue;
      for (const auto& name : option.names) {
        // Without a value the flag is fine (or asks for help or the version).
        const auto plain = parse_command_line(lines.line(command, {name}));
        ASSERT_TRUE(std::holds_alternative<Cli>(plain) || std::get<ParserStop>(plain).exit_code == 0)
            << joined(lines.line(command, {name}));
        for (const std::string value : {"", "true", "false", "0", "1", "yes"}) {
          const auto line = lines.line(command, {name + "=" + value});
          SCOPED_TRACE(joined(line));
          const ParserStop stop = parse_stop(line);
          EXPECT_EQ(stop.exit_code, 2);
          EXPECT_FALSE(stop.to_stdout);
          EXPECT_THAT(stop.text, Not(HasSubstr("\xFF")));
        }
      }
    }
  }
}

TEST(Grammar, AttachedValuesReachTheRecordAsTyped) {
  const Cli deploy = parse_ok({"deploy", "--image=", "--detach", "--json"});
  EXPECT_EQ(as<cmd::Deploy>(deploy).image, "");
  EXPECT_TRUE(as<cmd::Deploy>(deploy).detach);
  EXPECT_TRUE(deploy.json);

  // --project= keeps an empty project as given, and --json after it is still read as a flag.
  const Cli status = parse_ok({"--project=", "--json", "status"});
  EXPECT_EQ(status.project, "");
  EXPECT_TRUE(status.json);

  // -q=a=b splits at the first =, giving the value a=b; short options take attached values with =
  // just as long ones do.
  const Cli logs = parse_ok({"logs", "--level=", "--no-follow", "-q=a=b", "-a=web"});
  EXPECT_EQ(as<cmd::Logs>(logs).level, "");
  EXPECT_TRUE(as<cmd::Logs>(logs).no_follow);
  EXPECT_EQ(as<cmd::Logs>(logs).q, "a=b");
  EXPECT_EQ(logs.app, "web");

  // Words that are arguments, not options, are passed on untouched.
  EXPECT_EQ(as<cmd::Run>(parse_ok({"run", "--", "env", "--x=", "-y=1"})).command,
            (std::vector<std::string>{"env", "--x=", "-y=1"}));
  // Even without --, once run has its command word, later words are kept as typed, even the ones
  // that name run's own options.
  EXPECT_EQ(as<cmd::Run>(parse_ok({"run", "./manage.py", "--settings=", "--image=x"})).command,
            (std::vector<std::string>{"./manage.py", "--settings=", "--image=x"}));
  // A value given as a separate word is taken whatever it looks like, so --tag= becomes the image
  // rather than an option.
  EXPECT_EQ(as<cmd::Deploy>(parse_ok({"deploy", "--image", "--tag=", "--json"})).image, "--tag=");
  // After --, logs sql takes -a=1 as its statement and not as the -a option.
  EXPECT_EQ(std::get<logs_cmd::Sql>(*as<cmd::Logs>(parse_ok({"logs", "sql", "--", "-a=1"})).cmd).statement, "-a=1");
  EXPECT_EQ(parse_stop({"deploy", "--bogus=", "--json"}).text.find('\xFF'), std::string::npos);
}

// A flag given an attached value is refused even where that flag would otherwise answer with help
// or the version, so each case stops with exit 2 on standard error.
TEST(Grammar, FlagsGivenAValueAreRefusedEvenWhereHelpOrVersionWouldAnswer) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json=false", "docs"},
                                                                {"docs", "--json="},
                                                                {"logout", "--json=0"},
                                                                {"docs", "--full=false"},
                                                                {"--help=no"},
                                                                {"deploy", "-h=x"},
                                                                {"-V=1"},
                                                                {"events", "-f="}}) {
    SCOPED_TRACE(args.front());
    const ParserStop stop = parse_stop(args);
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_FALSE(stop.to_stdout);
  }
  // The message names the flag and says it takes no value.
  EXPECT_THAT(parse_stop({"docs", "--full=false"}).text, HasSubstr("--full: takes no value"));
}

// ---- suggestions ---------------------------------------------------------------

TEST(Grammar, UnknownWordsGetTheNearestCommandOrOptionOfTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // the parser's own text, unchanged
    std::string suggestion;  // "" when none is close
  };
  // Each case keeps the parser's first line and adds at most one Did you mean line. The suggestion
  // is drawn from the commands or options of the command where the unknown word stood; hidden
  // commands and the alias are never offered.
  const Case cases[] = {
      {{"deplyo"}, "error: The following argument was not expected: deplyo", "deploy"},
      {{"deploy", "--imgae", "x"}, "error: The following arguments were not expected: --imgae x", "--image"},
      {{"deploy", "--imgae=x"}, "error: The following argument was not expected: --imgae=x", "--image"},
      {{"logs", "stast"}, "", "stats"},
      {{"db", "craete", "x"}, "", "create"},
      {{"--jsno", "status"}, "", "--json"},
      {{"help", "deplyo"}, "error: unrecognized subcommand 'deplyo'", "deploy"},
      // Hidden commands and the alias are never offered.
      {{"credential-helpr", "get"}, "", ""},
      {{"dd"}, "", ""},
      {{"zzzzzz"}, "", ""},
      {{"status", "extra"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParserStop stop = parse_stop(c.args);
    EXPECT_EQ(stop.exit_code, 2);
    if (!c.first_line.empty()) {
      // The first line is compared only where a case gives one; the other cases check just the
      // suggestion.
      EXPECT_EQ(stop.text.substr(0, stop.text.find('\n')), c.first_line);
    }
    if (c.suggestion.empty()) {
      EXPECT_THAT(stop.text, Not(HasSubstr("Did you mean")));
    } else {
      EXPECT_THAT(stop.text,
                  HasSubstr("\nDid you mean '" + c.suggestion + "'?\nRun with --help for more information.\n"));
    }
  }
}

// ---- messages that say what to do -------------------------------------------

std::string first_lines(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  // Each pass moves end to the next newline. With count 1 on "a\nb", end becomes 1 and the result
  // is "a". If the text runs out of newlines, end becomes npos and the whole text is returned.
  for (std::size_t i = 0; i < count && end != std::string::npos; ++i) end = text.find('\n', end == 0 ? 0 : end + 1);
  return text.substr(0, end);
}

// Unexpected words are listed on one line in the order typed, option-looking ones included.
TEST(Grammar, UnexpectedWordsAreListedInTheOrderTyped) {
  EXPECT_EQ(first_lines(parse_stop({"status", "a", "b", "c"}).text, 1),
            "error: The following arguments were not expected: a b c");
  EXPECT_EQ(first_lines(parse_stop({"logs", "stats", "--bogus", "one", "two"}).text, 1),
            "error: The following arguments were not expected: --bogus one two");
}

// An integer option followed by nothing, by another option, or by an empty attached value says it
// needs a number. A value that is present but not a number keeps the parser's invalid-value text.
// The text is matched whole, so no suggestion or hint may follow it.
TEST(Grammar, AnIntegerOptionWithoutItsNumberSaysItNeedsOne) {
  struct Case {
    std::string line;
    std::string first_line;
  };
  const Case cases[] = {
      {"logs --limit", "error: --limit needs a number"},
      {"rollback --to --json", "error: --to needs a number"},
      {"logs --limit= --json", "error: --limit needs a number"},
      {"logs stats --buckets", "error: --buckets needs a number"},
      {"pg create db --failover-after -f", "error: --failover-after needs a number"},
      // A value that is there but no number keeps the parser's own text.
      {"logs --limit ten", "error: --limit: invalid value 'ten': expected a signed 64-bit integer"},
      {"logs stats --buckets -1", "error: --buckets: invalid value '-1': expected an unsigned 64-bit integer"},
      // Text options keep it too.
      {"logs --since", "error: --since: 1 required TEXT missing"},
  };
  for (const auto& [line, first_line] : cases) {
    SCOPED_TRACE(line);
    const ParserStop stop = parse_stop(words(line));
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_EQ(stop.text, first_line + "\nRun with --help for more information.\n");
  }
  // A negative number after --to is taken as its value, unlike -f after --failover-after above,
  // which is an option.
  EXPECT_EQ(as<cmd::Rollback>(parse_ok({"rollback", "--to", "-3"})).to, -3);
}

// When options of logs are typed after stats or sql, the hint rebuilds the line with them moved
// before the subcommand, and only offers it if that line parses.
TEST(Grammar, OptionsOfLogsAfterItsSubcommandGetTheLineThatWorks) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // "" when no line would work
  };
  // In the sql cases the statement first took --level's value. The hint puts --level warn back and
  // quotes the real statement for a shell, with a ' written as '\''.
  const Case cases[] = {
      {{"logs", "stats", "--since", "1h"}, "Options of `tovak logs` go before `stats`: tovak logs --since 1h stats"},
      {{"logs", "stats", "--buckets", "5", "-f", "--level=warn+", "--json"},
       "Options of `tovak logs` go before `stats`: tovak logs -f --level=warn+ stats --buckets 5 --json"},
      // The statement took the option's value; the hint puts both back.
      {{"logs", "sql", "--level", "warn", "SELECT count(*) FROM logs", "--all"},
       "Options of `tovak logs` go before `sql`: tovak logs --level warn --all sql 'SELECT count(*) FROM logs'"},
      {{"logs", "sql", "it's", "--since", "2h"},
       "Options of `tovak logs` go before `sql`: tovak logs --since 2h sql 'it'\\''s'"},
      // Without a line that parses, no advice.
      {{"logs", "stats", "--since"}, ""},
      {{"logs", "stats", "--since", "1h", "--bogus"}, ""},
      {{"logs", "sql", "--since", "1h"}, ""},
  };
  for (const auto& [args, hint] : cases) {
    SCOPED_TRACE(joined(args));
    const ParserStop stop = parse_stop(args);
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_THAT(stop.text, StartsWith("error: The following argument"));
    if (hint.empty()) {
      EXPECT_THAT(stop.text, Not(HasSubstr(" go before ")));
    } else {
      EXPECT_THAT(stop.text, HasSubstr("\n" + hint + "\nRun with --help for more information.\n"));
    }
  }
}

// ---- help on a terminal -------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Counts with char_count instead of the byte size, since help text holds non-ASCII characters such
// as the em dash.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  for (const auto& line : lines_of(text)) longest = std::max(longest, char_count(line));
  return longest;
}

// Each page needs a line over 100 characters, so wrapping is really exercised. At widths 60 and
// 100 every line must fit, and the word sequence must equal the unwrapped text, so wrapping only
// moves line breaks.
TEST(Help, WrapsToTheTerminalsWidthKeepingEveryWordInOrder) {
  const std::vector<std::vector<std::string>> requests = {{"--help"},
                                                          {"logs", "--help"},
                                                          {"pg", "failover", "--help"},
                                                          {"pg", "create", "--help"},
                                                          {"help", "logs", "sql"}};
  for (const auto& args : requests) {
    const std::string plain = parse_stop(args).text;
    ASSERT_GT(longest_line(plain), 100u) << joined(args) << " has nothing to wrap";
    for (const std::size_t width : {60u, 100u}) {
      SCOPED_TRACE(joined(args) + " at " + std::to_string(width));
      // The second argument gives the widths of standard output and standard error; nullopt means
      // no width and no wrapping.
      const auto outcome = parse_command_line(args, {.out = width, .err = std::nullopt});
      const ParserStop& stop = std::get<ParserStop>(outcome);
      EXPECT_EQ(stop.exit_code, 0);
      EXPECT_LE(longest_line(stop.text), width) << stop.text;
      EXPECT_EQ(words(stop.text), words(plain));
    }
  }
  // Help given as an error goes to standard error, with that stream's width.
  const auto group = parse_command_line({"logs", "stats", "--help"}, {.out = std::nullopt, .err = 60});
  // A help request goes to standard output, whose width is unset here, so this page stays
  // unwrapped even though standard error has 60 columns.
  EXPECT_GT(longest_line(std::get<ParserStop>(group).text), 60u);
  const auto bare = parse_command_line({"pg"}, {.out = std::nullopt, .err = 60});
  EXPECT_LE(longest_line(std::get<ParserStop>(bare).text), 60u) << std::get<ParserStop>(bare).text;
}

// Width 10 is narrower than the option column itself. The layout keeps that column and gives
// descriptions a floor instead, which caps lines at 50 characters while the words stay those of
// the unwrapped page.
TEST(Help, ADescriptionKeepsSomeRoomOnAVeryNarrowTerminal) {
  const ParserStop stop = std::get<ParserStop>(parse_command_line({"deploy", "--help"}, {.out = 10, .err = {}}));
  // Twenty characters past the column of descriptions.
  EXPECT_THAT(lines_of(stop.text), ::testing::Contains("  --api <API>                 Override the API"));
  EXPECT_EQ(longest_line(stop.text), 50u);
  EXPECT_EQ(words(stop.text), words(parse_stop({"deploy", "--help"}).text));
}

// A width exists only on a terminal. A positive numeric columns value wins; an unset, zero or
// non-numeric one falls back to the terminal's reported columns. When that is 0 as well, there is
// no width.
TEST(Help, TheWidthIsTheTerminalsAndOnlyOnATerminal) {
  struct Case {
    bool terminal;
    std::optional<std::string> columns;
    std::size_t terminal_columns;
    std::optional<std::size_t> width;
  };
  const Case cases[] = {
      {true, std::nullopt, 80, 80},
      {true, "132", 80, 132},
      {true, "0", 80, 80},
      {true, "wide", 80, 80},
      {true, "", 0, std::nullopt},
      {true, std::nullopt, 0, std::nullopt},
      {false, "132", 80, std::nullopt},
      {false, std::nullopt, 80, std::nullopt},
  };
  for (const auto& [terminal, columns, terminal_columns, width] : cases) {
    EXPECT_EQ(help_width_of(terminal, columns, terminal_columns), width)
        << terminal << " " << columns.value_or("(unset)") << " " << terminal_columns;
  }
}

// A command that cannot run without a subcommand opens with an error naming its choices in grammar
// order, then a blank line and its help. The usage shows SUBCOMMAND without brackets, and asking
// through db names pg.
TEST(Help, ACommandThatNeedsASubcommandSaysSoFirstAndInItsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage;
  };
  const Case cases[] = {
      {{"secrets"},
       "error: `tovak secrets` needs a subcommand: list, set, unset or import",
       "Usage: tovak secrets [OPTIONS] SUBCOMMAND\n"},
      {{"db", "--json"},
       "error: `tovak pg` needs a subcommand: create, failover, list, uri, attach or destroy",
       "Usage: tovak pg [OPTIONS] SUBCOMMAND\n"},
      {{"domains"}, "error: `tovak domains` needs a subcommand: list, add, remove or check", ""},
      {{}, "error: `tovak` needs a command — pick one of the subcommands below", "Usage: tovak [OPTIONS] SUBCOMMAND\n"},
  };
  for (const auto& [args, first_line, usage] : cases) {
    SCOPED_TRACE(joined(args));
    const ParserStop stop = parse_stop(args);
    EXPECT_EQ(stop.exit_code, 2);
    EXPECT_FALSE(stop.to_stdout);
    EXPECT_THAT(stop.text, StartsWith(first_line + "\n\n"));
    EXPECT_THAT(stop.text, HasSubstr(usage));
  }
  // Asking with --help shows the same unbracketed usage without the error line.
  EXPECT_THAT(parse_stop({"secrets", "--help"}).text, HasSubstr("Usage: tovak secrets [OPTIONS] SUBCOMMAND\n"));
  // A subcommand `logs` can do without stays optional.
  EXPECT_THAT(parse_stop({"logs", "--help"}).text, HasSubstr("Usage: tovak logs [OPTIONS] [SUBCOMMAND]\n"));
}

}  // namespace
}  // namespace tovak::cli
