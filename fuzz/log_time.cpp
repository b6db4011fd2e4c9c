// The time words of `logs --since/--until`: RFC 3339 instants, nanosecond
// digit strings, durations back from now and HH:MM clock times.
#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "logs/query.hpp"
#include "logs/render.hpp"

using namespace tovak::logs;
using tovak::fuzz::expect;

namespace {

// 2027-01-15T08:00:00Z, well inside the range either way.
constexpr Nanos kNow = 1'800'000'000 * kNanosPerSecond;

void expect_answer(const TimeParse& parse) {
  expect(parse.instant.has_value() != !parse.error.empty(), "a time parse gives an instant or a reason, not both");
}

// The calendar fields of an instant add back up to it.
void expect_civil_round_trip(Nanos instant) {
  const Civil civil = civil_from_ns(instant);
  expect(civil.month >= 1 && civil.month <= 12 && civil.day >= 1 && civil.day <= 31, "civil date in range");
  expect(civil.hour >= 0 && civil.hour < 24 && civil.minute >= 0 && civil.minute < 60 && civil.second >= 0 &&
             civil.second < 60 && civil.nanosecond >= 0 && civil.nanosecond < kNanosPerSecond,
         "civil time in range");
  const __int128 seconds = static_cast<__int128>(days_from_civil(civil.year, civil.month, civil.day)) * 86'400 +
                           civil.hour * 3'600 + civil.minute * 60 + civil.second;
  expect(seconds * kNanosPerSecond + civil.nanosecond == instant, "civil fields add up to the instant");
}

// rfc3339() prints milliseconds; reading that back gives the instant cut to
// the millisecond, or an out-of-range error when the cut falls before 1677.
void expect_printed_instant_reads_back(Nanos instant) {
  const std::string printed = rfc3339(instant);
  const auto reread = parse_rfc3339(printed);
  expect(reread.has_value(), "a printed instant is RFC 3339");
  const __int128 within_second = ((instant % kNanosPerSecond) + kNanosPerSecond) % kNanosPerSecond;
  const __int128 cut = static_cast<__int128>(instant) - within_second % 1'000'000;
  if (cut < std::numeric_limits<Nanos>::min()) {
    expect(!reread->instant, "a printed instant before the range is refused");
  } else {
    expect(reread->instant == static_cast<Nanos>(cut), "a printed instant reads back to the millisecond");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view spec = tovak::fuzz::as_text(data, size);

  if (const auto instant = parse_rfc3339(spec)) {
    expect_answer(*instant);
    if (instant->instant) {
      expect_civil_round_trip(*instant->instant);
      expect_printed_instant_reads_back(*instant->instant);
    }
  }

  const TimeParse time = parse_time(spec, kNow);
  expect_answer(time);
  const TimeParse clock = clock_or_duration(spec, kNow);
  expect_answer(clock);
  if (time.instant) {
    expect(clock.instant == time.instant, "clock_or_duration extends parse_time");
    expect_civil_round_trip(*time.instant);
  }
  return 0;
}
