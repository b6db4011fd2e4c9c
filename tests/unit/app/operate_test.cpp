// The pure pieces of the lifecycle commands and the capacity commands.
#include <gtest/gtest.h>

#include "app/capacity.hpp"
#include "app/lifecycle.hpp"

namespace tovak::app {
namespace {

// Labels are padded so that each value starts in the eleventh column ("replicas: " is ten
// characters). With no status, phase shows ?, version shows v0 and ready replicas show 0, and the
// url and message lines are left out.
TEST(StatusLines, ValuesStartInTheEleventhColumnWithDefaults) {
  EXPECT_EQ(
      status_lines("web", Json::parse(R"({"spec":{"replicas":2},"status":{"phase":"Running","currentVersion":4,
              "replicasReady":2,"url":"https://web.example","message":"ok"}})")),
      "app:      web\nphase:    Running\nversion:  v4\nreplicas: 2/2\nurl:      https://web.example\nmessage:  ok");
  EXPECT_EQ(status_lines("web", Json::parse(R"({"spec":{"replicas":3}})")),
            "app:      web\nphase:    ?\nversion:  v0\nreplicas: 0/3");
}

// Each field is padded and followed by a separator but never cut, so v1234 overflows its column
// and pushes the rest to the right. The padding counts characters rather than bytes, so the
// accented outcome lines up like ASCII text. Absent fields give v0, ? and empty text.
TEST(ReleaseLine, PadsVersionAndOutcomeWithoutCutting) {
  EXPECT_EQ(release_line(Json::parse(R"({"version":12,"outcome":"ok","image":"acme/api:1","createdBy":"ada"})")),
            "v12  ok         acme/api:1  ada");
  EXPECT_EQ(release_line(Json::parse(R"({"version":1234,"outcome":"superseded-by-x","image":"i","createdBy":"b"})")),
            "v1234 superseded-by-x i  b");
  EXPECT_EQ(release_line(Json::parse(R"({"outcome":"ünïcode"})")), "v0   ünïcode      ");
  EXPECT_EQ(release_line(Json::parse("{}")), "v0   ?            ");
}

// A header comes first, then one line per catalog size. Every line must be as long as the header,
// which keeps the columns aligned.
TEST(Sizes, TableColumnsLineUpUnderTheirHeaders) {
  const auto lines = size_table_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "SIZE           vCPU     MEMORY");
  EXPECT_EQ(lines[1], "nano-1         100m      128Mi");
  EXPECT_EQ(lines[6], "large-1       4000m     4096Mi");
  for (const auto& line : lines) EXPECT_EQ(line.size(), lines[0].size());
}

// A catalog size adds its cpuMillis and memoryMb, an unknown size is sent on its own, and replicas
// of zero is still sent.
TEST(ScalePatch, CatalogValuesOnlyForKnownSizes) {
  cmd::Scale args;
  args.size = "small-2";
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"size":"small-2","cpuMillis":500,"memoryMb":512})"));
  args.size = "huge-9";
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"size":"huge-9"})"));
  args.size.reset();
  args.replicas = 0;
  EXPECT_EQ(scale_patch(args), Json::parse(R"({"replicas":0})"));
}

// Only "--" words at the start are removed, however many there are; "--" later in the command is
// kept. image appears only when it is set.
TEST(RunSpec, DropsOnlyLeadingDoubleDashes) {
  const auto command_of = [](std::vector<std::string> words) {
    cmd::Run args;
    args.command = std::move(words);
    return run_spec(args)["command"];
  };
  EXPECT_EQ(command_of({"--", "echo", "hi"}), Json::parse(R"(["echo","hi"])"));
  EXPECT_EQ(command_of({"--", "--", "x"}), Json::parse(R"(["x"])"));
  EXPECT_EQ(command_of({"echo", "--", "hi"}), Json::parse(R"(["echo","--","hi"])"));
  EXPECT_EQ(command_of({}), Json::array());
  cmd::Run with_image;
  with_image.image = "acme/migrate:2";
  EXPECT_EQ(run_spec(with_image), Json::parse(R"({"command":[],"image":"acme/migrate:2"})"));
  EXPECT_FALSE(run_spec(cmd::Run{}).contains("image"));

  // A name that is not a string prints as a blank padded column, and a missing status prints as ?.
  EXPECT_EQ(run_line(Json::parse(R"({"name":"migrate-1","status":"Succeeded"})")),
            "migrate-1                    Succeeded");
  EXPECT_EQ(run_line(Json::parse(R"({"name":7})")), "                             ?");
}

}  // namespace
}  // namespace tovak::app
