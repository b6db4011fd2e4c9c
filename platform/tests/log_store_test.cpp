/*
 * Tests the log store: run_sql queries over a scoped window shown as the logs table, read_page
 * with cursors and filters, and the hourly log budget. The fixture creates the projects demo and
 * other, and add appends container rows through append_log. app_window selects one app of demo
 * from kStart, with now at kStart plus 100 seconds. The refusal tests finish by checking that the
 * stored row count is unchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "logs.hpp"
#include "store.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

class LogStoreTest : public ::testing::Test {
 protected:
  LogStoreTest() : store_(folder_.path() / "platform.db") {
    store_.with([](const Database& db) {
      ensure_project(db, "demo");
      ensure_project(db, "other");
    });
  }

  void add(const std::string& project, const std::string& app, std::int64_t ordinal, const std::string& level,
           const std::string& message, Json attributes, std::int64_t at) {
    store_.with([&](const Database& db) {
      // The instance is named pod-<app>-<ordinal> and the process is always web, so ordinals 0 and
      // 1 give two instances of one app.
      append_log(db, container_row(at, project, app, "pod-" + app + "-" + std::to_string(ordinal), "web", ordinal,
                                   "stdout", level, message, std::move(attributes)));
    });
  }

  std::int64_t stored_rows() {
    return store_.with([](const Database& db) {
      Statement count = db.prepare("SELECT count(*) FROM log_rows");
      count.step();
      return count.integer(0);
    });
  }

  LogSelection app_window(const std::string& app) {
    return store_.with([&](const Database& db) {
      // The window starts at kStart, so a row one second earlier falls outside it.
      return select_from_body(db, Json{{"scopeId", "demo"}, {"app", app}, {"since", kStart}}, kStart + 100 * kSecond);
    });
  }

  testing::TempFolder folder_;
  Store store_;
};

TEST_F(LogStoreTest, SqlReadsOnlyTheWindowOfItsScopeAndTheDatabaseRefusesEverythingElse) {
  add("demo", "web", 0, "info", "GET /", Json{{"path", "/"}, {"status", 200}}, kStart + kSecond);
  add("demo", "web", 1, "error", "GET /checkout", Json{{"path", "/checkout"}, {"status", 500}}, kStart + 2 * kSecond);
  add("demo", "api", 0, "info", "other app", nullptr, kStart + 3 * kSecond);
  add("other", "web", 0, "info", "other project", nullptr, kStart + 4 * kSecond);
  add("demo", "web", 0, "info", "before the window", nullptr, kStart - kSecond);

  // Only the two demo web rows inside the window are seen, and their statuses 200 and 500 sum to
  // 700.
  const Json counted =
      run_sql(store_.file(), app_window("web"), "SELECT count(*) AS n, sum(attr(attributes, 'status')) AS s FROM logs");
  EXPECT_EQ(counted["rows"], Json::parse(R"([{"n":2,"s":700}])"));
  EXPECT_EQ(counted["meta"]["segmentsListed"], 2);

  const Json with_cte =
      run_sql(store_.file(), app_window("web"),
              "WITH hits AS (SELECT attr(attributes, 'path') AS p FROM logs) SELECT count(*) AS n FROM hits");
  EXPECT_EQ(with_cte["rows"][0]["n"], 2);

  for (const char* refused :
       {"DELETE FROM logs", "UPDATE logs SET level = 'x'", "INSERT INTO logs(id) VALUES('x')", "DROP TABLE logs",
        "CREATE TABLE t(a)", "ATTACH DATABASE 'x.db' AS x", "PRAGMA query_only = 0", "SELECT count(*) FROM log_rows",
        "SELECT message FROM main.log_rows", "SELECT * FROM sqlite_master", "SELECT 1; DELETE FROM logs",
        "SELECT nope FROM logs", ""}) {
    SCOPED_TRACE(refused);
    try {
      run_sql(store_.file(), app_window("web"), refused);
      ADD_FAILURE() << "the statement ran";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 400);
    }
  }
  // Five rows remain, so none of the refused statements changed anything.
  EXPECT_EQ(stored_rows(), 5);
}

TEST_F(LogStoreTest, SqlCallsOnlyListedFunctionsAndRefusesAnswersOverItsCaps) {
  add("demo", "web", 0, "info", "GET /", Json{{"path", "/"}, {"status", 200}}, kStart + kSecond);
  // Aggregates, string, date and JSON functions, the ->> operator and a window function are all
  // accepted.
  const Json allowed =
      run_sql(store_.file(), app_window("web"),
              "SELECT COUNT(*) AS n, max(length(message)) AS l, group_concat(upper(level)) AS g, "
              "strftime('%Y', time) AS y, attributes ->> '$.path' AS p, json_extract(attributes, '$.status') AS s, "
              "coalesce(round(avg(severity)), 0) AS v, row_number() OVER () AS r FROM logs");
  EXPECT_EQ(allowed["rows"][0]["p"], "/");
  EXPECT_EQ(allowed["rows"][0]["s"], 200);

  // 10001 rows is one over the row cap, and the same query limited to 10000 passes at the end.
  const std::string many_rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 10001) ";
  struct Refused {
    std::string sql;
    std::string says;
  };
  // A refused function is named in the error. The printf case builds a string that is too big, and
  // 5000 rows of 1000 characters stay under the row cap but exceed the MiB cap.
  const std::vector<Refused> refused{
      {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer"},
      {"SELECT hex(fts3_tokenizer('mine', x'0000000000000000'))", "fts3_tokenizer"},
      {"SELECT load_extension('/tmp/x.so')", "load_extension"},
      {"SELECT zeroblob(30000000)", "zeroblob"},
      {"SELECT sqlite_offset(id) FROM logs", "sqlite_offset"},
      {"SELECT length(replace(printf('%.*c', 3000000, 'x'), 'x', 'xxxx'))", "too big"},
      {many_rows + "SELECT i FROM n", "10000 rows"},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
       "SELECT printf('%.1000c', 'x') AS wide FROM n",
       "MiB"},
  };
  for (const Refused& each : refused) {
    SCOPED_TRACE(each.sql);
    try {
      run_sql(store_.file(), app_window("web"), each.sql);
      ADD_FAILURE() << "the statement ran";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_NE(std::string(error.what()).find(each.says), std::string::npos) << error.what();
    }
  }
  // Exactly 10000 rows is accepted, so the cap includes its bound.
  EXPECT_EQ(run_sql(store_.file(), app_window("web"), many_rows + "SELECT i FROM n LIMIT 10000")["rows"].size(),
            10000u);
}

TEST_F(LogStoreTest, CursorsWalkTheFilteredWindowNewestFirstWithoutGapsOrRepeats) {
  // Rows 0 to 4 are errors and 5 and 6 are info; i / 2 gives times of 0, 0, 1, 1, 2, 2 and 3
  // seconds so pairs tie, and i % 2 alternates the instance.
  for (int i = 0; i < 7; ++i) {
    add("demo", "web", i % 2, i < 5 ? "error" : "info", "line " + std::to_string(i),
        Json{{"path", i == 3 ? "/checkout" : "/"}}, kStart + (i / 2) * kSecond);  // pairs share a time
  }
  QueryParams params{{"scope", "app"},   {"scopeId", "demo"}, {"app", "web"}, {"since", std::to_string(kStart)},
                     {"level", "error"}, {"limit", "2"}};
  std::vector<std::string> seen;
  std::int64_t previous = INT64_MAX;
  // With limit 2, the five errors take three pages of 2, 2 and 1, the last with no next cursor;
  // five rounds bound the loop.
  for (int page_number = 0; page_number < 5; ++page_number) {
    const LogPage page =
        store_.with([&](const Database& db) { return read_page(db, select_from_query(db, params, kStart), params); });
    for (const Json& row : page.rows) {
      EXPECT_EQ(row["level"], "error");
      // Times never rise across pages, and the id set below shows no row repeats even where two
      // rows share a time.
      EXPECT_LE(row["createdAt"].get<std::int64_t>(), previous);
      previous = row["createdAt"].get<std::int64_t>();
      seen.push_back(row["id"].get<std::string>());
    }
    if (!page.next_cursor) break;
    params["cursor"] = *page.next_cursor;
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);

  const auto count = [&](QueryParams filters) {
    filters.insert({{"scope", "app"}, {"scopeId", "demo"}, {"app", "web"}, {"since", std::to_string(kStart)}});
    return store_
        .with([&](const Database& db) { return read_page(db, select_from_query(db, filters, kStart), filters); })
        .rows.size();
  };
  EXPECT_EQ(count({{"q", "/checkout"}}), 1u) << "q matches the extracted attributes, not only the message";
  EXPECT_EQ(count({{"q", "100%"}}), 0u) << "q is literal text, not a LIKE pattern";
  // The instance filter matches both the ordinal 1 and the full name pod-web-1, giving rows 1, 3
  // and 5.
  EXPECT_EQ(count({{"instance", "1"}}), 3u);
  EXPECT_EQ(count({{"instance", "pod-web-1"}}), 3u);
  // severityMin 17 keeps the five error rows and drops both info rows.
  EXPECT_EQ(count({{"severityMin", "17"}}), 5u);
  EXPECT_THROW(count({{"cursor", "not-a-cursor"}}), ApiError);
  EXPECT_THROW(count({{"limit", "0"}}), ApiError);
}

TEST_F(LogStoreTest, AnAccountOverItsHourlyBudgetIsRefusedWith429) {
  const std::int64_t now = kStart;
  store_.with([&](const Database& db) {
    // The first check passes with nothing charged, but once 150 is charged the same check fails
    // with 429.
    check_log_budget(db, "a@x", 100, now);
    charge_log_budget(db, "a@x", 150, now);
    try {
      check_log_budget(db, "a@x", 100, now);
      ADD_FAILURE() << "the budget was not enforced";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 429);
      EXPECT_EQ(error.code(), "budget_exhausted");
    }
    // The budget is held per account and per hour: another account, the same account an hour
    // later, or a zero second argument each passes.
    EXPECT_NO_THROW(check_log_budget(db, "b@x", 100, now));
    EXPECT_NO_THROW(check_log_budget(db, "a@x", 100, now + 3'600 * kSecond));
    EXPECT_NO_THROW(check_log_budget(db, "a@x", 0, now));
  });
}

}  // namespace
}  // namespace platform
