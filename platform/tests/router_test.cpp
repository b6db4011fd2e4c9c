/*
 * Checks how request paths become decoded segments and how route patterns match them, including
 * {name} captures of single segments and a trailing * that takes the rest of the path.
 */
#include "router.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Segments = std::vector<std::string>;

TEST(Router, SegmentsAreSplitBeforeTheyAreDecoded) {
  // Splitting on '/' before decoding keeps an encoded %2F inside its segment, and the query string
  // is dropped.
  EXPECT_EQ(path_segments("/v1/projects/a%2Fb/apps?x=%2F"), (Segments{"v1", "projects", "a/b", "apps"}));
  // A trailing slash leaves a final empty segment, and '+' stays literal.
  EXPECT_EQ(path_segments("/apps/demo/caf%C3%A9/"), (Segments{"apps", "demo", "café", ""}));
  EXPECT_EQ(path_segments("/a+b"), (Segments{"a+b"}));
  // Bad or incomplete escapes, an encoded NUL and a path that does not start with '/' all give no
  // segments.
  for (const char* broken : {"/a%zz", "/a%4", "/a%", "/a%00b", "relative/path"}) {
    EXPECT_FALSE(path_segments(broken)) << broken;
  }
}

TEST(Router, PatternsCaptureWholeSegmentsOnly) {
  std::map<std::string, std::string> captures;
  ASSERT_TRUE(
      match_route("/v1/projects/{project}/apps/{app}", *path_segments("/v1/projects/a%2Fb/apps/app-1/"), captures));
  EXPECT_EQ(captures["project"], "a/b");
  EXPECT_EQ(captures["app"], "app-1");
  EXPECT_FALSE(match_route("/v1/projects/{project}/apps", *path_segments("/v1/projects/demo/apps/x"), captures));
  // An empty segment cannot fill a capture, and a pattern needs its exact count of segments,
  // though the trailing empty one left by a slash is accepted.
  EXPECT_FALSE(match_route("/v1/projects/{project}/apps", *path_segments("/v1/projects//apps"), captures));
  EXPECT_FALSE(match_route("/v1/projects/{project}/apps/{app}", *path_segments("/v1/projects/demo/apps"), captures));
  // The rest is joined again with a leading slash, and it is "/" when nothing follows.
  ASSERT_TRUE(match_route("/apps/{project}/{app}/*", *path_segments("/apps/demo/web/a/b"), captures));
  EXPECT_EQ(captures["rest"], "/a/b");
  ASSERT_TRUE(match_route("/apps/{project}/{app}/*", *path_segments("/apps/demo/web"), captures));
  EXPECT_EQ(captures["rest"], "/");
}

}  // namespace
}  // namespace platform
