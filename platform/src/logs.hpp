// The log store: rows written by the reconciler, the activity of running
// apps and the API's audit trail; read back as pages, histograms and
// read-only SQL over one scope and window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common.hpp"
#include "database.hpp"

namespace platform {

struct LogRow {
  std::int64_t created_at = 0;
  std::optional<std::string> project;
  std::optional<std::string> app;
  std::optional<std::string> resource;
  std::string level = "info";
  std::optional<std::string> source;
  std::optional<std::string> stream;
  std::optional<std::string> process;
  std::optional<std::int64_t> instance;
  std::optional<std::string> component;
  std::optional<std::string> node;
  std::string message;
  Json attributes = nullptr;
  std::optional<std::string> trace_id;
  bool audit = false;
};

// A line an app's own process printed.
LogRow container_row(std::int64_t at, const std::string& project, const std::string& app, const std::string& resource,
                     const std::string& process, std::int64_t instance, const std::string& stream,
                     const std::string& level, const std::string& message, Json attributes = nullptr);
// A line of one of the platform's own components.
LogRow platform_row(std::int64_t at, const std::string& component, const std::string& level, const std::string& message,
                    Json attributes = nullptr);

void append_log(const Database& db, const LogRow& row);
// The OpenTelemetry severity number of a level name.
std::int64_t severity_of(std::string_view level);

// Decoded query parameters; a name given twice keeps its last value.
using QueryParams = std::map<std::string, std::string>;

// A condition over log_rows with its parameters.
struct Condition {
  std::string sql = "1";
  std::vector<std::variant<std::int64_t, std::string>> binds;
  void add(std::string clause, std::vector<std::variant<std::int64_t, std::string>> values = {});
};

// Which rows a request reads: its scope and window, and separately the
// filters that narrow them (the cost meter counts what the window holds).
struct LogSelection {
  Condition window;
  Condition filters;
  std::int64_t since = 0;
  std::optional<std::int64_t> until;
};

// From the query string of a rows or stats request; 400/404 for what cannot
// be read.
LogSelection select_from_query(const Database& db, const QueryParams& params, std::int64_t now);
// From the body of a SQL request (scope and window only).
LogSelection select_from_body(const Database& db, const Json& body, std::int64_t now);

struct LogPage {
  Json rows = Json::array();
  std::optional<std::string> next_cursor;
  Json meta;
};

LogPage read_page(const Database& db, const LogSelection& selection, const QueryParams& params);
Json read_stats(const Database& db, const LogSelection& selection, const QueryParams& params, std::int64_t now);
// Runs `sql` on a read-only connection to `file` whose one table is `logs`:
// the rows of the selection.
Json run_sql(const std::filesystem::path& file, const LogSelection& selection, const std::string& sql);

// 429 when the account has spent its hourly budget; a budget of 0 is none.
void check_log_budget(const Database& db, const std::string& account, std::int64_t budget, std::int64_t now);
void charge_log_budget(const Database& db, const std::string& account, std::int64_t bytes, std::int64_t now);

}  // namespace platform
