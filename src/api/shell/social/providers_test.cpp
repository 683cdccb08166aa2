/*
 * Checks the identity providers over real HTTP requests. A small local server plays the OpenID
 * Connect service, and each case sets its token reply and compares the identity or error text that
 * Exchange gives. Time comes from a fake clock, so token expiry and the age of discovered
 * endpoints are tested without waiting. The Facebook test points at a port with no listener, to
 * look at the text of a transport error.
 */
#include "api/shell/social/providers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/core/gate/gate_test_support.h"
#include "base/hash.h"
#include "httpx/httpx.h"

namespace vl::shell::social {
namespace {

// Joins header, claims and an empty signature with dots; the last dot must stay for the token to
// have three parts.
std::string Token(const json::Object& claims) {
  return Base64URLEncode(R"({"alg":"none"})") + "." +
         Base64URLEncode(json::Write(json::Value(claims))) + ".";
}

// An identity service whose token endpoint answers what the test sets.
class Peer {
 public:
  // The handler tells requests apart by path: discovery is counted and answered with this server's
  // own addresses, and any other path is treated as the token endpoint.
  Peer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          if (r.path == "/.well-known/openid-configuration") {
            discoveries_++;
            return httpx::WriteJSON(
                w, 200,
                json::Value(json::Object{{"authorization_endpoint", URL("/auth")},
                                         {"token_endpoint", URL("/token")}}));
          }
          last_form_ = *r.ReadAll(1 << 16);
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status_);
          (void)w.Write(body_);
        }) {}
  std::string URL(std::string_view p) const { return server_.URL(p); }
  api::core::testing::LiveServer server_;
  std::atomic<int> discoveries_{0};
  int status_ = 200;
  std::string body_;
  std::string last_form_;
};

TEST(OIDCSocialProvider, AudienceExpiryAndEmailClaims) {
  Peer peer;
  FakeClock clock{FromUnix(1'800'000'000)};
  // The extra slashes must be trimmed from the issuer: the peer matches the discovery path
  // exactly, and an untrimmed one would fall into the token branch and leave discoveries_ at 0.
  OIDCSocial google("google", peer.URL("/") + "//", SocialCreds{"cid", "sec", ""}, HTTPClient{},
                    clock);
  // 100 seconds after the fake clock's time. The third case uses 1'800'000'000, equal to the
  // clock, and is refused, so a token is already expired in its exp second.
  const int64_t later = 1'800'000'100;
  struct Case {
    json::Object claims;
    std::string err, email;
    bool verified;
  } cases[] = {
      {{{"aud", json::Array{"other", "cid"}},
        {"exp", later},
        {"sub", "s"},
        {"email", " g@x.test "},
        {"email_verified", "TRUE"}},
       "",
       "g@x.test",
       true},
      {{{"aud", "other"}, {"exp", later}, {"sub", "s"}},
       "google: the id_token was issued to another application",
       "",
       false},
      {{{"aud", "cid"}, {"exp", 1'800'000'000}, {"sub", "s"}},
       "google: the id_token has expired",
       "",
       false},
      {{{"aud", "cid"},
        {"exp", later},
        {"sub", "s"},
        {"email", "g@x.test"},
        {"email_verified", false}},
       "",
       "g@x.test",
       false},
      {{{"aud", "cid"}, {"exp", later}}, "google: the sign-in carried no subject", "", false},
  };
  for (const auto& tc : cases) {
    peer.body_ = json::Write(json::Value(json::Object{{"id_token", Token(tc.claims)}}));
    auto id = google.Exchange(Context::SystemReach(), "code", "https://p/cb", {"ver", "chal"}, {});
    if (!tc.err.empty()) {
      EXPECT_EQ(id.error().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->Email, tc.email);
    EXPECT_EQ(id->EmailVerified, tc.verified);
  }
  // last_form_ holds the body of the last case, which fails for want of a subject only after the
  // form was sent.
  EXPECT_NE(peer.last_form_.find("code_verifier=ver"), std::string::npos);
  EXPECT_NE(peer.last_form_.find("client_secret=sec"), std::string::npos);
  // One discovery within the hour; a new one after it.
  EXPECT_EQ(peer.discoveries_, 1);
  // AuthURL uses the endpoints that Exchange discovered: this call adds no discovery, or the count
  // below would be 3.
  auto url = google.AuthURL("st", "https://p/cb", {"ver", "chal"});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, peer.URL("/auth") +
                      "?client_id=cid&code_challenge=chal&code_challenge_method=S256&prompt="
                      "select_account&redirect_uri=https%3A%2F%2Fp%2Fcb&response_type=code&scope="
                      "openid+email+profile&state=st");
  clock.Advance(std::chrono::minutes(61));
  ASSERT_TRUE(google.AuthURL("st", "https://p/cb", {"ver", "chal"}));
  EXPECT_EQ(peer.discoveries_, 2);

  // A long refusal is cut to 200 bytes.
  peer.status_ = 400;
  peer.body_ = std::string(500, 'x');
  auto refused = google.Exchange(Context::SystemReach(), "code", "https://p/cb", {}, {});
  EXPECT_EQ(refused.error().message(),
            "google: token exchange returned 400: " + std::string(200, 'x') + "…");
}

TEST(OIDCSocialProvider, MicrosoftTenantIsOnePathSegment) {
  // The tenant is trimmed first, and one of blanks alone becomes "common". Escaping the slash
  // keeps a tenant from adding path segments of its own.
  EXPECT_EQ(MicrosoftIssuer("  "), "https://login.microsoftonline.com/common/v2.0");
  EXPECT_EQ(MicrosoftIssuer(" a/b "), "https://login.microsoftonline.com/a%2Fb/v2.0");
  EXPECT_EQ(NewMicrosoft("c", "s", "", nullptr)->issuer(),
            "https://login.microsoftonline.com/common/v2.0");
}

TEST(FacebookProvider, SecretsStayOutOfErrors) {
  // Nothing listens here: the transport error must not carry the query with the secret.
  Facebook fb(SocialCreds{"app", "top-secret", ""}, HTTPClient{std::chrono::seconds(2)},
              "http://127.0.0.1:1/v21.0/dialog/oauth", "http://127.0.0.1:1/v21.0");
  auto id = fb.Exchange(Context::SystemReach(), "code", "https://p/cb", {}, {});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("facebook: token exchange: "))
      << id.error().message();
  EXPECT_EQ(id.error().message().find("top-secret"), std::string::npos) << id.error().message();
  // The error may name the path, which helps to find the failing call, but not the query after it.
  EXPECT_NE(id.error().message().find("\"/v21.0/oauth/access_token\""), std::string::npos)
      << id.error().message();
  // Building the address needs no connection, so this succeeds though the port is dead.
  auto url = fb.AuthURL("st", "https://p/cb", {});
  EXPECT_EQ(*url,
            "http://127.0.0.1:1/v21.0/dialog/oauth?client_id=app&redirect_uri=https%3A%2F%2Fp%2Fcb&"
            "response_type=code&scope=email%2Cpublic_profile&state=st");
}

}  // namespace
}  // namespace vl::shell::social
