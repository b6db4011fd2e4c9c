/*
 * Runs the four `domains` subcommands against the domains collection under the resolved app
 * target's base path. Add posts a spec holding only the hostname. Remove and check fetch the whole
 * list and match the host on the client side; remove then deletes the match by its id. Each branch
 * prints human lines and ends with exactly one success payload.
 */
#include "resources/domains.hpp"

#include "app/context.hpp"
#include "core/cli_error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::resources {

namespace {

// Any string at /certificate counts as "requested", whatever its text; a missing or non-string
// value reads as "none".
std::string certificate_state(const Json& domain) {
  return json_read::string_at(domain, "/certificate") ? "requested" : "none";
}

// The first domain of the list whose hostname is exactly `host`, or null.
Json find_domain(const Json& domains, const std::string& host) {
  // The empty pointer means the answer itself must be the array; the match is exact byte equality,
  // so "X.example" does not find "x.example".
  for (const Json& domain : json_read::array_at(domains, "")) {
    if (json_read::string_at(domain, "/hostname") == host) return domain;
  }
  return nullptr;
}

CliError domain_not_found(const std::string& host) { return CliError::not_found("domain '" + host + "' not found"); }

}  // namespace

// For example {"hostname":"a.example","isDefault":true,"dnsState":"ok"} with no certificate gives
// "a.example (default)  dns=ok cert=none"; missing fields fall back to "" and "?".
std::string domain_line(const Json& domain) {
  return json_read::string_at(domain, "/hostname", "") +
         (json_read::bool_at(domain, "/isDefault", false) ? " (default)" : "") +
         "  dns=" + json_read::string_at(domain, "/dnsState", "?") + " cert=" + certificate_state(domain);
}

void cmd_domains(const GlobalOptions& options, const Output& out, const cmd::Domains& args) {
  const app::AppTarget target = app::resolve_app_target(options);
  const std::string collection = target.base + "/domains";

  if (std::holds_alternative<domains_cmd::List>(args.cmd)) {
    const Json domains = target.api.get(collection);
    for (const Json& domain : json_read::array_at(domains, "")) out.line(domain_line(domain));
    out.success(domains);
  } else if (const auto* add = std::get_if<domains_cmd::Add>(&args.cmd)) {
    const Json answer = target.api.post(collection, Json{{"spec", {{"hostname", add->host}}}});
    out.line("✓ Added " + add->host + ".");
    out.line("  Point an A record for " + add->host +
             " at your project's ingress VIP (the load balancer's front-end), then `tovak domains check " + add->host +
             "`.");
    out.success(answer);
  } else if (const auto* remove = std::get_if<domains_cmd::Remove>(&args.cmd)) {
    const Json domain = find_domain(target.api.get(collection), remove->host);
    const auto id = json_read::id_at(domain, "/id");
    // A missing domain comes back as null, whose id lookup is empty, so this one test covers both
    // an unknown host and an entry without an id.
    if (!id) throw domain_not_found(remove->host);
    // The id is encoded because it becomes a path segment.
    target.api.del(collection + "/" + urlencode(*id));
    out.line("✓ Removed " + remove->host + ".");
    out.success(Json{{"removed", remove->host}});
  } else {
    // Every alternative not handled above lands here as Check, so a new subcommand needs its own
    // branch before this one.
    const auto& check = std::get<domains_cmd::Check>(args.cmd);
    const Json domain = find_domain(target.api.get(collection), check.host);
    // Check never uses the id, so it tests only that some entry matched.
    if (domain.is_null()) throw domain_not_found(check.host);
    out.line(check.host + ": dns=" + json_read::string_at(domain, "/dnsState", "?") +
             " cert=" + certificate_state(domain));
    out.success(domain);
  }
}

}  // namespace tovak::resources
