/*
 * Serves the project-scoped API for managed database services: a fixed catalog of offerings and
 * plans, the project's networks, instances, and their per-network endpoints. Instances live in
 * service_instances, with params kept as JSON text and a phase stored with the time it began.
 * Endpoints live in service_endpoints, each with a VIP drawn from its network's address range.
 * order_instance starts an instance in Provisioning, and reconcile_services, given the current
 * time, moves it to Configuring and then Ready. On Ready it writes a connection-string secret
 * named "svc-<name>", which delete_instance removes. Handlers answer in metadata/spec/status JSON
 * and report bad input with ApiError.
 */
#include "databases.hpp"

#include <algorithm>
#include <set>

#include "crypto.hpp"
#include "logs.hpp"
#include "secrets.hpp"
#include "store.hpp"

namespace platform {

namespace {

// One catalog entry: the API name, a display string for the engine, the URI scheme used in the
// connection secret, and the port clients connect to.
struct Offering {
  const char* name;
  const char* engine;
  const char* scheme;
  int port;
};

constexpr Offering kOfferings[] = {
    {"postgres", "PostgreSQL 15", "postgres", 5432},
    {"valkey", "Valkey 7.2 (in-memory, Redis-compatible)", "redis", 6379},
};
constexpr const char* kPlans[] = {"dev", "standard"};

// Searches the catalog in order and returns nullptr for an unknown name, which order_instance
// turns into a 422.
const Offering* find_offering(std::string_view name) {
  for (const Offering& offering : kOfferings) {
    if (offering.name == name) return &offering;
  }
  return nullptr;
}

// Column indexes follow kInstanceColumns: 0 id, 1 project, 2 name, 3 offering, 4 plan, 5 params
// JSON, 6 phase, 7 phase start, 8 optional message, 9 creation time. The statement must already be
// stepped onto a row.
Json instance_json(const Statement& row) {
  Json status{{"phase", row.text(6)}, {"since", rfc3339(row.integer(7))}};
  if (const auto message = row.optional_text(8)) status["status_message"] = *message;
  return Json{
      {"metadata", {{"id", row.text(0)}, {"project", row.text(1)}, {"createdAt", rfc3339(row.integer(9))}}},
      {"spec",
       {{"name", row.text(2)}, {"offering", row.text(3)}, {"plan", row.text(4)}, {"params", Json::parse(row.text(5))}}},
      {"status", status}};
}

constexpr const char* kInstanceColumns =
    "id, project_id, name, offering, plan, params, phase, phase_since, status_message, created_at";

// Checks the project first, so an unknown project and an unknown instance give their own errors.
// The returned statement sits on the found row, ready for column reads, so one call both checks
// ownership and supplies the data.
Statement instance_row(const Database& db, const std::string& project, const std::string& id) {
  require_project(db, project);
  Statement row =
      db.prepare(std::string("SELECT ") + kInstanceColumns + " FROM service_instances WHERE project_id = ? AND id = ?");
  row.bind(1, project).bind(2, id);
  if (!row.step()) throw ApiError(404, "service instance '" + id + "' not found in project " + project);
  return row;
}

// `column` is pasted into the SQL, so callers pass only the fixed names instance_id, id or
// project_id, and the value goes through a bind. An endpoint shows Ready only while its instance
// is Ready, so an endpoint made early turns Ready together with its instance.
Json endpoints_where(const Database& db, const std::string& column, const std::string& value) {
  Statement rows = db.prepare(
      "SELECT e.id, e.instance_id, e.network_id, e.security_groups, e.vip, e.created_at, i.phase FROM "
      "service_endpoints e "
      "JOIN service_instances i ON i.id = e.instance_id WHERE e." +
      column + " = ? ORDER BY e.created_at");
  rows.bind(1, value);
  Json endpoints = Json::array();
  while (rows.step()) {
    const bool ready = rows.text(6) == "Ready";
    Json status{{"phase", ready ? "Ready" : "Pending"}};
    // The address is only handed out once something answers on it.
    if (ready) status["vip"] = rows.text(4);
    endpoints.push_back(
        Json{{"metadata", {{"id", rows.text(0)}, {"createdAt", rfc3339(rows.integer(5))}}},
             {"spec",
              {{"instance", rows.text(1)}, {"network", rows.text(2)}, {"securityGroups", Json::parse(rows.text(3))}}},
             {"status", status}});
  }
  return endpoints;
}

// Topology must be single (the default) or replica. Persistence is accepted only for valkey, with
// mode defaulting to snapshot and fsync to everysec. The failover keys need replica. Example:
// valkey with {"topology":"replica","persistence":{"mode":"none"}} is refused, while the same
// request with mode "aof" passes.
void check_params(const Offering& offering, const Json& params) {
  if (!params.is_object()) throw ApiError(422, "`params` must be an object");
  const std::string topology = params.value("topology", "single");
  if (topology != "single" && topology != "replica") throw ApiError(422, "topology must be single or replica");
  if (params.contains("persistence")) {
    if (std::string_view(offering.name) != "valkey") {
      throw ApiError(422,
                     std::string(offering.name) + " always persists to disk; --persistence and --fsync are for valkey");
    }
    const Json& persistence = params["persistence"];
    const std::string mode = persistence.value("mode", "snapshot");
    if (mode != "none" && mode != "snapshot" && mode != "aof" && mode != "aof+snapshot") {
      throw ApiError(422, "persistence must be none, snapshot, aof or aof+snapshot");
    }
    const std::string fsync = persistence.value("fsync", "everysec");
    if (fsync != "everysec" && fsync != "always" && fsync != "no")
      throw ApiError(422, "fsync must be everysec, always or no");
    if (topology == "replica" && mode == "none") {
      throw ApiError(422, "a replica pair needs a persistence mode: a restarted empty primary would wipe its replica");
    }
  }
  if ((params.contains("autoFailover") || params.contains("autoFailoverGraceSeconds")) && topology != "replica") {
    throw ApiError(422, "automatic failover needs a replica — order with --topology replica");
  }
}

std::string next_vip(const Database& db, const std::string& network_id) {
  Statement network = db.prepare("SELECT cidr FROM networks WHERE id = ?");
  network.bind(1, network_id).step();
  const std::string cidr = network.text(0);
  const std::string prefix = cidr.substr(0, cidr.rfind('.') + 1);
  std::set<std::string> used;
  Statement rows = db.prepare("SELECT vip FROM service_endpoints WHERE network_id = ?");
  rows.bind(1, network_id);
  while (rows.step()) used.insert(rows.text(0));
  for (int host = 10; host < 255; ++host) {
    if (!used.contains(prefix + std::to_string(host))) return prefix + std::to_string(host);
  }
  throw ApiError(409, "network " + network_id + " has no free address left");
}

}  // namespace

// The integer is_default column becomes a JSON boolean.
Json list_networks(const Database& db, const std::string& project) {
  require_project(db, project);
  Statement rows = db.prepare("SELECT id, name, is_default, cidr FROM networks WHERE project_id = ? ORDER BY name");
  rows.bind(1, project);
  Json networks = Json::array();
  while (rows.step()) {
    networks.push_back(
        Json{{"metadata", {{"id", rows.text(0)}, {"project", project}}},
             {"spec", {{"name", rows.text(1)}, {"default", rows.integer(2) != 0}, {"cidr", rows.text(3)}}}});
  }
  return networks;
}

// Every project sees the same catalog; the project is only checked to exist.
Json service_catalog(const Database& db, const std::string& project) {
  require_project(db, project);
  Json offerings = Json::array();
  for (const Offering& offering : kOfferings) {
    offerings.push_back(Json{{"metadata", {{"id", offering.name}}},
                             {"spec",
                              {{"name", offering.name},
                               {"engine", offering.engine},
                               {"port", offering.port},
                               {"plans", Json(std::vector<std::string>(std::begin(kPlans), std::end(kPlans)))}}}});
  }
  return offerings;
}

Json list_instances(const Database& db, const std::string& project) {
  require_project(db, project);
  Statement rows = db.prepare(std::string("SELECT ") + kInstanceColumns +
                              " FROM service_instances WHERE project_id = ? ORDER BY created_at");
  rows.bind(1, project);
  Json instances = Json::array();
  while (rows.step()) instances.push_back(instance_json(rows));
  return instances;
}

// Checks run in this order: name, offering, plan, params, then uniqueness of the name inside the
// project, so the first failing rule decides the error. The new row starts in Provisioning with
// phase_since and created_at set to the same now_ns value, so reconcile_services times its first
// step from the moment of ordering. The response is read back from the table.
Json order_instance(const Database& db, const std::string& project, const Json& body) {
  require_project(db, project);
  const Json& spec = spec_of(body);
  const std::string name = spec.value("name", "");
  if (!is_dns_label(name)) throw ApiError(422, "database name '" + name + "' must be a DNS label");
  const Offering* offering = find_offering(spec.value("offering", ""));
  if (offering == nullptr)
    throw ApiError(422, "unknown offering '" + spec.value("offering", "") + "' — see the service catalog");
  const std::string plan = spec.value("plan", "dev");
  if (std::find(std::begin(kPlans), std::end(kPlans), plan) == std::end(kPlans)) {
    throw ApiError(422, "unknown plan '" + plan + "' — use dev or standard");
  }
  const Json params = spec.value("params", Json::object());
  check_params(*offering, params);
  if (db.prepare("SELECT 1 FROM service_instances WHERE project_id = ? AND name = ?")
          .bind(1, project)
          .bind(2, name)
          .step()) {
    throw ApiError(409, "a database named '" + name + "' already exists in project " + project);
  }
  // The default 6 random bytes give an id of "svc-" followed by 12 hex digits.
  const std::string id = random_id("svc");
  const std::int64_t now = now_ns();
  db.prepare(
        "INSERT INTO service_instances(id, project_id, name, offering, plan, params, phase, phase_since, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, 'Provisioning', ?, ?)")
      .bind(1, id)
      .bind(2, project)
      .bind(3, name)
      .bind(4, offering->name)
      .bind(5, plan)
      .bind(6, params.dump())
      .bind(7, now)
      .bind(8, now)
      .run();
  LogRow row = platform_row(now, "services", "event",
                            "provisioning " + std::string(offering->name) + " '" + name + "' (" + plan + ")");
  row.project = project;
  row.resource = id;
  append_log(db, row);
  return instance_json(instance_row(db, project, id));
}

Json get_instance(const Database& db, const std::string& project, const std::string& id) {
  return instance_json(instance_row(db, project, id));
}

// Only autoFailover and autoFailoverGraceSeconds may change, and only on an instance stored with
// topology replica. A null value removes the key and any other value overwrites it. The merged
// params are checked afterwards: {"autoFailoverGraceSeconds": 30} is kept, while -5 or 2.5 fails
// is_number_unsigned. An empty params object passes and writes the params back unchanged.
Json change_instance(const Database& db, const std::string& project, const std::string& id, const Json& body) {
  const Statement row = instance_row(db, project, id);
  Json params = Json::parse(row.text(5));
  const Json& spec = spec_of(body);
  if (!spec.contains("params") || !spec["params"].is_object()) throw ApiError(422, "`params` must be an object");
  if (params.value("topology", "single") != "replica") {
    throw ApiError(422, "'" + row.text(2) + "' has a single node: automatic failover needs --topology replica");
  }
  for (const auto& [key, value] : spec["params"].items()) {
    if (key != "autoFailover" && key != "autoFailoverGraceSeconds")
      throw ApiError(422, "only failover settings change later, not " + key);
    if (value.is_null())
      params.erase(key);
    else
      params[key] = value;
  }
  if (params.contains("autoFailover") && !params["autoFailover"].is_boolean())
    throw ApiError(422, "autoFailover must be true or false");
  if (params.contains("autoFailoverGraceSeconds") && (!params["autoFailoverGraceSeconds"].is_number_unsigned())) {
    throw ApiError(422, "autoFailoverGraceSeconds must be a number of seconds");
  }
  db.prepare("UPDATE service_instances SET params = ? WHERE id = ?").bind(1, params.dump()).bind(2, id).run();
  return get_instance(db, project, id);
}

// Removes the "svc-<name>" secret that reconcile_services writes on Ready, then deletes the
// instance row; if no such secret exists, that delete removes nothing.
void delete_instance(const Database& db, const std::string& project, const std::string& id) {
  const Statement row = instance_row(db, project, id);
  db.prepare("DELETE FROM secrets WHERE project_id = ? AND name = ?")
      .bind(1, project)
      .bind(2, "svc-" + row.text(2))
      .run();
  db.prepare("DELETE FROM service_instances WHERE id = ?").bind(1, id).run();
}

// instance_row is called only for its project and instance checks; its row is discarded.
Json list_instance_endpoints(const Database& db, const std::string& project, const std::string& id) {
  instance_row(db, project, id);
  return endpoints_where(db, "instance_id", id);
}

// The network must belong to the same project, and an instance gets at most one endpoint per
// network. The VIP is chosen while the insert's binds are built.
Json create_endpoint(const Database& db, const std::string& project, const std::string& id, const Json& body) {
  instance_row(db, project, id);
  const Json& spec = spec_of(body);
  const std::string network = spec.value("network", "");
  if (!db.prepare("SELECT 1 FROM networks WHERE project_id = ? AND id = ?").bind(1, project).bind(2, network).step()) {
    throw ApiError(404, "network '" + network + "' not found in project " + project);
  }
  if (db.prepare("SELECT 1 FROM service_endpoints WHERE instance_id = ? AND network_id = ?")
          .bind(1, id)
          .bind(2, network)
          .step()) {
    throw ApiError(409, "the database already has an endpoint in network " + network);
  }
  const Json groups = spec.value("securityGroups", Json::array());
  if (!groups.is_array()) throw ApiError(422, "`securityGroups` must be an array of strings");
  const std::string endpoint = random_id("ep");
  db.prepare(
        "INSERT INTO service_endpoints(id, instance_id, project_id, network_id, security_groups, vip, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, endpoint)
      .bind(2, id)
      .bind(3, project)
      .bind(4, network)
      .bind(5, groups.dump())
      .bind(6, next_vip(db, network))
      .bind(7, now_ns())
      .run();
  // Reads the new endpoint back through the shared formatter and returns the first and only match;
  // an empty result falls through to the 500.
  for (const Json& created : endpoints_where(db, "id", endpoint)) return created;
  throw ApiError(500, "the endpoint vanished while it was made");
}

Json list_project_endpoints(const Database& db, const std::string& project) {
  require_project(db, project);
  return endpoints_where(db, "project_id", project);
}

// Picks instances in Provisioning or Configuring whose phase began at least settings.step ago and
// moves each one phase forward. With a 5 s step, an instance ordered at t=0 becomes Configuring on
// the first pass at or after 5 s and Ready on a pass at or after 10 s.
void reconcile_services(const Database& db, const Settings& settings, std::int64_t now) {
  Statement rows = db.prepare(
      "SELECT id, project_id, name, offering, phase FROM service_instances WHERE phase IN ('Provisioning', "
      "'Configuring') "
      "AND phase_since <= ?");
  rows.bind(1, now - std::chrono::duration_cast<std::chrono::nanoseconds>(settings.step).count());
  struct Due {
    std::string id, project, name, offering, phase;
  };
  // Rows are copied out first, so the UPDATEs below do not run while the SELECT is still stepping
  // over the same table.
  std::vector<Due> due;
  while (rows.step()) due.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4)});
  for (const Due& instance : due) {
    const bool ready = instance.phase == "Configuring";
    db.prepare("UPDATE service_instances SET phase = ?, phase_since = ? WHERE id = ?")
        .bind(1, ready ? "Ready" : "Configuring")
        .bind(2, now)
        .bind(3, instance.id)
        .run();
    if (ready) {
      // Dereferences the lookup directly, so the stored offering must be one of kOfferings.
      const Offering& offering = *find_offering(instance.offering);
      Statement endpoint =
          db.prepare("SELECT vip FROM service_endpoints WHERE instance_id = ? ORDER BY created_at LIMIT 1");
      endpoint.bind(1, instance.id);
      // Uses the VIP of the oldest endpoint as the host, or "<name>.<project>.svc" when the
      // instance has no endpoint yet.
      const std::string host = endpoint.step() ? endpoint.text(0) : instance.name + "." + instance.project + ".svc";
      // The password is the first 24 hex digits of a SHA-256 over 16 random bytes.
      const std::string password = sha256_hex(random_bytes(16)).substr(0, 24);
      const std::string user = std::string_view(offering.name) == "valkey" ? "default" : instance.name;
      const std::string path = std::string_view(offering.name) == "valkey" ? "/0" : "/" + instance.name;
      put_secret(db, instance.project, "svc-" + instance.name,
                 Json{{"uri", std::string(offering.scheme) + "://" + user + ":" + password + "@" + host + ":" +
                                  std::to_string(offering.port) + path}});
    }
    // Writes one event log row per phase change, tied to the instance's project and id.
    LogRow row = platform_row(now, "services", "event",
                              instance.name + (ready ? " is ready" : " is configuring (users, TLS, backups)"));
    row.project = instance.project;
    row.resource = instance.id;
    append_log(db, row);
  }
}

}  // namespace platform
