/*
 * Checks how URL paths are resolved against a site folder with StaticSettings read from a spec. It
 * also checks the helpers that shape the response: glob matching for immutable paths, content
 * types by extension, If-None-Match comparison and Range planning. The Site fixture holds pages, a
 * folder without an index and three symbolic links. One link stays inside the site and two lead
 * out to a secret beside it, so the cases can check that nothing outside the root is served.
 */
#include "site_serving.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_folder.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // Binary mode writes the text exactly, with no newline translation.
  std::ofstream(file, std::ios::binary) << text;
}

// A site one level below the test's folder, with a secret beside it that no
// URL may reach.
struct Site {
  testing::TempFolder temp;
  fs::path root = temp.path() / "site";
  Site() {
    write(root / "index.html", "home");
    write(root / "404.html", "missing");
    write(root / "docs/index.html", "docs");
    write(root / "empty/.keep", "");
    write(root / "assets/app.css", "css");
    write(temp.path() / "secret.txt", "secret");
    // handbook stays inside the site; leak.txt and parent lead out of it.
    fs::create_directory_symlink("docs", root / "handbook");
    fs::create_symlink("../secret.txt", root / "leak.txt");
    fs::create_directory_symlink("..", root / "parent");
  }
};

TEST(SiteServing, ResolvesPathsWithTheSettingsOfTheSpec) {
  Site site;
  StaticSettings plain;
  StaticSettings with_pages = static_settings(
      Json::parse(R"({"staticConfig":{"spa":false,"notFound":"/404.html","immutable":["/assets/*","*.woff2"]}})"));
  StaticSettings spa =
      static_settings(Json::parse(R"({"staticConfig":{"spa":true,"notFound":"404.html","immutable":null}})"));

  struct Case {
    const StaticSettings& settings;
    const char* path;
    int status;
    const char* file;
    bool immutable;
  };
  // A folder asked for without its trailing slash, and the empty path, give 301 with add_slash and
  // no file. A folder with no index.html gives 404. Links out of the site, a .. that climbs out
  // and a . segment all give 404, just as a missing file does.
  const std::vector<Case> cases{
      {plain, "/", 200, "index.html", false},
      {plain, "/index.html", 200, "index.html", false},
      {plain, "/docs/", 200, "docs/index.html", false},
      {plain, "/docs", 301, "", false},
      {plain, "", 301, "", false},
      {plain, "/handbook/", 200, "docs/index.html", false},
      {plain, "/empty/", 404, "", false},
      {plain, "/nope.html", 404, "", false},
      {plain, "/assets/app.css", 200, "assets/app.css", false},
      {plain, "/leak.txt", 404, "", false},
      {plain, "/parent/secret.txt", 404, "", false},
      {plain, "/docs/../../secret.txt", 404, "", false},
      {plain, "/./index.html", 404, "", false},
      {with_pages, "/assets/app.css", 200, "assets/app.css", true},
      {with_pages, "/index.html", 200, "index.html", false},
      {with_pages, "/nope.html", 404, "404.html", false},
      {with_pages, "/assets/gone.css", 404, "404.html", false},
      {with_pages, "/leak.txt", 404, "404.html", false},
      {spa, "/app/route/42", 200, "index.html", false},
      {spa, "/docs/", 200, "docs/index.html", false},
  };
  // With a notFound page set, a miss carries that page's file with status 404. With spa, an
  // unknown route answers 200 with index.html, while an existing folder keeps its own index.
  // immutable is set only where a glob matches.
  for (const Case& each : cases) {
    SCOPED_TRACE(each.path);
    const SiteAnswer answer = resolve_site_path(site.root, each.settings, each.path);
    EXPECT_EQ(answer.status, each.status);
    EXPECT_EQ(answer.file, each.file);
    EXPECT_EQ(answer.add_slash, each.status == 301);
    EXPECT_EQ(answer.immutable, each.immutable);
  }
}

TEST(SiteServing, NotFoundPagesOutsideTheSiteAreNotServed) {
  Site site;
  StaticSettings settings;
  // A not-found page outside the root, whether named through .. or reached through a link, is not
  // served, and no file is given.
  settings.not_found = "../secret.txt";
  EXPECT_EQ(resolve_site_path(site.root, settings, "/nope").file, "");
  settings.not_found = "leak.txt";
  EXPECT_EQ(resolve_site_path(site.root, settings, "/nope").file, "");
}

TEST(SiteServing, SettingsDefaultWhenMissingOrMistyped) {
  // Values of the wrong type fall back to the defaults rather than failing, just as a missing or
  // null staticConfig does.
  for (const char* spec :
       {R"({})", R"({"staticConfig":null})", R"({"staticConfig":{"spa":"yes","notFound":4,"immutable":"x"}})"}) {
    const StaticSettings settings = static_settings(Json::parse(spec));
    EXPECT_FALSE(settings.spa) << spec;
    EXPECT_FALSE(settings.not_found) << spec;
    EXPECT_TRUE(settings.immutable.empty()) << spec;
  }
}

TEST(SiteServing, GlobsMatchAcrossFolders) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases{
      {"/assets/*", "/assets/app.css", true},
      {"/assets/*", "/assets/img/logo.png", true},
      {"/assets/*", "/assetsx/app.css", false},
      {"/assets/*", "/index.html", false},
      {"*.woff2", "/fonts/a.woff2", true},
      {"/*.js", "/app.js.map", false},
      {"/a?c", "/abc", true},
      {"/a*b*c*d", "/aXbYcZ", false},
      {"/exact.html", "/exact.html", true},
  };
  for (const auto& [pattern, text, matches] : cases)
    EXPECT_EQ(glob_match(pattern, text), matches) << pattern << " " << text;
}

TEST(SiteServing, ContentTypesComeFromTheExtension) {
  // Only the last extension of the file name counts, compared without regard to case. .gz is not a
  // known extension, and the dot in the folder name v1.2 is ignored.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"index.html", "text/html; charset=utf-8"},
      {"a/B.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(SiteServing, IfNoneMatchComparesEntityTags) {
  const std::string etag = "\"abc\"";
  // Weak tags match as well as strong ones, and a list matches when any member does. * matches
  // anything, while an unquoted or empty header matches nothing.
  const std::vector<std::pair<const char*, bool>> cases{
      {"\"abc\"", true}, {"W/\"abc\"", true}, {"\"x\", \"abc\"", true}, {"*", true}, {"\"abcd\"", false},
      {"abc", false},    {"", false},         {"\"x\",\"y\"", false},
  };
  for (const auto& [header, matches] : cases) EXPECT_EQ(etag_matches(header, etag), matches) << header;
}

TEST(SiteServing, RangesGiveOnePartOrTheWholeFile) {
  using Kind = RangeAnswer::Kind;
  const std::string etag = "\"abc\"";
  struct Case {
    const char* range;
    const char* if_range;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t length;
  };
  // A range end past the file is cut to its size, so 90-500 on 100 bytes gives 10 bytes from 90,
  // and the suffix -30 gives the last 30 bytes from 70. A start at or past the end, -0, or an
  // empty file is unsatisfiable. An oversized number is clamped or unsatisfiable rather than an
  // error.
  const std::vector<Case> cases{
      {"bytes=10-19", "", 100, Kind::part, 10, 10},
      {"bytes=10-", "", 100, Kind::part, 10, 90},
      {"bytes=90-500", "", 100, Kind::part, 90, 10},
      {"bytes=-30", "", 100, Kind::part, 70, 30},
      {"bytes=-500", "", 100, Kind::part, 0, 100},
      {"BYTES=0-0", "", 100, Kind::part, 0, 1},
      {"bytes=0-99999999999999999999999", "", 100, Kind::part, 0, 100},
      {"bytes=10-19", "\"abc\"", 100, Kind::part, 10, 10},
      {"bytes=100-", "", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", "", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", "", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", "", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=10-19", "\"old\"", 100, Kind::whole, 0, 0},
      {"bytes=10-19", "W/\"abc\"", 100, Kind::whole, 0, 0},
      {"bytes=10-19", "Tue, 01 Jan 2030 00:00:00 GMT", 100, Kind::whole, 0, 0},
      {"bytes=0-1,5-6", "", 100, Kind::whole, 0, 0},
      {"bytes=200-300,0-1", "", 100, Kind::whole, 0, 0},
      {"bytes=19-10", "", 100, Kind::whole, 0, 0},
      {"bytes=a-b", "", 100, Kind::whole, 0, 0},
      {"bytes=-", "", 100, Kind::whole, 0, 0},
      {"bytes=+1-2", "", 100, Kind::whole, 0, 0},
      {"items=0-1", "", 100, Kind::whole, 0, 0},
      {"", "", 100, Kind::whole, 0, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.range) + " If-Range: " + each.if_range);
    // If-Range must equal the etag exactly, so an old tag, a weak tag or a date sends the whole
    // file. So do several ranges, a reversed or malformed range, and another unit.
    const RangeAnswer answer = plan_range(each.range, each.if_range, etag, each.size);
    EXPECT_EQ(answer.kind, each.kind);
    EXPECT_EQ(answer.first, each.first);
    EXPECT_EQ(answer.length, each.length);
  }
  // Hundreds of overlapping ranges are still a multi-range request and get the whole file.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 500; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i + 10);
  EXPECT_EQ(plan_range(many, "", etag, 1000).kind, Kind::whole) << "500 overlapping ranges";
}

}  // namespace
}  // namespace platform
