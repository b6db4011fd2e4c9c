/*
 * Implements the `pg` subcommands against the platform API: ordering a database and waiting until
 * it is reachable, switching automatic failover, listing instances with their endpoint addresses,
 * revealing or referencing the connection URI, and destroying an instance. Instances, endpoints,
 * networks and secrets are found by listing a project collection and taking the first element
 * whose field matches, so a name chosen by the user maps to a server id. A database's credentials
 * live in the secret "svc-{name}", which create, uri and attach all read through pg_reveal_uri.
 */
#include "resources/databases.hpp"

#include <chrono>
#include <thread>

#include "app/context.hpp"
#include "core/cli_error.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tovak::resources {

namespace {

// Readiness is polled every two seconds for up to three minutes, about 90 rounds.
constexpr std::chrono::seconds kReadinessWait{180};
constexpr std::chrono::seconds kReadinessPause{2};

std::string project_path(const std::string& project, std::string_view collection) {
  return "/v1/projects/" + urlencode(project) + "/" + std::string(collection);
}

std::string instance_path(const std::string& project, const std::string& id) {
  return project_path(project, "service-instances") + "/" + urlencode(id);
}

// Returns a null Json when no element matches, which callers test with is_null or which id_at
// reads as absent.
Json first_named(const Json& list, std::string_view pointer, const std::string& value) {
  for (const Json& element : json_read::array_at(list, "")) {
    if (json_read::string_at(element, pointer) == value) return element;
  }
  return nullptr;
}

// A database named "orders" has its credentials in "svc-orders".
std::string secret_name_for(const std::string& name) { return "svc-" + name; }

// The first endpoint's string at `pointer`, when non-empty.
std::optional<std::string> first_endpoint_string(const Json& endpoints, std::string_view pointer) {
  // Prefixing "/0" turns a pointer such as "/status/vip" into one that reads the first endpoint.
  const auto value = json_read::string_at(endpoints, "/0" + std::string(pointer));
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The id of the database named `name`; one listed without an id cannot be
// acted on, so it is not found either.
std::string existing_instance_id(const auth::Api& api, const std::string& project, const std::string& name) {
  const Json instance = pg_find_instance(api.get(project_path(project, "service-instances")), name);
  auto id = json_read::id_at(instance, "/metadata/id");
  if (!id) throw CliError::not_found("no database '" + name + "'");
  return std::move(*id);
}

void create(const auth::Api& api, const std::string& project, const Output& out, const pg_cmd::Create& args) {
  // Refused before any API call, so nothing is ordered for this combination.
  if (args.topology == "replica" && args.persistence == "none") {
    throw CliError::usage(
        "--topology replica needs a persistence mode: a restarted non-persistent primary comes back empty and its "
        "replica resyncs the void over the last surviving copy. Use --topology single for a pure cache, or give the "
        "pair a persistence mode.");
  }
  const Json offering = first_named(api.get(project_path(project, "service-catalog")), "/spec/name", args.offering);
  if (offering.is_null()) {
    throw CliError::not_found("no offering '" + args.offering + "' in the catalog — ask an operator to publish one");
  }

  // One listed without an id is ordered again; the platform's answer decides.
  const Json existing = pg_find_instance(api.get(project_path(project, "service-instances")), args.name);
  std::optional<std::string> id = json_read::id_at(existing, "/metadata/id");
  // An instance with an id is reused, so running create again does not order a second database.
  if (!id) {
    const Json ordered = api.post(project_path(project, "service-instances"),
                                  pg_order_body(args, json_read::string_at(offering, "/metadata/id", "")));
    id = json_read::id_at(ordered, "/metadata/id");
    if (!id) throw CliError::failure("bad response: the ordered database has no id");
  }
  // Printed for both a new order and a reused instance.
  out.line("✓ Ordered " + args.name + " (" + args.offering + "/" + args.plan + ").");

  const std::string network = resolve_pg_network(api, project, args.network);
  const std::string endpoints_path = instance_path(project, *id) + "/endpoints";
  // Whether the first endpoint already names a network decides whether an endpoint is created.
  const auto wired = json_read::string_at(api.get(endpoints_path), "/0/spec/network");
  if (!wired) {
    Json spec{{"network", network}};
    // Security groups are sent only when some were given.
    if (!args.security_group.empty()) spec["securityGroups"] = args.security_group;
    api.post(endpoints_path, Json{{"spec", spec}});
    out.line("✓ Wiring private endpoint into your network…");
  } else if (*wired != network) {
    out.line("• " + args.name + " is already reachable in network " + *wired + "; leaving it there.");
  }

  // With --detach the command returns after ordering and wiring, without waiting for readiness.
  if (args.detach) {
    out.success(Json{{"detached", true}, {"instance", *id}, {"name", args.name}});
    return;
  }

  // The steady clock keeps the deadline unaffected by changes to the wall clock.
  const auto deadline = std::chrono::steady_clock::now() + kReadinessWait;
  for (;;) {
    const Json instance = api.get(instance_path(project, *id));
    const std::string phase = json_read::string_at(instance, "/status/phase", "");
    const auto vip = first_endpoint_string(api.get(endpoints_path), "/status/vip");
    // Ready alone is not enough; the endpoint must also report a non-empty address.
    if (phase == "Ready" && vip) {
      std::string uri;
      // A missing secret only leaves `uri` empty: the hint lines are skipped and the JSON carries
      // an empty "uri".
      try {
        uri = pg_reveal_uri(api, project, args.name);
      } catch (const CliError&) {
        // The credential secret may lag behind the instance; the wait is over anyway.
      }
      out.line("✓ " + args.name + " is ready at " + *vip + ".");
      if (!uri.empty()) {
        out.line("  DATABASE_URL = " + uri);
        out.line("  reference it in an app:  tovak pg attach " + args.name);
      }
      out.success(Json{{"instance", *id},
                       {"name", args.name},
                       {"phase", phase},
                       {"secret", secret_name_for(args.name)},
                       {"uri", uri},
                       {"vip", *vip}});
      return;
    }
    // A failed provisioning ends at once with the platform's message, or "unknown" when there is
    // none.
    if (phase == "Failed") {
      throw CliError::failure("provisioning failed: " +
                              json_read::string_at(instance, "/status/status_message", "unknown"));
    }
    // The deadline is checked after the Ready and Failed tests, so a last poll past the deadline
    // can still succeed; a timeout exits as a failed deploy.
    if (std::chrono::steady_clock::now() > deadline) {
      throw CliError(Exit::DeployFailed, "timed out waiting for " + args.name + " (phase " + phase + ")");
    }
    std::this_thread::sleep_for(kReadinessPause);
  }
}

void failover(const auth::Api& api, const std::string& project, const Output& out, const pg_cmd::Failover& args) {
  const auto on = failover_state(args.state);
  // The error shows the word as normalised, trimmed and lower-cased.
  if (!on) throw CliError::usage("expected `on` or `off`, got '" + ascii_lower(trim(args.state)) + "'");
  if (!*on && args.after) throw CliError::usage("--after only means something with `on`");
  const std::string id = existing_instance_id(api, project, args.name);
  // With failover off, or on without --after, the grace is sent as an explicit null.
  const Json grace = *on && args.after ? Json(*args.after) : Json(nullptr);
  const Json answer =
      api.patch(instance_path(project, id),
                Json{{"spec", {{"params", {{"autoFailover", *on}, {"autoFailoverGraceSeconds", grace}}}}}});
  if (*on) {
    // The message reports the grace the platform stored, not the one requested, and names the
    // provider's default when none came back.
    const auto seconds = json_read::uint_at(answer, "/spec/params/autoFailoverGraceSeconds");
    out.line("✓ " + args.name + ": the platform promotes the replica after " +
             (seconds ? std::to_string(*seconds) + " s" : std::string("the provider's default")) +
             " of an unreachable primary.");
    out.line("  It promotes only when the replica also reports its link down; the unreplicated tail is discarded.");
  } else {
    out.line("✓ " + args.name +
             ": automatic failover off — nothing moves the write address until you promote the replica yourself.");
  }
  const Json* params = json_read::find(answer, "/spec/params");
  // The stored params are echoed as the platform returned them, or null when the answer has none.
  out.success(
      Json{{"autoFailover", *on}, {"name", args.name}, {"params", params != nullptr ? *params : Json(nullptr)}});
}

void list(const auth::Api& api, const std::string& project, const Output& out) {
  const Json instances = api.get(project_path(project, "service-instances"));
  // Endpoints are fetched once for all instances, and each line looks up its own.
  const Json endpoints = api.get(project_path(project, "service-endpoints"));
  for (const Json& instance : json_read::array_at(instances, "")) out.line(pg_list_line(instance, endpoints));
  out.success(instances);
}

void destroy(const auth::Api& api, const std::string& project, const Output& out, const pg_cmd::Destroy& args) {
  // In JSON output the --yes guard does not apply and the destroy goes ahead.
  if (!args.yes && !out.json()) throw CliError::usage("refusing to destroy '" + args.name + "' without --yes");
  // The name is resolved to an id first; an unknown name fails as not found before any delete.
  api.del(instance_path(project, existing_instance_id(api, project, args.name)));
  out.line("✓ Destroyed " + args.name + ".");
  out.success(Json{{"destroyed", true}, {"name", args.name}});
}

}  // namespace

// Matches on the instance's "/spec/name"; the first match wins when names repeat.
Json pg_find_instance(const Json& list, const std::string& name) { return first_named(list, "/spec/name", name); }

Json pg_order_body(const pg_cmd::Create& args, const std::string& offering_id) {
  Json params = Json::object();
  if (args.topology) params["topology"] = *args.topology;
  // The persistence object is built only when a mode or fsync was given, and holds just those.
  if (args.persistence || args.fsync) {
    Json persistence = Json::object();
    if (args.persistence) persistence["mode"] = *args.persistence;
    if (args.fsync) persistence["fsync"] = *args.fsync;
    params["persistence"] = persistence;
  }
  // Automatic failover is ordered only for the replica topology, and its grace only together with
  // it: a replica with failover and a grace of 30 gets "autoFailover" true and
  // "autoFailoverGraceSeconds" 30.
  if (args.auto_failover && args.topology == "replica") {
    params["autoFailover"] = true;
    if (args.failover_after) params["autoFailoverGraceSeconds"] = *args.failover_after;
  }
  Json spec{{"name", args.name}, {"offering", offering_id}, {"plan", args.plan}};
  // When no option filled params, the key is left out and the offering's defaults apply.
  if (!params.empty()) spec["params"] = params;
  return Json{{"spec", spec}};
}

std::optional<bool> failover_state(const std::string& word) {
  const std::string normalised = ascii_lower(trim(word));
  // The on-words are checked first, so a word in both lists counts as on; a word in neither gives
  // nullopt.
  for (const std::string_view on : FAILOVER_ON_WORDS) {
    if (normalised == on) return true;
  }
  for (const std::string_view off : FAILOVER_OFF_WORDS) {
    if (normalised == off) return false;
  }
  return std::nullopt;
}

std::string pg_list_line(const Json& instance, const Json& endpoints) {
  const std::string id = json_read::string_at(instance, "/metadata/id", "");
  // The endpoint is matched by its "/spec/instance" equal to the instance id; with none the
  // address shows as "-".
  const Json endpoint = first_named(endpoints, "/spec/instance", id);
  // Name padded to 20 columns and phase to 12 keep the columns aligned for short values.
  return pad_end(json_read::string_at(instance, "/spec/name", "?"), 20) + " " +
         pad_end(json_read::string_at(instance, "/status/phase", "?"), 12) + " " +
         json_read::string_at(endpoint, "/status/vip", "-");
}

std::string resolve_pg_network(const auth::Api& api, const std::string& project,
                               const std::optional<std::string>& want) {
  const Json networks = api.get(project_path(project, "networks"));
  const Json& list = json_read::array_at(networks, "");
  const auto id_of = [](const Json& network) { return json_read::string_at(network, "/metadata/id", ""); };
  // A requested network matches either its id or its name, and its id is what is returned.
  if (want) {
    for (const Json& network : list) {
      if (json_read::string_at(network, "/metadata/id") == *want ||
          json_read::string_at(network, "/spec/name") == *want) {
        return id_of(network);
      }
    }
    throw CliError::not_found("network '" + *want + "' not found in " + project);
  }
  // Without --network the choice goes: the network flagged default, then one named "paas", then
  // the only network; none or several unflagged networks is a usage error.
  for (const Json& network : list) {
    if (json_read::bool_at(network, "/spec/default", false)) return id_of(network);
  }
  const Json paas = first_named(list, "/spec/name", "paas");
  if (!paas.is_null()) return id_of(paas);
  if (list.size() == 1) return id_of(list[0]);
  if (list.empty()) throw CliError::usage("no network in this project — create one first or pass --network");
  throw CliError::usage("multiple networks — pass --network");
}

std::string pg_reveal_uri(const auth::Api& api, const std::string& project, const std::string& name) {
  // The secret is looked up by the "svc-{name}" convention that create reports.
  const Json secret = first_named(api.get(project_path(project, "secrets")), "/spec/name", secret_name_for(name));
  const auto id = json_read::id_at(secret, "/metadata/id");
  if (!id) throw CliError::not_found("credential secret for '" + name + "' not ready yet");
  // The reveal POST takes an empty object; an answer without "/data/uri" gives an empty string.
  const Json revealed = api.post(project_path(project, "secrets") + "/" + urlencode(*id) + "/reveal", Json::object());
  return json_read::string_at(revealed, "/data/uri", "");
}

void cmd_pg(const GlobalOptions& options, const Output& out, const cmd::Pg& args) {
  // The app manifest is optional here; it only helps resolve the project.
  const auto manifest = app::load_optional_app_toml();
  const std::string project = app::resolve_project(options, manifest ? &*manifest : nullptr);
  const auth::Api api = auth::Api::connect(options);
  // Each subcommand alternative of the variant is dispatched at compile time by its type.
  std::visit(
      [&](const auto& sub) {
        using Sub = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<Sub, pg_cmd::Create>) {
          create(api, project, out, sub);
        } else if constexpr (std::is_same_v<Sub, pg_cmd::Failover>) {
          failover(api, project, out, sub);
        } else if constexpr (std::is_same_v<Sub, pg_cmd::List>) {
          list(api, project, out);
        } else if constexpr (std::is_same_v<Sub, pg_cmd::Uri>) {
          const std::string uri = pg_reveal_uri(api, project, sub.name);
          out.line(uri);
          out.success(Json{{"name", sub.name}, {"uri", uri}});
        } else if constexpr (std::is_same_v<Sub, pg_cmd::Attach>) {
          // The reveal confirms the credential secret exists, throwing not found otherwise; its
          // URI is discarded.
          pg_reveal_uri(api, project, sub.name);
          const std::string secret = secret_name_for(sub.name);
          out.line("Reference the database from an app via secretKeyRef:");
          out.line("  env:  DATABASE_URL  ←  secret '" + secret + "' key 'uri'");
          out.line("  app.toml:  [env]\n  DATABASE_URL = { secret = \"" + secret + "\", key = \"uri\" }");
          out.success(Json{{"env", "DATABASE_URL"}, {"key", "uri"}, {"name", sub.name}, {"secret", secret}});
        } else {
          // Every alternative not matched above goes to destroy.
          destroy(api, project, out, sub);
        }
      },
      args.cmd);
}

}  // namespace tovak::resources
