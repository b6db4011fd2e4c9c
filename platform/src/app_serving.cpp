// What an app's URL answers: the files of a static site, or a page saying
// what would run there; every request becomes a request line of the app.
#include <chrono>

#include "activity.hpp"
#include "apps.hpp"
#include "routes.hpp"
#include "site_serving.hpp"
#include "site_store.hpp"

namespace platform {

namespace {

Reply site_reply(const Database& db, const std::string& app_id, std::int64_t version,
                 const std::filesystem::path& folder, const Json& spec, const Call& call) {
  const std::string raw_path = call.request.target.substr(0, call.request.target.find('?'));
  // The app's own URL without its final slash names the site's root
  // folder: redirected like any other folder, so relative links work.
  const std::string url_path = raw_path.ends_with('/') || call.at("rest") != "/" ? call.at("rest") : "";
  const SiteAnswer answer = resolve_site_path(folder, static_settings(spec), url_path);
  if (answer.add_slash) {
    const std::size_t query = call.request.target.find('?');
    return html_reply(
        301, page("Moved", "<p>This folder's address ends with a slash.</p>"),
        {{"Location", raw_path + "/" + (query == std::string::npos ? "" : call.request.target.substr(query))}});
  }
  if (answer.file.empty()) {
    return html_reply(404, page("Not found", "<p>No file at <code>" + escape_html(url_path) + "</code>.</p>"));
  }
  Reply reply;
  reply.status = answer.status;
  reply.headers = {{"Cache-Control", answer.immutable ? "public, max-age=31536000, immutable" : "no-cache"},
                   {"X-Content-Type-Options", "nosniff"}};
  if (const auto digest = site_file_digest(db, app_id, version, answer.file)) {
    const std::string etag = "\"" + *digest + "\"";
    reply.headers.emplace_back("ETag", etag);
    if (answer.status == 200 && etag_matches(call.request.header("If-None-Match"), etag)) {
      reply.status = 304;
      return reply;
    }
  }
  reply.file = folder / answer.file;
  return reply;
}

// A running app whose deployment brought a static site serves its files;
// any other app gets a page saying what would run there.
Reply app_reply(const Services& s, const Database& db, const Json& app, const Call& call) {
  const Json& spec = app["spec"];
  const Json& state = app["status"];
  const bool running = state["replicasReady"].get<std::int64_t>() > 0;
  const std::string id = app["metadata"]["id"].get<std::string>();
  const std::int64_t version = state["currentVersion"].get<std::int64_t>();
  const std::filesystem::path folder = site_folder(s.settings.data_dir, id, version);
  if (running && std::filesystem::is_directory(folder)) return site_reply(db, id, version, folder, spec, call);
  return html_reply(
      running ? 200 : 503,
      page(spec.value("name", "") + " — v" + std::to_string(version),
           "<p>Phase <b>" + escape_html(state["phase"].get<std::string>()) + "</b>, " + state["replicasReady"].dump() +
               " of " + spec.value("replicas", Json(1)).dump() + " replicas ready.</p><p>Image <code>" +
               escape_html(spec.value("image", "")) + "</code> (" + escape_html(spec.value("kind", "web")) +
               "). On a real platform the image would run here; this local platform does not run "
               "containers, so it records the request in the app's logs and shows this page.</p>"));
}

}  // namespace

Reply serve_app(const Services& s, const Call& call) {
  const auto started = std::chrono::steady_clock::now();
  const std::string project = call.at("project");
  const std::string name = call.at("app");
  return with_db(s, [&](const Database& db) {
    Json found = nullptr;
    if (db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, project).step()) {
      for (const Json& app : list_apps(db, s.settings, project)) {
        if (app["spec"]["name"] == name) found = app;
      }
    }
    if (found.is_null()) {
      return html_reply(404, page("No such app",
                                  "<p>" + escape_html(name) + " is not deployed in " + escape_html(project) + ".</p>"));
    }
    Reply reply = app_reply(s, db, found, call);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log_request(db, project, name, call.request.method, call.at("rest"), reply.status, elapsed.count() + 1);
    return reply;
  });
}

}  // namespace platform
