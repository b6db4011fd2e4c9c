// The row feed's I/O: fetching one page from the platform and printing a
// page (rows on standard output, its summary or cost line on standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/api.hpp"
#include "core/output.hpp"
#include "logs/page.hpp"
#include "logs/query.hpp"
#include "logs/render.hpp"

namespace tovak::logs {

// The most one page answer may hold for a page of `row_limit` rows: the usual
// answer limit plus room for each row (at most the platform's largest page)
// well above what a real row takes.
std::size_t max_page_bytes(std::int64_t row_limit);

// GET of a query_url path for pages of `row_limit` rows. Throws CliError:
// Network without an answer, Failure past max_page_bytes, else per exit_for.
Page get_log_page(const auth::Api& api, std::string_view path, std::int64_t row_limit);

// One poll of the follow loop: the page `filters` name and, while it has a
// cursor, the pages after it, so that rows arriving faster than a page per
// poll are all read. Bounded: past kMaxPagesPerPoll pages, or bodies of
// max_page_bytes, the poll stops and the page it returns is cut short.
inline constexpr int kMaxPagesPerPoll = 50;
Page get_follow_poll(const auth::Api& api, const Scope& scope, Filters filters);

// Rows oldest first: NDJSON in JSON mode, human lines otherwise; then the
// summary (JSON mode, always) or the cost line (human mode, when the page
// says what it cost) on standard error.
void emit(const Page& page, const Scope& scope, const Filters& filters, const RenderOpts& opts, const Output& out);

}  // namespace tovak::logs
