/*
 * Writes made-up log rows for running apps. Each call of generate_activity reads the apps table
 * afresh and gives every ready replica of a web or static app one random request line and every
 * worker replica one job line, all stamped with the given time; other kinds get nothing.
 * write_request turns a request into a container row whose level, stream and message follow from
 * its status and duration, and log_request sends a request that really reached an app through that
 * same path. Apart from the database, the only state carried between calls is the caller's random
 * engine.
 */
#include "activity.hpp"

#include <array>

#include "common.hpp"
#include "crypto.hpp"
#include "logs.hpp"

namespace platform {

namespace {

struct Request {
  std::string method;
  std::string path;
  int status;
  std::int64_t duration_ms;
};

// One replica of an app; ordinal runs from 0 to replicas_ready - 1, and kind is "web" when the
// spec names none.
struct Replica {
  std::string project;
  std::string app;
  std::string kind;
  std::int64_t version;
  std::int64_t ordinal;
};

// App "shop" at version 3, ordinal 1, gives "pod-shop-v3-1".
std::string pod(const Replica& replica) {
  return "pod-" + replica.app + "-v" + std::to_string(replica.version) + "-" + std::to_string(replica.ordinal);
}

void write_request(const Database& db, const Replica& replica, const Request& request, std::int64_t now) {
  // Status wins over slowness: a 500 that took 700 ms is an error, a 200 that took 700 ms a
  // warning, and anything else info.
  const bool slow = request.duration_ms >= 500;
  const std::string level = request.status >= 500 ? "error" : slow ? "warn" : "info";
  std::string message = "method=" + request.method + " path=" + request.path +
                        " status=" + std::to_string(request.status) +
                        " duration_ms=" + std::to_string(request.duration_ms);
  // The suffix follows the same precedence as the level, so a slow 500 gets only the timeout text.
  if (request.status >= 500)
    message += " msg=\"upstream timed out\"";
  else if (slow)
    message += " msg=\"slow request\"";
  // Only kind "static" keeps its own container name; every other kind is logged as "web", and
  // server errors go to stderr.
  LogRow row =
      container_row(now, replica.project, replica.app, pod(replica), replica.kind == "static" ? "static" : "web",
                    replica.ordinal, request.status >= 500 ? "stderr" : "stdout", level, message,
                    Json{{"method", request.method},
                         {"path", request.path},
                         {"status", request.status},
                         {"duration_ms", request.duration_ms}});
  // Each request gets a fresh trace id of at most 32 hex characters, made from 8 random bytes.
  row.trace_id = sha256_hex(random_bytes(8)).substr(0, 32);
  append_log(db, row);
}

Request random_request(const std::string& kind, std::mt19937_64& random) {
  static const std::array<const char*, 6> kAppPaths{"/",        "/api/items", "/api/items/42",
                                                    "/healthz", "/login",     "/static/app.js"};
  static const std::array<const char*, 4> kSitePaths{"/index.html", "/style.css", "/about.html", "/favicon.ico"};
  std::uniform_int_distribution<int> percent(0, 99);
  // A rate of 1/35 gives a mean latency of 35 ms.
  std::exponential_distribution<double> latency(1.0 / 35.0);
  Request request;
  if (kind == "static") {
    request.path = kSitePaths[std::uniform_int_distribution<std::size_t>(0, kSitePaths.size() - 1)(random)];
    request.method = "GET";
  } else {
    request.path = kAppPaths[std::uniform_int_distribution<std::size_t>(0, kAppPaths.size() - 1)(random)];
    // /login is always a POST and /api/items a POST on 30 of 100 draws. Because of the short
    // circuit, percent is drawn only for /api/items, which shifts the random sequence for the
    // draws that follow.
    request.method =
        request.path == "/login" || (request.path == "/api/items" && percent(random) < 30) ? "POST" : "GET";
  }
  const int roll = percent(random);
  // Rolls 0 to 2 give 500 (3%), 3 to 7 give 404 (5%), and the other 92 give 200.
  request.status = roll < 3 ? 500 : roll < 8 ? 404 : 200;
  // The exponential draw is cut to whole milliseconds, and the added 1 keeps every duration at 1
  // ms or more.
  request.duration_ms = 1 + static_cast<std::int64_t>(latency(random));
  // 4% of requests get 600 ms more, which always crosses the 500 ms threshold, so they log as
  // warnings unless their status is 500.
  if (percent(random) < 4) request.duration_ms += 600;
  return request;
}

}  // namespace

void generate_activity(const Database& db, std::int64_t now, std::mt19937_64& random) {
  // Only apps with at least one ready replica are read, and each contributes one Replica per ready
  // ordinal.
  Statement rows = db.prepare(
      "SELECT project_id, name, json_extract(spec, '$.kind'), current_version, replicas_ready FROM apps "
      "WHERE phase IN ('Running', 'Scaling', 'Starting') AND replicas_ready > 0");
  std::vector<Replica> replicas;
  while (rows.step()) {
    for (std::int64_t ordinal = 0; ordinal < rows.integer(4); ++ordinal) {
      replicas.push_back({rows.text(0), rows.text(1), rows.optional_text(2).value_or("web"), rows.integer(3), ordinal});
    }
  }
  // All rows are gathered before any log is appended, so the query has been stepped to its end
  // before the writes start.
  for (const Replica& replica : replicas) {
    if (replica.kind == "web" || replica.kind == "static") {
      write_request(db, replica, random_request(replica.kind, random), now);
    } else if (replica.kind == "worker") {
      // Job ids fall in 1000 to 9999 and durations in 5 to 400 ms; worker lines are always info on
      // stdout.
      const std::int64_t job = std::uniform_int_distribution<std::int64_t>(1000, 9999)(random);
      const std::int64_t duration = std::uniform_int_distribution<std::int64_t>(5, 400)(random);
      append_log(db, container_row(
                         now, replica.project, replica.app, pod(replica), "worker", replica.ordinal, "stdout", "info",
                         "job=send-email id=" + std::to_string(job) + " duration_ms=" + std::to_string(duration),
                         Json{{"job", "send-email"}, {"id", job}, {"duration_ms", duration}}));
    }
  }
}

void log_request(const Database& db, const std::string& project, const std::string& app, const std::string& method,
                 const std::string& path, int status, std::int64_t duration_ms) {
  Statement row =
      db.prepare("SELECT json_extract(spec, '$.kind'), current_version FROM apps WHERE project_id = ? AND name = ?");
  row.bind(1, project).bind(2, app);
  // A project and app pair that is not in the table is dropped without a log line.
  if (!row.step()) return;
  // A real request is always credited to replica 0 at the app's current version and stamped with
  // the current time.
  write_request(db, Replica{project, app, row.optional_text(0).value_or("web"), row.integer(1), 0},
                Request{method, path, status, duration_ms}, now_ns());
}

}  // namespace platform
