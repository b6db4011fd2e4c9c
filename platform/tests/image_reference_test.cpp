/*
 * Checks that parse_image_reference accepts container image names and qualifies them, and that it
 * rejects text that is not a reference. A bare name gains docker.io and the library namespace, a
 * reference with neither tag nor digest gains latest, and an explicit registry, tag or digest is
 * kept.
 */
#include "image_reference.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ImageReference, QualifiesWhatTheUserWrote) {
  // A sha256 digest needs 64 hex characters; the shorter abc and the md5 form below are refused.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"busybox", "docker.io/library/busybox:latest"},
      {"acme/web:1.2", "docker.io/acme/web:1.2"},
      {"127.0.0.1:5443/demo/web:1", "127.0.0.1:5443/demo/web:1"},
      {"localhost/web", "localhost/web:latest"},
      {"registry.example.com/a/b/c@" + digest, "registry.example.com/a/b/c@" + digest},
      {"ghcr.io/o/app:v1@" + digest, "ghcr.io/o/app:v1@" + digest},
      {"my_org/web-app__x:TAG_1.0-rc", "docker.io/my_org/web-app__x:TAG_1.0-rc"},
  };
  for (const auto& [text, qualified] : cases) {
    const auto reference = parse_image_reference(text);
    ASSERT_TRUE(reference) << text;
    EXPECT_EQ(reference->qualified(), qualified);
  }
  // The registry keeps its port, so the colon before 5443 is not taken as a tag.
  EXPECT_EQ(parse_image_reference("127.0.0.1:5443/demo/web:1")->registry, "127.0.0.1:5443");
}

TEST(ImageReference, RefusesWhatIsNotOne) {
  // Refused input includes option-like text, an uppercase namespace, empty or dash-led tags, empty
  // path parts, short digests, spaces, semicolons, an out-of-range port, a 129-character tag, 256
  // characters and a trailing newline.
  for (const std::string& text : std::vector<std::string>{
           {"", "-v", "--privileged", "Acme/web", "acme/web:", "acme/web:-x", "acme//web", "acme/web/", "/acme/web",
            "acme/web@sha256:abc", "acme/web@md5:" + std::string(32, 'a'), "acme/web:1 --rm", "acme/web;rm",
            "host:99999999/web", "-host.io/web", "acme/web:" + std::string(129, 'x'), std::string(256, 'a'),
            "acme/.web", "acme/web\n"}}) {
    EXPECT_FALSE(parse_image_reference(text)) << text;
  }
}

}  // namespace
}  // namespace platform
