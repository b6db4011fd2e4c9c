// What an app's own host answers: the files of a static site, or a page
// saying what would run there; every request becomes a request line of the
// app.
#include <chrono>

#include "activity.hpp"
#include "apps.hpp"
#include "router.hpp"
#include "routes.hpp"
#include "site_serving.hpp"
#include "site_store.hpp"

namespace platform {

namespace {

// The folder redirect keeps the query: /docs?x=1 gets Location /docs/?x=1.
Reply site_reply(const Database& db, const std::string& app_id, std::int64_t version,
                 const std::filesystem::path& folder, const Json& spec, const Request& request,
                 const std::string& url_path) {
  const SiteAnswer answer = resolve_site_path(folder, static_settings(spec), url_path);
  if (answer.add_slash) {
    const std::size_t query = request.target.find('?');
    return html_reply(
        301, page("Moved", "<p>This folder's address ends with a slash.</p>"),
        {{"Location", request.path() + "/" + (query == std::string::npos ? "" : request.target.substr(query))}});
  }
  if (answer.file.empty()) {
    return html_reply(404, page("Not found", "<p>No file at <code>" + escape_html(url_path) + "</code>.</p>"));
  }
  Reply reply;
  reply.status = answer.status;
  // An immutable file may be cached for a year (31536000 seconds); any other file is checked again
  // on each use.
  reply.headers = {{"Cache-Control", answer.immutable ? "public, max-age=31536000, immutable" : "no-cache"},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Accept-Ranges", "bytes"}};
  std::string etag;
  // An ETag is set only when a digest is stored for the file. A matching If-None-Match gives 304
  // with no file, and only for a 200 answer, so a site's own error page keeps its status.
  if (const auto digest = site_file_digest(db, app_id, version, answer.file)) {
    etag = "\"" + *digest + "\"";
    reply.headers.emplace_back("ETag", etag);
    if (answer.status == 200 && etag_matches(request.header("If-None-Match"), etag)) {
      reply.status = 304;
      return reply;
    }
  }
  reply.file = folder / answer.file;
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(reply.file, failed);
  // Only a GET of the file itself has parts; HEAD and error pages ignore Range.
  const std::string range = request.header("Range");
  // When the file's size cannot be read, the file is served whole.
  if (failed || answer.status != 200 || request.method != "GET" || range.empty()) return reply;
  reply.range = plan_range(range, request.header("If-Range"), etag, size);
  // An unsatisfiable range answers 416 with a page instead of the file, and names the full size in
  // Content-Range.
  if (reply.range.kind == RangeAnswer::Kind::unsatisfiable) {
    reply.file.clear();
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    reply.html = page("Range not satisfiable", "<p>The file has " + std::to_string(size) + " bytes.</p>");
  } else if (reply.range.kind == RangeAnswer::Kind::part) {
    reply.status = 206;
    // The range is inclusive: first 100 and length 50 of a 1000-byte file give "bytes
    // 100-149/1000".
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(reply.range.first) + "-" +
                                                    std::to_string(reply.range.first + reply.range.length - 1) + "/" +
                                                    std::to_string(size));
  }
  return reply;
}

// A running app whose deployment brought a static site serves its files;
// any other app gets a page saying what would run there.
Reply app_reply(const Services& s, const Database& db, const Json& app, const Request& request,
                const std::string& url_path) {
  const Json& spec = app["spec"];
  const Json& state = app["status"];
  const bool running = state["replicasReady"].get<std::int64_t>() > 0;
  const std::string id = app["metadata"]["id"].get<std::string>();
  const std::int64_t version = state["currentVersion"].get<std::int64_t>();
  const std::filesystem::path folder = site_folder(s.settings.data_dir, id, version);
  // A site is served only when at least one replica is ready and the current version's folder
  // exists. Otherwise the page answers 200 when replicas are ready, and 503 when none is.
  if (running && std::filesystem::is_directory(folder))
    return site_reply(db, id, version, folder, spec, request, url_path);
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

Reply serve_app(const Services& s, const Request& request, const HostTarget& target) {
  const auto started = std::chrono::steady_clock::now();
  // The path is decoded and joined again before the method is checked, so a broken escape is a 400
  // even for a POST.
  const auto segments = path_segments(request.target);
  if (!segments) throw ApiError(400, "the request path holds a broken percent-escape");
  const std::string url_path = "/" + join_path(*segments);
  if (request.method != "GET" && request.method != "HEAD") {
    return html_reply(405, page("Not allowed", "<p>This app answers GET and HEAD.</p>"), {{"Allow", "GET, HEAD"}});
  }
  return with_db(s, [&](const Database& db) {
    Json found = nullptr;
    if (!target.project.empty() && db.prepare("SELECT 1 FROM projects WHERE id = ?").bind(1, target.project).step()) {
      // When several apps share the name, the last one listed is used. A missing project and a
      // missing app both give the same 404.
      for (const Json& app : list_apps(db, s.settings, target.project)) {
        if (app["spec"]["name"] == target.app) found = app;
      }
    }
    if (found.is_null()) return html_reply(404, page("No such app", "<p>No app is deployed under this name.</p>"));
    Reply reply = app_reply(s, db, found, request, url_path);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Only answers for a found app are logged. One millisecond is added, so even an instant
    // request logs at least 1.
    log_request(db, target.project, target.app, request.method, url_path, reply.status, elapsed.count() + 1);
    return reply;
  });
}

}  // namespace platform
