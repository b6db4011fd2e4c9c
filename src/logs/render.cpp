/*
 * Prints log rows as a human line or as an NDJSON object, and also produces timestamps, the row
 * JSON-Schema and the cost footer. Both row forms read members through a RowFields built once per
 * row. They append into a caller-owned string, so a whole page builds up in one buffer. Calendar
 * fields come from civil_from_ns and are written by append_digits. The human line pads its level
 * and origin columns by character count after making member text terminal safe, and the NDJSON key
 * order is fixed by the order of kNdjsonKeys.
 */
#include "logs/render.hpp"

#include <array>
#include <cstdio>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "logs/json_text.hpp"
#include "logs/unicode.hpp"

namespace tovak::logs {

namespace {

// Calendar fields are never negative, so plain zero-padded digits do.
void append_digits(std::string& out, std::int64_t value, int width) {
  // Twenty places hold the largest 64-bit unsigned value. Digits are collected least significant
  // first, then written out in reverse after any zero padding: 7 with width 2 gives "07", while
  // 123 with width 2 stays "123".
  std::array<char, 20> digits{};
  int length = 0;
  auto remaining = static_cast<std::uint64_t>(value);
  // A do-while, so zero still prints one digit.
  do {
    digits[static_cast<std::size_t>(length++)] = static_cast<char>('0' + remaining % 10);
    remaining /= 10;
  } while (remaining != 0);
  if (width > length) out.append(static_cast<std::size_t>(width - length), '0');
  while (length > 0) out += digits[static_cast<std::size_t>(--length)];
}

// Zero-padded HH:MM:SS, the clock part shared by both timestamp forms.
void append_hms(std::string& out, const Civil& civil) {
  append_digits(out, civil.hour, 2);
  out += ':';
  append_digits(out, civil.minute, 2);
  out += ':';
  append_digits(out, civil.second, 2);
}

// Appended in place: NDJSON rows carry one each, and a page can hold many.
void append_rfc3339(std::string& out, Nanos instant) {
  const Civil civil = civil_from_ns(instant);
  append_digits(out, civil.year, 4);
  out += '-';
  append_digits(out, civil.month, 2);
  out += '-';
  append_digits(out, civil.day, 2);
  out += 'T';
  append_hms(out, civil);
  out += '.';
  // Nanoseconds are divided down to milliseconds, truncating, so 999999999 prints as 999.
  append_digits(out, civil.nanosecond / 1'000'000, 3);
  out += 'Z';
}

// A human line shows what the platform stored, but never as escape sequences
// for the terminal: the member's characters, made terminal safe.
void append_safe_member(std::string& out, const RowFields& fields, Field field) {
  // Only the text from start onward is made safe; what out already held is left untouched.
  const std::size_t start = out.size();
  json_text::append_string_value(out, fields.raw(field));
  make_terminal_safe_from(out, start);
}

// Like append_safe_member, and returns how many characters it appended, so
// the caller can pad the column.
std::size_t append_member_text(std::string& out, const RowFields& fields, Field field) {
  const std::size_t start = out.size();
  append_safe_member(out, fields, field);
  // Counts characters, not bytes, so multi-byte text pads its column correctly.
  return char_count(std::string_view(out).substr(start));
}

// Where the line came from: "web/2", a process, a component, a resource, or "-".
std::size_t append_origin(std::string& out, const RowFields& fields) {
  // A process with an integer instance prints as process/instance. The ordinal is ASCII, so its
  // byte count adds directly to the width.
  if (fields.is_string(Field::Process)) {
    std::size_t count = append_member_text(out, fields, Field::Process);
    if (const auto instance = fields.integer(Field::Instance)) {
      const std::string ordinal = std::to_string(*instance);
      out += '/';
      out += ordinal;
      count += 1 + ordinal.size();
    }
    return count;
  }
  // Without a process, the line shows the first string among component and resource id, and
  // failing both a single dash.
  for (const Field field : {Field::Component, Field::ResourceId}) {
    if (fields.is_string(field)) return append_member_text(out, fields, field);
  }
  out += '-';
  return 1;
}

void pad_to(std::string& out, std::size_t count, std::size_t width) {
  // Does not truncate: text wider than the column pushes the rest of the line to the right.
  if (count < width) out.append(width - count, ' ');
}

constexpr std::string_view kColorReset = "\x1b[0m";
// Column widths in characters; the level and origin are padded to these.
constexpr std::size_t kLevelWidth = 6;
constexpr std::size_t kOriginWidth = 14;

// NDJSON keys in the byte order they print in, each written with what goes
// before its value, and the row member it copies; `time` alone is computed.
struct NdjsonKey {
  std::string_view opening;  // `{"attributes":`, `,"component":`, ...
  std::optional<Field> source;
};
// The first opening starts with '{' and every later one with a comma, so writing them in order and
// then '}' yields one object. The nullopt entry marks time, which is computed from CreatedAt.
constexpr std::array<NdjsonKey, 18> kNdjsonKeys{{
    {R"({"attributes":)", Field::Attributes},
    {R"(,"component":)", Field::Component},
    {R"(,"id":)", Field::Id},
    {R"(,"instance":)", Field::Instance},
    {R"(,"level":)", Field::Level},
    {R"(,"message":)", Field::Message},
    {R"(,"node":)", Field::NodeId},
    {R"(,"process":)", Field::Process},
    {R"(,"resource":)", Field::ResourceId},
    {R"(,"severity":)", Field::SeverityNumber},
    {R"(,"source":)", Field::Source},
    {R"(,"span_id":)", Field::SpanId},
    {R"(,"stream":)", Field::Stream},
    {R"(,"time":)", std::nullopt},
    {R"(,"trace_id":)", Field::TraceId},
    {R"(,"ts":)", Field::CreatedAt},
    {R"(,"ts_observed":)", Field::TsObserved},
    {R"(,"ts_origin":)", Field::TsOrigin},
}};

}  // namespace

// Returns a fresh string for callers outside the row loop; the row renderers append in place
// instead.
std::string hms(Nanos instant) {
  std::string text;
  append_hms(text, civil_from_ns(instant));
  return text;
}

std::string rfc3339(Nanos instant) {
  std::string text;
  append_rfc3339(text, instant);
  return text;
}

// Compares the level as received, before upper-casing; any other level gets no colour.
std::string_view level_color(std::string_view level) {
  if (level == "error") return "\x1b[31m";
  if (level == "warn") return "\x1b[33m";
  if (level == "event") return "\x1b[36m";
  return "";
}

void render_row(std::string_view row, const RenderOpts& opts, std::string& out) {
  const RowFields fields(row);
  // A row without an integer CreatedAt shows the time of instant 0.
  const Nanos created = fields.integer(Field::CreatedAt).value_or(0);
  if (opts.utc) {
    append_rfc3339(out, created);
  } else {
    append_hms(out, civil_from_ns(created));
  }
  out += ' ';

  // A missing or non-string level shows as info.
  const std::string level = fields.is_string(Field::Level) ? json_text::string_value(fields.raw(Field::Level)) : "info";
  // The colour prefix goes before level_start, so the padding count covers only the level text;
  // the reset follows the padding.
  if (opts.color) out += level_color(level);
  const std::size_t level_start = out.size();
  // The level is upper-cased, then made safe, then padded to six characters, so "error" becomes
  // "ERROR ".
  append_upper(out, level);
  make_terminal_safe_from(out, level_start);
  pad_to(out, char_count(std::string_view(out).substr(level_start)), kLevelWidth);
  if (opts.color) out += kColorReset;
  out += ' ';

  // append_origin returns how many characters it wrote, and that count sets the padding.
  pad_to(out, append_origin(out, fields), kOriginWidth);
  out += ' ';
  // A missing or non-string message leaves the line ending in the separator space.
  if (fields.is_string(Field::Message)) append_safe_member(out, fields, Field::Message);
}

void json_row(std::string_view row, std::string& out) {
  const RowFields fields(row);
  for (const NdjsonKey& key : kNdjsonKeys) {
    out += key.opening;
    // time is written only from an integer CreatedAt, quoted; otherwise it is null.
    if (!key.source) {
      if (const auto created = fields.integer(Field::CreatedAt)) {
        out += '"';
        append_rfc3339(out, *created);
        out += '"';
      } else {
        out += "null";
      }
    } else if (fields.has(*key.source)) {
      // A present member is copied compactly as sent, whatever its JSON type.
      json_text::append_compact(out, fields.raw(*key.source));
    } else {
      out += "null";
    }
  }
  out += '}';
}

// Every property's type is its listed type or null, matching the null json_row writes for a
// missing member.
Json row_schema() {
  struct Property {
    const char* name;
    const char* type;
    const char* description;
  };
  static constexpr Property kProperties[] = {
      {"id", "string", "Opaque row id; stable, used with ts as the pagination cursor."},
      {"ts", "integer", "Effective event time, nanos since epoch: ts_origin when known, else ts_observed."},
      {"ts_origin", "integer", "Producer time, when the pipeline actually learned it. Null = unknown (not zero)."},
      {"ts_observed", "integer", "Pipeline receipt time, nanos since epoch."},
      {"time", "string", "RFC-3339 rendering of ts, for convenience."},
      {"level", "string", "error | warn | info | debug | event."},
      {"severity", "integer", "OTel SeverityNumber (error=17, warn=13, info=9, debug=5)."},
      {"source", "string", "container | kernel | console | app (OTLP) | null for platform rows."},
      {"stream", "string", "stdout | stderr for a container line."},
      {"process", "string", "The app process this line came from (app scope only)."},
      {"instance", "integer", "The replica ordinal (app scope only)."},
      {"resource", "string", "The platform resource id (pod-… / ctr-… / vm-…)."},
      {"component", "string", "The platform component (operator scope)."},
      {"node", "string", "The node the record was shipped from."},
      {"message", "string", "The raw log body, verbatim and never rewritten."},
      {"attributes", "object", "Fields extracted from a structured body, beside (never instead of) message."},
      {"trace_id", "string", "OTel trace id, when the record carried one."},
      {"span_id", "string", "OTel span id, when the record carried one."},
  };
  Json properties = Json::object();
  for (const Property& property : kProperties) {
    properties[property.name] = {{"type", Json::array({property.type, "null"})}, {"description", property.description}};
  }
  return {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "tovak log row"},
      {"description", "One NDJSON row on stdout. Additive-only: fields are added, never removed or retyped."},
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", Json::array({"id", "ts", "level", "message"})},
  };
}

std::optional<std::string> cost_line(const Page& page, std::size_t rows, bool following) {
  // There is no footer without object metadata, or when both segment counts are zero or absent,
  // since uint_at defaults them to 0.
  if (!page.meta || !page.meta->is_object()) return std::nullopt;
  const std::uint64_t fetched = json_read::uint_at(*page.meta, "/segmentsFetched", 0);
  const std::uint64_t listed = json_read::uint_at(*page.meta, "/segmentsListed", 0);
  const std::uint64_t bytes = json_read::uint_at(*page.meta, "/bytesScanned", 0);
  if (fetched == 0 && listed == 0) return std::nullopt;
  std::string line = std::to_string(rows) + " rows · scanned " + std::to_string(fetched) + "/" +
                     std::to_string(listed) + " segments (" + human_bytes(bytes) + ")";
  // On a partial page that is not being followed, the footer tells the user to pass --cursor to
  // read on.
  if (page.partial() && !following) line += " · ⚠ truncated — pass --cursor to continue";
  return line;
}

// Uses powers of 1024: 1536 bytes gives "1.5 KB" and 1048576 gives "1.0 MB"; MB is the largest
// unit.
std::string human_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKilobyte = 1'024;
  constexpr std::uint64_t kMegabyte = 1'048'576;
  if (bytes < kKilobyte) return std::to_string(bytes) + " B";
  const bool megabytes = bytes >= kMegabyte;
  const double value = static_cast<double>(bytes) / static_cast<double>(megabytes ? kMegabyte : kKilobyte);
  std::array<char, 32> text{};
  // Prints one decimal place; 32 bytes hold any 64-bit count printed this way.
  std::snprintf(text.data(), text.size(), "%.1f %s", value, megabytes ? "MB" : "KB");
  return text.data();
}

}  // namespace tovak::logs
