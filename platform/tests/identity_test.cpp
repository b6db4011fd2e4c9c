/*
 * Tests Identity's sign-in, bearer and basic authentication, pairing, refresh and logout against a
 * real Store in a temporary folder, and tests the key file from load_or_create_key. The fixture
 * wraps each Identity call in store_.with so it runs with a Database. status_of turns an ApiError
 * into its HTTP status, or into 0 when nothing was thrown. Tests that change settings_ build their
 * Identity after the change.
 */
#include "identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store.hpp"
#include "temp_folder.hpp"

namespace platform {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  // folder_ is declared before store_, so the folder exists when the store opens platform.db
  // inside it and is removed only after the store is destroyed.
  IdentityTest() : store_(folder_.path() / "platform.db") {}

  Json call(const std::function<Json(const Database&)>& work) { return store_.with(work); }
  Json pair(const Identity& identity) {
    // A null login_hint starts a pairing for no named account; the result carries the pairingId
    // and secret that claim sends back.
    return call([&](const Database& db) { return identity.start_pairing(db, Json{{"login_hint", nullptr}}); });
  }
  Json claim(const Identity& identity, const Json& pairing) {
    return call([&](const Database& db) {
      return identity.claim_pairing(db, Json{{"pairing_id", pairing["pairingId"]}, {"secret", pairing["secret"]}});
    });
  }
  // The tokens a browser sign-in hands to the loopback callback.
  struct SignedIn {
    std::string token;
    std::string refresh;
  };
  // start_sign_in yields a redirect location to the loopback callback. value finds name= and takes
  // the text up to the next ampersand, or to the end when none follows. For
  // callback?token=T&refresh=R, value("token") gives T.
  SignedIn sign_in(const Identity& identity, const std::string& account = "dev@example.com") {
    const std::string location = store_.with([&](const Database& db) {
      return *identity.start_sign_in(db, "http://127.0.0.1:4711/callback", account).location;
    });
    const auto value = [&](const std::string& name) {
      const std::size_t start = location.find(name + "=") + name.size() + 1;
      return location.substr(start, location.find('&', start) - start);
    };
    return {value("token"), value("refresh")};
  }
  Principal authenticate(const Identity& identity, const std::string& authorization, std::int64_t at) {
    return store_.with([&](const Database& db) { return identity.authenticate_bearer(db, authorization, at); });
  }
  // Returning 0 on success means a test expecting 401 also fails when the call unexpectedly
  // succeeds.
  static int status_of(const std::function<void()>& work) {
    try {
      work();
    } catch (const ApiError& error) {
      return error.status();
    }
    return 0;
  }
  // now_ns counts nanoseconds, and authentication takes whole seconds.
  std::int64_t now_secs() const { return now_ns() / 1'000'000'000; }

  testing::TempFolder folder_;
  Store store_;
  Settings settings_;
};

TEST_F(IdentityTest, SessionTokensAreOursUntilTheyExpire) {
  const Identity identity(settings_, std::string(32, 'k'));
  const std::string token = sign_in(identity).token;
  // The token is refused exactly session_ttl_secs later, so that moment itself already counts as
  // expired.
  EXPECT_EQ(authenticate(identity, "Bearer " + token, now_secs()).account, "dev@example.com");
  EXPECT_EQ(status_of([&] { authenticate(identity, "Bearer " + token, now_secs() + settings_.session_ttl_secs); }),
            401);
  // The same token checked under another key must fail, so acceptance depends on the key.
  const Identity other_key(settings_, std::string(32, 'x'));
  EXPECT_EQ(status_of([&] { authenticate(other_key, "Bearer " + token, now_secs()); }), 401);
  std::string tampered = token;
  // This flips the low bit of the second character after the first dot, which changes the signed
  // content but keeps its length.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_EQ(status_of([&] { authenticate(identity, "Bearer " + tampered, now_secs()); }), 401);
  EXPECT_EQ(status_of([&] { authenticate(identity, token, now_secs()); }), 401) << "without the Bearer scheme";
}

TEST_F(IdentityTest, AServiceTokenIsAcceptedOnlyWhenConfigured) {
  const Identity without(settings_, std::string(32, 'k'));
  // With no service_token configured, a bearer with nothing after the scheme is refused.
  EXPECT_EQ(status_of([&] { authenticate(without, "Bearer ", now_secs()); }), 401);
  settings_.service_token = "s3rvice";
  const Identity with(settings_, std::string(32, 'k'));
  EXPECT_TRUE(authenticate(with, "Bearer s3rvice", now_secs()).service);
  const auto basic = [&](const std::string& authorization) {
    return store_.with([&](const Database& db) { return with.authenticate_basic(db, authorization, now_secs()); });
  };
  EXPECT_TRUE(basic("Basic X3Rva2VuOnMzcnZpY2U=").service);  // _token:s3rvice
  EXPECT_EQ(status_of([&] { basic("Basic Ym9iOnMzcnZpY2U="); }), 401) << "user bob";
}

TEST_F(IdentityTest, AnAutomaticPairingIsReadyAtTheSecondClaimAndServesOnce) {
  const Identity identity(settings_, std::string(32, 'k'));
  const Json pairing = pair(identity);
  // Even with automatic approval, the first claim reports pending and only the second is ready.
  EXPECT_EQ(claim(identity, pairing)["status"], "pending");
  const Json ready = claim(identity, pairing);
  ASSERT_EQ(ready["status"], "ready");
  // An automatically approved pairing signs in as settings_.account.
  EXPECT_EQ(ready["account"], settings_.account);
  EXPECT_EQ(authenticate(identity, "Bearer " + ready["token"].get<std::string>(), now_secs()).account,
            settings_.account);
  // A spent pairing gives 410, yet a wrong secret gives 403, so the secret is checked before the
  // spent state.
  EXPECT_EQ(status_of([&] { claim(identity, pairing); }), 410);
  Json wrong = pairing;
  wrong["secret"] = "guess";
  EXPECT_EQ(status_of([&] { claim(identity, wrong); }), 403);
}

TEST_F(IdentityTest, AManualPairingWaitsForItsApproval) {
  // Without automatic approval, claims stay pending however often they are made, until
  // approve_pairing names an account.
  settings_.auto_approve_pairings = false;
  const Identity identity(settings_, std::string(32, 'k'));
  const Json pairing = pair(identity);
  EXPECT_EQ(claim(identity, pairing)["status"], "pending");
  EXPECT_EQ(claim(identity, pairing)["status"], "pending");
  store_.with([&](const Database& db) { approve_pairing(db, pairing["pairingId"], "ops@example.com"); });
  // A second approval of the same pairing gives 404, so a pairing can be approved only while it
  // waits.
  EXPECT_EQ(
      status_of([&] { store_.with([&](const Database& db) { approve_pairing(db, pairing["pairingId"], "x@y"); }); }),
      404);
  EXPECT_EQ(claim(identity, pairing)["account"], "ops@example.com");
}

TEST_F(IdentityTest, LogoutEndsTheRefreshTokenWithItsSessionsAndSignInReturnsOnlyToLoopback) {
  const Identity identity(settings_, std::string(32, 'k'));
  const std::string location = store_.with([&](const Database& db) {
    return *identity.start_sign_in(db, "http://127.0.0.1:4711/callback", "me too@example.com").location;
  });
  // The account is percent-encoded into the location, with the space as %20 and @ as %40.
  ASSERT_TRUE(location.starts_with("http://127.0.0.1:4711/callback?token="));
  EXPECT_NE(location.find("&account=me%20too%40example.com"), std::string::npos);

  // Two sign-ins give two refresh tokens, so the test can check that logging out one leaves the
  // other alone.
  const SignedIn first = sign_in(identity);
  const SignedIn other = sign_in(identity);
  const Json body{{"refresh_token", first.refresh}};
  const std::string refreshed = call([&](const Database& db) { return identity.refresh(db, body); })["token"];
  EXPECT_EQ(authenticate(identity, "Bearer " + refreshed, now_secs()).account, "dev@example.com");
  // Logout with the first refresh token ends that token, the session it started and the session
  // refreshed from it.
  store_.with([&](const Database& db) { identity.logout(db, body); });
  EXPECT_EQ(status_of([&] { call([&](const Database& db) { return identity.refresh(db, body); }); }), 401);
  EXPECT_EQ(status_of([&] { authenticate(identity, "Bearer " + first.token, now_secs()); }), 401);
  EXPECT_EQ(status_of([&] { authenticate(identity, "Bearer " + refreshed, now_secs()); }), 401);
  EXPECT_EQ(authenticate(identity, "Bearer " + other.token, now_secs()).account, "dev@example.com")
      << "another sign-in's session lives on";

  for (const char* elsewhere :
       {"https://evil.example/cb", "http://127.0.0.1.evil.example/cb", "http://127.0.0.1:/cb", "javascript:x"}) {
    EXPECT_EQ(
        status_of([&] { store_.with([&](const Database& db) { return identity.start_sign_in(db, elsewhere, ""); }); }),
        400)
        << elsewhere;
  }
}

TEST_F(IdentityTest, TheSigningKeyIsMadeOnceOwnerOnly) {
  const auto file = folder_.path() / "jwt.key";
  // The first call creates the file; the second must read the same key back rather than make a new
  // one.
  const std::string key = load_or_create_key(file, 32);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_key(file, 32), key);
  EXPECT_EQ(key.size(), 32u);
}

}  // namespace
}  // namespace platform
