// `tovak pg` (also `tovak db`): the project's managed databases — ordering one
// and wiring it into a network, failover, listing, the connection string.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/api.hpp"
#include "core/global_options.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

// The arguments of the commands below, as the grammar fills them; the command
// table in cli/commands.cpp gives each its name.
namespace tovak {

namespace pg_cmd {
struct Create {
  std::string name;
  std::string offering = "postgres";
  std::string plan = "dev";
  std::optional<std::string> network;
  std::vector<std::string> security_group;
  std::optional<std::string> topology;
  std::optional<std::string> persistence;
  std::optional<std::string> fsync;
  bool auto_failover = false;
  std::optional<std::uint64_t> failover_after;
  bool detach = false;
  bool operator==(const Create&) const = default;
};
struct Failover {
  std::string name;
  std::string state;
  std::optional<std::uint64_t> after;
  bool operator==(const Failover&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Uri {
  std::string name;
  bool operator==(const Uri&) const = default;
};
struct Attach {
  std::string name;
  bool operator==(const Attach&) const = default;
};
struct Destroy {
  std::string name;
  bool yes = false;
  bool operator==(const Destroy&) const = default;
};
}  // namespace pg_cmd
using PgCmd =
    std::variant<pg_cmd::Create, pg_cmd::Failover, pg_cmd::List, pg_cmd::Uri, pg_cmd::Attach, pg_cmd::Destroy>;

namespace cmd {
struct Pg {
  PgCmd cmd;
  bool operator==(const Pg&) const = default;
};
}  // namespace cmd

}  // namespace tovak

namespace tovak::resources {

// The values `pg create` is documented to take. The platform's catalog and
// the instance decide what is accepted; the client sends what it is given and
// offers these to a person typing.
inline constexpr std::array<std::string_view, 2> DATABASE_OFFERINGS{"postgres", "valkey"};
inline constexpr std::array<std::string_view, 2> DATABASE_TOPOLOGIES{"single", "replica"};
inline constexpr std::array<std::string_view, 4> DATABASE_PERSISTENCE_MODES{"none", "snapshot", "aof", "aof+snapshot"};
inline constexpr std::array<std::string_view, 3> DATABASE_FSYNC_POLICIES{"everysec", "always", "no"};

// The words `pg failover` reads as on and as off, the usual one first.
inline constexpr std::array<std::string_view, 5> FAILOVER_ON_WORDS{"on", "yes", "true", "enable", "enabled"};
inline constexpr std::array<std::string_view, 5> FAILOVER_OFF_WORDS{"off", "no", "false", "disable", "disabled"};

void cmd_pg(const GlobalOptions& options, const Output& out, const cmd::Pg& args);

std::string resolve_pg_network(const auth::Api& api, const std::string& project,
                               const std::optional<std::string>& want);

// The first element of a list answer whose /spec/name is `name`, or null.
Json pg_find_instance(const Json& list, const std::string& name);

// The `uri` of the credential secret "svc-{name}"; NotFound while it does not exist.
std::string pg_reveal_uri(const auth::Api& api, const std::string& project, const std::string& name);

// The pure pieces: the order body, the failover state word, a list row.
Json pg_order_body(const pg_cmd::Create& args, const std::string& offering_id);
std::optional<bool> failover_state(const std::string& word);
std::string pg_list_line(const Json& instance, const Json& endpoints);

}  // namespace tovak::resources
