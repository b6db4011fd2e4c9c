// Routes of sign-in, sessions, organisations, projects and the registry.

#include "routes.hpp"

namespace platform {

void add_identity_routes(Routes& routes, const Services& s) {
  route(routes, "GET", "/healthz", Guard::open, "Liveness and the engine that runs apps", [s](Call&) {
    return json_reply({{"ok", true}, {"runtime", {{"engine", s.runtime.name()}, {"reason", s.runtime.reason()}}}});
  });
  route(routes, "GET", "/v1/auth/cli/hrd", Guard::open, "Browser sign-in; redirects to return_to with the session",
        [s](Call& call) {
          const auto return_to = call.query().find("return_to");
          if (return_to == call.query().end()) throw ApiError(400, "return_to is required");
          const auto hint = call.query().find("login_hint");
          const std::string location = with_db(s, [&](const Database& db) {
            return s.identity.sign_in_redirect(db, return_to->second, hint == call.query().end() ? "" : hint->second);
          });
          return html_reply(302, page("Signed in", "<p>Returning you to the terminal…</p>"), {{"Location", location}});
        });
  route(routes, "GET", "/v1/auth/cli/verify", Guard::open, "Pairing page: approves the pairing for its login hint",
        [s](Call& call) {
          const auto pairing = call.query().find("pairing");
          if (pairing == call.query().end()) throw ApiError(400, "pairing is required");
          std::string account;
          with_db(s, [&](const Database& db) {
            Statement hint = db.prepare("SELECT login_hint FROM pairings WHERE id = ?");
            hint.bind(1, pairing->second);
            account = hint.step() ? hint.optional_text(0).value_or(s.settings.account) : s.settings.account;
            approve_pairing(db, pairing->second, account);
          });
          return html_reply(200, page("Signed in", "<p>Signed in as <b>" + escape_html(account) +
                                                       "</b>. You can close this tab and return to the terminal.</p>"));
        });
  route(routes, "POST", "/v1/auth/cli/pair", Guard::open, "Start a device pairing", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return s.identity.start_pairing(db, call.body()); }));
  });
  route(routes, "POST", "/v1/auth/cli/claim", Guard::open, "Poll a pairing", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) {
      Transaction transaction(db);
      Json answer = s.identity.claim_pairing(db, call.body());
      transaction.commit();
      return answer;
    }));
  });
  route(routes, "POST", "/v1/auth/cli/refresh", Guard::open, "Exchange a refresh token for a session token",
        [s](Call& call) {
          return json_reply(with_db(s, [&](const Database& db) { return s.identity.refresh(db, call.body()); }));
        });
  route(routes, "POST", "/v1/auth/cli/logout", Guard::open, "Revoke a refresh token", [s](Call& call) {
    with_db(s, [&](const Database& db) { s.identity.logout(db, call.body()); });
    return no_content();
  });
  route(routes, "GET", "/v1/registry/token", Guard::basic, "Registry bearer token for a repository scope",
        [s](Call& call) {
          const auto scope = call.query().find("scope");
          if (scope == call.query().end()) throw ApiError(400, "scope is required");
          return json_reply(with_db(
              s, [&](const Database& db) { return s.identity.registry_token(db, call.principal, scope->second); }));
        });
  route(routes, "GET", "/v1/me", Guard::bearer, "The caller's profile",
        [](Call& call) { return json_reply(profile(call.principal)); });
  route(routes, "GET", "/v1/orgs", Guard::bearer, "Organisations", [](Call&) {
    return json_reply(Json::array({{{"metadata", {{"id", "local"}}}, {"spec", {{"name", "Local platform"}}}}}));
  });
  route(routes, "GET", "/v1/orgs/{org}/projects", Guard::bearer, "Projects of an organisation", [s](Call& call) {
    if (call.at("org") != "local") throw ApiError(404, "organisation '" + call.at("org") + "' not found");
    return json_reply(with_db(s, [&](const Database& db) {
      Json projects = Json::array();
      Statement rows = db.prepare("SELECT id, created_at FROM projects ORDER BY id");
      while (rows.step()) {
        projects.push_back(
            {{"id", rows.text(0)},
             {"metadata", {{"id", rows.text(0)}, {"org", "local"}, {"createdAt", rfc3339(rows.integer(1))}}},
             {"spec", {{"name", rows.text(0)}}}});
      }
      return projects;
    }));
  });
  route(routes, "GET", "/v1/projects/{project}/registry", Guard::bearer, "Registry settings", [s](Call& call) {
    with_db(s, [&](const Database& db) { return require_project(db, call.at("project")); });
    return json_reply({{"metadata", {{"id", "registry"}}}, {"spec", {{"domain", s.settings.registry_host}}}});
  });
}

}  // namespace platform
