// Routes of the log store: rows, statistics and read-only SQL.

#include "logs.hpp"
#include "routes.hpp"

namespace platform {

namespace {

// The query string without `cursor`, for the link to the next page; the
// cursor goes first so that a reader can take it up to the next `&`.
std::string next_link(const std::string& target, const std::string& cursor) {
  // Example: target "/v1/logs?limit=5&cursor=abc&app=x" with cursor "def" gives
  // "</v1/logs?cursor=def&limit=5&app=x>; rel=\"next\""; with no `?`, substr(0, npos) keeps the
  // whole target.
  const std::size_t question = target.find('?');
  std::string link = target.substr(0, question) + "?cursor=" + cursor;
  if (question != std::string::npos) {
    std::string_view rest = std::string_view(target).substr(question + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      // Empty parts from "&&" or a trailing `&` are dropped, as is every old cursor.
      if (!part.starts_with("cursor=") && !part.empty()) link += "&" + std::string(part);
      // After the last `&`-less part, rest becomes empty and the loop ends.
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  return "<" + link + ">; rel=\"next\"";
}

}  // namespace

void add_log_routes(Routes& routes, const Services& s) {
  route(routes, "GET", "/v1/logs", Guard::bearer, "Log rows, newest first", [s](Call& call) {
    const std::int64_t now = now_ns();
    // The budget is checked, the page read and the bytes scanned charged all under one hold of the
    // lock, with one `now` for all three.
    const LogPage found = with_db(s, [&](const Database& db) {
      check_log_budget(db, call.principal.account, s.settings.log_budget_bytes, now);
      LogPage page = read_page(db, select_from_query(db, call.query(), now), call.query());
      charge_log_budget(db, call.principal.account, page.meta["bytesScanned"].get<std::int64_t>(), now);
      return page;
    });
    Reply reply = json_reply(found.rows);
    // The rows are the body, so the page's meta travels as JSON in a header.
    reply.headers.emplace_back("x-tovak-log-meta", found.meta.dump());
    // A link header appears only when read_page gave a next cursor.
    if (found.next_cursor) reply.headers.emplace_back("link", next_link(call.request.target, *found.next_cursor));
    return reply;
  });
  route(routes, "GET", "/v1/logs/stats", Guard::bearer, "Histogram and facets of a window", [s](Call& call) {
    const std::int64_t now = now_ns();
    return json_reply(with_db(s, [&](const Database& db) {
      check_log_budget(db, call.principal.account, s.settings.log_budget_bytes, now);
      Json stats = read_stats(db, select_from_query(db, call.query(), now), call.query(), now);
      charge_log_budget(db, call.principal.account, stats["meta"]["bytesScanned"].get<std::int64_t>(), now);
      return stats;
    }));
  });
  route(routes, "POST", "/v1/logs/query", Guard::bearer, "Read-only SQL over a window; the table is `logs`",
        [s](Call& call) {
          const Json body = call.body();
          // The body must be an object whose `sql` is a string; anything else is 400 before the
          // budget is touched.
          if (!body.is_object() || !body.contains("sql") || !body["sql"].is_string())
            throw ApiError(400, "`sql` is required");
          const std::int64_t now = now_ns();
          // The budget check and the selection happen under the lock, which is released before the
          // SQL runs.
          const LogSelection selection = with_db(s, [&](const Database& db) {
            check_log_budget(db, call.principal.account, s.settings.log_budget_bytes, now);
            return select_from_body(db, body, now);
          });
          // Runs on its own read-only connection, beside the writers.
          Json answer = run_sql(s.store.file(), selection, body["sql"].get<std::string>());
          // The charge uses the bytesScanned run_sql reported, in a second hold of the lock.
          with_db(s, [&](const Database& db) {
            charge_log_budget(db, call.principal.account, answer["meta"]["bytesScanned"].get<std::int64_t>(), now);
          });
          return json_reply(std::move(answer));
        });
}

}  // namespace platform
