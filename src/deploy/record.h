// One deployment as the deploy history keeps it: a line of logs/deploy_history.jsonl, the
// payload of the "deploy" event and the answer of the deploy routes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/timefmt.h"

namespace vl::deploy {

struct Record {
  std::string ID;      // 16 lower-case hex digits; a stored line without it is not loaded
  vl::Time Time{};     // when it was recorded; written in UTC
  std::string Tenant;  // workspace slug; empty on a single-host panel and for the CI webhook
  std::string EnvID;
  std::string Source;  // "CI", the CI server's name, "rollback" ...
  std::string Build;
  std::vector<std::string> Services;
  std::string User;
  std::string Result;  // "ok" for a successful deployment
  std::string Note;
  std::string RolledBackTo;  // carried by the format; nothing here fills it

  bool operator==(const Record&) const = default;
};

// Members in the order of the file's keys; empty optional members are left out, and the time is
// written in UTC with "Z".
json::Value JsonEncode(const Record& r);
// Unknown members are ignored; a member of the wrong type is an error.
Result<void> JsonDecode(const json::Value& v, Record& r);

}  // namespace vl::deploy
