// The browser's request to the login callback: whatever arrives on the
// loopback port, and the url-decoding of its query values.
#include <string>

#include "auth/login_flow.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

using tovak::fuzz::expect;

namespace {

void expect_utf8(const std::optional<std::string>& value) {
  if (value) expect(tovak::is_valid_utf8(*value), "callback value is UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovak::fuzz::as_text(data, size);

  const std::string decoded = tovak::urldecode(text);
  expect(tovak::is_valid_utf8(decoded), "urldecode gives UTF-8");
  if (text.find_first_of("%+") == std::string_view::npos && tovak::is_valid_utf8(text)) {
    expect(decoded == text, "urldecode keeps text without escapes");
  }

  const tovak::auth::CallbackParams params = tovak::auth::parse_callback_request(text);
  expect_utf8(params.token);
  expect_utf8(params.refresh);
  expect_utf8(params.account);
  expect_utf8(params.error);

  // Any UTF-8 value the browser was sent url-encoded comes back unchanged.
  const std::string value = tovak::sanitize_utf8(text);
  const std::string request = "GET /callback?token=" + tovak::urlencode(value) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  expect(tovak::auth::parse_callback_request(request).token == value, "an encoded token reads back");
  return 0;
}
