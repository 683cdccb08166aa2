// One audit record, as written to the audit log and published on the event hub.
#pragma once

#include <string>

#include "base/json/json.h"

namespace vl::audit {

struct Entry {
  std::string Time;  // RFC 3339 in UTC, whole seconds; empty means now
  std::string Tenant;
  std::string User;
  std::string Role;
  std::string Action;
  std::string Target;
  std::string Detail;
  std::string Result;  // "ok" when empty, "denied", "error: ..."
  std::string Remote;
  std::string Via;

  bool operator==(const Entry&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("time", &Entry::Time), Field("tenant", &Entry::Tenant, kOmitEmpty),
        Field("user", &Entry::User), Field("role", &Entry::Role, kOmitEmpty),
        Field("action", &Entry::Action), Field("target", &Entry::Target, kOmitEmpty),
        Field("detail", &Entry::Detail, kOmitEmpty), Field("result", &Entry::Result),
        Field("remote", &Entry::Remote, kOmitEmpty), Field("via", &Entry::Via, kOmitEmpty));
  }
};

}  // namespace vl::audit
