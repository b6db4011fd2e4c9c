// Session tokens as the platform hands them out: the unverified `exp` claim
// and the base64url decoding under it. The input is tried both as a whole
// token and as the claims JSON of one, so the fuzzer reaches the JSON reading.
#include <string>

#include "auth/credentials.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "fuzz_support.hpp"
#include "support/jwt.hpp"

using tovak::auth::base64url_decode;
using tovak::auth::jwt_exp;
using tovak::fuzz::expect;
using tovak::testing::base64url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tovak::fuzz::as_text(data, size);

  // Strict decoding accepts only the canonical encoding, so it round-trips.
  if (const auto decoded = base64url_decode(text)) {
    expect(base64url(*decoded) == text, "a decoded text encodes back to the input");
  }
  expect(base64url_decode(base64url(text)) == std::string(text), "an encoding decodes to its bytes");

  expect(text.find('.') != std::string_view::npos || !jwt_exp(text), "a token without a dot has no exp");

  const auto exp = jwt_exp("eyJhbGciOiJub25lIn0." + base64url(text) + ".c2ln");
  const tovak::JsonParse claims = tovak::parse_json(text);
  const bool is_claims = claims.value && claims.value->is_object();
  expect(exp == (is_claims ? tovak::json_read::int_at(*claims.value, "/exp") : std::nullopt),
         "exp is the integer member of the claims object");
  return 0;
}
