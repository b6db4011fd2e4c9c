// One answer of the log-rows endpoint: the first input line is the `link`
// header, the second the `x-tovak-log-meta` header, the rest the body. The
// body reader works on the text without building a tree, and must agree with
// parse_json/compact_json on what it accepts and how it prints it.
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "logs/json_text.hpp"
#include "logs/page.hpp"
#include "logs/render.hpp"

using namespace tovak::logs;
using tovak::fuzz::expect;

namespace {

// With stray non-UTF-8 bytes (which the reader accepts inside strings, as the
// body is lossy text) the tree parser is given the repaired text instead.
tovak::JsonParse parse_lossy(std::string_view text) {
  return tovak::parse_json(tovak::is_valid_utf8(text) ? std::string(text) : tovak::sanitize_utf8(text));
}

void expect_agrees_with_parse_json(std::string_view body, const Page& page) {
  const tovak::JsonParse tree = parse_lossy(body);
  const bool accepted = !page.bodies.empty();
  if (tovak::is_valid_utf8(body)) {
    expect(accepted == (tree.value && tree.value->is_array()), "the page reader accepts what parse_json accepts");
  } else if (accepted) {
    expect(tree.value && tree.value->is_array(), "an accepted lossy page parses once repaired");
  }
  if (!accepted) return;
  expect(page.rows.size() == tree.value->size(), "one row per array element");
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    std::string printed;
    json_text::append_compact(printed, page.rows[i]);
    expect(printed == tovak::compact_json((*tree.value)[i]), "a row prints as compact_json prints it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tovak::fuzz::as_text(data, size);
  const std::string_view link = tovak::fuzz::take_line(text);
  const std::string_view meta = tovak::fuzz::take_line(text);
  const std::string_view body = text;

  tovak::net::HttpResponse response;
  response.status = 200;
  response.headers = {{"link", std::string(link)}, {"x-tovak-log-meta", std::string(meta)}};
  response.body = std::string(body);
  const Page page = page_from_response(std::move(response));

  if (page.next_cursor) {
    expect(page.next_cursor->find('&') == std::string::npos, "a cursor stops at the next parameter");
    expect(link.find("cursor=") != std::string_view::npos, "a cursor comes from the link header");
  }
  if (page.meta) {
    expect(tovak::compact_json(*page.meta) == tovak::compact_json(*tovak::parse_json(meta).value),
           "the metadata is the header's JSON");
  }
  expect(!page.next_cursor || page.partial(), "a page with a continuation is partial");
  if (const auto cost = cost_line(page, page.rows.size()))
    expect(tovak::is_valid_utf8(*cost), "the cost line is UTF-8");
  const Filters filters;
  expect(stderr_meta(scope::App{"shop", "web"}, filters, page).is_object(), "the page summary is an object");
  expect_agrees_with_parse_json(body, page);
  return 0;
}
