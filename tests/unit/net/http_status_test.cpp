#include <gtest/gtest.h>

#include <utility>

#include "net/http.hpp"

namespace tovak::net {
namespace {

TEST(ReasonPhrase, UsesTheWordingClientsPrint) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {302, "Found"},
      {308, "Permanent Redirect"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {416, "Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {502, "Bad Gateway"},
      {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(ReasonPhrase, EveryRegisteredCodeHasOneAndNoOtherDoes) {
  const std::pair<int, int> registered[] = {{100, 103}, {200, 208}, {226, 226}, {300, 305}, {307, 308}, {400, 418},
                                            {421, 426}, {428, 429}, {431, 431}, {451, 451}, {500, 508}, {510, 511}};
  const auto is_registered = [&](int status) {
    for (const auto& [first, last] : registered) {
      if (status >= first && status <= last) return true;
    }
    return false;
  };
  for (int status = -1; status <= 1000; ++status) {
    EXPECT_EQ(reason_phrase(status).empty(), !is_registered(status)) << status;
  }
}

TEST(StatusText, CodeThenPhraseOrJustTheCode) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(306), "306");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace tovak::net
