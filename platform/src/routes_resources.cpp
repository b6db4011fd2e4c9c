// Routes of project resources: secrets, networks and managed databases.

#include "databases.hpp"
#include "routes.hpp"
#include "secrets.hpp"

namespace platform {

void add_resource_routes(Routes& routes, const Services& s) {
  // The base of every route here; `{secret}` and `{instance}` below are ids handed straight to the
  // store functions.
  const std::string project = "/v1/projects/{project}";
  // list_secrets builds each entry with secret_json without values, so only key names leave the
  // store.
  route(routes, "GET", project + "/secrets", Guard::bearer, "Project secrets (key names only)", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return list_secrets(db, call.at("project")); }));
  });
  route(routes, "POST", project + "/secrets", Guard::bearer, "Create a secret", [s](Call& call) {
    // Creation answers 201; create_secret refuses a name that already exists with 409.
    return json_reply(
        with_db(s, [&](const Database& db) { return create_secret(db, call.at("project"), call.body()); }), 201);
  });
  // Replaces the whole data object of the secret found by id.
  route(routes, "PATCH", project + "/secrets/{secret}", Guard::bearer, "Replace a secret's data", [s](Call& call) {
    return json_reply(with_db(
        s, [&](const Database& db) { return update_secret(db, call.at("project"), call.at("secret"), call.body()); }));
  });
  route(routes, "DELETE", project + "/secrets/{secret}", Guard::bearer, "Delete a secret", [s](Call& call) {
    // delete_secret throws 404 for an unknown id; otherwise the route answers 204.
    with_db(s, [&](const Database& db) { delete_secret(db, call.at("project"), call.at("secret")); });
    return no_content();
  });
  // The only route that returns secret values, through reveal_secret.
  route(routes, "POST", project + "/secrets/{secret}/reveal", Guard::bearer, "A secret with its values",
        [s](Call& call) {
          return json_reply(
              with_db(s, [&](const Database& db) { return reveal_secret(db, call.at("project"), call.at("secret")); }));
        });
  route(routes, "GET", project + "/networks", Guard::bearer, "Networks", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return list_networks(db, call.at("project")); }));
  });
  route(routes, "GET", project + "/service-catalog", Guard::bearer, "Database offerings", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return service_catalog(db, call.at("project")); }));
  });
  route(routes, "GET", project + "/service-instances", Guard::bearer, "Databases", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return list_instances(db, call.at("project")); }));
  });
  // Ordering runs inside in_transaction and answers 201.
  route(routes, "POST", project + "/service-instances", Guard::bearer, "Order a database", [s](Call& call) {
    return json_reply(
        in_transaction(s, [&](const Database& db) { return order_instance(db, call.at("project"), call.body()); }),
        201);
  });
  // The base of the routes for one database, capturing `{instance}`.
  const std::string instance = project + "/service-instances/{instance}";
  route(routes, "GET", instance, Guard::bearer, "One database", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return get_instance(db, call.at("project"), call.at("instance")); }));
  });
  // change_instance runs under the lock with no transaction wrapper.
  route(routes, "PATCH", instance, Guard::bearer, "Change failover settings", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) {
      return change_instance(db, call.at("project"), call.at("instance"), call.body());
    }));
  });
  route(routes, "DELETE", instance, Guard::bearer, "Delete a database with its endpoints and credentials",
        [s](Call& call) {
          // in_transaction stores work's result in a variable, so a void lambda cannot be used;
          // returning 0 gives it something to hold, and the value is dropped.
          in_transaction(s, [&](const Database& db) {
            delete_instance(db, call.at("project"), call.at("instance"));
            return 0;
          });
          // The transaction has committed by the time this 204 is built.
          return no_content();
        });
  route(routes, "GET", instance + "/endpoints", Guard::bearer, "A database's endpoints", [s](Call& call) {
    return json_reply(with_db(
        s, [&](const Database& db) { return list_instance_endpoints(db, call.at("project"), call.at("instance")); }));
  });
  // Wiring an endpoint runs in a transaction and answers 201.
  route(routes, "POST", instance + "/endpoints", Guard::bearer, "Wire a database into a network", [s](Call& call) {
    return json_reply(in_transaction(s,
                                     [&](const Database& db) {
                                       return create_endpoint(db, call.at("project"), call.at("instance"), call.body());
                                     }),
                      201);
  });
  // Endpoints of every database in the project, not of one instance.
  route(routes, "GET", project + "/service-endpoints", Guard::bearer, "Every endpoint of the project", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return list_project_endpoints(db, call.at("project")); }));
  });
}

}  // namespace platform
