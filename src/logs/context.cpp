/*
 * Expands each hit of a search page into a window of records around its instant, fetched through
 * the caller's fetcher. Windows are limited to the hit's resource within its project or, in the
 * platform scope, to the hit's node. Rows from all windows are merged, deduplicated by id, and
 * sorted newest first. The first window's metadata is kept, with `partial` recording whether any
 * hits were left out.
 */
#include "logs/context.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovak::logs {

namespace {

// Every scope but the platform's lives in a project.
const std::string* project_of(const Scope& scope) {
  // The platform scope has no project; every other scope alternative is expected to carry a
  // `project` member.
  return std::visit(Overloaded{
                        [](const scope::Platform&) -> const std::string* { return nullptr; },
                        [](const auto& scoped) -> const std::string* { return &scoped.project; },
                    },
                    scope);
}

// The neighbourhood of a hit is every record around it, so none of the
// outer query's filters apply inside the window.
std::pair<Scope, Filters> window_around(const Scope& outer, const RowFields& hit, std::string resource, Nanos at,
                                        Nanos span, const Filters& base) {
  Filters window;
  // The window runs from `at - span` to `at + span`; saturating_add keeps an instant near the ends
  // of the range from wrapping.
  window.since_ns = saturating_add(at, -span);
  window.until_ns = saturating_add(at, span);
  window.limit = base.limit;
  if (const std::string* project = project_of(outer)) {
    return {scope::Resource{*project, std::move(resource)}, std::move(window)};
  }
  // In the platform scope no resource narrows the window, so the hit's node does instead.
  window.node_id = hit.text(Field::NodeId);
  return {scope::Platform{}, std::move(window)};
}

void sort_newest_first(std::vector<std::string_view>& rows) {
  std::vector<std::pair<Nanos, std::string_view>> keyed;
  keyed.reserve(rows.size());
  // A row without a creation instant sorts as 0, after all dated rows; equal instants keep their
  // merge order.
  for (const std::string_view row : rows) keyed.emplace_back(RowFields(row).integer(Field::CreatedAt).value_or(0), row);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
}

}  // namespace

Page fetch_context(const PageFetcher& fetch, const Scope& outer, const Page& hits, Nanos span, const Filters& base) {
  Page merged;
  std::unordered_set<std::string> seen;
  std::optional<Json> meta;
  // A hits page that was already truncated makes the merged answer partial from the start.
  bool truncated = hits.partial();
  for (std::size_t position = 0; position < hits.rows.size(); ++position) {
    const RowFields hit(hits.rows[position]);
    auto resource = hit.text(Field::ResourceId);
    const auto at = hit.integer(Field::CreatedAt);
    // Hits lacking a resource or an instant are skipped without counting as left out.
    if (!resource || !at) continue;
    // The position counts every row of the hits page. With 25 rows, the first usable hit at
    // position 20 or later stops the loop and marks the answer partial.
    if (position >= kMaxContextWindows) {
      truncated = true;
      break;
    }
    const auto [scope, filters] = window_around(outer, hit, std::move(*resource), *at, span, base);
    Page window = fetch(query_url(scope, filters));
    // Only the first fetched window's metadata is kept.
    if (!meta) meta = std::move(window.meta);
    for (const std::string_view row : window.rows) {
      // A row whose id was already seen is dropped; a row without an id is always kept, even if
      // repeated.
      if (auto id = RowFields(row).text(Field::Id); id && !seen.insert(std::move(*id)).second) continue;
      merged.rows.push_back(row);
    }
    // The bodies are kept alongside the rows.
    std::move(window.bodies.begin(), window.bodies.end(), std::back_inserter(merged.bodies));
  }
  sort_newest_first(merged.rows);
  merged.meta = meta ? std::move(*meta) : Json::object();
  // `partial` is set only when the metadata is an object; without any fetched window it is an
  // empty object, so it still gets the flag.
  if (merged.meta->is_object()) (*merged.meta)["partial"] = truncated;
  return merged;
}

}  // namespace tovak::logs
