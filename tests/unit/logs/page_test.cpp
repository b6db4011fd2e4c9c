// Reading a log page from an HTTP answer, the exit mapping of log requests,
// the standard-error summary and the follow loop's bookkeeping.
#include "logs/page.hpp"

#include <gtest/gtest.h>

#include "core/cli_error.hpp"
#include "logs/feed.hpp"

namespace tovak::logs {
namespace {

// Builds a response with only status, body and headers set.
net::HttpResponse answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

std::vector<std::string> ids(const Page& page) {
  std::vector<std::string> found;
  for (const std::string_view row : page.rows) found.push_back(RowFields(row).text(Field::Id).value_or("?"));
  return found;
}

TEST(PageFromResponse, RowsComeFromAnArrayBodyAndAnythingElseIsEmpty) {
  // Rows keep the body's order; a plain 200 has no cursor or metadata, so the page is not partial.
  const Page page = page_from_response(answer(200, R"([{"id":"c"},{"id":"b"},{"id":"a"}])"));
  EXPECT_EQ(ids(page), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_FALSE(page.partial());
  EXPECT_EQ(page.next_cursor, std::nullopt);
  EXPECT_EQ(page.meta, std::nullopt);

  // Bodies that are no JSON array, such as an object wrapping rows, an unfinished array, null or a
  // bare number, give no rows and no error.
  for (const char* body : {"", "  ", R"({"rows":[{"id":"a"}]})", "not json", "[1,", "null", "204"}) {
    EXPECT_TRUE(page_from_response(answer(200, body)).rows.empty()) << body;
  }
  // Status 204 still reads its body, and array elements of every type count as rows.
  EXPECT_EQ(page_from_response(answer(204, "[1,\"x\",{}]")).rows.size(), 3u);
}

TEST(PageFromResponse, CursorComesFromTheLinkHeader) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"</v1/logs?scope=app&cursor=c1>", "c1"},
      {R"(</v1/logs?cursor=abc&x=1>; rel="next")", "abc"},
      {R"(</v1/logs?scope=app&cursor=c1>; rel="next")", "c1"},
      {R"(<x?cursor=q">")", "q"},
      {"</v1/logs?scope=app>", std::nullopt},
      {"</v1/logs?cursor=caf\xC3\xA9>", std::nullopt},  // not visible ASCII: no header at all
  };
  // The cursor is the cursor query parameter inside the angle brackets, rel being optional; in the
  // fourth case it stops at the quote, a header with bytes outside visible ASCII is dropped, and a
  // cursor alone makes the page partial.
  for (const auto& [link, cursor] : cases) {
    const Page page = page_from_response(answer(200, "[]", {{"link", link}}));
    EXPECT_EQ(page.next_cursor, cursor) << link;
    EXPECT_EQ(page.partial(), cursor.has_value()) << link;
  }
}

TEST(PageFromResponse, MetadataHeaderIsDecodedWhenItIsJson) {
  // The metadata header is kept as parsed JSON, and partial() follows its partial member.
  Page page = page_from_response(answer(200, "[]", {{"x-tovak-log-meta", R"({"segmentsFetched":3,"partial":true})"}}));
  ASSERT_TRUE(page.meta);
  EXPECT_EQ((*page.meta)["segmentsFetched"], 3);
  EXPECT_TRUE(page.partial());

  // Only a JSON true marks partial, not the string "true"; a header that fails to parse leaves no
  // metadata, and a non-object JSON value is kept but never partial.
  page = page_from_response(answer(200, "[]", {{"x-tovak-log-meta", R"({"partial":"true"})"}}));
  EXPECT_FALSE(page.partial());
  page = page_from_response(answer(200, "[]", {{"x-tovak-log-meta", "{broken"}}));
  EXPECT_EQ(page.meta, std::nullopt);
  page = page_from_response(answer(200, "[]", {{"x-tovak-log-meta", "7"}}));
  EXPECT_EQ(page.meta, Json(7));
  EXPECT_FALSE(page.partial());
}

TEST(PageFromResponse, ErrorsCarryTheDetailAndTheLogExitCode) {
  struct Case {
    int status;
    std::string body;
    Exit code;
    std::string message;
  };
  const Case cases[] = {
      {429, "", Exit::Budget, "HTTP 429 Too Many Requests"},
      {403, R"({"code":"quota_exceeded","detail":"daily quota used up"})", Exit::Budget, "daily quota used up"},
      {400, R"({"code":"budget_exhausted"})", Exit::Budget, "HTTP 400 Bad Request"},
      {403, R"({"code":"forbidden","detail":"no access"})", Exit::Auth, "no access"},
      {403, R"({"code":"Quota"})", Exit::Auth, "HTTP 403 Forbidden"},  // the match is case-sensitive
      {500, R"({"code":17,"detail":5})", Exit::Failure, "HTTP 500 Internal Server Error"},
      {404, "<html>", Exit::NotFound, "HTTP 404 Not Found"},
      {302, "", Exit::Failure, "HTTP 302 Found"},
  };
  // Each of these statuses throws CliError, 302 included; the message is a string detail when
  // there is one, otherwise HTTP with the status and its reason phrase.
  for (const auto& c : cases) {
    try {
      page_from_response(answer(c.status, c.body));
      ADD_FAILURE() << c.status << " must fail";
    } catch (const CliError& error) {
      EXPECT_EQ(error.code(), c.code) << c.status << " " << c.body;
      EXPECT_EQ(error.message(), c.message) << c.status << " " << c.body;
    }
  }
}

// A budget code such as over_budget wins over the status and 429 is Budget with or without a code;
// then 400 and 422 are Usage, 401 and 403 Auth, 404 NotFound, 409 and 412 Conflict, and 503
// Failure.
TEST(ExitFor, QuotaFirstThenTheStatusTable) {
  const std::optional<std::string> none;
  EXPECT_EQ(exit_for(429, none), Exit::Budget);
  EXPECT_EQ(exit_for(429, "anything"), Exit::Budget);
  EXPECT_EQ(exit_for(500, "over_budget"), Exit::Budget);
  EXPECT_EQ(exit_for(400, none), Exit::Usage);
  EXPECT_EQ(exit_for(422, none), Exit::Usage);
  EXPECT_EQ(exit_for(401, none), Exit::Auth);
  EXPECT_EQ(exit_for(403, none), Exit::Auth);
  EXPECT_EQ(exit_for(404, none), Exit::NotFound);
  EXPECT_EQ(exit_for(409, none), Exit::Conflict);
  EXPECT_EQ(exit_for(412, none), Exit::Conflict);
  EXPECT_EQ(exit_for(503, none), Exit::Failure);
}

TEST(StderrMeta, NamesTheScopeWindowAndPageState) {
  Filters filters;
  filters.since_ns = 1'709'283'600'000'000'000;
  // An empty platform page gives nulls for cursor, meta and the unset until, keys sorted; since_ns
  // prints as UTC with milliseconds.
  EXPECT_EQ(compact_json(stderr_meta(scope::Platform{}, filters, Page{})),
            R"({"cursor":null,"meta":null,"partial":false,"rows":0,"scope":{"kind":"platform"},)"
            R"("since":"2024-03-01T09:00:00.000Z","until":null})");

  Page page = page_from_body(R"([{},{}])");
  page.next_cursor = "c2";
  page.meta = Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  filters.until_ns = -1;
  // Nested metadata keys sort too, rows counts the page, the cursor makes it partial, and an until
  // of -1 ns rounds down to the last millisecond before the epoch.
  EXPECT_EQ(compact_json(stderr_meta(scope::Resource{"acme", "pod-1"}, filters, page)),
            R"({"cursor":"c2","meta":{"a":{"b":3,"y":2},"z":1},"partial":true,"rows":2,)"
            R"("scope":{"id":"pod-1","kind":"resource"},"since":"2024-03-01T09:00:00.000Z",)"
            R"("until":"1969-12-31T23:59:59.999Z"})");
  // The app and resource scopes name only their own identifier and leave the project acme out.
  EXPECT_EQ(stderr_meta(scope::App{"acme", "web"}, filters, page)["scope"], (Json{{"kind", "app"}, {"app", "web"}}));
  EXPECT_EQ(stderr_meta(scope::Project{"acme"}, filters, page)["scope"],
            (Json{{"kind", "project"}, {"project", "acme"}}));
}

TEST(FollowState, PrintsEachIdOnceAndMovesTheWatermarkWithNewRows) {
  FollowState state(page_from_body(R"([{"id":"b","createdAt":20},{"id":"a","createdAt":10}])"), 5);
  // The first page's newest createdAt is 20, so polling resumes at 21; the now of 5 matters only
  // without usable rows.
  EXPECT_EQ(state.next_since(), 21);

  // b was seen and is dropped, while the row without id and the one with numeric id 7 are kept and
  // show as ?; the watermark comes from kept rows only, 30 + 1.
  Page fresh = state.unseen(page_from_body(
      R"([{"id":"c","createdAt":30},{"createdAt":25,"message":"no id"},{"id":"b","createdAt":99},{"id":7,"createdAt":26}])"));
  EXPECT_EQ(ids(fresh), (std::vector<std::string>{"c", "?", "?"}));
  EXPECT_EQ(state.next_since(), 31);  // the repeated row's 99 does not count
  EXPECT_FALSE(fresh.next_cursor);
  EXPECT_FALSE(fresh.meta);

  Page poll = page_from_body(R"([{"id":"c","createdAt":30},{"createdAt":25,"message":"no id"}])");
  poll.next_cursor = "ignored";
  poll.meta = Json::object();
  fresh = state.unseen(std::move(poll));
  // c is now seen and dropped, the row without id comes back again, and the poll's cursor and
  // metadata are cleared.
  EXPECT_EQ(ids(fresh), (std::vector<std::string>{"?"}));
  EXPECT_FALSE(fresh.next_cursor);
  EXPECT_FALSE(fresh.meta);
}

TEST(MaxPageBytes, RoomForLongRowsInWholeMiBUpToACap) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 8 MiB plus limit × 64 KiB rounded up to whole MiB, capped at 256: 16 rows fill 1 MiB exactly,
  // 200 need 12.5 and round to 13, 3968 reach 248 plus 8, and a non-positive limit adds nothing.
  EXPECT_EQ(max_page_bytes(-5), 8 * kMiB);
  EXPECT_EQ(max_page_bytes(1), 9 * kMiB);
  EXPECT_EQ(max_page_bytes(16), 9 * kMiB);
  EXPECT_EQ(max_page_bytes(200), 21 * kMiB);  // 200 rows of 64 KiB
  EXPECT_EQ(max_page_bytes(3968), 256 * kMiB);
  EXPECT_EQ(max_page_bytes(100'000), 256 * kMiB);
  EXPECT_EQ(max_page_bytes(INT64_MAX), 256 * kMiB);
}

TEST(FollowState, AnEmptyFirstPageStartsJustAfterNow) {
  // With no usable createdAt, a non-numeric one counting as none, polling starts at now plus one;
  // a createdAt of INT64_MAX stays there instead of overflowing.
  EXPECT_EQ(FollowState(Page{}, 1'000).next_since(), 1'001);
  EXPECT_EQ(FollowState(page_from_body(R"([{"id":"x","createdAt":"late"}])"), 1'000).next_since(), 1'001);
  EXPECT_EQ(FollowState(page_from_body(R"([{"createdAt":9223372036854775807}])"), 0).next_since(), INT64_MAX);
}

}  // namespace
}  // namespace tovak::logs
