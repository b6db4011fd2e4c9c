// Routes of apps: deployments, rollback, scale, destroy, events, runs, domains.

#include "apps.hpp"
#include "domains.hpp"
#include "routes.hpp"

namespace platform {

// Each route's lambda copies `s` and runs once per request; the pattern's `{project}` and `{app}`
// become the captures that `call.at` reads, so "/v1/projects/p1/apps/web" gives project "p1" and
// app "web".
void add_app_routes(Routes& routes, const Services& s) {
  // The base of every per-app route below; sub-routes append to it, so "/deployments" matches
  // "/v1/projects/p1/apps/web/deployments".
  const std::string app = "/v1/projects/{project}/apps/{app}";
  route(routes, "GET", "/v1/projects/{project}/apps", Guard::bearer, "List apps", [s](Call& call) {
    // Reads run through with_db alone: the store's lock is held for the call, with no transaction
    // around it.
    return json_reply(with_db(s, [&](const Database& db) { return list_apps(db, s.settings, call.at("project")); }));
  });
  route(routes, "POST", "/v1/projects/{project}/apps", Guard::bearer, "Create or update an app (a new deployment)",
        [s](Call& call) {
          // deploy_app returns a status with its answer, and the reply carries whichever status it
          // chose; commit is reached only after deploy_app returns, the same order in_transaction
          // keeps.
          const auto [status, answer] = with_db(s, [&](const Database& db) {
            Transaction transaction(db);
            auto result = deploy_app(db, s.settings, call.at("project"), call.principal.account, call.body());
            transaction.commit();
            return result;
          });
          return json_reply(answer, status);
        });
  route(routes, "GET", app, Guard::bearer, "One app", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return get_app(db, s.settings, call.at("project"), call.at("app")); }));
  });
  route(routes, "PATCH", app, Guard::bearer, "Scale an app", [s](Call& call) {
    // Scaling runs in in_transaction, so commit happens only once scale_app has returned without
    // throwing.
    return json_reply(in_transaction(s, [&](const Database& db) {
      return scale_app(db, s.settings, call.at("project"), call.at("app"), call.body());
    }));
  });
  // The reply carries destroy_app's result with status 202, not the default.
  route(routes, "DELETE", app, Guard::bearer, "Destroy an app", [s](Call& call) {
    return json_reply(
        in_transaction(
            s, [&](const Database& db) { return destroy_app(db, s.settings, call.at("project"), call.at("app")); }),
        202);
  });
  route(routes, "GET", app + "/deployments", Guard::bearer, "Deployment history", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return list_deployments(db, call.at("project"), call.at("app")); }));
  });
  route(routes, "POST", app + "/rollback", Guard::bearer, "Roll back (a new deployment from an old snapshot)",
        [s](Call& call) {
          return json_reply(in_transaction(s, [&](const Database& db) {
            return rollback_app(db, s.settings, call.at("project"), call.at("app"), call.principal.account,
                                call.body());
          }));
        });
  route(routes, "GET", app + "/events", Guard::bearer, "The reconciler's timeline", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return list_events(db, call.at("project"), call.at("app")); }));
  });
  route(routes, "GET", app + "/runs", Guard::bearer, "One-off runs", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return list_runs(db, call.at("project"), call.at("app")); }));
  });
  // Starting a run commits inside in_transaction and answers 201.
  route(routes, "POST", app + "/runs", Guard::bearer, "Start a one-off run", [s](Call& call) {
    return json_reply(in_transaction(s,
                                     [&](const Database& db) {
                                       return start_run(db, call.at("project"), call.at("app"), call.principal.account,
                                                        call.body());
                                     }),
                      201);
  });
  route(routes, "GET", app + "/domains", Guard::bearer, "Custom domains", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return list_domains(db, call.at("project"), call.at("app")); }));
  });
  // add_domain runs under the lock through with_db, with no transaction wrapper, and answers 201.
  route(routes, "POST", app + "/domains", Guard::bearer, "Add a custom domain", [s](Call& call) {
    return json_reply(
        with_db(s, [&](const Database& db) { return add_domain(db, call.at("project"), call.at("app"), call.body()); }),
        201);
  });
  route(routes, "DELETE", app + "/domains/{domain}", Guard::bearer, "Remove a custom domain", [s](Call& call) {
    // remove_domain's result is not used; the route answers 204 with no body, and anything
    // remove_domain throws reaches the caller instead.
    with_db(s, [&](const Database& db) { remove_domain(db, call.at("project"), call.at("app"), call.at("domain")); });
    return no_content();
  });
}

}  // namespace platform
