// The log query model: time and level words, the request paths, and the
// filters and mode the `logs` flags produce.
#include "logs/query.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/cli_error.hpp"

namespace tovak::logs {
namespace {

// Each relative spec resolves against this fixed clock, 1'700'000'000 s in nanoseconds. For
// example, "2h" gives kNow - 7'200'000'000'000.
constexpr Nanos kNow = 1'700'000'000 * kNanosPerSecond;
// k0900 and k1000 are exactly 3'600 s apart, so zone offsets in the cases can be checked by adding
// or subtracting kHour.
constexpr Nanos k0900 = 1'709'283'600'000'000'000;  // 2024-03-01T09:00:00Z
constexpr Nanos k1000 = 1'709'287'200'000'000'000;  // 2024-03-01T10:00:00Z
constexpr Nanos kMinute = 60 * kNanosPerSecond;
constexpr Nanos kHour = 60 * kMinute;

// The exact message for a spec whose instant falls outside the signed 64-bit nanosecond range; the
// two dates are the ends of that range.
std::string out_of_range(std::string_view spec) {
  return "time out of range: '" + std::string(spec) + "' — log times must lie between 1677-09-21 and 2262-04-11";
}

TEST(ParseTime, ReadsInstantsDigitStringsAndDurations) {
  struct Case {
    std::string spec;
    Nanos expected;
  };
  // A sign in front of a duration flips its direction: "+5m" goes back like "5m", and "-5m" goes
  // forward. An offset is subtracted from the wall time, so 04:30-04:30 is 09:00Z. Text after a
  // complete instant is ignored, including ":99" after "+01:00". Feb 31 rolls over to 2024-03-02
  // 00:00Z. A string of eleven or more digits is read as raw nanoseconds.
  const Case cases[] = {
      {"2h", kNow - 2 * kHour},
      {"7d", kNow - 604'800 * kNanosPerSecond},
      {"30m", kNow - 30 * kMinute},
      {"45s", kNow - 45 * kNanosPerSecond},
      {"-5m", kNow + 5 * kMinute},  // a negative duration names the future
      {"+5m", kNow - 5 * kMinute},
      {" \t2h\n", kNow - 2 * kHour},
      {"0s", kNow},
      {"2024-03-01T09:00:00Z", k0900},
      {"2024-03-01 10:00:00+01:00", k0900},
      {"2024-03-01T10:00:00+0100", k0900},
      {"2024-03-01T04:30:00-04:30", k0900},
      {"2024-03-01T09:00:00z", k0900},
      {"2024-03-01T09:00:00", k0900},  // no zone means UTC
      {"2024-03-01T09:00:00Z and more", k0900},
      {"2024-03-01T09:00:00+01:00:99", k0900 - kHour},
      {"2024-03-01T10:00:00.5Z", k1000 + 500'000'000},
      {"2024-03-01T10:00:00.1234567891Z", k1000 + 123'456'789},  // cut, not rounded
      {"2024-03-01T10:00:00.000000001+00:00", k1000 + 1},
      {"2024-02-31T00:00:00Z", 1'709'337'600'000'000'000},  // day checked against 31 only
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<Nanos>::min()},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<Nanos>::max()},
      {"12345678901", 12'345'678'901},  // eleven digits are nanoseconds
      {"9223372036854775807", std::numeric_limits<Nanos>::max()},
  };
  for (const auto& c : cases) {
    // parsed.error is streamed with each failure so a wrong instant also shows why parsing went
    // that way.
    const TimeParse parsed = parse_time(c.spec, kNow);
    EXPECT_EQ(parsed.instant, c.expected) << c.spec << ": " << parsed.error;
  }
}

TEST(ParseTime, RefusesWithTheMessageOfTheFirstRuleThatFails) {
  struct Case {
    std::string spec;
    std::string error;
  };
  // Ten digits are read as a duration whose last character, '0', is the unit. Digits alone that
  // overflow report the integer conversion message, but with an 's' unit the same digits fail the
  // duration rule. 106752 days is about 9'223'372'800 s, just past the maximum of about
  // 9'223'372'036 s. "-106751d" lands kNow + 9'223'286'400 s in the future, which is also past the
  // end.
  const Case cases[] = {
      {"", "empty time spec"},
      {" \t ", "empty time spec"},
      {"1700000000", "unknown duration unit '0' (use s/m/h/d)"},  // ten digits are not an instant
      {"2H", "unknown duration unit 'H' (use s/m/h/d)"},
      {"5µ", "unknown duration unit 'µ' (use s/m/h/d)"},
      {"5 ", "not a duration or timestamp: '5 '"},  // trimmed, "5" is a unit with no number
      {"2024-03-01T10:00:00X", "not a duration or timestamp: '2024-03-01T10:00:00X'"},
      {"2024-03-01T10:00:00.Z", "not a duration or timestamp: '2024-03-01T10:00:00.Z'"},
      {"2024-03-01T10:00:00+1", "not a duration or timestamp: '2024-03-01T10:00:00+1'"},
      {"2024-13-01T10:00:00Z", "not a duration or timestamp: '2024-13-01T10:00:00Z'"},
      {"2024-03-01T24:00:00Z", "not a duration or timestamp: '2024-03-01T24:00:00Z'"},
      {" abc ", "not a duration or timestamp: ' abc '"},  // quoted as typed
      {"h", "not a duration or timestamp: 'h'"},
      {"1.5h", "not a duration or timestamp: '1.5h'"},
      {"99999999999999999999s", "not a duration or timestamp: '99999999999999999999s'"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"9999-01-01T00:00:00Z", out_of_range("9999-01-01T00:00:00Z")},
      {"1677-09-21T00:12:43.145224191Z", out_of_range("1677-09-21T00:12:43.145224191Z")},
      {"106752d", out_of_range("106752d")},
      {"-106751d", out_of_range("-106751d")},
      {"9223372036854775807s", out_of_range("9223372036854775807s")},
  };
  for (const auto& c : cases) {
    const TimeParse parsed = parse_time(c.spec, kNow);
    // instant is an optional, so a refused spec must leave it empty, not zero.
    EXPECT_FALSE(parsed.instant) << c.spec;
    EXPECT_EQ(parsed.error, c.error) << c.spec;
  }
}

TEST(ClockOrDuration, ClockTimesAreOnTheCurrentUtcDay) {
  struct Case {
    std::string spec;
    Nanos now;
    std::optional<Nanos> expected;
    std::string error;
  };
  // HH:MM needs two digits on each side and is placed on the UTC day that contains `now`, even
  // when that time is later than now. With now = -1, floor division puts the day at 1969-12-31, so
  // "00:00" is -86'400 s. On the last day of the range, 23:59 lies past the maximum; on the first,
  // 00:00 lies before the minimum. Anything that isn't a clock time falls through to parse_time.
  const Case cases[] = {
      {"07:30", k1000, k1000 - 2 * kHour - 30 * kMinute, ""},
      {"23:00", k1000, k1000 + 13 * kHour, ""},  // later today, not moved back a day
      {"00:00", k1000, k1000 - 10 * kHour, ""},
      {"23:59", k1000, k1000 + 13 * kHour + 59 * kMinute, ""},
      {"00:00", -1, -86'400 * kNanosPerSecond, ""},  // the day of an instant before 1970
      {"2h", k1000, k1000 - 2 * kHour, ""},
      {"24:00", k1000, std::nullopt, "not a time of day: '24:00'"},
      {"12:60", k1000, std::nullopt, "not a time of day: '12:60'"},
      {" 07:30", k1000, std::nullopt, "not a duration or timestamp: ' 07:30'"},
      {"7:30", k1000, std::nullopt, "not a duration or timestamp: '7:30'"},
      {"23:59", std::numeric_limits<Nanos>::max(), std::nullopt, out_of_range("23:59")},
      {"00:00", std::numeric_limits<Nanos>::min(), std::nullopt, out_of_range("00:00")},
  };
  for (const auto& c : cases) {
    const TimeParse parsed = clock_or_duration(c.spec, c.now);
    EXPECT_EQ(parsed.instant, c.expected) << c.spec;
    EXPECT_EQ(parsed.error, c.error) << c.spec;
  }
}

// days_from_civil rounds down: 1969-12-31 is day -1, not 0. civil_from_ns(-1) gives the last
// nanosecond of 1969 rather than being cut toward zero into 1970.
TEST(Civil, DayCountsAndCalendarFieldsUseFloorDivision) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19'782);
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135'140);

  EXPECT_EQ(civil_from_ns(-1), (Civil{1969, 12, 31, 23, 59, 59, 999'999'999}));
  EXPECT_EQ(civil_from_ns(0), (Civil{1970, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(civil_from_ns(1'709'164'800 * kNanosPerSecond), (Civil{2024, 2, 29, 0, 0, 0, 0}));
  // The extremes of the range must not overflow on the way.
  EXPECT_EQ(civil_from_ns(std::numeric_limits<Nanos>::min()), (Civil{1677, 9, 21, 0, 12, 43, 145'224'192}));
  EXPECT_EQ(civil_from_ns(std::numeric_limits<Nanos>::max()), (Civil{2262, 4, 11, 23, 47, 16, 854'775'807}));
}

TEST(Levels, PlusMeansAMinimumSeverityAndOnlyAsciiIsLowerCased) {
  // A trailing '+' yields only severity_min, taken from severity_of on the lower-cased prefix. Any
  // unknown prefix maps to 9, and that includes "", "bogus" and "warn+" (the last '+' is removed
  // only once).
  EXPECT_EQ(parse_level("warn+"), (LevelFilter{std::nullopt, 13}));
  EXPECT_EQ(parse_level("WARN+"), (LevelFilter{std::nullopt, 13}));
  EXPECT_EQ(parse_level("+"), (LevelFilter{std::nullopt, 9}));
  EXPECT_EQ(parse_level("bogus+"), (LevelFilter{std::nullopt, 9}));
  EXPECT_EQ(parse_level("warn++"), (LevelFilter{std::nullopt, 9}));
  EXPECT_EQ(parse_level("WARN"), (LevelFilter{"warn", std::nullopt}));
  // Only ASCII letters are lower-cased, so É stays as typed.
  EXPECT_EQ(parse_level("ÉRROR"), (LevelFilter{"Érror", std::nullopt}));
  EXPECT_EQ(parse_level(""), (LevelFilter{"", std::nullopt}));

  // severity_of matches exact lower-case names only: "ERROR" falls to the default 9 like any
  // unknown word.
  const std::pair<std::string_view, std::int64_t> severities[] = {
      {"trace", 1},  {"debug", 5}, {"info", 9},   {"", 9},      {"notice", 9},    {"warn", 13}, {"warning", 13},
      {"error", 17}, {"err", 17},  {"fatal", 21}, {"crit", 21}, {"critical", 21}, {"ERROR", 9},
  };
  for (const auto& [name, number] : severities) EXPECT_EQ(severity_of(name), number) << name;
}

TEST(QueryUrl, WritesScopeThenFiltersInTheFixedOrder) {
  // Scope parameters come first, then excludeAudit=true and limit, which defaults to 200. Set
  // filters follow in a fixed order that doesn't depend on the order of assignment. Values are
  // percent-encoded: space as %20, '/' as %2F, '&' as %26, '=' as %3D.
  Filters example;
  example.q = "GET /";
  example.severity_min = 13;
  example.since_ns = 1'700'000'000'000'000'000;
  EXPECT_EQ(query_url(scope::App{"acme", "web"}, example),
            "/v1/logs?scope=app&scopeId=acme&app=web&excludeAudit=true&limit=200&q=GET%20%2F&severityMin=13"
            "&since=1700000000000000000");

  Filters every;
  every.level = "error";
  every.severity_min = 17;
  every.source = "container";
  every.stream = "std&err";
  every.process = "web";
  every.instance = "2";
  every.component = "vmm";
  every.node_id = "node 1";
  every.q = "a=b";
  every.cursor = "c/1";
  every.since_ns = -5;
  every.until_ns = 7;
  every.limit = -1;  // sent as given; the platform judges it
  // A Resource scope is sent as scope=project, with the project as scopeId and the name in
  // `resource`.
  EXPECT_EQ(query_url(scope::Resource{"my proj", "pod-1"}, every),
            "/v1/logs?scope=project&scopeId=my%20proj&resource=pod-1&excludeAudit=true&limit=-1&level=error"
            "&source=container&stream=std%26err&process=web&instance=2&component=vmm&nodeId=node%201&q=a%3Db"
            "&cursor=c%2F1&severityMin=17&since=-5&until=7");

  const Filters none;
  EXPECT_EQ(query_url(scope::Project{"acme"}, none), "/v1/logs?scope=project&scopeId=acme&excludeAudit=true&limit=200");
  EXPECT_EQ(query_url(scope::Platform{}, none), "/v1/logs?scope=platform&excludeAudit=true&limit=200");
}

// stats_url puts the bucket count in `limit` instead of filters.limit. A q of "limit=60" is
// encoded to limit%3D60, so it can't add a second limit parameter.
TEST(QueryUrl, StatsCarryTheBucketCountInLimit) {
  Filters filters;
  filters.limit = 60;
  filters.q = "limit=60";
  filters.since_ns = 60;
  EXPECT_EQ(stats_url(scope::App{"acme", "web"}, filters, 30),
            "/v1/logs/stats?scope=app&scopeId=acme&app=web&excludeAudit=true&limit=30&q=limit%3D60&since=60");
  filters.limit = 200;
  EXPECT_EQ(stats_url(scope::Platform{}, filters, 60),
            "/v1/logs/stats?scope=platform&excludeAudit=true&limit=60&q=limit%3D60&since=60");
}

TEST(FiltersFromArgs, WindowDefaultsToTheLastHourAndFlagsCopyThrough) {
  cmd::Logs args;
  // With no --since, the window starts one hour before `now`, and no upper bound is set.
  Filters filters = filters_from_args(args, k1000);
  EXPECT_EQ(filters.since_ns, k1000 - kHour);
  EXPECT_EQ(filters.until_ns, std::nullopt);
  EXPECT_EQ(filters.level, std::nullopt);
  EXPECT_EQ(filters.severity_min, std::nullopt);

  args.since = "07:30";
  args.until = "2024-03-01T09:00:00Z";
  // "Warn+" sets only severity_min to 13; `level` stays unset in `expected`.
  args.level = "Warn+";
  args.node = "n1";
  args.component = "vmm";
  args.process = "web";
  args.instance = "pod-1";
  args.q = "x";
  args.source = "kernel";
  args.stream = "stderr";
  args.cursor = "c";
  args.limit = 5;
  filters = filters_from_args(args, k1000);
  Filters expected;
  expected.since_ns = k1000 - 2 * kHour - 30 * kMinute;
  expected.until_ns = k0900;
  expected.severity_min = 13;
  expected.node_id = "n1";
  expected.component = "vmm";
  expected.process = "web";
  expected.instance = "pod-1";
  expected.q = "x";
  expected.source = "kernel";
  expected.stream = "stderr";
  expected.cursor = "c";
  expected.limit = 5;
  EXPECT_EQ(filters, expected);

  args.until = "2H";
  // A bad time flag becomes a CliError with Exit::Usage, carrying parse_time's message unchanged.
  try {
    filters_from_args(args, k1000);
    ADD_FAILURE() << "a bad --until must fail";
  } catch (const CliError& error) {
    EXPECT_EQ(error.code(), Exit::Usage);
    EXPECT_EQ(error.message(), "unknown duration unit 'H' (use s/m/h/d)");
  }
}

TEST(FiltersFromArgs, AnyTimeFlagOrCursorMeansOnePageUnlessFollowIsExplicit) {
  struct Case {
    bool follow, no_follow, since, until, cursor;
    bool follows;
  };
  // Following is the default. --no-follow, or any one of --since, --until and --cursor, turns it
  // into a single page, but an explicit --follow overrides all three.
  const Case cases[] = {
      {false, false, false, false, false, true}, {false, true, false, false, false, false},
      {false, false, true, false, false, false}, {false, false, false, true, false, false},
      {false, false, false, false, true, false}, {true, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    cmd::Logs args;
    args.follow = c.follow;
    args.no_follow = c.no_follow;
    if (c.since) args.since = "1h";
    if (c.until) args.until = "1m";
    if (c.cursor) args.cursor = "c";
    EXPECT_EQ(follows_tail(args), c.follows) << c.follow << c.no_follow << c.since << c.until << c.cursor;
  }
}

TEST(Now, AClockPastTheRangeIsAUsageError) {
  EXPECT_EQ(now_from_seconds(1'700'000'000), kNow);
  // Seconds are multiplied by 1e9, so one more than INT64_MAX / 1e9 would overflow and is refused
  // with a CliError instead.
  EXPECT_THROW(now_from_seconds(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 + 1), CliError);
}

}  // namespace
}  // namespace tovak::logs
