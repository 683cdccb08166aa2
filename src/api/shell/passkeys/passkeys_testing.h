// What the passkey route tests read from the routes' answers, for the panel's own passkey
// routes and the workspace ones alike.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "auth/webauthn_testing.h"
#include "base/http/client.h"
#include "base/json/json.h"

namespace vl::shell::passkeys::testing {

// The answer's JSON body; a body that is not JSON fails the test.
inline json::Value BodyJSON(const http::ClientResponse& resp) {
  auto v = json::Parse(resp.body);
  EXPECT_TRUE(v) << resp.body;
  return v ? *v : json::Value();
}

// The answer's "error" text, or "".
inline std::string ErrorText(const http::ClientResponse& resp) {
  auto v = BodyJSON(resp);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "";
}

// The authenticator's ceremony for the options a begin route answered, on `origin` with the
// relying party 127.0.0.1.
inline auth::webauthn::testing::Ceremony CeremonyFor(const http::ClientResponse& begun,
                                                     std::string origin) {
  auth::webauthn::testing::Ceremony c;
  c.challenge = std::string(BodyJSON(begun).at("publicKey").at("challenge").as_string());
  c.origin = std::move(origin);
  c.rp_id = "127.0.0.1";
  return c;
}

}  // namespace vl::shell::passkeys::testing
