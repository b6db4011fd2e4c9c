// The row feed's I/O: fetching one page from the platform and printing a
// page (rows on standard output, its summary or cost line on standard error).
#pragma once

#include <string_view>

#include "auth/api.hpp"
#include "core/output.hpp"
#include "logs/page.hpp"
#include "logs/query.hpp"
#include "logs/render.hpp"

namespace tovak::logs {

// GET of a query_url path. Throws CliError: Network without an answer, else
// per exit_for.
Page get_log_page(const auth::Api& api, std::string_view path);

// Rows oldest first: NDJSON in JSON mode, human lines otherwise; then the
// summary (JSON mode, always) or the cost line (human mode, when the page
// says what it cost) on standard error.
void emit(const Page& page, const Scope& scope, const Filters& filters, const RenderOpts& opts, const Output& out);

}  // namespace tovak::logs
