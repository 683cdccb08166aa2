/*
 * Covers the options per kind, the host rules with the relying-party cache, the forwarded scheme,
 * and the store of ceremonies on a fake clock. Relying parties are compared as shared pointers, so
 * equal means the very same cached object. That cache is static and outlives a test, so the host
 * test depends on the order of its own calls. The store tests use recorders in place of a server
 * and carry the cookie from one to the next request by hand.
 */
#include "api/shell/passkeys/ceremony.h"

#include <gtest/gtest.h>

#include "api/core/gate/client_addr.h"
#include "api/core/gate/gate_test_support.h"
#include "base/format.h"

namespace vl::shell::passkeys {
namespace {

using namespace std::chrono_literals;

TEST(PasskeyOptions, PerKind) {
  // An unknown kind such as "phone" has to behave like the empty one: no attachment, no hints, and
  // the strict settings.
  struct Case {
    std::string kind, attachment, resident, uv;
    std::vector<std::string> hints;
  } cases[] = {
      {"device", "platform", "required", "required", {"client-device"}},
      {"security-key", "cross-platform", "discouraged", "discouraged", {"security-key"}},
      {"", "", "required", "required", {}},
      {"phone", "", "required", "required", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto o = RegistrationOptions(tc.kind, {});
    EXPECT_EQ(o.Attachment, tc.attachment);
    EXPECT_EQ(o.ResidentKey, tc.resident);
    EXPECT_EQ(o.RequireResidentKey, tc.resident == "required");
    EXPECT_EQ(o.UserVerification, tc.uv);
    EXPECT_EQ(o.Hints, tc.hints);
    EXPECT_TRUE(o.Exclusions.empty());
    auto l = LoginOptions(tc.kind);
    EXPECT_EQ(l.UserVerification, "discouraged");
    EXPECT_EQ(l.Hints, tc.hints);
  }
  auth::Credential a, b;
  a.ID = "a";
  a.Transport = {"usb", "nfc"};
  b.ID = "b";
  auto o = RegistrationOptions("device", {a, b});
  // Exclusions keep the order of the credentials and carry their transports along.
  ASSERT_EQ(o.Exclusions.size(), 2u);
  EXPECT_EQ(o.Exclusions[0].ID, "a");
  EXPECT_EQ(o.Exclusions[0].Transports, a.Transport);
  EXPECT_EQ(o.Exclusions[1].ID, "b");
}

TEST(PasskeyHosts, UsableHostsAndRelyingParties) {
  struct Case {
    std::string host, scheme;
    bool usable;
  } cases[] = {
      {"panel.example.test:8443", "https", true},
      {"panel.example.test", "HTTPS", true},
      {"panel.example.test", "http", false},
      {"localhost:8099", "http", true},
      {"LOCALHOST", "http", true},
      {"[::1]:8099", "http", true},
      {"127.0.0.1:8099", "http", true},
      {"dev.localhost", "http", true},
      {"127.0.0.2:8099", "https", false},
      {"192.168.1.5:8443", "https", false},
      {"[fe80::1]:8443", "https", false},
      {"", "https", false},
      {":8443", "https", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(WebAuthnUsableHost(tc.host, tc.scheme), tc.usable) << tc.host << " " << tc.scheme;
    auto rp = RelyingPartyFor(tc.host, tc.scheme, "Velmora");
    // Both functions must agree on each host, so a relying party exists exactly where passkeys are
    // usable.
    EXPECT_EQ(rp.has_value(), tc.usable) << tc.host;
    if (!rp) {
      EXPECT_EQ(rp.error().message(), kNotUsable);
    }
  }
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.2"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example.test"));

  auto rp = *RelyingPartyFor("panel.example.test:8443", "https", "Velmora");
  EXPECT_EQ(rp->config().RPID, "panel.example.test");
  EXPECT_EQ(rp->config().Origins, std::vector<std::string>{"https://panel.example.test:8443"});
  EXPECT_EQ(*RelyingPartyFor("panel.example.test:8443", "https", "Velmora"), rp);
  // Another port is another origin and so another cache key, though the RPID is the same.
  EXPECT_NE(*RelyingPartyFor("panel.example.test:8444", "https", "Velmora"), rp);
  EXPECT_EQ((*RelyingPartyFor("[::1]:8099", "http", "Velmora"))->config().RPID, "::1");

  // Hosts come from the request, so the cache stops growing; later hosts still work.
  for (int i = 0; i < 100; ++i) {
    // The calls above left 8 different keys in the cache, so h0 to h55 fill it to 64 and the later
    // hosts are built without being kept.
    std::string host = Sprintf("h%d.example.test", i);
    auto a = RelyingPartyFor(host, "https", "Velmora");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->config().RPID, host);
  }
  // An entry made before the cache filled up is still there, the same object as at first.
  EXPECT_EQ(*RelyingPartyFor("panel.example.test:8443", "https", "Velmora"), rp);
  // h99 came too late to be cached, so two calls give two objects.
  EXPECT_NE(*RelyingPartyFor("h99.example.test", "https", "Velmora"),
            *RelyingPartyFor("h99.example.test", "https", "Velmora"));
}

TEST(PasskeyHosts, ForwardedSchemeOnlyFromTrustedProxies) {
  api::core::testing::GateScope gate;
  http::Request r;
  r.remote_addr = "10.0.0.7:5000";
  r.header.Set("X-Forwarded-Proto", " HTTPS , http");
  // No proxy is trusted yet, so the header is ignored and the served_tls argument alone decides.
  EXPECT_EQ(RequestScheme(r, false), "http");
  EXPECT_EQ(RequestScheme(r, true), "https");
  api::core::InitTrustedProxies(*api::core::parseProxySpecs({"10.0.0.0/8"}));
  EXPECT_EQ(RequestScheme(r, false), "https");
  r.header.Set("X-Forwarded-Proto", "http");
  // From a trusted proxy the header wins even over served_tls.
  EXPECT_EQ(RequestScheme(r, true), "http");
  r.remote_addr = "192.0.2.1:5000";
  r.header.Set("X-Forwarded-Proto", "https");
  EXPECT_EQ(RequestScheme(r, false), "http");
  r.tls = true;
  EXPECT_EQ(RequestScheme(r, false), "https");
}

class FlightStoreTest : public ::testing::Test {
 protected:
  // Returns the cookie as a browser would: just the name=value part before the first semicolon,
  // without the attributes.
  http::Request WithCookie(http::Recorder& rec) {
    std::string line = rec.Header().Get("Set-Cookie");
    http::Request r;
    r.header.Set("Cookie", line.substr(0, line.find(';')));
    return r;
  }
  // The store keeps a reference to the clock, so the clock is declared before it and outlives it.
  FakeClock clock_{FromUnix(1'700'000'000)};
  // Read through the store's callback at each Save, so a test can switch the Secure attribute
  // midway.
  bool secure_ = true;
  FlightStore store_{"vl_webauthn", "/api/webauthn/", [this] { return secure_; }, clock_};
};

TEST_F(FlightStoreTest, SavedOnceTakenOnceWithinFiveMinutes) {
  http::Recorder saved;
  Flight f;
  f.Subject = "ada";
  ASSERT_TRUE(store_.Save(saved, f));
  std::string line = saved.Header().Get("Set-Cookie");
  EXPECT_TRUE(line.starts_with("vl_webauthn=")) << line;
  for (auto attr :
       {"Path=/api/webauthn/", "Max-Age=300", "HttpOnly", "Secure", "SameSite=Strict"}) {
    EXPECT_NE(line.find(attr), std::string::npos) << attr << " in " << line;
  }
  // "vl_webauthn=" is 12 characters long; what follows up to the semicolon is the id.
  EXPECT_EQ(line.substr(12, line.find(';') - 12).size(), 24u);
  http::Request r = WithCookie(saved);
  // Exactly 300 seconds is still fresh, as the store compares with "greater than"; the 301 further
  // down is past it.
  clock_.Advance(300s);
  http::Recorder taken;
  auto got = store_.Take(taken, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Subject, "ada");
  EXPECT_EQ(taken.Header().Get("Set-Cookie"),
            "vl_webauthn=; Path=/api/webauthn/; Max-Age=0; HttpOnly");
  http::Recorder again;
  // The first Take removed the flight, so the same cookie finds nothing, yet the answer clears it
  // again.
  EXPECT_FALSE(store_.Take(again, r));
  EXPECT_FALSE(again.Header().Get("Set-Cookie").empty());

  http::Recorder late;
  secure_ = false;
  ASSERT_TRUE(store_.Save(late, f));
  EXPECT_EQ(late.Header().Get("Set-Cookie").find("Secure"), std::string::npos);
  clock_.Advance(301s);
  http::Recorder t;
  EXPECT_FALSE(store_.Take(t, WithCookie(late)));
  // No Save ran in between to sweep the table, so it was Take that removed the stale flight.
  EXPECT_EQ(store_.Size(), 0u);
  http::Recorder none;
  EXPECT_FALSE(store_.Take(none, http::Request{}));
}

TEST_F(FlightStoreTest, BoundedAfterStaleOnesLeave) {
  // The clock stands still while the table fills to its limit, so nothing is stale and the next
  // Save has to fail without setting a cookie.
  for (int i = 0; i < 5000; ++i) {
    http::Recorder rec;
    ASSERT_TRUE(store_.Save(rec, Flight{}));
  }
  http::Recorder full;
  auto r = store_.Save(full, Flight{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(full.Header().Get("Set-Cookie").empty());
  clock_.Advance(301s);
  http::Recorder later;
  EXPECT_TRUE(store_.Save(later, Flight{}));
  // One Save swept out all 5000 stale flights before adding its own.
  EXPECT_EQ(store_.Size(), 1u);
}

}  // namespace
}  // namespace vl::shell::passkeys
