#include "logs/feed.hpp"

#include <algorithm>
#include <ostream>
#include <string>

namespace tovak::logs {

namespace {

// Rows are written in chunks of about this size: few system calls, and a
// page of any length costs little memory on the way out.
constexpr std::size_t kWriteChunk = 64 * 1024;

// The platform serves at most this many rows a page; a row of the wire
// format takes about 500 bytes, so the allowance is four times that.
constexpr std::int64_t kLargestPageRows = 100'000;
constexpr std::size_t kRowAllowanceBytes = 2 * 1024;

void write_line(std::ostream& stream, const std::string& text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.put('\n');
  stream.flush();
}

}  // namespace

std::size_t max_page_bytes(std::int64_t row_limit) {
  const auto rows = static_cast<std::size_t>(std::clamp<std::int64_t>(row_limit, 0, kLargestPageRows));
  return net::kDefaultMaxAnswerBytes + rows * kRowAllowanceBytes;
}

Page get_log_page(const auth::Api& api, std::string_view path, std::int64_t row_limit) {
  return page_from_response(api.send("GET", path, nullptr, max_page_bytes(row_limit)));
}

void emit(const Page& page, const Scope& scope, const Filters& filters, const RenderOpts& opts, const Output& out) {
  std::ostream& rows_out = out.out();
  std::string chunk;
  chunk.reserve(kWriteChunk * 2);
  for (auto row = page.rows.rbegin(); row != page.rows.rend(); ++row) {
    if (out.json()) {
      json_row(*row, chunk);
    } else {
      render_row(*row, opts, chunk);
    }
    chunk += '\n';
    if (chunk.size() >= kWriteChunk) {
      rows_out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  rows_out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  rows_out.flush();

  if (out.json()) {
    write_line(out.err(), compact_json(stderr_meta(scope, filters, page)));
  } else if (const auto line = cost_line(page, page.rows.size(), opts.following)) {
    out.note(*line);
  }
}

}  // namespace tovak::logs
