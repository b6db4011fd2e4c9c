// Routes of sign-in, sessions, organisations, projects and the registry.

#include "routes.hpp"

namespace platform {

namespace {

// A 302 to `location` with a short page as the body; both sign-in routes answer this way once a
// location is known.
Reply signed_in(const std::string& location) {
  return html_reply(302, page("Signed in", "<p>Returning you to the terminal…</p>"), {{"Location", location}});
}

// A sign-in that waits for the platform's owner. A page cannot approve it —
// anyone who reaches this port could press its button — only the owner's
// `tovak-platform approve`, which needs the data folder. With
// `continue_path` the page looks again every few seconds.
Reply waiting_for_approval(const Services& s, const std::string& pairing, const std::string& hint,
                           const std::string& continue_path) {
  // The command names this platform's data folder, so the owner can paste it as shown; `pairing`
  // picks which pending sign-in is approved.
  std::string command = "tovak-platform --data-dir " + s.settings.data_dir.string() + " approve " + pairing;
  // A login hint is passed on as `--account`; without one no account flag is added, and the page
  // names the platform's own account instead.
  if (!hint.empty()) command += " --account " + hint;
  Headers headers;
  // With a continue_path the page reloads that path after 2 seconds; callers that pass "" get a
  // page that never reloads.
  if (!continue_path.empty()) headers.emplace_back("Refresh", "2; url=" + continue_path);
  // The hint and the command are escaped before they go into the HTML, since both come from the
  // request or the settings.
  return html_reply(
      200,
      page("Waiting for approval",
           "<p>A terminal asks to sign in as <b>" + escape_html(hint.empty() ? s.settings.account : hint) +
               "</b>. This platform signs in only whom its owner approves; approve it from a terminal on this "
               "machine with</p><pre>" +
               escape_html(command) + "</pre><p>" +
               (continue_path.empty() ? "The terminal goes on by itself once it is approved."
                                      : "This page goes on by itself once it is approved.") +
               " A pairing lasts ten minutes.</p>"),
      std::move(headers));
}

}  // namespace

void add_identity_routes(Routes& routes, const Services& s) {
  // Open to anyone; reports the runtime's name and the reason it was chosen, taken from s.runtime
  // at each call.
  route(routes, "GET", "/healthz", Guard::open, "Liveness and the engine that runs apps", [s](Call&) {
    return json_reply({{"ok", true}, {"runtime", {{"engine", s.runtime.name()}, {"reason", s.runtime.reason()}}}});
  });
  route(routes, "GET", "/v1/auth/cli/hrd", Guard::open,
        "Browser sign-in; redirects to return_to with the session once approved", [s](Call& call) {
          // return_to is required (400 without it); login_hint is optional and becomes "" when
          // absent.
          const auto return_to = call.query().find("return_to");
          if (return_to == call.query().end()) throw ApiError(400, "return_to is required");
          const auto hint = call.query().find("login_hint");
          const std::string login_hint = hint == call.query().end() ? "" : hint->second;
          // start_sign_in runs in a transaction; when its result carries a location the browser is
          // redirected at once, otherwise the waiting page polls continue_path.
          const Identity::BrowserSignIn started = in_transaction(
              s, [&](const Database& db) { return s.identity.start_sign_in(db, return_to->second, login_hint); });
          if (started.location) return signed_in(*started.location);
          return waiting_for_approval(s, started.pairing_id, login_hint, started.continue_path);
        });
  route(routes, "GET", "/v1/auth/cli/hrd/continue", Guard::open,
        "Browser sign-in waiting for approval; redirects to return_to once approved", [s](Call& call) {
          // Throws 400 naming the missing parameter; "secret" is read inside the transaction, so a
          // missing secret fails from within in_transaction.
          const auto value = [&](const char* name) {
            const auto found = call.query().find(name);
            if (found == call.query().end()) throw ApiError(400, std::string(name) + " is required");
            return found->second;
          };
          const std::string return_to = value("return_to");
          const std::string pairing = value("pairing");
          const auto location = in_transaction(s, [&](const Database& db) {
            return s.identity.continue_sign_in(db, return_to, pairing, value("secret"));
          });
          if (location) return signed_in(*location);
          // Looked up only when no location came back; an unknown pairing gives "", so the page
          // falls back to the platform's account.
          const std::string hint =
              with_db(s, [&](const Database& db) { return pending_pairing_hint(db, pairing).value_or(""); });
          // The request's own target is passed as the continue path, so each refresh comes back to
          // this route with the same query until continue_sign_in gives a location.
          return waiting_for_approval(s, pairing, hint, call.request.target);
        });
  route(routes, "GET", "/v1/auth/cli/verify", Guard::open, "Pairing page: how the pairing is approved",
        [s](Call& call) {
          const auto pairing = call.query().find("pairing");
          if (pairing == call.query().end()) throw ApiError(400, "pairing is required");
          // nullopt means no pending pairing and answers 404; an empty string is a pending pairing
          // that names no account.
          const auto hint = with_db(s, [&](const Database& db) { return pending_pairing_hint(db, pairing->second); });
          if (!hint) {
            return html_reply(
                404, page("No pending pairing", "<p>This pairing is unknown, expired or already approved.</p>"));
          }
          // Without auto-approval the page explains how to approve; "" as continue_path means this
          // page does not reload.
          if (!s.settings.auto_approve_pairings) return waiting_for_approval(s, pairing->second, *hint, "");
          return html_reply(
              200, page("Pairing",
                        "<p>This platform approves pairings by itself: the terminal signs in "
                        "as <b>" +
                            escape_html(hint->empty() ? s.settings.account : *hint) + "</b> at its next poll.</p>"));
        });
  route(routes, "POST", "/v1/auth/cli/pair", Guard::open, "Start a device pairing", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) { return s.identity.start_pairing(db, call.body()); }));
  });
  route(routes, "POST", "/v1/auth/cli/claim", Guard::open, "Poll a pairing", [s](Call& call) {
    return json_reply(with_db(s, [&](const Database& db) {
      // The transaction is opened by hand and committed only after claim_pairing returns its
      // answer.
      Transaction transaction(db);
      Json answer = s.identity.claim_pairing(db, call.body());
      transaction.commit();
      return answer;
    }));
  });
  route(routes, "POST", "/v1/auth/cli/refresh", Guard::open, "Exchange a refresh token for a session token",
        [s](Call& call) {
          // refresh runs under the lock with no transaction around it.
          return json_reply(with_db(s, [&](const Database& db) { return s.identity.refresh(db, call.body()); }));
        });
  route(routes, "POST", "/v1/auth/cli/logout", Guard::open, "Revoke a refresh token", [s](Call& call) {
    // logout's result is not used; the route answers 204.
    with_db(s, [&](const Database& db) { s.identity.logout(db, call.body()); });
    return no_content();
  });
  // Guarded by basic credentials rather than a bearer token; scope is required and passed through
  // with the caller's principal.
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
    // A fixed list holding one organisation, "local".
    return json_reply(Json::array({{{"metadata", {{"id", "local"}}}, {"spec", {{"name", "Local platform"}}}}}));
  });
  route(routes, "GET", "/v1/orgs/{org}/projects", Guard::bearer, "Projects of an organisation", [s](Call& call) {
    // Any organisation other than "local" is 404.
    if (call.at("org") != "local") throw ApiError(404, "organisation '" + call.at("org") + "' not found");
    return json_reply(with_db(s, [&](const Database& db) {
      Json projects = Json::array();
      // Every project is listed under "local", ordered by id; the id doubles as the name.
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
    // require_project's result is dropped; it runs before the reply is built, so anything it
    // throws stops the reply.
    with_db(s, [&](const Database& db) { return require_project(db, call.at("project")); });
    return json_reply({{"metadata", {{"id", "registry"}}}, {"spec", {{"domain", s.settings.registry_host}}}});
  });
}

}  // namespace platform
