// One answer of the log-rows endpoint, the members of a row this client
// reads, the error-to-exit mapping of log requests, the machine summary of a
// page, and the bookkeeping of the follow loop. Pure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/exit.hpp"
#include "core/json.hpp"
#include "logs/query.hpp"
#include "net/http.hpp"

namespace tovak::logs {

// Row members, in ascending byte order of their names on the wire.
enum class Field : std::uint8_t {
  Attributes,
  Component,
  CreatedAt,
  Id,
  Instance,
  Level,
  Message,
  NodeId,
  Process,
  ResourceId,
  SeverityNumber,
  Source,
  SpanId,
  Stream,
  TraceId,
  TsObserved,
  TsOrigin,
};
inline constexpr std::size_t kFieldCount = 17;

// The members of one checked row text. A row that is not an object, or a
// member that is missing, reads as absent; nothing here fails.
class RowFields {
 public:
  explicit RowFields(std::string_view row);

  std::string_view raw(Field field) const { return raw_[static_cast<std::size_t>(field)]; }  // "" when absent
  bool has(Field field) const { return !raw(field).empty(); }
  bool is_string(Field field) const { return raw(field).starts_with('"'); }
  std::optional<std::int64_t> integer(Field field) const;
  std::optional<std::string> text(Field field) const;

 private:
  std::array<std::string_view, kFieldCount> raw_{};
};

struct Page {
  // The texts the rows point into, shared so that a page assembled from
  // other pages' rows keeps them alive.
  std::vector<std::shared_ptr<const std::string>> bodies;
  std::vector<std::string_view> rows;  // newest first, as the platform sends them
  std::optional<std::string> next_cursor;
  std::optional<Json> meta;  // the decoded x-tovak-log-meta header
  // This client stopped reading before the platform ran out of pages.
  bool cut_short = false;

  // A continuation exists, the platform says it stopped early, or this
  // client did.
  bool partial() const;
  // The bytes of the answers the rows point into.
  std::size_t body_bytes() const;
  // Takes the rows (after this page's, so newest first still holds across
  // pages read by cursor) and the cursor of the page that followed this one.
  void append(Page next);
};

// The rows of a body that is a JSON array; any other body gives none.
Page page_from_body(std::string body);

// A 2xx answer becomes a page (never an error, whatever its body); any other
// status is a CliError classified by exit_for.
Page page_from_response(net::HttpResponse response);

// Log queries add the quota exit (9) to the usual status mapping, also for
// an error body whose `code` names a quota or budget.
Exit exit_for(int status, const std::optional<std::string>& code);

// The summary written to standard error after a page in JSON mode.
Json stderr_meta(const Scope& scope, const Filters& filters, const Page& page);

// What the follow loop remembers between polls: the ids already printed and
// the newest instant seen.
class FollowState {
 public:
  FollowState(const Page& first, Nanos now);

  // The lower bound of the next poll.
  Nanos next_since() const;

  // The rows of a poll that were not printed before (rows without an id
  // always are), as a page without cursor or metadata; cut short when the
  // poll was.
  Page unseen(Page poll);

 private:
  std::unordered_set<std::string> seen_;
  Nanos watermark_;
};

}  // namespace tovak::logs
