/*
 * Turns container log files into stored log rows. ship() and finish() lock the shipper and call
 * read() on each watched tail; read() parses the bytes past the tail's offset, joins P pieces into
 * whole lines, paces them against a per-tail allowance, and hands each kept line to line_row().
 * The resulting rows are appended in one transaction per call. A Tail carries the offset, a
 * half-built line and the pacing state from one call to the next, so a line split across reads or
 * across P records is still joined.
 */
#include "log_shipper.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <utility>

namespace platform {

namespace {

// Converts the elapsed nanoseconds between ships into seconds when the allowance is refilled.
constexpr std::int64_t kSecondNs = 1'000'000'000;
// A record longer than this without its line end is not one of the
// engine's: it is dropped up to the next line end.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Accepts only text that is entirely one integer: "" and "12x" give nothing, and so does a value
// that overflows int64.
std::optional<std::int64_t> digits(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Counts days from 1970-01-01 to a civil date. March is treated as the first month so that
// February ends the year. For example, 1970-01-01 gives year 1969, era 4, year_of_era 369,
// day_of_year 306 and day_of_era 135080, so 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// "2024-03-01T10:00:00.123456789+00:00" (or Z) as nanoseconds.
std::optional<std::int64_t> parse_time(std::string_view text) {
  // The fixed positions of the separators also require a four-digit year and two-digit fields. Any
  // string shorter than "YYYY-MM-DDTHH:MM:SSZ" is refused.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(5, 2));
  const auto day = digits(text.substr(8, 2));
  const auto hour = digits(text.substr(11, 2));
  const auto minute = digits(text.substr(14, 2));
  const auto second = digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12) return std::nullopt;
  // What follows the seconds is an optional fraction and then the zone.
  std::string_view rest = text.substr(19);
  std::int64_t fraction = 0;
  // A fraction keeps at most nine digits, padded to nine. ".123" becomes "123000000", which is
  // 123,000,000 ns; a bare "." gives 0.
  if (rest.starts_with('.')) {
    std::size_t count = 1;
    while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9') ++count;
    std::string nanos(rest.substr(1, std::min<std::size_t>(count - 1, 9)));
    nanos.resize(9, '0');
    fraction = *digits(nanos);
    rest = rest.substr(count);
  }
  // A "Z" zone leaves the offset at 0. "+02:00" gives 7200 s, which is subtracted, so 10:00+02:00
  // is stored as 08:00 UTC.
  std::int64_t offset = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto offset_hours = digits(rest.substr(1, 2));
    const auto offset_minutes = digits(rest.substr(4, 2));
    if (!offset_hours || !offset_minutes) return std::nullopt;
    offset = (rest[0] == '+' ? 1 : -1) * (*offset_hours * 3600 + *offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return (seconds - offset) * kSecondNs + fraction;
}

// Each char goes through unsigned char before tolower, because a negative char argument is
// undefined behaviour.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Splits "<time> <stream> <P|F> <text>" on the first two spaces. The tag is the character right
// after the second space, and the text starts after one more space.
std::optional<LogRecord> parse_log_record(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // At least the tag character must follow the second space.
  if (second == std::string_view::npos || second + 2 > line.size()) return std::nullopt;
  LogRecord record;
  const auto at = parse_time(line.substr(0, first));
  record.stream = std::string(line.substr(first + 1, second - first - 1));
  const char tag = line[second + 1];
  if (!at || (record.stream != "stdout" && record.stream != "stderr") || (tag != 'P' && tag != 'F'))
    return std::nullopt;
  // A line that ends right after the tag is accepted and has empty text. Otherwise the tag must be
  // followed by a space.
  if (second + 2 < line.size() && line[second + 2] != ' ') return std::nullopt;
  record.at = *at;
  record.partial = tag == 'P';
  record.text = second + 3 <= line.size() ? std::string(line.substr(second + 3)) : std::string();
  return record;
}

// Starts from the stream's level (stderr gives error, stdout gives info). Only a line beginning
// with '{' that parses to a JSON object can override it. The parse runs without exceptions, so a
// malformed JSON line stays plain text with no attributes. A string "level" member is lowercased,
// so "WARN" becomes "warn".
LogRow line_row(const LogSource& source, std::int64_t at, const std::string& stream, const std::string& text) {
  std::string level = stream == "stderr" ? "error" : "info";
  Json attributes = nullptr;
  if (text.starts_with('{')) {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_object()) {
      if (parsed.contains("level") && parsed["level"].is_string()) level = lower(parsed["level"].get<std::string>());
      attributes = std::move(parsed);
    }
  }
  return container_row(at, source.project, source.app, source.resource, source.process, source.instance, stream, level,
                       text, std::move(attributes));
}

LogShipper::LogShipper(Store& store, LogLimits limits) : store_(store), limits_(limits) {}

// Replaces any tail already under the key, which restarts it at offset 0 with empty pending text.
// The allowance starts full: one second's worth of lines.
void LogShipper::watch(const std::string& key, LogSource source) {
  const std::lock_guard lock(mutex_);
  Tail tail;
  tail.source = std::move(source);
  tail.allowance = static_cast<double>(limits_.lines_per_second);
  tails_.insert_or_assign(key, std::move(tail));
}

// Passing now = 0 makes read() drain the file with no rate limit. The rows are stored before the
// file is removed and the tail forgotten, all while the lock is held.
void LogShipper::finish(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = tails_.find(key);
  if (found == tails_.end()) return;
  std::vector<LogRow> rows;
  read(found->second, 0, rows);
  store_.with([&](const Database& db) {
    Transaction transaction(db);
    for (const LogRow& row : rows) append_log(db, row);
    transaction.commit();
  });
  // A failed removal is ignored; the tail is erased either way.
  std::error_code ignored;
  std::filesystem::remove(found->second.source.file, ignored);
  tails_.erase(found);
}

// Every tail is read first and the rows are then stored in a single transaction. A call that found
// nothing new skips the database.
void LogShipper::ship(std::int64_t now) {
  const std::lock_guard lock(mutex_);
  std::vector<LogRow> rows;
  for (auto& [key, tail] : tails_) read(tail, now, rows);
  if (rows.empty()) return;
  store_.with([&](const Database& db) {
    Transaction transaction(db);
    for (const LogRow& row : rows) append_log(db, row);
    transaction.commit();
  });
}

void LogShipper::read(Tail& tail, std::int64_t now, std::vector<LogRow>& rows) {
  // If the file cannot be opened or sized, the tail is left untouched, so the next call tries
  // again from the same offset.
  std::ifstream file(tail.source.file, std::ios::binary);
  if (!file) return;
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(tail.source.file, failed);
  if (failed) return;
  // The engine starts a file over once it reaches its size limit.
  if (size < tail.offset) tail.offset = 0;
  // The allowance is a token bucket refilled at lines_per_second and capped at one second's worth.
  // With a rate of 500, 0.5 s since the last ship and 100 tokens left, it becomes min(500, 100 +
  // 250) = 350. The first ship after watch() has last_ship 0 and gets no refill.
  const bool drain = now == 0;
  const double rate = static_cast<double>(limits_.lines_per_second);
  if (!drain && tail.last_ship != 0)
    tail.allowance = std::min(rate, tail.allowance + rate * static_cast<double>(now - tail.last_ship) / kSecondNs);
  tail.last_ship = now;

  // dropped counts lines refused by the allowance in this call. last_at dates the note row about
  // them.
  std::int64_t dropped = 0;
  std::int64_t last_at = 0;
  // While draining, the allowance is still decremented but never checked, so it can go negative.
  const auto keep_line = [&](std::int64_t at, const std::string& stream, std::string text, bool cut) {
    if (!drain && tail.allowance < 1) {
      ++dropped;
      return;
    }
    tail.allowance -= 1;
    if (cut) text += "…";
    rows.push_back(line_row(tail.source, at, stream, text));
    last_at = at;
  };

  // Reading resumes at the offset, which only ever covers whole lines already consumed. A line
  // without its '\n' is read again on the next call.
  file.seekg(static_cast<std::streamoff>(tail.offset));
  std::string carry;
  std::array<char, 64 * 1024> chunk{};
  while (file) {
    file.read(chunk.data(), chunk.size());
    const auto count = static_cast<std::size_t>(file.gcount());
    if (count == 0) break;
    carry.append(chunk.data(), count);
    std::size_t start = 0;
    // start marks the first byte of carry not yet consumed.
    for (std::size_t end = carry.find('\n'); end != std::string::npos; end = carry.find('\n', start)) {
      const std::string_view line(carry.data() + start, end - start);
      // The offset advances past each line and its '\n', including lines that are malformed or
      // already stored.
      tail.offset += end - start + 1;
      start = end + 1;
      const auto record = parse_log_record(line);
      // Records at or before stored_until were stored before a restart and are skipped.
      if (!record || record->at <= tail.source.stored_until) continue;
      // A joined line takes the time and stream of its first piece.
      if (tail.pending.empty()) {
        tail.pending_at = record->at;
        tail.pending_stream = record->stream;
      }
      // room is what is left of max_line_bytes. With a limit of 16384, 16000 bytes pending and a
      // 1000-byte piece, room is 384: 384 bytes are kept and the line is marked cut. Later pieces
      // add nothing.
      const std::size_t room = limits_.max_line_bytes - std::min(limits_.max_line_bytes, tail.pending.size());
      tail.cut = tail.cut || record->text.size() > room;
      tail.pending.append(record->text, 0, std::min(room, record->text.size()));
      // P pieces stay in pending, even across calls, until an F record completes the line.
      if (record->partial) continue;
      // exchange hands over the joined text and cut flag and resets both for the next line.
      keep_line(tail.pending_at, tail.pending_stream, std::exchange(tail.pending, {}), std::exchange(tail.cut, false));
    }
    // The unfinished tail of the buffer is carried into the next chunk.
    carry.erase(0, start);
    // The offset skips the oversized remainder. The bytes after it, up to the next '\n', then
    // arrive as a line that starts mid-record.
    if (carry.size() > kMaxRecordBytes) {
      tail.offset += carry.size();
      carry.clear();
    }
  }
  // One warn row per call reports the drop count. Its level is set after line_row, which would
  // otherwise give stderr the level error.
  if (dropped > 0) {
    LogRow note = line_row(tail.source, last_at == 0 ? now : last_at, "stderr",
                           "log output over " + std::to_string(limits_.lines_per_second) +
                               " lines a second: " + std::to_string(dropped) + " lines dropped");
    note.level = "warn";
    note.source = "platform";
    rows.push_back(std::move(note));
  }
}

}  // namespace platform
