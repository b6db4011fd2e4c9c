// `-q` hits expanded into context windows: the whole neighbourhood of each
// hit on its own resource (or, in the platform scope, its own node), merged
// into one page. Pure: pages come from the fetcher it is given.
#pragma once

#include <functional>
#include <string>

#include "logs/page.hpp"
#include "logs/query.hpp"

namespace tovak::logs {

// Fetches the page at a path built by query_url; throws CliError.
using PageFetcher = std::function<Page(const std::string& path)>;

// Only hits among the first twenty rows are expanded; a later one marks the
// answer partial.
inline constexpr std::size_t kMaxContextWindows = 20;

// One window of ±`span` per hit with a resource and an instant, fetched in
// page order. Rows are printed once however many windows hold them, newest
// first; the metadata is the first window's, with `partial` set when hits
// were left out or the hits page itself was truncated.
Page fetch_context(const PageFetcher& fetch, const Scope& outer, const Page& hits, Nanos span, const Filters& base);

}  // namespace tovak::logs
