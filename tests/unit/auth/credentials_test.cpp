#include "auth/credentials.hpp"

#include <gtest/gtest.h>

namespace tovak::auth {
namespace {

TEST(Base64Url, StrictAlphabetWithoutPadding) {
  EXPECT_EQ(base64url_decode("eyJleHAiOjF9"), R"({"exp":1})");
  EXPECT_EQ(base64url_decode(""), "");
  EXPECT_EQ(base64url_decode("_-8"), "\xFF\xEF");
  EXPECT_EQ(base64url_decode("YQ"), "a");
  for (const char* bad : {"YQ==", "Y", "YR", "a+b/", "eyJ leHAiOjF9", "ab$c"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(JwtExpiry, ReadsAnIntegerExpClaimFromTheSecondSegment) {
  EXPECT_EQ(jwt_exp("h.eyJleHAiOjE3MDAwMDAwMDB9.sig"), 1700000000);  // {"exp":1700000000}
  EXPECT_EQ(jwt_exp("h.eyJleHAiOi01fQ"), -5);                        // {"exp":-5}, no third segment
  const char* unreadable[] = {
      "opaque-service-token",
      "h..sig",
      "h.eyJleHAiOjEuNX0.sig",                         // {"exp":1.5}
      "h.eyJleHAiOiIxNzAwIn0.sig",                     // {"exp":"1700"}
      "h.eyJleHAiOjk5OTk5OTk5OTk5OTk5OTk5OTk5fQ.sig",  // {"exp":99999999999999999999}
      "h.WzFd.sig",                                    // [1]
      "h.eyJleHAiOjF9=.sig",                           // padded
      "h.eyJuYmYiOjF9.sig",                            // {"nbf":1}
  };
  for (const char* token : unreadable) EXPECT_FALSE(jwt_exp(token)) << token;
}

TEST(RefreshDue, TheMarginBeforeExpiryButHalfTheLifeJustAfterARefresh) {
  struct Case {
    std::optional<std::int64_t> expiry;
    bool just_refreshed;
    std::optional<std::int64_t> due;  // now is 1000
  };
  const Case cases[] = {
      {3600 + 1000, false, 3480 + 1000},  // a long session: the margin decides either way
      {3600 + 1000, true, 3480 + 1000},
      {60 + 1000, false, 940},       // shorter than the margin: due at once...
      {60 + 1000, true, 30 + 1000},  // ...unless it was just bought: halfway
      {1000 - 20, true, 990},        // a clock ahead: due already, one request first
      {std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_due(c.expiry, 1000, c.just_refreshed), c.due)
        << c.expiry.value_or(-1) << (c.just_refreshed ? " refreshed" : "");
  }
}

TEST(Clock, NowIsAfterThisCodeWasWritten) { EXPECT_GT(now_secs(), 1'790'000'000); }

}  // namespace
}  // namespace tovak::auth
