// How log rows are printed: one human line with an optional level colour, or
// one NDJSON object of a published, additive-only shape; the JSON-Schema of
// that shape; the timestamps; and the cost meter after a page. Pure, and
// rendering never fails: missing or mistyped members fall back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "logs/page.hpp"
#include "logs/query.hpp"

namespace tovak::logs {

struct RenderOpts {
  bool color = false;      // ANSI colour around the level
  bool utc = false;        // the full instant instead of the clock time
  bool following = false;  // live rows come after the page, so no footer asks for --cursor
};

// "HH:MM:SS" of the instant, UTC.
std::string hms(Nanos instant);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC, milliseconds truncated.
std::string rfc3339(Nanos instant);

// The ANSI prefix for a level exactly as received ("error", "warn",
// "event"), or "".
std::string_view level_color(std::string_view level);

// Appends the human line of a checked row text, without a newline.
void render_row(std::string_view row, const RenderOpts& opts, std::string& out);

// Appends the NDJSON object of a checked row text, without a newline:
// eighteen keys, null for a missing member, values copied as sent.
void json_row(std::string_view row, std::string& out);

// The JSON-Schema (draft 2020-12) document of the NDJSON row.
Json row_schema();

// "{rows} rows · scanned {fetched}/{listed} segments ({bytes})" for a page
// whose metadata says what the scan cost; nothing otherwise. A partial page
// adds " · ⚠ truncated — pass --cursor to continue", unless `following`:
// a cursor ends following, so live rows need no such footer.
std::optional<std::string> cost_line(const Page& page, std::size_t rows, bool following = false);

// "1023 B", "1.5 KB", "5120.0 MB": there is no larger unit.
std::string human_bytes(std::uint64_t bytes);

}  // namespace tovak::logs
