// `tovak pg` (also `tovak db`): the project's managed databases — ordering one
// and wiring it into a network, failover, listing, the connection string.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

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

void cmd_pg(const Cli& cli, const Output& out, const cmd::Pg& args);

std::string resolve_pg_network(const auth::Api& api, const std::string& project, const std::optional<std::string>& want);

// The first element of a list answer whose /spec/name is `name`, or null.
Json pg_find_instance(const Json& list, const std::string& name);

// The `uri` of the credential secret "svc-{name}"; NotFound while it does not exist.
std::string pg_reveal_uri(const auth::Api& api, const std::string& project, const std::string& name);

// The pure pieces: the order body, the failover state word, a list row.
Json pg_order_body(const pg_cmd::Create& args, const std::string& offering_id);
std::optional<bool> failover_state(const std::string& word);
std::string pg_list_line(const Json& instance, const Json& endpoints);

}  // namespace tovak::resources
