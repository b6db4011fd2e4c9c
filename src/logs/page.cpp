/*
 * Turns answers of the log-rows endpoint into pages of row spans and reads members of those rows
 * without building a DOM. A 2xx body is checked once by array_elements, and its rows stay views
 * into a shared copy of that body. RowFields maps each row's keys onto fixed Field slots through a
 * first-letter lookup table. Error statuses become CliErrors whose exit comes from exit_for, the
 * link header yields the next cursor, and the meta header is parsed as JSON. FollowState carries
 * seen ids and the newest createdAt between polls.
 */
#include "logs/page.hpp"

#include <algorithm>
#include <cstring>

#include "auth/api.hpp"
#include "core/cli_error.hpp"
#include "core/json_read.hpp"
#include "logs/json_text.hpp"
#include "logs/render.hpp"

namespace tovak::logs {

namespace {

// Must stay in ascending byte order and in step with Field, since a name's index here is its Field
// value, and the lookup below needs names with one first letter to sit together.
constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "attributes", "component",      "createdAt", "id",     "instance", "level",   "message",    "nodeId",   "process",
    "resourceId", "severityNumber", "source",    "spanId", "stream",   "traceId", "tsObserved", "tsOrigin",
};

// Where the names beginning with each ASCII letter start in kFieldNames
// (kFieldCount for none): every row has most of them, so each key is compared
// only with the few names that share its first letter.
constexpr std::array<std::size_t, 128> kFirstWithLetter = [] {
  std::array<std::size_t, 128> first{};
  first.fill(kFieldCount);
  // Walking backwards leaves each letter at its lowest index: 'c' is first set to 2 by
  // "createdAt", then overwritten with 1 by "component". Bytes no name starts with keep
  // kFieldCount.
  for (std::size_t i = kFieldCount; i-- > 0;) first[static_cast<unsigned char>(kFieldNames[i][0])] = i;
  return first;
}();

// Among the names sharing a first letter, length and second letter tell
// each apart, so at most one full comparison is made.
constexpr bool kLengthAndSecondLetterTellApart = [] {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    for (std::size_t j = i + 1; j < kFieldCount; ++j) {
      const std::string_view a = kFieldNames[i], b = kFieldNames[j];
      // Two names alike in first letter, length and second letter would make field_index stop at
      // the first and miss the second.
      if (a[0] == b[0] && a.size() == b.size() && a[1] == b[1]) return false;
    }
  }
  return true;
}();
static_assert(kLengthAndSecondLetterTellApart, "field_index needs another way to tell two names apart");

std::optional<std::size_t> field_index(std::string_view name) {
  // Names shorter than two bytes, or starting with a byte above ASCII, are rejected before
  // indexing the 128-entry table.
  if (name.size() < 2 || static_cast<unsigned char>(name[0]) >= kFirstWithLetter.size()) return std::nullopt;
  for (std::size_t i = kFirstWithLetter[static_cast<unsigned char>(name[0])];
       i < kFieldCount && kFieldNames[i][0] == name[0]; ++i) {
    const std::string_view candidate = kFieldNames[i];
    if (candidate.size() == name.size() && candidate[1] == name[1]) {
      // Only one candidate can match in length and second letter, so a failed comparison ends the
      // search. Example: "level" starts at slot 5, matches there, and is then compared in full.
      return std::memcmp(candidate.data(), name.data(), name.size()) == 0 ? std::optional(i) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Header values are text only when they are visible ASCII (tabs allowed).
std::optional<std::string> header_text(const net::HttpResponse& response, std::string_view name) {
  std::string value = response.header(name);
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  });
  // An empty value and one with control or non-ASCII bytes are both treated as no header.
  if (value.empty() || !visible) return std::nullopt;
  return value;
}

// "</v1/logs?scope=app&cursor=c1>" → "c1". The cursor ends at the next
// parameter or at the `>` that closes the link's URL, so a link with its
// relation after it (`<…cursor=c1>; rel="next"`) gives the same cursor.
std::optional<std::string> cursor_from_link(const std::optional<std::string>& link) {
  constexpr std::string_view kCursor = "cursor=";
  if (!link) return std::nullopt;
  const std::size_t at = link->find(kCursor);
  if (at == std::string::npos) return std::nullopt;
  std::string_view cursor = std::string_view(*link).substr(at + kCursor.size());
  // When neither `&` nor `>` follows, find_first_of gives npos and the whole rest is kept;
  // trailing quotes are then stripped.
  cursor = cursor.substr(0, cursor.find_first_of("&>"));
  while (!cursor.empty() && cursor.back() == '"') cursor.remove_suffix(1);
  return std::string(cursor);
}

}  // namespace

RowFields::RowFields(std::string_view row) {
  json_text::ObjectMembers members(row);
  std::string_view key, value;
  while (members.next(key, value)) {
    // A key that spells a member's name is that name; only one with escapes
    // can be another spelling of it.
    const std::string_view spelled = key.substr(1, key.size() - 2);
    auto index = field_index(spelled);
    if (!index && spelled.find('\\') != std::string_view::npos) index = field_index(json_text::string_value(key));
    // A later duplicate key overwrites an earlier one, matching the last-wins rule of
    // append_compact.
    if (index) raw_[*index] = value;
  }
}

// Gives a value only when the member's raw text is an integer token that fits in 64 bits.
std::optional<std::int64_t> RowFields::integer(Field field) const { return json_text::integer_value(raw(field)); }

std::optional<std::string> RowFields::text(Field field) const {
  // Absent members have an empty span, so they fail the quote test like numbers and objects do.
  if (!is_string(field)) return std::nullopt;
  return json_text::string_value(raw(field));
}

bool Page::partial() const {
  // A missing or non-boolean partial in the metadata counts as false.
  return next_cursor.has_value() || (meta && json_read::bool_at(*meta, "/partial", false)) || cut_short;
}

std::size_t Page::body_bytes() const {
  std::size_t bytes = 0;
  for (const auto& body : bodies) bytes += body->size();
  return bytes;
}

void Page::append(Page next) {
  // Moving the shared bodies keeps next's rows valid. This page's meta and cut_short are left as
  // they were.
  bodies.insert(bodies.end(), std::make_move_iterator(next.bodies.begin()), std::make_move_iterator(next.bodies.end()));
  rows.insert(rows.end(), next.rows.begin(), next.rows.end());
  next_cursor = std::move(next.next_cursor);
}

Page page_from_body(std::string body) {
  Page page;
  // The body moves into a shared string before checking, so the returned spans point into memory
  // the page then owns.
  auto text = std::make_shared<const std::string>(std::move(body));
  if (auto rows = json_text::array_elements(*text)) {
    page.rows = std::move(*rows);
    // A body that is not an array leaves the page with neither rows nor bodies.
    page.bodies.push_back(std::move(text));
  }
  return page;
}

Exit exit_for(int status, const std::optional<std::string>& code) {
  // A 429, or a code naming a quota or budget, wins over the status mapping; a 400 whose code
  // contains "quota" also exits as Budget.
  if (status == 429) return Exit::Budget;
  if (code && (code->find("quota") != std::string::npos || code->find("budget") != std::string::npos)) {
    return Exit::Budget;
  }
  switch (status) {
    case 400:
    case 422:
      return Exit::Usage;
    case 401:
    case 403:
      return Exit::Auth;
    case 404:
      return Exit::NotFound;
    case 409:
    case 412:
      return Exit::Conflict;
    default:
      return Exit::Failure;
  }
}

Page page_from_response(net::HttpResponse response) {
  if (response.status < 200 || response.status > 299) {
    // The error body is parsed only for its code; an unparsable body leaves the code empty, so the
    // status alone decides.
    const JsonParse parsed = parse_json(response.body);
    const auto code = parsed.value ? json_read::string_at(*parsed.value, "/code") : std::nullopt;
    throw CliError(exit_for(response.status, code), auth::status_error(response).message());
  }
  const auto link = header_text(response, "link");
  const auto meta_header = header_text(response, "x-tovak-log-meta");
  Page page = page_from_body(std::move(response.body));
  page.next_cursor = cursor_from_link(link);
  // A meta header that fails to parse leaves meta empty rather than failing the page.
  if (meta_header) page.meta = parse_json(*meta_header).value;
  return page;
}

Json stderr_meta(const Scope& scope, const Filters& filters, const Page& page) {
  // Each scope kind is summarized by its kind plus the one member that identifies it.
  const Json scope_summary = std::visit(Overloaded{
                                            [](const scope::Resource& resource) -> Json {
                                              return {{"kind", "resource"}, {"id", resource.id}};
                                            },
                                            [](const scope::App& app) -> Json {
                                              return {{"kind", "app"}, {"app", app.app}};
                                            },
                                            [](const scope::Project& project) -> Json {
                                              return {{"kind", "project"}, {"project", project.project}};
                                            },
                                            [](const scope::Platform&) -> Json {
                                              return {{"kind", "platform"}};
                                            },
                                        },
                                        scope);
  const auto instant = [](const std::optional<Nanos>& bound) -> Json {
    return bound ? Json(rfc3339(*bound)) : Json(nullptr);
  };
  return {
      {"scope", scope_summary},
      {"since", instant(filters.since_ns)},
      {"until", instant(filters.until_ns)},
      {"rows", page.rows.size()},
      {"partial", page.partial()},
      {"cursor", page.next_cursor ? Json(*page.next_cursor) : Json(nullptr)},
      {"meta", page.meta ? *page.meta : Json(nullptr)},
  };
}

FollowState::FollowState(const Page& first, Nanos now) : watermark_(now) {
  std::optional<Nanos> newest;
  for (const std::string_view row : first.rows) {
    const RowFields fields(row);
    if (auto id = fields.text(Field::Id)) seen_.insert(std::move(*id));
    // Example: rows created at 5 and 9 give a watermark of 9. Without any integer createdAt, the
    // watermark stays at now.
    if (const auto created = fields.integer(Field::CreatedAt)) newest = std::max(newest.value_or(*created), *created);
  }
  if (newest) watermark_ = *newest;
}

// One past the watermark, so the newest row already seen is not asked for again; saturating so the
// maximum cannot wrap.
Nanos FollowState::next_since() const { return saturating_add(watermark_, 1); }

Page FollowState::unseen(Page poll) {
  Page fresh;
  // All bodies move over, since the kept rows still view them.
  fresh.bodies = std::move(poll.bodies);
  fresh.cut_short = poll.cut_short;
  for (const std::string_view row : poll.rows) {
    const RowFields fields(row);
    // insert both records a new id and tells whether it was seen already; rows without an id are
    // never skipped.
    if (auto id = fields.text(Field::Id); id && !seen_.insert(std::move(*id)).second) continue;
    // The watermark only moves forward, and only over rows that are kept.
    if (const auto created = fields.integer(Field::CreatedAt)) watermark_ = std::max(watermark_, *created);
    fresh.rows.push_back(row);
  }
  return fresh;
}

}  // namespace tovak::logs
