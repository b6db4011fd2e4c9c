/*
 * Turns the user's time, level and filter words for the logs command into numbers and a request
 * path. clock_or_duration handles "HH:MM" itself and hands every other time spec to parse_time.
 * parse_time tries parse_rfc3339 first, then a long digit string of nanoseconds, then a number
 * with an s/m/h/d unit counted back from now. Each step from seconds to nanoseconds goes through
 * the overflow-checked helpers, so a time that does not fit becomes an error message instead of a
 * wrapped value. filters_from_args gathers the results into Filters, which query_url writes out
 * one parameter at a time and stats_url rewrites for the statistics endpoint.
 */
#include "logs/query.hpp"

#include <limits>
#include <utility>

#include "core/cli_error.hpp"
#include "core/text.hpp"

namespace tovak::logs {

namespace {

// Counts seconds, not nanoseconds, despite the Nanos type; kNanosPerDay below is built from it.
constexpr Nanos kSecondsPerDay = 86'400;

// Returns the sum, or nothing when it leaves the 64-bit range; the builtin reports overflow
// instead of wrapping.
std::optional<Nanos> checked_add(Nanos a, Nanos b) {
  Nanos sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Returns the product, or nothing on overflow, by the same builtin check as checked_add.
std::optional<Nanos> checked_mul(Nanos a, Nanos b) {
  Nanos product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

}  // namespace

// The exported counterpart of the two helpers above: nothing when a − b overflows, for example
// when a is the minimum and b is 1.
std::optional<Nanos> checked_sub(Nanos a, Nanos b) {
  Nanos difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
  return difference;
}

// Clamps on overflow. Only an addend pushing in the direction of the overflow can take the sum out
// of range, so b's sign picks the end: b > 0 saturates at the maximum, anything else at the
// minimum.
Nanos saturating_add(Nanos a, Nanos b) {
  if (const auto sum = checked_add(a, b)) return *sum;
  return b > 0 ? std::numeric_limits<Nanos>::max() : std::numeric_limits<Nanos>::min();
}

// Quotes spec exactly as given; every overflow in parsing reports through this message.
std::string time_out_of_range(std::string_view spec) {
  return "time out of range: '" + std::string(spec) + "' — log times must lie between 1677-09-21 and 2262-04-11";
}

// Converts a clock reading in whole seconds. Overflow of the multiplication is the only failure,
// and it becomes a usage error rather than a wrapped instant.
Nanos now_from_seconds(std::int64_t seconds) {
  if (const auto now = checked_mul(seconds, kNanosPerSecond)) return *now;
  throw CliError::usage("the system clock reads a time past 2262-04-11, which log times cannot express");
}

namespace {

// 86400 × 10^9 nanoseconds; clock_or_duration uses it to find midnight.
constexpr Nanos kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

// Shorthand for a TimeParse that carries only the error.
TimeParse failed(std::string message) { return {std::nullopt, std::move(message)}; }

// Rounds toward negative infinity, unlike plain division. For floor_div(−1, 10^9) the quotient is
// 0 and the remainder −1, so it returns −1. Without this, instants before 1970 would land in the
// later second and day.
Nanos floor_div(Nanos value, Nanos divisor) {
  const Nanos quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Always in [0, divisor) for a positive divisor: floor_mod(−1, 10^9) is 999999999.
Nanos floor_mod(Nanos value, Nanos divisor) {
  const Nanos remainder = value % divisor;
  return remainder < 0 ? remainder + divisor : remainder;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Also true for an empty string; parse_time only calls it on text longer than ten characters.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The last character of `text` (a whole UTF-8 sequence, so a unit such as
// "µ" is reported as typed) and everything before it.
std::pair<std::string_view, std::string_view> split_last_character(std::string_view text) {
  // Needs non-empty text, which parse_time ensures by rejecting empty specs first; otherwise
  // size() − 1 would wrap.
  std::size_t start = text.size() - 1;
  // Steps back over at most three continuation bytes, the most a UTF-8 character has, and never
  // past the first byte. For "5µ" the two-byte µ becomes the unit and "5" the number.
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  return {text.substr(0, start), text.substr(start)};
}

// Seconds per duration unit. Any other text, including a unit of several characters, gives
// nothing, which parse_time reports as an unknown unit.
std::optional<std::int64_t> unit_seconds(std::string_view unit) {
  if (unit == "s") return 1;
  if (unit == "m") return 60;
  if (unit == "h") return 3'600;
  if (unit == "d") return kSecondsPerDay;
  return std::nullopt;
}

// Seconds east of UTC from the text after the sign: "01:00" or "0100".
std::optional<std::int64_t> offset_seconds(std::string_view offset) {
  std::optional<std::int64_t> hours, minutes;
  // The colon form is chosen when the third character is ':'; otherwise the first four characters
  // are read as HHMM. Shorter text leaves both fields empty and fails.
  if (offset.size() >= 5 && offset[2] == ':') {
    hours = parse_int64(offset.substr(0, 2));
    minutes = parse_int64(offset.substr(3, 2));
  } else if (offset.size() >= 4) {
    hours = parse_int64(offset.substr(0, 2));
    minutes = parse_int64(offset.substr(2, 2));
  }
  if (!hours || !minutes) return std::nullopt;
  // Returns the unsigned magnitude; the caller applies the sign. "05:30" gives 19800.
  return *hours * 3'600 + *minutes * 60;
}

}  // namespace

// Counts from a March-based year so that the leap day falls last; eras are 400-year cycles of
// 146097 days. For year 1970, month 1, day 1 the shifted year is 1969, the era 4, the year of era
// 369, the day of year 306 and the day of era 135080, and 4 × 146097 + 135080 − 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t shifted_year = month <= 2 ? year - 1 : year;  // years start on 1 March
  const std::int64_t era = (shifted_year >= 0 ? shifted_year : shifted_year - 399) / 400;
  const std::int64_t year_of_era = shifted_year - era * 400;
  // Day within the March-based year, where March is month 0: for January 1 this is (153 × 10 + 2)
  // / 5 = 306.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Subtracting 719468 makes the first day of 1970 day zero, as the trace above shows.
  return era * 146'097 + day_of_era - 719'468;
}

// Inverse of days_from_civil. Floor division keeps negative instants right: −1 ns gives second −1,
// day −1 and second of day 86399, so 23:59:59 with nanosecond 999999999. The date fields then come
// out as year 1969, month 12, day 31.
Civil civil_from_ns(Nanos instant) {
  const Nanos seconds = floor_div(instant, kNanosPerSecond);
  const Nanos days = floor_div(seconds, kSecondsPerDay);
  const Nanos second_of_day = seconds - days * kSecondsPerDay;

  const std::int64_t shifted = days + 719'468;
  // Era by floor division, as in days_from_civil.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146'096) / 146'097;
  const std::int64_t day_of_era = shifted - era * 146'097;
  // Year within the era: the 365-day estimate is corrected for the leap days every 4, 100 and 400
  // years.
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  // Maps back from March-based months: 0..9 are March to December, 10 and 11 are January and
  // February.
  const std::int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;

  Civil civil;
  // January and February belong to the calendar year after their March-based year.
  civil.year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  civil.month = static_cast<int>(month);
  civil.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  civil.hour = static_cast<int>(second_of_day / 3'600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  // Always 0..999999999, so the renderers never see a negative fraction.
  civil.nanosecond = floor_mod(instant, kNanosPerSecond);
  return civil;
}

std::optional<TimeParse> parse_rfc3339(std::string_view text) {
  // A cheap shape check on fixed positions. Text of any other shape returns nothing, so parse_time
  // can try its other forms. A space is accepted in place of T.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':') {
    return std::nullopt;
  }
  const auto year = parse_int64(text.substr(0, 4));
  const auto month = parse_int64(text.substr(5, 2));
  const auto day = parse_int64(text.substr(8, 2));
  const auto hour = parse_int64(text.substr(11, 2));
  const auto minute = parse_int64(text.substr(14, 2));
  const auto second = parse_int64(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Range checks on each field. Second 60 is admitted, which carries into the next minute in the
  // sum below.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }

  // The seconds may be followed by a fraction, then an offset; an empty rest means UTC.
  std::string_view rest = text.substr(19);
  Nanos fraction = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    // A dot needs at least one digit. The loop after this reads exactly nine places and pads with
    // zeros, so ".5" gives 500000000.
    if (digits == 0) return std::nullopt;
    // Nanosecond precision: later digits are dropped, not rounded.
    for (std::size_t i = 0; i < 9; ++i) fraction = fraction * 10 + (i < digits ? rest[i] - '0' : 0);
    rest.remove_prefix(digits);
  }

  std::int64_t offset = 0;
  // Z or z, like no suffix at all, means offset 0.
  if (!rest.empty() && rest.front() != 'Z' && rest.front() != 'z') {
    if (rest.front() != '+' && rest.front() != '-') return std::nullopt;
    const auto magnitude = offset_seconds(rest.substr(1));
    if (!magnitude) return std::nullopt;
    // The offset is subtracted below, so 10:00+01:00 becomes 09:00 UTC.
    offset = rest.front() == '+' ? *magnitude : -*magnitude;
  }

  // Four-digit fields keep the seconds far inside 64 bits; only the step to
  // nanoseconds can overflow. Before 1970 the fraction is borrowed from the
  // next second first, so the earliest instant of the range still fits.
  std::int64_t seconds =
      days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3'600 + *minute * 60 + *second - offset;
  // Example: second −1 with fraction 500000000 becomes second 0 with fraction −500000000, the same
  // instant at −0.5 s. At the lower end of the range the whole seconds alone would overflow when
  // multiplied, while the borrowed form fits.
  if (seconds < 0 && fraction > 0) {
    seconds += 1;
    fraction -= kNanosPerSecond;
  }
  const auto nanos = checked_mul(seconds, kNanosPerSecond);
  const auto instant = nanos ? checked_add(*nanos, fraction) : std::nullopt;
  // Either step overflowing gives the out-of-range message. It is wrapped in a result, so
  // parse_time returns it instead of trying other forms.
  if (!instant) return failed(time_out_of_range(text));
  return TimeParse{instant, {}};
}

// The order of the forms matters: RFC 3339 first, then long digit strings, then durations. A
// string of ten or fewer digits is treated as a duration whose last digit is the unit, so it fails
// as an unknown unit.
TimeParse parse_time(std::string_view spec, Nanos now) {
  const std::string_view text = trim(spec);
  if (text.empty()) return failed("empty time spec");
  if (auto instant = parse_rfc3339(text)) return std::move(*instant);

  // More than ten digits are read as nanoseconds since the epoch.
  if (text.size() > 10 && all_digits(text)) {
    if (const auto nanos = parse_int64(text)) return {nanos, {}};
    // Only overflow stops an all-digit string from reading.
    return failed("number too large to fit in target type");
  }

  // For "15m" the number is 15 and the unit m, which gives 900 seconds back from now.
  const auto [number_text, unit] = split_last_character(text);
  const auto number = parse_int64(number_text);
  if (!number) return failed("not a duration or timestamp: '" + std::string(spec) + "'");
  const auto seconds_per_unit = unit_seconds(unit);
  if (!seconds_per_unit) return failed("unknown duration unit '" + std::string(unit) + "' (use s/m/h/d)");

  // Both multiplications and the subtraction are checked, so a huge count such as 10^18 d fails as
  // out of range instead of wrapping.
  const auto seconds = checked_mul(*number, *seconds_per_unit);
  const auto back = seconds ? checked_mul(*seconds, kNanosPerSecond) : std::nullopt;
  const auto instant = back ? checked_sub(now, *back) : std::nullopt;
  if (!instant) return failed(time_out_of_range(spec));
  return {instant, {}};
}

TimeParse clock_or_duration(std::string_view spec, Nanos now) {
  // Only exactly five characters of the form NN:NN count as a clock time; any other shape goes to
  // parse_time.
  const bool clock_shaped = spec.size() == 5 && spec[2] == ':' && is_digit(spec[0]) && is_digit(spec[1]) &&
                            is_digit(spec[3]) && is_digit(spec[4]);
  if (!clock_shaped) return parse_time(spec, now);

  const int hours = (spec[0] - '0') * 10 + (spec[1] - '0');
  const int minutes = (spec[3] - '0') * 10 + (spec[4] - '0');
  // Clock-shaped text with bad values, such as 24:00, is an error here, not a fallback to
  // parse_time.
  if (hours > 23 || minutes > 59) return failed("not a time of day: '" + std::string(spec) + "'");
  // Midnight UTC of now's day, found with floor_mod so it also holds before 1970. For 09:30 the
  // code then adds 34200 seconds, even when that lies after now.
  const auto day_start = checked_sub(now, floor_mod(now, kNanosPerDay));
  const auto instant =
      day_start ? checked_add(*day_start, (hours * 3'600 + minutes * 60) * kNanosPerSecond) : std::nullopt;
  if (!instant) return failed(time_out_of_range(spec));
  return {instant, {}};
}

namespace {

// Lower-cases ASCII only; other bytes, including UTF-8 sequences, are copied unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

// "warn+" gives severity_min 13 and no exact level, while "WARN" gives the exact level "warn". An
// unknown name with "+" falls back to severity 9.
LevelFilter parse_level(std::string_view spec) {
  if (spec.ends_with('+')) {
    spec.remove_suffix(1);
    return {std::nullopt, severity_of(ascii_lower(spec))};
  }
  return {ascii_lower(spec), std::nullopt};
}

// A linear scan of LEVEL_NAMES in which the first matching name wins. It expects lower case, which
// parse_level supplies.
std::int64_t severity_of(std::string_view name) {
  constexpr std::int64_t kInfo = 9;
  for (const LevelName& level : LEVEL_NAMES) {
    if (level.name == name) return level.severity;
  }
  return kInfo;
}

namespace {

// Builds a query string onto a path that already ends in '?'; first_ keeps the first parameter
// from getting a leading '&'.
class QueryWriter {
 public:
  explicit QueryWriter(std::string path) : url_(std::move(path)) {}

  void number(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }
  // An absent value adds no parameter; a present one is URL-encoded.
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) raw(key, urlencode(*value));
  }
  // Appends the value as given, without encoding, so callers pass encoded or plain ASCII text.
  void raw(std::string_view key, std::string_view value) {
    url_ += first_ ? "" : "&";
    first_ = false;
    url_.append(key).append("=").append(value);
  }
  // Moves the text out; call it once, after the last parameter.
  std::string take() { return std::move(url_); }

 private:
  std::string url_;
  bool first_ = true;
};

}  // namespace

// Writes the scope parameters first, then the audit exclusion, the limit and each present filter
// in a fixed order. A resource scope is sent as project scope narrowed by a resource parameter.
std::string query_url(const Scope& scope, const Filters& filters) {
  QueryWriter query("/v1/logs?");
  std::visit(Overloaded{
                 [&](const scope::Resource& resource) {
                   query.raw("scope", "project");
                   query.raw("scopeId", urlencode(resource.project));
                   query.raw("resource", urlencode(resource.id));
                 },
                 [&](const scope::App& app) {
                   query.raw("scope", "app");
                   query.raw("scopeId", urlencode(app.project));
                   query.raw("app", urlencode(app.app));
                 },
                 [&](const scope::Project& project) {
                   query.raw("scope", "project");
                   query.raw("scopeId", urlencode(project.project));
                 },
                 [&](const scope::Platform&) { query.raw("scope", "platform"); },
             },
             scope);
  // Audit records have their own reader; the log feed never shows them.
  query.raw("excludeAudit", "true");
  query.number("limit", filters.limit);
  query.text("level", filters.level);
  query.text("source", filters.source);
  query.text("stream", filters.stream);
  query.text("process", filters.process);
  query.text("instance", filters.instance);
  query.text("component", filters.component);
  query.text("nodeId", filters.node_id);
  query.text("q", filters.q);
  query.text("cursor", filters.cursor);
  // Optional numbers are left out when absent rather than sent as zero.
  if (filters.severity_min) query.number("severityMin", *filters.severity_min);
  if (filters.since_ns) query.number("since", *filters.since_ns);
  if (filters.until_ns) query.number("until", *filters.until_ns);
  return query.take();
}

// Reuses query_url and edits its text. Each "limit=<row limit>" becomes "limit=<buckets>", so with
// limit 200 and 60 buckets "limit=200" turns into "limit=60". The search resumes after the
// inserted text, so it cannot match that text again. Then the rows path is swapped for the stats
// path.
std::string stats_url(const Scope& scope, const Filters& filters, std::uint64_t buckets) {
  std::string url = query_url(scope, filters);
  const std::string row_limit = "limit=" + std::to_string(filters.limit);
  const std::string bucket_limit = "limit=" + std::to_string(buckets);
  for (std::size_t at = url.find(row_limit); at != std::string::npos;
       at = url.find(row_limit, at + bucket_limit.size())) {
    url.replace(at, row_limit.size(), bucket_limit);
  }
  constexpr std::string_view kRows = "/v1/logs?";
  if (const std::size_t at = url.find(kRows); at != std::string::npos) url.replace(at, kRows.size(), "/v1/logs/stats?");
  return url;
}

namespace {

// An absent flag gives an absent bound. A spec that does not parse ends the command with a usage
// error carrying the parser's message.
std::optional<Nanos> window_bound(const std::optional<std::string>& spec, Nanos now) {
  if (!spec) return std::nullopt;
  TimeParse parsed = clock_or_duration(*spec, now);
  if (!parsed.instant) throw CliError::usage(std::move(parsed.error));
  return parsed.instant;
}

// One hour, the default look-back.
constexpr Nanos kDefaultWindow = 3'600 * kNanosPerSecond;

}  // namespace

Filters filters_from_args(const cmd::Logs& args, Nanos now) {
  Filters filters;
  if (args.level) {
    LevelFilter level = parse_level(*args.level);
    filters.level = std::move(level.exact);
    filters.severity_min = level.severity_min;
  }
  const auto since = window_bound(args.since, now);
  // Without --since the window starts one hour before now; the add saturates, so a now near the
  // lower limit clamps instead of overflowing.
  filters.since_ns = since ? *since : saturating_add(now, -kDefaultWindow);
  // Without --until the window stays open at the end.
  filters.until_ns = window_bound(args.until, now);
  filters.source = args.source;
  filters.stream = args.stream;
  filters.process = args.process;
  filters.instance = args.instance;
  filters.component = args.component;
  filters.node_id = args.node;
  filters.q = args.q;
  filters.limit = args.limit;
  filters.cursor = args.cursor;
  return filters;
}

// --follow always wins. Otherwise the tail is followed only when none of --since, --until,
// --cursor or --no-follow was given.
bool follows_tail(const cmd::Logs& args) {
  return args.follow || (!args.since && !args.until && !args.cursor && !args.no_follow);
}

}  // namespace tovak::logs
