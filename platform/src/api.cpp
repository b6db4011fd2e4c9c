/*
 * Turns parsed HTTP requests into replies for the local platform. handle_request first sorts a
 * request by its Host header: app hosts go to serve_app, foreign hosts get 421 and a foreign
 * Origin gets 403. route_request then takes the first route whose pattern and method match,
 * authenticates by that route's guard and calls its handler. Errors thrown anywhere on that path
 * become JSON replies with a detail field: ApiError keeps its own status, Json exceptions give 422
 * and any other exception 500. build_routes assembles the table once, and the OpenAPI description
 * it serves is computed from the finished table.
 */
#include "api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "hosts.hpp"
#include "router.hpp"
#include "routes.hpp"

namespace platform {

namespace {

// Builds the description from /v1/ routes only; routes that share a pattern merge under one path
// item, keyed by lower-case method as OpenAPI spells it ("GET" becomes "get").
Json openapi(const Routes& routes, const Settings& settings) {
  Json paths = Json::object();
  for (const Route& route : routes) {
    if (!route.pattern.starts_with("/v1/")) continue;
    Json operation{{"summary", route.summary}};
    // The guard decides the security entry: bearer and basic routes name their scheme, and any
    // other guard leaves the operation without one.
    if (route.guard == Guard::bearer) operation["security"] = Json::array({{{"bearer", Json::array()}}});
    if (route.guard == Guard::basic) operation["security"] = Json::array({{{"basic", Json::array()}}});
    std::string method = route.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    paths[route.pattern][method] = std::move(operation);
  }
  return Json{
      {"openapi", "3.1.0"},
      {"info", {{"title", "tovak local platform"}, {"version", "0.2.0"}}},
      {"servers", Json::array({{{"url", settings.public_base}}})},
      {"components",
       {{"securitySchemes",
         {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}, {"basic", {{"type", "http"}, {"scheme", "basic"}}}}}}},
      {"paths", paths}};
}

// Changes to a project leave a trail in its logs (read with audit rows
// included, that is without excludeAudit).
void audit(const Services& s, const Call& call, int status) {
  // Only reached from route_request when the route captured a project, so call.at("project") finds
  // a value.
  const std::string path = call.request.path();
  with_db(s, [&](const Database& db) {
    LogRow row = platform_row(
        now_ns(), "api", "info",
        call.principal.account + " " + call.request.method + " " + path + " → " + std::to_string(status),
        Json{{"account", call.principal.account}, {"method", call.request.method}, {"path", path}, {"status", status}});
    row.project = call.at("project");
    // The row is tied to the project and marked as audit, so it shows in that project's logs
    // unless audit rows are excluded.
    row.audit = true;
    append_log(db, row);
  });
}

Reply route_request(const Routes& routes, const Services& s, const Request& request) {
  // A broken percent-escape is refused before any route is tried.
  const auto segments = path_segments(request.target);
  if (!segments) throw ApiError(400, "the request path holds a broken percent-escape");
  // HEAD is a GET without its body; the server leaves the body out.
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  // path_known separates 405 from 404: it is set as soon as any pattern matches, even if that
  // route's method differs.
  bool path_known = false;
  for (const Route& candidate : routes) {
    // The captures are fresh for each candidate, so a pattern that fails halfway leaves nothing
    // behind for the next.
    std::map<std::string, std::string> captures;
    if (!match_route(candidate.pattern, *segments, captures)) continue;
    path_known = true;
    if (candidate.method != method) continue;
    Call call{request, std::move(captures), {}};
    // Authentication is given whole seconds.
    const std::int64_t now_secs = now_ns() / 1'000'000'000;
    const std::string authorization = request.header("Authorization");
    // Only bearer and basic guards authenticate against the database; any other guard leaves the
    // principal default-constructed.
    if (candidate.guard == Guard::bearer) {
      call.principal =
          with_db(s, [&](const Database& db) { return s.identity.authenticate_bearer(db, authorization, now_secs); });
    }
    if (candidate.guard == Guard::basic) {
      call.principal =
          with_db(s, [&](const Database& db) { return s.identity.authenticate_basic(db, authorization, now_secs); });
    }
    Reply reply = candidate.handle(call);
    // An audit row is written only when the handler returned rather than threw, the reply is below
    // 300, the route captured a project and the method is not GET. HEAD was mapped to GET above,
    // so it never audits.
    if (method != "GET" && reply.status < 300 && call.path.contains("project")) audit(s, call, reply.status);
    return reply;
  }
  // A DELETE on a path defined only for GET reaches here and gets 405, not 404.
  if (path_known) throw ApiError(405, request.method + " is not allowed on " + request.path());
  throw ApiError(404, "no such endpoint: " + request.method + " " + request.path());
}

}  // namespace

// Gives the value of the first header whose name same_letters matches; a missing header gives an
// empty string, just as an empty one does.
std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_letters(key, name)) return value;
  }
  return {};
}

Json Call::body() const {
  // An empty body reads as an empty object and skips the Content-Type check.
  if (request.body.empty()) return Json::object();
  // A page of another site may post text/plain without asking first; a
  // JSON type makes its browser ask (a preflight), which nothing here grants.
  const std::string content_type = request.header("Content-Type");
  // The media type, without its parameters (`; charset=utf-8`).
  if (!same_letters(trim_spaces(std::string_view(content_type).substr(0, content_type.find(';'))), "application/json"))
    throw ApiError(415, "a request body is JSON, sent with Content-Type: application/json");
  // The parse is told not to throw, so invalid JSON comes back as a discarded value and is turned
  // into 400 here.
  Json parsed = Json::parse(request.body, nullptr, false);
  if (parsed.is_discarded()) throw ApiError(400, "the request body is not JSON");
  return parsed;
}

// Replaces four characters with entities, so "a<b" becomes "a&lt;b". An existing entity is escaped
// again: "&lt;" becomes "&amp;lt;".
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

// The title is escaped in both places it appears, while body_html is inserted unchanged, so the
// caller escapes any outside text in it.
std::string page(std::string_view title, std::string_view body_html) {
  return "<!doctype html><meta charset=utf-8><title>" + escape_html(title) +
         "</title><body style=\"font-family:system-ui;max-width:40rem;margin:4rem auto\"><h2>" + escape_html(title) +
         "</h2>" + std::string(body_html) + "</body>";
}

Reply json_reply(Json body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A 204 carries a null JSON body.
Reply no_content() { return json_reply(nullptr, 204); }

Reply html_reply(int status, std::string text, Headers headers) {
  Reply reply;
  reply.status = status;
  reply.html = std::move(text);
  reply.headers = std::move(headers);
  return reply;
}

Routes build_routes(const Services& services) {
  Routes routes;
  add_identity_routes(routes, services);
  // The description lists every route, itself included: it is made once the
  // table is complete.
  auto description = std::make_shared<Json>();
  // The handler captures the shared pointer, not a copy, so it serves whatever is assigned after
  // the other routes are added.
  route(routes, "GET", "/v1/openapi.json", Guard::bearer, "This description",
        [description](Call&) { return json_reply(*description); });
  add_app_routes(routes, services);
  add_resource_routes(routes, services);
  add_log_routes(routes, services);
  *description = openapi(routes, services.settings);
  return routes;
}

Reply handle_request(const Routes& routes, const Services& services, const Request& request) {
  try {
    // The Host is sorted first, so requests to app hosts skip both the Origin check and the API
    // routes.
    const HostTarget target = classify_host(services.settings, request.header("Host"));
    if (target.kind == HostTarget::Kind::app) return serve_app(services, request, target);
    if (target.kind == HostTarget::Kind::foreign) {
      throw ApiError(421, "this server answers as " + services.settings.public_base +
                              " (or localhost, [::1] at its port) and <app>.<project>.localhost, not as '" +
                              request.header("Host") + "'");
    }
    const std::string origin = request.header("Origin");
    // A request without an Origin header is let through; only a non-empty Origin that is not the
    // platform's own is refused.
    if (!origin.empty() && !is_platform_origin(services.settings, origin)) {
      throw ApiError(403, "requests from pages of other origins are refused (Origin " + origin + ")");
    }
    return route_request(routes, services, request);
  } catch (const ApiError& failure) {
    Json body{{"detail", failure.what()}};
    // The code field appears only when the error carries a non-empty code.
    if (!failure.code().empty()) body["code"] = failure.code();
    return json_reply(body, failure.status());
  } catch (const Json::exception& failure) {
    // A Json exception thrown while a request is handled, for instance while reading its fields,
    // becomes 422 with the library's message.
    return json_reply({{"detail", std::string("malformed request: ") + failure.what()}}, 422);
  } catch (const std::exception& failure) {
    // Other failures are printed to stderr with method and path and also returned to the client as
    // 500.
    std::fprintf(stderr, "tovak-platform: %s %s: %s\n", request.method.c_str(), request.path().c_str(), failure.what());
    return json_reply({{"detail", std::string("internal error: ") + failure.what()}}, 500);
  }
}

}  // namespace platform
