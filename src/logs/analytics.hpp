// The analytic verbs over a log window: `logs stats` (a histogram and facet
// counts) and `logs sql` (a read-only statement over the table `logs`). The
// platform does the work; these render its answers. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "logs/query.hpp"

namespace tovak::logs {

// The body of POST /v1/logs/query: the statement, the scope and the window.
// No other filter travels; the statement does its own filtering.
Json sql_body(const Scope& scope, const Filters& filters, std::string_view statement);

// The most a `logs sql` answer may hold: a result table of thousands of rows
// of long messages is tens of MiB, far past the usual answer limit.
inline constexpr std::size_t kMaxSqlAnswerBytes = std::size_t{64} << 20;

// The bar of block characters with its window and peak (when any bucket
// counts), the row total, and the six largest values of each facet.
std::string render_stats(const Json& answer);

// The result as aligned columns (at most 60 characters wide) under a rule.
std::string render_table(const Json& answer);

// "scanned {fetched}/{listed} segments ({bytes})" for an answer with a
// `meta` member, with a warning when the scan budget ran out.
std::optional<std::string> analytic_cost_line(const Json& answer);

}  // namespace tovak::logs
