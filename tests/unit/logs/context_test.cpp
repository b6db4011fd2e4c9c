// Context windows around `-q` hits, with the windows served by a fake
// fetcher that records the paths asked for.
#include "logs/context.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovak::logs {
namespace {

// Each exact request path maps to a body and optional metadata; every path asked is recorded in
// order, and an unknown path gets an empty Page.
class Windows {
 public:
  void answer(const std::string& path, const std::string& body, std::optional<Json> meta = std::nullopt) {
    pages_[path] = {body, std::move(meta)};
  }
  PageFetcher fetcher() {
    // The fetcher captures this, so the Windows object must outlive every call to it.
    return [this](const std::string& path) {
      requested.push_back(path);
      const auto found = pages_.find(path);
      if (found == pages_.end()) return Page{};
      Page page = page_from_body(found->second.first);
      page.meta = found->second.second;
      return page;
    };
  }
  std::vector<std::string> requested;

 private:
  std::map<std::string, std::pair<std::string, std::optional<Json>>> pages_;
};

// Hit n has id hN, resourceId pod-N and the given createdAt, so each hit names its own resource.
std::string hit(int n, Nanos at) {
  return R"({"id":"h)" + std::to_string(n) + R"(","resourceId":"pod-)" + std::to_string(n) + R"(","createdAt":)" +
         std::to_string(at) + "}";
}

std::string rows_of(std::vector<std::string> rows) {
  std::string body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
  return body + "]";
}

// Rows without a string id show as -.
std::vector<std::string> ids(const Page& page) {
  std::vector<std::string> found;
  for (const std::string_view row : page.rows) found.push_back(RowFields(row).text(Field::Id).value_or("-"));
  return found;
}

TEST(FetchContext, MergesOverlappingWindowsNewestFirstAndKeepsOnlyTheWindowLimit) {
  Filters base;
  base.limit = 50;
  base.level = "error";
  base.q = "boom";
  base.process = "web";
  base.cursor = "c";
  base.since_ns = 1;
  const Page hits = page_from_body(rows_of({hit(1, 200), hit(2, 100)}));

  Windows windows;
  // Hits at 200 and 100 with a span of 30 ask for 170 to 230 and 70 to 130 on their own resource;
  // the base limit 50 stays, while level, q, process, cursor and since give way to the window.
  windows.answer("/v1/logs?scope=project&scopeId=acme&resource=pod-1&excludeAudit=true&limit=50&since=170&until=230",
                 R"([{"id":"r3","createdAt":250},{"id":"x","createdAt":200}])", Json{{"segmentsFetched", 1}});
  windows.answer("/v1/logs?scope=project&scopeId=acme&resource=pod-2&excludeAudit=true&limit=50&since=70&until=130",
                 R"([{"id":"x","createdAt":200},{"createdAt":150},{"id":"r1","createdAt":100},{"id":"late"}])",
                 Json{{"segmentsFetched", 2}});
  // App scope is asked as scope=project with the hit's resource, so the app name web appears in no
  // path.
  const Page merged = fetch_context(windows.fetcher(), scope::App{"acme", "web"}, hits, 30, base);

  EXPECT_EQ(windows.requested.size(), 2u);
  // x comes from both windows and is kept once; rows merge newest createdAt first, the row without
  // id stays, and late, which has no createdAt, sorts last.
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"r3", "x", "-", "r1", "late"}));
  // segmentsFetched is 1, the first window's figure and not the sum 3, and partial is added as
  // false.
  EXPECT_EQ(merged.meta, (Json{{"segmentsFetched", 1}, {"partial", false}}));
  EXPECT_FALSE(merged.next_cursor);
  EXPECT_FALSE(merged.partial());
}

TEST(FetchContext, ExpandsTheFirstTwentyPositionsAndMarksTheRestPartial) {
  std::vector<std::string> many;
  for (int n = 0; n < 25; ++n) many.push_back(hit(n, 1'000 - n));
  Windows windows;
  // 25 hits on 25 resources; no window has an answer, so the metadata holds partial alone.
  Page merged = fetch_context(windows.fetcher(), scope::Project{"acme"}, page_from_body(rows_of(many)), 1, Filters{});
  EXPECT_EQ(windows.requested.size(), kMaxContextWindows);
  EXPECT_EQ(merged.meta, (Json{{"partial", true}}));
  EXPECT_TRUE(merged.partial());

  // Positions count every row, but only a qualifying hit past twenty truncates.
  std::vector<std::string> mixed = {R"({"id":"no resource","createdAt":5})"};
  // The first row has no resourceId and asks nothing, hits at rows 2 to 20 make 19 requests, and
  // rows 21 and 22 lack a numeric createdAt.
  for (int n = 1; n < 20; ++n) mixed.push_back(hit(n, 100));
  mixed.push_back(R"({"resourceId":"pod-20","createdAt":"not a number"})");
  mixed.push_back(R"({"resourceId":"pod-21"})");
  windows.requested.clear();
  merged = fetch_context(windows.fetcher(), scope::Project{"acme"}, page_from_body(rows_of(mixed)), 1, Filters{});
  EXPECT_EQ(windows.requested.size(), 19u);
  EXPECT_EQ(merged.meta, (Json{{"partial", false}}));

  Page truncated_hits = page_from_body(rows_of({hit(1, 10)}));
  truncated_hits.next_cursor = "more";
  // A cursor on the hit page means hits remain unseen, so the merge is partial, yet the merged
  // page carries no cursor.
  merged = fetch_context(windows.fetcher(), scope::Project{"acme"}, truncated_hits, 1, Filters{});
  EXPECT_EQ(merged.meta, (Json{{"partial", true}}));
  EXPECT_FALSE(merged.next_cursor);
}

TEST(FetchContext, PlatformWindowsStayOnThePlatformNarrowedToTheHitsNode) {
  const Page hits = page_from_body(R"([{"resourceId":"vm-1","nodeId":"node 7","createdAt":100},)"
                                   R"({"resourceId":"vm-2","createdAt":50}])");
  Windows windows;
  windows.answer("/v1/logs?scope=platform&excludeAudit=true&limit=200&since=40&until=60", "[]", Json(5));
  Filters base;
  base.node_id = "other";
  base.component = "vmm";
  const Page merged = fetch_context(windows.fetcher(), scope::Platform{}, hits, 10, base);
  // Windows reach 10 either side of each hit; the first hit's node becomes nodeId with its space
  // encoded, the second has none, base node_id and component are dropped, and with no limit set
  // each asks for 200.
  EXPECT_EQ(windows.requested,
            (std::vector<std::string>{
                "/v1/logs?scope=platform&excludeAudit=true&limit=200&nodeId=node%207&since=90&until=110",
                "/v1/logs?scope=platform&excludeAudit=true&limit=200&since=40&until=60"}));
  EXPECT_EQ(merged.meta, Json(5));  // metadata that is not an object stays as it came
}

TEST(FetchContext, WindowBoundsClampAtTheEndsOfTime) {
  const Page hits = page_from_body(rows_of({hit(1, INT64_MAX - 5)}));
  Windows windows;
  fetch_context(windows.fetcher(), scope::Project{"p"}, hits, INT64_MAX, Filters{});
  ASSERT_EQ(windows.requested.size(), 1u);
  // since is (INT64_MAX - 5) - INT64_MAX = -5, while until would pass INT64_MAX and is clamped to
  // it.
  EXPECT_NE(windows.requested[0].find("&since=-5&until=9223372036854775807"), std::string::npos)
      << windows.requested[0];
}

}  // namespace
}  // namespace tovak::logs
