// What a log query reads: which resources (Scope), which window and which
// filters (Filters), how the user's time and level words become numbers, and
// how a query is written as a request path for the platform's log endpoints.
// Pure functions; "now" is always passed in.
#pragma once

#include "core/overloaded.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "logs/logs_command.hpp"

namespace tovak::logs {

// Every log instant is nanoseconds since the Unix epoch, UTC.
using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;

namespace scope {
struct Resource {
  std::string project;
  std::string id;
  bool operator==(const Resource&) const = default;
};
struct App {
  std::string project;
  std::string app;
  bool operator==(const App&) const = default;
};
struct Project {
  std::string project;
  bool operator==(const Project&) const = default;
};
// The platform's own infrastructure records; needs no project.
struct Platform {
  bool operator==(const Platform&) const = default;
};
}  // namespace scope
using Scope = std::variant<scope::Resource, scope::App, scope::Project, scope::Platform>;

// The record origins and container streams the log store knows. Filters are
// sent as the user wrote them; these are the values worth offering.
inline constexpr std::array<std::string_view, 4> RECORD_SOURCES{"container", "kernel", "console", "app"};
inline constexpr std::array<std::string_view, 2> CONTAINER_STREAMS{"stdout", "stderr"};

struct Filters {
  std::optional<std::string> level;  // exact, already lower-cased
  std::optional<std::int64_t> severity_min;
  std::optional<std::string> source, stream, process, instance, component, node_id, q;
  std::optional<Nanos> since_ns, until_ns;
  std::int64_t limit = 200;
  std::optional<std::string> cursor;
  bool operator==(const Filters&) const = default;
};

// Instants come from users and from the platform, and neither may push the
// client into undefined behaviour: nothing when the difference leaves the
// 64-bit range.
std::optional<Nanos> checked_sub(Nanos a, Nanos b);
// For window bounds computed from platform data, where clamping is harmless.
Nanos saturating_add(Nanos a, Nanos b);

// The message for a time expression that parses but lands outside the
// instants 64-bit nanoseconds can express.
std::string time_out_of_range(std::string_view spec);

// `seconds` × 10^9; a usage error past the year 2262.
Nanos now_from_seconds(std::int64_t seconds);

struct TimeParse {
  std::optional<Nanos> instant;
  std::string error;  // the user-facing reason, when `instant` is absent
};

// An RFC 3339 instant, a digit string of more than ten digits (nanoseconds),
// or a duration back from `now` with an s/m/h/d unit.
TimeParse parse_time(std::string_view spec, Nanos now);

// parse_time, plus "HH:MM": that UTC clock time of now's day (never moved to
// the previous day, so it may lie in the future).
TimeParse clock_or_duration(std::string_view spec, Nanos now);

// Nothing when `text` is not an RFC 3339 instant. Otherwise its instant, or
// an error when it lies outside 1677-09-21..2262-04-11.
std::optional<TimeParse> parse_rfc3339(std::string_view text);

// Proleptic Gregorian day count since 1970-01-01, negative before it. The
// callers pass at most four-digit years; the arithmetic is exact for years
// within ±10^12.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

struct Civil {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanosecond = 0;  // within the second
  bool operator==(const Civil&) const = default;
};
// UTC calendar fields of an instant, by floor division: −1 ns is 1969-12-31 23:59:59.999999999.
Civil civil_from_ns(Nanos instant);

struct LevelFilter {
  std::optional<std::string> exact;
  std::optional<std::int64_t> severity_min;
  bool operator==(const LevelFilter&) const = default;
};
// "warn+" is a minimum severity; anything else an exact level. Never fails:
// unknown names go to the platform as they are.
LevelFilter parse_level(std::string_view spec);

struct LevelName {
  std::string_view name;  // lower case
  std::int64_t severity;
};

// The level names with a severity of their own, each number's usual name
// first and its other spellings after it.
inline constexpr std::array<LevelName, 10> LEVEL_NAMES{{
    {"trace", 1},
    {"debug", 5},
    {"info", 9},
    {"warn", 13},
    {"warning", 13},
    {"error", 17},
    {"err", 17},
    {"fatal", 21},
    {"crit", 21},
    {"critical", 21},
}};

// The OpenTelemetry SeverityNumber of a lower-cased level name from
// LEVEL_NAMES; 9 (info) for names it does not know.
std::int64_t severity_of(std::string_view name);

// "/v1/logs?…" for the rows endpoint.
std::string query_url(const Scope& scope, const Filters& filters);

// The statistics endpoint takes the same query, with the bucket count in its
// `limit` parameter.
std::string stats_url(const Scope& scope, const Filters& filters, std::uint64_t buckets);

// Level, window and filters from the `logs` flags. A bad --since/--until is a
// usage error carrying the time parser's message.
Filters filters_from_args(const cmd::Logs& args, Nanos now);

// Follow the tail unless a time flag or a cursor asks for one page, or
// --no-follow does; an explicit --follow always follows.
bool follows_tail(const cmd::Logs& args);

}  // namespace tovak::logs
