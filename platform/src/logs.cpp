/*
 * Answers log queries against the log_rows table and writes rows to it. select_from_query and
 * select_from_body turn a request into a LogSelection: a window condition (scope, audit and time)
 * and, for query parameters only, a filter condition. read_page, read_stats and run_sql then read
 * that selection. Every answer carries a cost meter of distinct resource-minute segments and bytes
 * scanned. check_log_budget refuses an account whose bytes in the current hour have reached its
 * budget, and charge_log_budget adds bytes to that hour.
 */
#include "logs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>

#include "crypto.hpp"
#include "store.hpp"

namespace platform {

namespace {

// One hour in nanoseconds. It is both the default look-back of a selection and the bucket size of
// the scan budget.
constexpr std::int64_t kHourNs = 3'600'000'000'000;
// The one node of a local platform.
constexpr const char* kNode = "node-local-1";
// Upper bounds for the `limit` of a page and for the bucket count of the stats.
constexpr std::int64_t kMaxPageRows = 1000;
constexpr std::int64_t kMaxBuckets = 1000;
// A SQL answer is refused, not cut, past either cap, so a caller never
// mistakes part of an answer for the whole. 10,000 rows is more than any
// table a terminal shows; 4 MiB of rows (as JSON) leaves the answer well
// inside the 8 MiB the client accepts from the platform.
constexpr std::size_t kMaxSqlRows = 10'000;
// 4 << 20 is 4,194,304 bytes. It also caps the length of any single SQLite value in run_sql.
constexpr std::size_t kMaxSqlAnswerBytes = 4 << 20;
// Enforced through the progress handler. The clock starts only after the window has been copied.
constexpr auto kSqlTimeLimit = std::chrono::seconds(5);

// The functions a statement may call, each between spaces: reading,
// counting, text, time, arithmetic, JSON and window functions, and attr().
// Left out are those that reach into the library or the file
// (fts3_tokenizer, load_extension, sqlite_offset, sqlite_compileoption_used),
// that only manufacture large values (zeroblob, randomblob), and the
// connection's own counters (changes, last_insert_rowid).
constexpr std::string_view kSqlFunctions =
    " attr count sum total avg min max group_concat"
    " abs coalesce ifnull iif nullif typeof likelihood likely unlikely random"
    " length lower upper trim ltrim rtrim substr substring instr replace like glob"
    " printf format quote hex char unicode"
    " date time datetime julianday strftime unixepoch"
    " round ceil ceiling floor trunc sign mod pi exp ln log log10 log2 pow power sqrt"
    " json json_array json_object json_quote json_extract json_array_length json_type json_valid"
    " json_group_array json_group_object -> ->>"
    " row_number rank dense_rank percent_rank cume_dist ntile lag lead first_value last_value nth_value ";

// A storage segment is one resource's records of one minute: what the cost
// meter counts as listed and fetched.
constexpr const char* kSegment = "coalesce(resource_id, '') || ':' || (created_at / 60000000000)";
// The bytes a row counts for: message length plus attributes length. NULL attributes count 0.
constexpr const char* kBytes = "length(message) + coalesce(length(attributes), 0)";

// The whole text must be one int64: "", "12x" and overflowing values give nothing.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An absent parameter gives the fallback; a present but non-integer one is a 400 that quotes the
// value.
std::int64_t integer_param(const QueryParams& params, const std::string& name, std::int64_t fallback) {
  const auto found = params.find(name);
  if (found == params.end()) return fallback;
  const auto value = parse_integer(found->second);
  if (!value) throw ApiError(400, "`" + name + "` must be an integer, got '" + found->second + "'");
  return *value;
}

std::optional<std::string> text_param(const QueryParams& params, const std::string& name) {
  const auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

// SQLite parameters are numbered in the order the conditions are listed and then in each
// condition's bind order. That order must match the order in which their SQL appears in the
// statement. `first` lets a caller reserve leading slots, as cost_meter does for 1 and 2.
void bind_all(Statement& statement, const std::vector<const Condition*>& conditions, int first = 1) {
  int index = first;
  for (const Condition* condition : conditions) {
    for (const auto& value : condition->binds) {
      std::visit([&](const auto& v) { statement.bind(index++, v); }, value);
    }
  }
}

// Builds the scope part of the window. project and app scopes resolve the project through
// require_project and compare against the value it returns.
Condition scope_condition(const Database& db, const std::string& scope, const std::optional<std::string>& project,
                          const std::optional<std::string>& app, const std::optional<std::string>& resource) {
  Condition condition;
  // The platform scope ignores project, app and resource and selects rows that name a component.
  if (scope == "platform") {
    condition.add("component IS NOT NULL");
    return condition;
  }
  if (scope != "app" && scope != "project") {
    throw ApiError(400, "unknown log scope '" + scope + "' — use app, project or platform");
  }
  if (!project) throw ApiError(400, "a " + scope + " scope needs `scopeId`, the project");
  condition.add("project_id = ?", {require_project(db, *project)});
  // The app scope needs `app` and ignores `resource`. The project scope narrows to a resource only
  // when one is given.
  if (scope == "app") {
    if (!app) throw ApiError(400, "the app scope needs `app`");
    condition.add("app = ?", {*app});
  } else if (resource) {
    condition.add("resource_id = ?", {*resource});
  }
  return condition;
}

// LIKE with the user's text taken literally.
std::string like_pattern(std::string_view text) {
  // Escapes LIKE's wildcards and the escape character, then wraps the text in %. "50%_off" becomes
  // "%50\%\_off%", which the query's ESCAPE '\' clause reads literally.
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// Each plain parameter becomes an exact equality on its column, added in a fixed order so the
// binds line up.
Condition filter_condition(const QueryParams& params) {
  Condition condition;
  for (const auto& [param, column] :
       std::initializer_list<std::pair<const char*, const char*>>{{"level", "level"},
                                                                  {"source", "source"},
                                                                  {"stream", "stream"},
                                                                  {"process", "process"},
                                                                  {"component", "component"},
                                                                  {"nodeId", "node_id"}}) {
    if (const auto value = text_param(params, param)) condition.add(std::string(column) + " = ?", {*value});
  }
  if (const auto instance = text_param(params, "instance")) {
    // An ordinal names a replica; anything else is a full resource id.
    if (const auto ordinal = parse_integer(*instance))
      condition.add("instance = ?", {*ordinal});
    else
      condition.add("resource_id = ?", {*instance});
  }
  // The same pattern is bound twice: once for the message and once for the attributes JSON text.
  if (const auto q = text_param(params, "q")) {
    const std::string pattern = like_pattern(*q);
    condition.add("(message LIKE ? ESCAPE '\\' OR attributes LIKE ? ESCAPE '\\')", {pattern, pattern});
  }
  // A non-integer severityMin is a 400 from integer_param.
  if (params.contains("severityMin")) condition.add("severity >= ?", {integer_param(params, "severityMin", 0)});
  return condition;
}

// Both ends are inclusive. With no until, the window is open toward the present.
void add_window(Condition& condition, std::int64_t since, const std::optional<std::int64_t>& until) {
  condition.add("created_at >= ?", {since});
  if (until) condition.add("created_at <= ?", {*until});
}

// Joins the conditions' SQL with AND in the order given, which is the order bind_all must use.
std::string where(const std::vector<const Condition*>& conditions) {
  std::string sql;
  for (const Condition* condition : conditions) sql += (sql.empty() ? "" : " AND ") + condition->sql;
  return sql;
}

// Segments the window holds, and those (with their bytes) read from `from` on.
Json cost_meter(const Database& db, const Condition& window, std::int64_t from) {
  // Segments are counted over every row of the window. Only rows at or after `from` count as
  // fetched, and only their bytes are summed.
  Statement statement =
      db.prepare(std::string("SELECT count(DISTINCT seg), count(DISTINCT CASE WHEN created_at >= ? THEN seg END), "
                             "coalesce(sum(CASE WHEN created_at >= ? THEN bytes END), 0) FROM (SELECT created_at, ") +
                 kSegment + " AS seg, " + kBytes + " AS bytes FROM log_rows WHERE " + window.sql + ")");
  // Slots 1 and 2 are the two `from` comparisons in the outer SELECT, so the window's binds start
  // at 3.
  statement.bind(1, from).bind(2, from);
  bind_all(statement, {&window}, 3);
  statement.step();
  // The count columns come back as integers, so an empty window gives 0 for all three.
  return Json{{"segmentsListed", statement.integer(0)},
              {"segmentsFetched", statement.integer(1)},
              {"bytesScanned", statement.integer(2)},
              {"partial", false}};
}

// A cursor is base64url of "created_at:id", the sort key of the last row a page returned.
std::string encode_cursor(std::int64_t created_at, std::int64_t id) {
  return base64url(std::to_string(created_at) + ":" + std::to_string(id));
}

// A cursor that fails to decode, has no colon, or has non-integer halves is refused with the same
// 400.
std::pair<std::int64_t, std::int64_t> decode_cursor(const std::string& cursor) {
  const auto text = base64url_decode(cursor);
  const std::size_t colon = text ? text->find(':') : std::string::npos;
  if (colon != std::string::npos) {
    const auto created_at = parse_integer(std::string_view(*text).substr(0, colon));
    const auto id = parse_integer(std::string_view(*text).substr(colon + 1));
    if (created_at && id) return {*created_at, *id};
  }
  throw ApiError(400, "bad cursor — pass the cursor of a previous page unchanged");
}

// A NULL column becomes JSON null; otherwise the value is read as an integer or as text, as the
// caller says.
Json optional_json(const Statement& row, int column, bool is_integer) {
  if (row.is_null(column)) return nullptr;
  return is_integer ? Json(row.integer(column)) : Json(row.text(column));
}

// The column indices follow the SELECT list in read_page. The id is sent as a string, which
// read_page parses back with stoll to build the next cursor.
Json row_json(const Statement& row) {
  Json attributes = nullptr;
  // Stored attributes are parsed without exceptions.
  if (!row.is_null(14)) attributes = Json::parse(row.text(14), nullptr, false);
  return Json{{"id", std::to_string(row.integer(0))},
              {"createdAt", row.integer(1)},
              {"tsOrigin", optional_json(row, 2, true)},
              {"tsObserved", row.integer(3)},
              {"level", row.text(4)},
              {"severityNumber", row.integer(5)},
              {"source", optional_json(row, 6, false)},
              {"stream", optional_json(row, 7, false)},
              {"process", optional_json(row, 8, false)},
              {"instance", optional_json(row, 9, true)},
              {"resourceId", optional_json(row, 10, false)},
              {"component", optional_json(row, 11, false)},
              {"nodeId", optional_json(row, 12, false)},
              {"message", row.text(13)},
              {"attributes", attributes},
              {"traceId", optional_json(row, 15, false)},
              {"spanId", optional_json(row, 16, false)}};
}

// attr(attributes, 'key'): one extracted field, typed as it was extracted.
void attr_function(sqlite3_context* context, int, sqlite3_value** args) {
  // Implements attr(). Both arguments must be non-NULL, and the first must parse to a JSON object
  // holding the key with a non-null value; otherwise the result is SQL NULL.
  const auto* text = sqlite3_value_text(args[0]);
  const auto* key = sqlite3_value_text(args[1]);
  if (text == nullptr || key == nullptr) return sqlite3_result_null(context);
  const Json attributes = Json::parse(reinterpret_cast<const char*>(text), nullptr, false);
  const auto found = attributes.is_object() ? attributes.find(reinterpret_cast<const char*>(key)) : attributes.end();
  if (!attributes.is_object() || found == attributes.end() || found->is_null()) return sqlite3_result_null(context);
  // An integer stays an int64 and any other number becomes a double. A boolean becomes 1 or 0.
  if (found->is_number_integer()) return sqlite3_result_int64(context, found->get<std::int64_t>());
  if (found->is_number()) return sqlite3_result_double(context, found->get<double>());
  if (found->is_boolean()) return sqlite3_result_int(context, found->get<bool>() ? 1 : 0);
  // A string yields its contents without quotes. An array or object yields its JSON text: for
  // {"user":{"id":3}}, attr(attributes, 'user') is '{"id":3}'.
  const std::string value = found->is_string() ? found->get<std::string>() : found->dump();
  // SQLITE_TRANSIENT makes SQLite copy the value before the local string is destroyed.
  sqlite3_result_text64(context, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Once the window is copied, a statement may only read the `logs` table and
// call the listed functions: every write, pragma, attach, every other table
// and every other function is refused by the database itself.
// `stored_tables` names the tables of the file: a read that SQLite reports
// without a schema (count(*), a CTE) is allowed only when it is not one of
// them.
int read_logs_only(void* stored_tables, int action, const char* table, const char* function, const char* database,
                   const char*) {
  // SQLite consults this callback while preparing each statement. SQLITE_DENY fails the prepare
  // with SQLITE_AUTH, which sql_error turns into a 400.
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (function == nullptr) return SQLITE_DENY;
      // The name is searched with a space on each side, so "count" matches " count " but a
      // fragment such as "coun" never matches.
      return kSqlFunctions.find(" " + std::string(function) + " ") != std::string_view::npos ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_READ:
      if (table == nullptr) return SQLITE_DENY;
      // A read that names a database is allowed only for the temp schema's logs table.
      if (database != nullptr)
        return std::strcmp(database, "temp") == 0 && std::strcmp(table, "logs") == 0 ? SQLITE_OK : SQLITE_DENY;
      // A read without a database name is refused when it names a table of the file, or one of the
      // three schema table names added in run_sql.
      return static_cast<const std::set<std::string>*>(stored_tables)->contains(table) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// Called by SQLite every 10,000 virtual machine steps. A nonzero return interrupts the statement
// with SQLITE_INTERRUPT.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

// Maps each SQLite storage class to a JSON value of the same kind.
Json column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_NULL:
      return nullptr;
    // Blobs become base64url text, because JSON has no binary type.
    case SQLITE_BLOB:
      return base64url(std::string(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    // Text is copied using its byte count rather than stopping at a NUL.
    default:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }
}

// Turns the connection's last error into a 400. Timeouts, authorizer refusals and oversized values
// each get their own guidance.
[[noreturn]] void sql_error(sqlite3* db) {
  if (sqlite3_errcode(db) == SQLITE_INTERRUPT) {
    throw ApiError(400, "the statement ran longer than 5 s — narrow the window or simplify it");
  }
  if (sqlite3_errcode(db) == SQLITE_AUTH) {
    throw ApiError(400, std::string("SQL: ") + sqlite3_errmsg(db) +
                            " — a statement here only reads the table `logs` (SELECT or WITH) and calls functions "
                            "that read values");
  }
  if (sqlite3_errcode(db) == SQLITE_TOOBIG) {
    throw ApiError(400, std::string("SQL: ") + sqlite3_errmsg(db) + " — a value here holds at most " +
                            std::to_string(kMaxSqlAnswerBytes >> 20) + " MiB");
  }
  throw ApiError(400, std::string("SQL: ") + sqlite3_errmsg(db));
}

// Integer division gives the hour index since the epoch: 7,200,000,000,000 ns is hour 2.
std::int64_t hour_of(std::int64_t now) { return now / kHourNs; }

}  // namespace

// A condition whose SQL is exactly "1" takes the first clause as it is; later clauses are joined
// with AND. The values are appended in the same order as their placeholders.
void Condition::add(std::string clause, std::vector<std::variant<std::int64_t, std::string>> values) {
  sql = sql == "1" ? std::move(clause) : sql + " AND " + clause;
  for (auto& value : values) binds.push_back(std::move(value));
}

// Matching is exact and case-sensitive. "info", an unknown level and "WARN" all get 9; line_row
// lowercases JSON levels before they get here.
std::int64_t severity_of(std::string_view level) {
  if (level == "trace") return 1;
  if (level == "debug") return 5;
  if (level == "warn" || level == "warning") return 13;
  if (level == "error" || level == "err") return 17;
  if (level == "fatal" || level == "crit" || level == "critical") return 21;
  return 9;
}

// Builds a row for a container line: source is "container" and the node is the local one. No
// component is set here.
LogRow container_row(std::int64_t at, const std::string& project, const std::string& app, const std::string& resource,
                     const std::string& process, std::int64_t instance, const std::string& stream,
                     const std::string& level, const std::string& message, Json attributes) {
  LogRow row;
  row.created_at = at;
  row.project = project;
  row.app = app;
  row.resource = resource;
  row.level = level;
  row.source = "container";
  row.stream = stream;
  row.process = process;
  row.instance = instance;
  row.node = kNode;
  row.message = message;
  row.attributes = std::move(attributes);
  return row;
}

// Builds a row for a platform component. Only the component, the level, the message and the local
// node are set. The project, app and container fields are left at their defaults.
LogRow platform_row(std::int64_t at, const std::string& component, const std::string& level, const std::string& message,
                    Json attributes) {
  LogRow row;
  row.created_at = at;
  row.level = level;
  row.component = component;
  row.node = kNode;
  row.message = message;
  row.attributes = std::move(attributes);
  return row;
}

void append_log(const Database& db, const LogRow& row) {
  // ts_origin repeats created_at. ts_observed is the later of created_at and the current time, so
  // it is never before the record's own time. The severity is derived from the level, and null
  // attributes are stored as NULL.
  db.prepare(
        "INSERT INTO log_rows(created_at, ts_origin, ts_observed, project_id, app, resource_id, level, severity, "
        "source, "
        "stream, process, instance, component, node_id, message, attributes, trace_id, audit) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, row.created_at)
      .bind(2, row.created_at)
      .bind(3, std::max(row.created_at, now_ns()))
      .bind(4, row.project)
      .bind(5, row.app)
      .bind(6, row.resource)
      .bind(7, row.level)
      .bind(8, severity_of(row.level))
      .bind(9, row.source)
      .bind(10, row.stream)
      .bind(11, row.process)
      .bind(12, row.instance)
      .bind(13, row.component)
      .bind(14, row.node)
      .bind(15, row.message)
      .bind(16, row.attributes.is_null() ? std::nullopt : std::optional<std::string>(row.attributes.dump()))
      .bind(17, row.trace_id)
      .bind(18, std::int64_t{row.audit ? 1 : 0})
      .run();
}

// `scope` is required. The window gathers scope, audit and time conditions, while the other
// parameters go into a separate filter condition. The cost meter reads only the window, so filters
// do not change the bytes counted.
LogSelection select_from_query(const Database& db, const QueryParams& params, std::int64_t now) {
  const auto scope = text_param(params, "scope");
  if (!scope) throw ApiError(400, "`scope` is required: app, project or platform");
  LogSelection selection;
  selection.window = scope_condition(db, *scope, text_param(params, "scopeId"), text_param(params, "app"),
                                     text_param(params, "resource"));
  // Only the exact text "true" excludes audit rows.
  if (text_param(params, "excludeAudit") == "true") selection.window.add("audit = 0");
  // `since` defaults to one hour before now. `until` is set only when the parameter is present.
  selection.since = integer_param(params, "since", now - kHourNs);
  if (params.contains("until")) selection.until = integer_param(params, "until", now);
  add_window(selection.window, selection.since, selection.until);
  selection.filters = filter_condition(params);
  return selection;
}

// Selects from a JSON body. The result has a window only and no filters. Keys that are missing or
// not strings count as absent.
LogSelection select_from_body(const Database& db, const Json& body, std::int64_t now) {
  if (!body.is_object()) throw ApiError(400, "the request body must be a JSON object");
  const auto text = [&](const char* name) -> std::optional<std::string> {
    if (body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
    return std::nullopt;
  };
  const auto instant = [&](const char* name) -> std::optional<std::int64_t> {
    // An absent or null instant means no bound, and any other non-integer value is a 400.
    if (!body.contains(name) || body[name].is_null()) return std::nullopt;
    if (!body[name].is_number_integer()) throw ApiError(400, std::string("`") + name + "` must be an integer");
    return body[name].get<std::int64_t>();
  };
  std::string scope = text("scope").value_or("");
  // Any scope other than "platform" is replaced: it becomes app when an `app` string is given and
  // project otherwise.
  if (scope != "platform") scope = text("app") ? "app" : "project";
  LogSelection selection;
  selection.window = scope_condition(db, scope, text("scopeId"), text("app"), text("resource"));
  selection.since = instant("since").value_or(now - kHourNs);
  selection.until = instant("until");
  add_window(selection.window, selection.since, selection.until);
  return selection;
}

// Returns newest-first pages of at most `limit` rows (default 200, from 1 to 1000). It asks for
// one extra row to learn whether another page follows.
LogPage read_page(const Database& db, const LogSelection& selection, const QueryParams& params) {
  const std::int64_t limit = integer_param(params, "limit", 200);
  if (limit < 1 || limit > kMaxPageRows) {
    throw ApiError(400, "`limit` must be between 1 and " + std::to_string(kMaxPageRows));
  }
  Condition position;
  std::optional<std::int64_t> scan_start;
  if (const auto cursor = text_param(params, "cursor")) {
    const auto [created_at, id] = decode_cursor(*cursor);
    // Keyset paging that matches ORDER BY created_at DESC, id DESC. It continues strictly after
    // the cursor's row, including rows that share its timestamp but have a smaller id.
    position.add("(created_at < ? OR (created_at = ? AND id < ?))", {created_at, created_at, id});
    scan_start = created_at;
  }
  Statement rows = db.prepare(
      "SELECT id, created_at, ts_origin, ts_observed, level, severity, source, stream, process, instance, resource_id, "
      "component, node_id, message, attributes, trace_id, span_id FROM log_rows WHERE " +
      where({&selection.window, &selection.filters, &position}) + " ORDER BY created_at DESC, id DESC LIMIT ?");
  bind_all(rows, {&selection.window, &selection.filters, &position});
  // The LIMIT placeholder comes after every bind of the three conditions. With 3 window binds, 1
  // filter bind and 3 cursor binds, it is slot 8.
  rows.bind(
      static_cast<int>(selection.window.binds.size() + selection.filters.binds.size() + position.binds.size() + 1),
      limit + 1);
  LogPage page;
  // oldest stays at `since` when the page holds every remaining row. Otherwise it becomes the time
  // of the last row returned, which limits the bytes counted as fetched.
  std::int64_t oldest = selection.since;
  while (rows.step()) {
    // Reaching the extra row means more remain: the cursor names the last row kept, and the extra
    // row is discarded.
    if (static_cast<std::int64_t>(page.rows.size()) == limit) {
      page.next_cursor = encode_cursor(page.rows.back()["createdAt"].get<std::int64_t>(),
                                       std::stoll(page.rows.back()["id"].get<std::string>()));
      oldest = page.rows.back()["createdAt"].get<std::int64_t>();
      break;
    }
    page.rows.push_back(row_json(rows));
  }
  // The meter lists segments of the window up to the cursor time and counts as fetched only those
  // from oldest on.
  Condition scanned = selection.window;
  if (scan_start) scanned.add("created_at <= ?", {*scan_start});
  page.meta = cost_meter(db, scanned, oldest);
  return page;
}

// Builds a histogram of `limit` buckets (default 60, from 1 to 1000) over since to until, plus
// per-value counts for five columns. Both honour the filters.
Json read_stats(const Database& db, const LogSelection& selection, const QueryParams& params, std::int64_t now) {
  const std::int64_t buckets = integer_param(params, "limit", 60);
  if (buckets < 1 || buckets > kMaxBuckets) {
    throw ApiError(400, "the bucket count must be between 1 and " + std::to_string(kMaxBuckets));
  }
  const std::int64_t until = selection.until.value_or(now);
  if (until <= selection.since) throw ApiError(400, "the window is empty: `until` must come after `since`");
  // The width is rounded up and is at least 1 ns. 3,600,000,000,000 ns over 60 buckets gives
  // 60,000,000,000; a 100 ns span over 60 buckets gives 2.
  const std::int64_t width = std::max<std::int64_t>(1, (until - selection.since + buckets - 1) / buckets);

  Condition bounded = selection.window;
  bounded.add("created_at <= ?", {until});
  const std::string rows_where = where({&bounded, &selection.filters});
  Statement counts =
      db.prepare("SELECT (created_at - ?) / ?, count(*) FROM log_rows WHERE " + rows_where + " GROUP BY 1");
  counts.bind(1, selection.since).bind(2, width);
  bind_all(counts, {&bounded, &selection.filters}, 3);
  std::vector<std::int64_t> totals(static_cast<std::size_t>(buckets), 0);
  std::int64_t total = 0;
  while (counts.step()) {
    // A row exactly at `until` can compute an index equal to the bucket count. For example, a 120
    // ns span with width 2 gives 60, which is clamped into the last bucket.
    const std::int64_t bucket = std::clamp<std::int64_t>(counts.integer(0), 0, buckets - 1);
    totals[static_cast<std::size_t>(bucket)] += counts.integer(1);
    total += counts.integer(1);
  }
  Json histogram = Json::array();
  for (std::int64_t i = 0; i < buckets; ++i) {
    const std::int64_t start = selection.since + i * width;
    // Each bucket's end is capped at `until`, so with rounded-up widths the last buckets can be
    // short or have since equal to until.
    histogram.push_back(
        {{"since", start}, {"until", std::min(start + width, until)}, {"total", totals[static_cast<std::size_t>(i)]}});
  }
  Json facets = Json::object();
  for (const auto& [facet, column] :
       std::initializer_list<std::pair<const char*, const char*>>{{"level", "level"},
                                                                  {"source", "source"},
                                                                  {"stream", "stream"},
                                                                  {"process", "process"},
                                                                  {"resource", "resource_id"}}) {
    // Each facet counts the non-NULL values of its column. It reuses the bounded window and
    // filters, so its binds start at slot 1.
    Statement values = db.prepare(std::string("SELECT ") + column + ", count(*) FROM log_rows WHERE " + rows_where +
                                  " AND " + column + " IS NOT NULL GROUP BY 1");
    bind_all(values, {&bounded, &selection.filters});
    Json counted = Json::object();
    while (values.step()) counted[values.text(0)] = values.integer(1);
    facets[facet] = std::move(counted);
  }
  // The meter uses `since` as its `from`, so every listed segment also counts as fetched.
  return Json{{"since", selection.since}, {"until", until},   {"total", total},
              {"buckets", histogram},     {"facets", facets}, {"meta", cost_meter(db, bounded, selection.since)}};
}

// Runs one caller-written statement against a private copy of the window, and only after every
// restriction is in place. The database opens read-only, and the copy lives in an in-memory temp
// table named logs.
Json run_sql(const std::filesystem::path& file, const LogSelection& selection, const std::string& sql) {
  const Database db(file, Database::Access::read_only);
  // The temp table renames the stored columns. It also adds a `time` column: created_at as UTC
  // text with milliseconds.
  db.exec(
      "PRAGMA temp_store = MEMORY;"
      "CREATE TEMP TABLE logs(id TEXT, ts INTEGER, ts_origin INTEGER, ts_observed INTEGER, time TEXT, level TEXT, "
      "severity INTEGER, source TEXT, stream TEXT, process TEXT, instance INTEGER, resource TEXT, component TEXT, "
      "node TEXT, message TEXT, attributes TEXT, trace_id TEXT, span_id TEXT)");
  // The copy runs before the authorizer is installed, so this read of main.log_rows is not subject
  // to read_logs_only.
  Statement copy = db.prepare(
      "INSERT INTO temp.logs SELECT CAST(id AS TEXT), created_at, ts_origin, ts_observed, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', created_at / 1000000000.0, 'unixepoch'), level, severity, source, stream, "
      "process, instance, resource_id, component, node_id, message, attributes, trace_id, span_id "
      "FROM main.log_rows WHERE " +
      selection.window.sql);
  bind_all(copy, {&selection.window});
  copy.run();
  // The user's statement reads only the copy, so listed and fetched are both every segment copied.
  Statement meter = db.prepare(
      "SELECT count(DISTINCT coalesce(resource, '') || ':' || (ts / 60000000000)), "
      "coalesce(sum(length(message) + coalesce(length(attributes), 0)), 0) FROM temp.logs");
  meter.step();
  const Json meta{{"segmentsListed", meter.integer(0)},
                  {"segmentsFetched", meter.integer(0)},
                  {"bytesScanned", meter.integer(1)},
                  {"partial", false}};

  // Names every table, index, view and trigger in the file. The authorizer uses this set to refuse
  // unqualified reads of them.
  std::set<std::string> stored_tables;
  for (Statement names = db.prepare("SELECT name FROM main.sqlite_master"); names.step();)
    stored_tables.insert(names.text(0));
  stored_tables.insert("sqlite_master");
  stored_tables.insert("sqlite_schema");
  stored_tables.insert("sqlite_temp_master");

  sqlite3* handle = db.handle();
  // From here on the connection refuses writes, and the temp table can no longer change.
  db.exec("PRAGMA query_only = 1");
  // attr is registered as deterministic with two arguments; it is also one of the functions the
  // authorizer allows.
  if (sqlite3_create_function(handle, "attr", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, attr_function, nullptr,
                              nullptr) != SQLITE_OK) {
    sql_error(handle);
  }
  // No value can be larger than the whole answer may be.
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxSqlAnswerBytes));
  auto deadline = std::chrono::steady_clock::now() + kSqlTimeLimit;
  // The deadline is checked every 10,000 virtual machine steps.
  sqlite3_progress_handler(handle, 10'000, past_deadline, &deadline);
  // Installed last, so the setup statements above are not checked. Every statement prepared after
  // this line is.
  sqlite3_set_authorizer(handle, read_logs_only, &stored_tables);

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // tail points just past the first statement. Text that is empty or holds only whitespace or
  // comments leaves raw null.
  if (sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    sql_error(handle);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
  if (!statement) throw ApiError(400, "the statement is empty");
  sqlite3_stmt* second = nullptr;
  // Preparing the rest finds any second statement. Trailing whitespace or comments give no
  // statement, and a prepare error there also counts as more text.
  const int rest = sqlite3_prepare_v2(handle, tail, -1, &second, nullptr);
  const bool more = second != nullptr || rest != SQLITE_OK;
  sqlite3_finalize(second);
  if (more) throw ApiError(400, "one statement at a time — remove everything after the first `;`");
  // A last check after the authorizer: the prepared statement must not write to the database.
  if (sqlite3_stmt_readonly(statement.get()) == 0)
    throw ApiError(400, "only reading statements run here: SELECT or WITH");

  Json columns = Json::array();
  const int count = sqlite3_column_count(statement.get());
  for (int i = 0; i < count; ++i) columns.push_back(sqlite3_column_name(statement.get(), i));
  Json rows = Json::array();
  std::size_t answer_bytes = 0;
  for (;;) {
    const int result = sqlite3_step(statement.get());
    if (result == SQLITE_DONE) break;
    if (result != SQLITE_ROW) sql_error(handle);
    // The check runs only when a further row arrives, so an answer of exactly 10,000 rows passes.
    // One more row refuses the whole answer instead of returning part of it.
    if (rows.size() == kMaxSqlRows) {
      throw ApiError(400, "the answer has more than " + std::to_string(kMaxSqlRows) +
                              " rows — add a LIMIT or aggregate (count, GROUP BY)");
    }
    Json row = Json::object();
    // Column names become object keys, so a later column with the same name replaces an earlier
    // one in that row.
    for (int i = 0; i < count; ++i)
      row[columns[static_cast<std::size_t>(i)].get<std::string>()] = column_value(statement.get(), i);
    // Size is counted as compact JSON with invalid UTF-8 replaced, summed over the rows so far.
    answer_bytes += row.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    if (answer_bytes > kMaxSqlAnswerBytes) {
      throw ApiError(400, "the answer is larger than " + std::to_string(kMaxSqlAnswerBytes >> 20) +
                              " MiB — select fewer columns or rows (LIMIT, substr)");
    }
    rows.push_back(std::move(row));
  }
  return Json{{"columns", columns}, {"rows", rows}, {"meta", meta}};
}

// A budget of 0 or less means no limit. An account with no row for the current hour passes. The
// check only reads, and charging is separate.
void check_log_budget(const Database& db, const std::string& account, std::int64_t budget, std::int64_t now) {
  if (budget <= 0) return;
  Statement spent = db.prepare("SELECT spent FROM log_budget WHERE account = ? AND hour = ?");
  spent.bind(1, account).bind(2, hour_of(now));
  // Refuses once the bytes spent this hour reach the budget, with a 429 and the code
  // budget_exhausted.
  if (spent.step() && spent.integer(0) >= budget) {
    throw ApiError(429,
                   "log scan budget spent: " + std::to_string(spent.integer(0)) + " of " + std::to_string(budget) +
                       " bytes this hour — narrow the window or wait for the next hour",
                   "budget_exhausted");
  }
}

// Upserts the account's row for the current hour: 3,000 bytes spent plus a 500-byte charge leaves
// 3,500. A new hour starts from zero.
void charge_log_budget(const Database& db, const std::string& account, std::int64_t bytes, std::int64_t now) {
  db.prepare(
        "INSERT INTO log_budget(account, hour, spent) VALUES(?, ?, ?) "
        "ON CONFLICT(account, hour) DO UPDATE SET spent = spent + excluded.spent")
      .bind(1, account)
      .bind(2, hour_of(now))
      .bind(3, bytes)
      .run();
}

}  // namespace platform
