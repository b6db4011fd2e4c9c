// `tovak pg` (also `tovak db`): the project's managed databases — ordering one
// and wiring it into a network, failover, listing, the connection string.
#pragma once

#include <optional>
#include <string>

#include "auth/api.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/output.hpp"

namespace tovak::resources {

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
