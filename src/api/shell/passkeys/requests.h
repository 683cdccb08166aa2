// The bodies of the passkey begin requests, shared by the panel's own accounts and the
// workspace accounts. Each route reads the members it uses: the panel's sign-in names its user
// by "username", a workspace sign-in by "email".
#pragma once

#include <string>
#include <tuple>

#include "base/json/json.h"

namespace vl::shell::passkeys {

struct RegisterBeginRequest {
  std::string Label, Kind;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &RegisterBeginRequest::Label),
                           json::Field("kind", &RegisterBeginRequest::Kind));
  }
};

struct LoginBeginRequest {
  std::string Username, Email, Kind;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("username", &LoginBeginRequest::Username),
                           json::Field("email", &LoginBeginRequest::Email),
                           json::Field("kind", &LoginBeginRequest::Kind));
  }
};

}  // namespace vl::shell::passkeys
