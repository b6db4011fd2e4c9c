#include "http_api.hpp"

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "activity.hpp"
#include "apps.hpp"
#include "logs.hpp"
#include "resources.hpp"
#include "router.hpp"
#include "site_serving.hpp"
#include "site_store.hpp"

namespace platform {

namespace {

enum class Guard { open, bearer, basic };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  Json body = nullptr;
  // A page or a redirect instead of JSON.
  std::string html;
  Headers headers;
  // A file of a static site, streamed with the content type of its name:
  // whole, or the one part a Range asked for.
  std::filesystem::path file;
  RangeAnswer range;
};

struct Call {
  const httplib::Request& request;
  std::map<std::string, std::string> path;
  QueryParams query;
  Principal principal;

  const std::string& at(const char* name) const { return path.at(name); }
  Json body() const {
    if (request.body.empty()) return Json::object();
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded()) throw ApiError(400, "the request body is not JSON");
    return parsed;
  }
};

using Handler = std::function<Reply(Call&)>;

struct Route {
  std::string method;
  std::string pattern;
  Guard guard;
  std::string summary;
  Handler handle;
};

std::string escape_html(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string page(std::string_view title, std::string_view body_html) {
  return "<!doctype html><meta charset=utf-8><title>" + escape_html(title) +
         "</title><body style=\"font-family:system-ui;max-width:40rem;margin:4rem auto\"><h2>" + escape_html(title) +
         "</h2>" + std::string(body_html) + "</body>";
}

Reply json(Json body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply no_content() { return json(nullptr, 204); }

Reply html(int status, std::string text, Headers headers = {}) {
  Reply reply;
  reply.status = status;
  reply.html = std::move(text);
  reply.headers = std::move(headers);
  return reply;
}

// The query string without `cursor`, for the link to the next page; the
// cursor goes first so that a reader can take it up to the next `&`.
std::string next_link(const std::string& target, const std::string& cursor) {
  const std::size_t question = target.find('?');
  std::string link = target.substr(0, question) + "?cursor=" + cursor;
  if (question != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(question + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      if (!part.starts_with("cursor=") && !part.empty()) link += "&" + std::string(part);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  return "<" + link + ">; rel=\"next\"";
}

}  // namespace

struct HttpApi::Impl {
  Impl(Store& store_in, const Settings& settings_in, const Identity& identity_in)
      : store(store_in), settings(settings_in), identity(identity_in) {
    add_identity_routes();
    add_app_routes();
    add_resource_routes();
    add_log_routes();
    server.set_keep_alive_max_count(100);
    // Ranges are this server's to answer (site_reply): the library would
    // cut any answer, JSON included, to the requested bytes under status 200
    // and build multipart answers of any number of parts.
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      const_cast<httplib::Request&>(request).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto dispatch_call = [this](const httplib::Request& request, httplib::Response& response) {
      dispatch(request, response);
    };
    server.Get(".*", dispatch_call);
    server.Post(".*", dispatch_call);
    server.Put(".*", dispatch_call);
    server.Patch(".*", dispatch_call);
    server.Delete(".*", dispatch_call);
  }

  template <typename Work>
  auto with_db(Work&& work) {
    return store.with(std::forward<Work>(work));
  }

  template <typename Work>
  auto in_transaction(Work&& work) {
    return with_db([&](const Database& db) {
      Transaction transaction(db);
      auto result = work(db);
      transaction.commit();
      return result;
    });
  }

  void route(std::string method, std::string pattern, Guard guard, std::string summary, Handler handle) {
    routes.push_back(Route{std::move(method), std::move(pattern), guard, std::move(summary), std::move(handle)});
  }

  void add_identity_routes() {
    route("GET", "/healthz", Guard::open, "Liveness", [](Call&) { return json({{"ok", true}}); });
    route("GET", "/v1/auth/cli/hrd", Guard::open, "Browser sign-in; redirects to return_to with the session",
          [this](Call& call) {
            const auto return_to = call.query.find("return_to");
            if (return_to == call.query.end()) throw ApiError(400, "return_to is required");
            const auto hint = call.query.find("login_hint");
            const std::string location = with_db([&](const Database& db) {
              return identity.sign_in_redirect(db, return_to->second, hint == call.query.end() ? "" : hint->second);
            });
            return html(302, page("Signed in", "<p>Returning you to the terminal…</p>"), {{"Location", location}});
          });
    route("GET", "/v1/auth/cli/verify", Guard::open, "Pairing page: approves the pairing for its login hint",
          [this](Call& call) {
            const auto pairing = call.query.find("pairing");
            if (pairing == call.query.end()) throw ApiError(400, "pairing is required");
            std::string account;
            with_db([&](const Database& db) {
              Statement hint = db.prepare("SELECT login_hint FROM pairings WHERE id = ?");
              hint.bind(1, pairing->second);
              account = hint.step() ? hint.optional_text(0).value_or(settings.account) : settings.account;
              approve_pairing(db, pairing->second, account);
            });
            return html(200, page("Signed in", "<p>Signed in as <b>" + escape_html(account) +
                                                   "</b>. You can close this tab and return to the terminal.</p>"));
          });
    route("POST", "/v1/auth/cli/pair", Guard::open, "Start a device pairing", [this](Call& call) {
      return json(with_db([&](const Database& db) { return identity.start_pairing(db, call.body()); }));
    });
    route("POST", "/v1/auth/cli/claim", Guard::open, "Poll a pairing", [this](Call& call) {
      return json(with_db([&](const Database& db) {
        Transaction transaction(db);
        Json answer = identity.claim_pairing(db, call.body());
        transaction.commit();
        return answer;
      }));
    });
    route("POST", "/v1/auth/cli/refresh", Guard::open, "Exchange a refresh token for a session token",
          [this](Call& call) {
            return json(with_db([&](const Database& db) { return identity.refresh(db, call.body()); }));
          });
    route("POST", "/v1/auth/cli/logout", Guard::open, "Revoke a refresh token", [this](Call& call) {
      with_db([&](const Database& db) { identity.logout(db, call.body()); });
      return no_content();
    });
    route(
        "GET", "/v1/registry/token", Guard::basic, "Registry bearer token for a repository scope", [this](Call& call) {
          const auto scope = call.query.find("scope");
          if (scope == call.query.end()) throw ApiError(400, "scope is required");
          return json(
              with_db([&](const Database& db) { return identity.registry_token(db, call.principal, scope->second); }));
        });
    route("GET", "/v1/me", Guard::bearer, "The caller's profile",
          [](Call& call) { return json(profile(call.principal)); });
    route("GET", "/v1/openapi.json", Guard::bearer, "This description", [this](Call&) { return json(openapi()); });
    route("GET", "/v1/orgs", Guard::bearer, "Organisations", [](Call&) {
      return json(Json::array({{{"metadata", {{"id", "local"}}}, {"spec", {{"name", "Local platform"}}}}}));
    });
    route("GET", "/v1/orgs/{org}/projects", Guard::bearer, "Projects of an organisation", [this](Call& call) {
      if (call.at("org") != "local") throw ApiError(404, "organisation '" + call.at("org") + "' not found");
      return json(with_db([&](const Database& db) {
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
    route("GET", "/v1/projects/{project}/registry", Guard::bearer, "Registry settings", [this](Call& call) {
      with_db([&](const Database& db) { return require_project(db, call.at("project")); });
      return json({{"metadata", {{"id", "registry"}}}, {"spec", {{"domain", settings.registry_host}}}});
    });
    route("GET", "/apps/{project}/{app}/*", Guard::open, "", [this](Call& call) { return app_page(call); });
  }

  void add_app_routes() {
    const std::string app = "/v1/projects/{project}/apps/{app}";
    route("GET", "/v1/projects/{project}/apps", Guard::bearer, "List apps", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_apps(db, settings, call.at("project")); }));
    });
    route("POST", "/v1/projects/{project}/apps", Guard::bearer, "Create or update an app (a new deployment)",
          [this](Call& call) {
            const auto [status, answer] = with_db([&](const Database& db) {
              Transaction transaction(db);
              auto result = deploy_app(db, settings, call.at("project"), call.principal.account, call.body());
              transaction.commit();
              return result;
            });
            return json(answer, status);
          });
    route("GET", app, Guard::bearer, "One app", [this](Call& call) {
      return json(
          with_db([&](const Database& db) { return get_app(db, settings, call.at("project"), call.at("app")); }));
    });
    route("PATCH", app, Guard::bearer, "Scale an app", [this](Call& call) {
      return json(in_transaction([&](const Database& db) {
        return scale_app(db, settings, call.at("project"), call.at("app"), call.body());
      }));
    });
    route("DELETE", app, Guard::bearer, "Destroy an app", [this](Call& call) {
      return json(in_transaction([&](const Database& db) {
                    return destroy_app(db, settings, call.at("project"), call.at("app"));
                  }),
                  202);
    });
    route("GET", app + "/deployments", Guard::bearer, "Deployment history", [this](Call& call) {
      return json(
          with_db([&](const Database& db) { return list_deployments(db, call.at("project"), call.at("app")); }));
    });
    route("POST", app + "/rollback", Guard::bearer, "Roll back (a new deployment from an old snapshot)",
          [this](Call& call) {
            return json(in_transaction([&](const Database& db) {
              return rollback_app(db, settings, call.at("project"), call.at("app"), call.principal.account,
                                  call.body());
            }));
          });
    route("GET", app + "/events", Guard::bearer, "The reconciler's timeline", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_events(db, call.at("project"), call.at("app")); }));
    });
    route("GET", app + "/runs", Guard::bearer, "One-off runs", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_runs(db, call.at("project"), call.at("app")); }));
    });
    route("POST", app + "/runs", Guard::bearer, "Start a one-off run", [this](Call& call) {
      return json(in_transaction([&](const Database& db) {
                    return start_run(db, call.at("project"), call.at("app"), call.principal.account, call.body());
                  }),
                  201);
    });
    route("GET", app + "/domains", Guard::bearer, "Custom domains", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_domains(db, call.at("project"), call.at("app")); }));
    });
    route("POST", app + "/domains", Guard::bearer, "Add a custom domain", [this](Call& call) {
      return json(
          with_db([&](const Database& db) { return add_domain(db, call.at("project"), call.at("app"), call.body()); }),
          201);
    });
    route("DELETE", app + "/domains/{domain}", Guard::bearer, "Remove a custom domain", [this](Call& call) {
      with_db([&](const Database& db) { remove_domain(db, call.at("project"), call.at("app"), call.at("domain")); });
      return no_content();
    });
  }

  void add_resource_routes() {
    const std::string project = "/v1/projects/{project}";
    route("GET", project + "/secrets", Guard::bearer, "Project secrets (key names only)", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_secrets(db, call.at("project")); }));
    });
    route("POST", project + "/secrets", Guard::bearer, "Create a secret", [this](Call& call) {
      return json(with_db([&](const Database& db) { return create_secret(db, call.at("project"), call.body()); }), 201);
    });
    route("PATCH", project + "/secrets/{secret}", Guard::bearer, "Replace a secret's data", [this](Call& call) {
      return json(with_db(
          [&](const Database& db) { return update_secret(db, call.at("project"), call.at("secret"), call.body()); }));
    });
    route("DELETE", project + "/secrets/{secret}", Guard::bearer, "Delete a secret", [this](Call& call) {
      with_db([&](const Database& db) { delete_secret(db, call.at("project"), call.at("secret")); });
      return no_content();
    });
    route("POST", project + "/secrets/{secret}/reveal", Guard::bearer, "A secret with its values", [this](Call& call) {
      return json(
          with_db([&](const Database& db) { return reveal_secret(db, call.at("project"), call.at("secret")); }));
    });
    route("GET", project + "/networks", Guard::bearer, "Networks", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_networks(db, call.at("project")); }));
    });
    route("GET", project + "/service-catalog", Guard::bearer, "Database offerings", [this](Call& call) {
      return json(with_db([&](const Database& db) { return service_catalog(db, call.at("project")); }));
    });
    route("GET", project + "/service-instances", Guard::bearer, "Databases", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_instances(db, call.at("project")); }));
    });
    route("POST", project + "/service-instances", Guard::bearer, "Order a database", [this](Call& call) {
      return json(
          in_transaction([&](const Database& db) { return order_instance(db, call.at("project"), call.body()); }), 201);
    });
    const std::string instance = project + "/service-instances/{instance}";
    route("GET", instance, Guard::bearer, "One database", [this](Call& call) {
      return json(
          with_db([&](const Database& db) { return get_instance(db, call.at("project"), call.at("instance")); }));
    });
    route("PATCH", instance, Guard::bearer, "Change failover settings", [this](Call& call) {
      return json(with_db([&](const Database& db) {
        return change_instance(db, call.at("project"), call.at("instance"), call.body());
      }));
    });
    route("DELETE", instance, Guard::bearer, "Delete a database with its endpoints and credentials",
          [this](Call& call) {
            in_transaction([&](const Database& db) {
              delete_instance(db, call.at("project"), call.at("instance"));
              return 0;
            });
            return no_content();
          });
    route("GET", instance + "/endpoints", Guard::bearer, "A database's endpoints", [this](Call& call) {
      return json(with_db(
          [&](const Database& db) { return list_instance_endpoints(db, call.at("project"), call.at("instance")); }));
    });
    route("POST", instance + "/endpoints", Guard::bearer, "Wire a database into a network", [this](Call& call) {
      return json(in_transaction([&](const Database& db) {
                    return create_endpoint(db, call.at("project"), call.at("instance"), call.body());
                  }),
                  201);
    });
    route("GET", project + "/service-endpoints", Guard::bearer, "Every endpoint of the project", [this](Call& call) {
      return json(with_db([&](const Database& db) { return list_project_endpoints(db, call.at("project")); }));
    });
  }

  void add_log_routes() {
    route("GET", "/v1/logs", Guard::bearer, "Log rows, newest first", [this](Call& call) {
      const std::int64_t now = now_ns();
      const LogPage found = with_db([&](const Database& db) {
        check_log_budget(db, call.principal.account, settings.log_budget_bytes, now);
        LogPage page = read_page(db, select_from_query(db, call.query, now), call.query);
        charge_log_budget(db, call.principal.account, page.meta["bytesScanned"].get<std::int64_t>(), now);
        return page;
      });
      Reply reply = json(found.rows);
      reply.headers.emplace_back("x-tovak-log-meta", found.meta.dump());
      if (found.next_cursor) reply.headers.emplace_back("link", next_link(call.request.target, *found.next_cursor));
      return reply;
    });
    route("GET", "/v1/logs/stats", Guard::bearer, "Histogram and facets of a window", [this](Call& call) {
      const std::int64_t now = now_ns();
      return json(with_db([&](const Database& db) {
        check_log_budget(db, call.principal.account, settings.log_budget_bytes, now);
        Json stats = read_stats(db, select_from_query(db, call.query, now), call.query, now);
        charge_log_budget(db, call.principal.account, stats["meta"]["bytesScanned"].get<std::int64_t>(), now);
        return stats;
      }));
    });
    route("POST", "/v1/logs/query", Guard::bearer, "Read-only SQL over a window; the table is `logs`",
          [this](Call& call) {
            const Json body = call.body();
            if (!body.is_object() || !body.contains("sql") || !body["sql"].is_string())
              throw ApiError(400, "`sql` is required");
            const std::int64_t now = now_ns();
            const LogSelection selection = with_db([&](const Database& db) {
              check_log_budget(db, call.principal.account, settings.log_budget_bytes, now);
              return select_from_body(db, body, now);
            });
            // Runs on its own read-only connection, beside the writers.
            Json answer = run_sql(store.file(), selection, body["sql"].get<std::string>());
            with_db([&](const Database& db) {
              charge_log_budget(db, call.principal.account, answer["meta"]["bytesScanned"].get<std::int64_t>(), now);
            });
            return json(std::move(answer));
          });
  }

  Reply app_page(Call& call) {
    const auto started = std::chrono::steady_clock::now();
    const std::string project = call.at("project");
    const std::string name = call.at("app");
    return with_db([&](const Database& db) {
      Json found = nullptr;
      if (db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, project).step()) {
        for (const Json& app : list_apps(db, settings, project)) {
          if (app["spec"]["name"] == name) found = app;
        }
      }
      if (found.is_null()) {
        return html(404, page("No such app",
                              "<p>" + escape_html(name) + " is not deployed in " + escape_html(project) + ".</p>"));
      }
      Reply reply = app_reply(db, found, call);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log_request(db, project, name, call.request.method, call.at("rest"), reply.status, elapsed.count() + 1);
      return reply;
    });
  }

  // A running app whose deployment brought a static site serves its files;
  // any other app gets a page saying what would run there.
  Reply app_reply(const Database& db, const Json& app, const Call& call) const {
    const Json& spec = app["spec"];
    const Json& state = app["status"];
    const bool running = state["replicasReady"].get<std::int64_t>() > 0;
    const std::string id = app["metadata"]["id"].get<std::string>();
    const std::int64_t version = state["currentVersion"].get<std::int64_t>();
    const std::filesystem::path folder = site_folder(settings.data_dir, id, version);
    if (running && std::filesystem::is_directory(folder)) return site_reply(db, id, version, folder, spec, call);
    return html(running ? 200 : 503,
                page(spec.value("name", "") + " — v" + std::to_string(version),
                     "<p>Phase <b>" + escape_html(state["phase"].get<std::string>()) + "</b>, " +
                         state["replicasReady"].dump() + " of " + spec.value("replicas", Json(1)).dump() +
                         " replicas ready.</p><p>Image <code>" + escape_html(spec.value("image", "")) + "</code> (" +
                         escape_html(spec.value("kind", "web")) +
                         "). On a real platform the image would run here; this local platform does not run "
                         "containers, so it records the request in the app's logs and shows this page.</p>"));
  }

  static Reply site_reply(const Database& db, const std::string& app_id, std::int64_t version,
                          const std::filesystem::path& folder, const Json& spec, const Call& call) {
    const std::string raw_path = call.request.target.substr(0, call.request.target.find('?'));
    // The app's own URL without its final slash names the site's root
    // folder: redirected like any other folder, so relative links work.
    const std::string url_path = raw_path.ends_with('/') || call.at("rest") != "/" ? call.at("rest") : "";
    const SiteAnswer answer = resolve_site_path(folder, static_settings(spec), url_path);
    if (answer.add_slash) {
      const std::size_t query = call.request.target.find('?');
      return html(
          301, page("Moved", "<p>This folder's address ends with a slash.</p>"),
          {{"Location", raw_path + "/" + (query == std::string::npos ? "" : call.request.target.substr(query))}});
    }
    if (answer.file.empty()) {
      return html(404, page("Not found", "<p>No file at <code>" + escape_html(url_path) + "</code>.</p>"));
    }
    Reply reply;
    reply.status = answer.status;
    reply.headers = {{"Cache-Control", answer.immutable ? "public, max-age=31536000, immutable" : "no-cache"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Accept-Ranges", "bytes"}};
    std::string etag;
    if (const auto digest = site_file_digest(db, app_id, version, answer.file)) {
      etag = "\"" + *digest + "\"";
      reply.headers.emplace_back("ETag", etag);
      if (answer.status == 200 && etag_matches(call.request.get_header_value("If-None-Match"), etag)) {
        reply.status = 304;
        return reply;
      }
    }
    reply.file = folder / answer.file;
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(reply.file, failed);
    // Only a GET of the file itself has parts; HEAD and error pages ignore Range.
    if (failed || answer.status != 200 || call.request.method != "GET" || !call.request.has_header("Range"))
      return reply;
    reply.range =
        plan_range(call.request.get_header_value("Range"), call.request.get_header_value("If-Range"), etag, size);
    if (reply.range.kind == RangeAnswer::Kind::unsatisfiable) {
      reply.file.clear();
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      reply.html = page("Range not satisfiable", "<p>The file has " + std::to_string(size) + " bytes.</p>");
    } else if (reply.range.kind == RangeAnswer::Kind::part) {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(reply.range.first) + "-" +
                                                      std::to_string(reply.range.first + reply.range.length - 1) + "/" +
                                                      std::to_string(size));
    }
    return reply;
  }

  Json openapi() const {
    Json paths = Json::object();
    for (const Route& route : routes) {
      if (!route.pattern.starts_with("/v1/")) continue;
      Json operation{{"summary", route.summary}};
      if (route.guard == Guard::bearer) operation["security"] = Json::array({{{"bearer", Json::array()}}});
      if (route.guard == Guard::basic) operation["security"] = Json::array({{{"basic", Json::array()}}});
      std::string method = route.method;
      std::transform(method.begin(), method.end(), method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      paths[route.pattern][method] = std::move(operation);
    }
    return Json{{"openapi", "3.1.0"},
                {"info", {{"title", "tovak local platform"}, {"version", "0.2.0"}}},
                {"servers", Json::array({{{"url", settings.public_base}}})},
                {"components",
                 {{"securitySchemes",
                   {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}},
                    {"basic", {{"type", "http"}, {"scheme", "basic"}}}}}}},
                {"paths", paths}};
  }

  Reply handle(const httplib::Request& request) {
    const auto segments = path_segments(request.target);
    if (!segments) throw ApiError(400, "the request path holds a broken percent-escape");
    bool path_known = false;
    for (const Route& candidate : routes) {
      std::map<std::string, std::string> captures;
      if (!match_route(candidate.pattern, *segments, captures)) continue;
      path_known = true;
      // HEAD is a GET without its body; the server leaves the body out.
      const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
      if (candidate.method != method) continue;
      Call call{request, std::move(captures), {}, {}};
      for (const auto& [name, value] : request.params) call.query[name] = value;
      const std::int64_t now_secs = now_ns() / 1'000'000'000;
      const std::string authorization = request.get_header_value("Authorization");
      if (candidate.guard == Guard::bearer) {
        call.principal =
            with_db([&](const Database& db) { return identity.authenticate_bearer(db, authorization, now_secs); });
      }
      if (candidate.guard == Guard::basic) {
        call.principal =
            with_db([&](const Database& db) { return identity.authenticate_basic(db, authorization, now_secs); });
      }
      Reply reply = candidate.handle(call);
      if (method != "GET" && reply.status < 300 && call.path.contains("project")) audit(call, reply.status);
      return reply;
    }
    if (path_known) throw ApiError(405, request.method + " is not allowed on " + request.path);
    throw ApiError(404, "no such endpoint: " + request.method + " " + request.path);
  }

  // Changes to a project leave a trail in its logs (read with audit rows
  // included, that is without excludeAudit).
  void audit(const Call& call, int status) {
    with_db([&](const Database& db) {
      LogRow row = platform_row(
          now_ns(), "api", "info",
          call.principal.account + " " + call.request.method + " " + call.request.path + " → " + std::to_string(status),
          Json{{"account", call.principal.account},
               {"method", call.request.method},
               {"path", call.request.path},
               {"status", status}});
      row.project = call.at("project");
      row.audit = true;
      append_log(db, row);
    });
  }

  void dispatch(const httplib::Request& request, httplib::Response& response) {
    Reply reply;
    try {
      reply = handle(request);
    } catch (const ApiError& failure) {
      Json body{{"detail", failure.what()}};
      if (!failure.code().empty()) body["code"] = failure.code();
      reply = json(body, failure.status());
    } catch (const Json::exception& failure) {
      reply = json({{"detail", std::string("malformed request: ") + failure.what()}}, 422);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "tovak-platform: %s %s: %s\n", request.method.c_str(), request.path.c_str(), failure.what());
      reply = json({{"detail", std::string("internal error: ") + failure.what()}}, 500);
    }
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (!reply.file.empty())
      send_file(reply, response);
    else if (!reply.html.empty())
      response.set_content(reply.html, "text/html; charset=utf-8");
    else if (reply.status != 204 && reply.status != 304)
      response.set_content(reply.body.dump(), "application/json");
  }

  // Streams the file in pieces, so a large one never sits in memory whole.
  static void send_file(const Reply& reply, httplib::Response& response) {
    auto file = std::make_shared<std::ifstream>(reply.file, std::ios::binary);
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(reply.file, failed);
    if (!*file || failed) {
      response.status = 404;
      response.set_content(page("Not found", "<p>The file is gone.</p>"), "text/html; charset=utf-8");
      return;
    }
    const bool part = reply.range.kind == RangeAnswer::Kind::part;
    const std::uint64_t first = part ? reply.range.first : 0;
    response.set_content_provider(
        static_cast<std::size_t>(part ? reply.range.length : size), content_type_for(reply.file.string()),
        [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::array<char, 64 * 1024> chunk{};
          file->seekg(static_cast<std::streamoff>(first + offset));
          file->read(chunk.data(), static_cast<std::streamsize>(std::min(length, chunk.size())));
          if (file->gcount() <= 0) return false;
          sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
          return true;
        });
  }

  Store& store;
  const Settings& settings;
  const Identity& identity;
  std::vector<Route> routes;
  httplib::Server server;
};

HttpApi::HttpApi(Store& store, const Settings& settings, const Identity& identity)
    : impl_(std::make_unique<Impl>(store, settings, identity)) {}

HttpApi::~HttpApi() = default;

void HttpApi::bind() {
  if (!impl_->server.bind_to_port("127.0.0.1", impl_->settings.port)) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(impl_->settings.port) + " — is it taken?");
  }
}

void HttpApi::serve() { impl_->server.listen_after_bind(); }

void HttpApi::stop() { impl_->server.stop(); }

}  // namespace platform
