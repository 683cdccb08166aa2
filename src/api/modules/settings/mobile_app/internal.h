// What the route files of the phone companion share.
#pragma once

#include "api/modules/settings/mobile_app/mobile_app.h"
#include "httpx/httpx.h"

namespace vl::modules::settings::mobile_app {

// The routes of one registration, over its dependencies.
struct Routes {
  Deps deps;

  void info(http::ResponseWriter& w, http::Request& r) const;
  void pairStart(http::ResponseWriter& w, http::Request& r) const;
  void pairCancel(http::ResponseWriter& w, http::Request& r) const;
  void pairComplete(http::ResponseWriter& w, http::Request& r) const;
  void login(http::ResponseWriter& w, http::Request& r) const;
  void me(http::ResponseWriter& w, http::Request& r) const;
  void devices(http::ResponseWriter& w, http::Request& r) const;
  void revoke(http::ResponseWriter& w, http::Request& r) const;
  void signout(http::ResponseWriter& w, http::Request& r) const;
  void pushRoute(http::ResponseWriter& w, http::Request& r) const;
  void pushTest(http::ResponseWriter& w, http::Request& r) const;

  // The phone's push state (available, sender, registered, enabled, generic).
  json::Value pushJSON(const api::core::Security* sec, const auth::Device& d) const;
};

// A body of one JSON value read with a limit; one that does not decode or is too large is
// answered 400 as `invalid` words it ("invalid request body" unless the route says otherwise).
template <class T>
bool readBody(http::ResponseWriter& w, http::Request& r, T& out, size_t limit,
              httpx::BodyError invalid = httpx::kInvalidRequestBody) {
  return httpx::DecodeBody(w, r, out, limit, invalid, httpx::BodyRead::kOnlyValue);
}

// The panel's description for the phone app, for the request.
json::Value serverJSON(const http::Request& r);
// The signed-in person as the phone app sees them.
json::Value sessionUserJSON(const api::core::Security* sec, const auth::Session& s);

}  // namespace vl::modules::settings::mobile_app
