// The pure pieces of secrets, domains and databases.
#include <gtest/gtest.h>

#include "resources/databases.hpp"
#include "resources/domains.hpp"
#include "resources/secrets.hpp"

namespace tovak::resources {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EnvLines, SkipsCommentsBlanksAndLinesWithoutEquals) {
  // Keys and values are trimmed, surrounding double quotes are dropped even when doubled, single
  // quotes stay, an "export " prefix stays in the key, CRLF endings are accepted and a repeated
  // key appears twice, in input order.
  EXPECT_EQ(parse_env_lines("# c\n\nNAME\n  X = \"y\" \r\nZ=\"\"q\"\"\nexport A=1\nX=later\nQ='single'\nE=\n"),
            (Pairs{{"X", "y"}, {"Z", "q"}, {"export A", "1"}, {"X", "later"}, {"Q", "'single'"}, {"E", ""}}));
  // Only the first '=' splits the line, so later ones stay in the value.
  EXPECT_EQ(parse_env_lines("K=a=b"), (Pairs{{"K", "a=b"}}));
  // An empty key is still returned, and a comment is recognised after leading spaces.
  EXPECT_EQ(parse_env_lines("=v\n  # indented comment\n"), (Pairs{{"", "v"}}));
  EXPECT_TRUE(parse_env_lines("").empty());
  EXPECT_TRUE(parse_env_lines("\n\r\n#only\n").empty());
}

TEST(DomainLine, ShowsDefaultDnsAndCertificatePresence) {
  // The certificate's value is never printed; its presence shows as "requested".
  EXPECT_EQ(
      domain_line(Json::parse(R"({"hostname":"shop.example","isDefault":true,"dnsState":"ok","certificate":"c1"})")),
      "shop.example (default)  dns=ok cert=requested");
  EXPECT_EQ(domain_line(Json::parse(R"({"hostname":"a.example"})")), "a.example  dns=? cert=none");
  // Fields of the wrong type count as missing: a non-boolean isDefault adds no "(default)", an
  // object certificate reads as none, and a missing hostname leaves just the two-space gap.
  EXPECT_EQ(domain_line(Json::parse(R"({"isDefault":"yes","certificate":{"id":1}})")), "  dns=? cert=none");
}

TEST(PgOrderBody, ParamsOnlyWhenSomethingShapesTheInstance) {
  pg_cmd::Create args;
  args.name = "db1";
  // With no shaping option set, the spec holds only name, offering and the "dev" plan that Create
  // defaults to.
  EXPECT_EQ(pg_order_body(args, "off-1"), Json::parse(R"({"spec":{"name":"db1","offering":"off-1","plan":"dev"}})"));

  args.fsync = "always";
  // fsync alone is nested under params.persistence.
  EXPECT_EQ(pg_order_body(args, "o")["spec"]["params"], Json::parse(R"({"persistence":{"fsync":"always"}})"));

  args.fsync.reset();
  args.auto_failover = true;
  args.failover_after = 0;
  EXPECT_FALSE(pg_order_body(args, "o")["spec"].contains("params"));  // ignored without --topology replica
  args.topology = "replica";
  // A grace of 0 is still emitted, so the key depends on failover_after being set, not on its
  // value.
  EXPECT_EQ(pg_order_body(args, "o")["spec"]["params"],
            Json::parse(R"({"autoFailover":true,"autoFailoverGraceSeconds":0,"topology":"replica"})"));
  args.persistence = "aof";
  args.failover_after.reset();
  // persistence fills the mode beside any fsync, and resetting failover_after drops the grace key
  // while autoFailover remains.
  EXPECT_EQ(pg_order_body(args, "o")["spec"]["params"],
            Json::parse(R"({"autoFailover":true,"persistence":{"mode":"aof"},"topology":"replica"})"));
}

TEST(FailoverState, WordsAreTrimmedAndCaseFolded) {
  for (const char* on : {"on", " ON ", "Yes", "true", "enable", "ENABLED"}) EXPECT_EQ(failover_state(on), true) << on;
  for (const char* off : {"off", "no", "False", "disable", "disabled\t"}) EXPECT_EQ(failover_state(off), false) << off;
  // Inner spaces, digits and empty input are not recognised as on.
  for (const char* other : {"maybe", "", "o n", "1"}) EXPECT_FALSE(failover_state(other)) << other;
}

TEST(PgListLine, VipOfTheInstancesEndpointOrDash) {
  const Json endpoints = Json::parse(R"([{"spec":{"instance":"i2"},"status":{"vip":"10.0.0.7"}},
                                         {"spec":{"instance":"i3"}}])");
  // The VIP is taken from the endpoint whose spec.instance equals metadata.id; the name is padded
  // to 21 columns and the phase to 13.
  EXPECT_EQ(pg_list_line(Json::parse(R"({"metadata":{"id":"i2"},"spec":{"name":"orders"},"status":{"phase":"Ready"}})"),
                         endpoints),
            "orders               Ready        10.0.0.7");
  // An endpoint without status.vip prints "-", the same as having no matching endpoint.
  EXPECT_EQ(pg_list_line(Json::parse(R"({"metadata":{"id":"i3"},"spec":{"name":"cache"}})"), endpoints),
            "cache                ?            -");
  EXPECT_EQ(pg_list_line(Json::parse(R"({"metadata":{"id":"none"}})"), endpoints),
            "?                    ?            -");
}

}  // namespace
}  // namespace tovak::resources
