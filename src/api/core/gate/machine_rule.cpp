#include "api/core/gate/machine_rule.h"

#include "api/core/config/target_env.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"

namespace vl::api::core {

namespace {

// Why the feature's switch refuses this request, or empty.
std::string switchedOff(const MachineRule& rule, const http::Request& r) {
  return rule.Gate != nullptr ? rule.Gate->Unavailable(r) : "";
}

// Why the caller's place refuses this request, or empty.
std::string elsewhere(const MachineRule& rule, const http::Request& r) {
  if (rule.Elsewhere.empty() || CallerOnThisMachine(r)) return "";
  if (rule.Gate != nullptr && GateOverride(rule.Gate->EnvVar) == 1) return "";
  return std::string(rule.Elsewhere);
}

}  // namespace

std::string MachineRule::Unavailable(const http::Request& r) const {
  if (std::string why = switchedOff(*this, r); !why.empty()) return why;
  return elsewhere(*this, r);
}

http::Handler OnThisMachine(MachineRule rule, http::Handler next) {
  return
      [rule = std::move(rule), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // This machine is reached as environment local is: within the caller's scope, and with
        // the route's role there where per-environment roles lower it.
        if (!EnsureEnvRole(w, r, kPanelHostEnv, GateMinRole(r), "this action")) return;
        if (!rule.Feature.empty() && !EnsureFeature(w, r, rule.Feature, "this action")) return;
        if (!rule.Methods.empty() && !httpx::AllowMethods(w, r, rule.Methods)) return;
        std::string why = switchedOff(rule, r);
        // A refusal for where the caller sits is about who asked, so it is always audited.
        bool audited = rule.AuditRefusals;
        if (why.empty()) {
          why = elsewhere(rule, r);
          audited = true;
        }
        if (why.empty()) return next(w, r);
        if (rule.Refused != nullptr) rule.Refused(r, why);
        if (audited) return RefuseRequest(w, r, why);
        WriteJSONError(w, 403, why);
      };
}

}  // namespace vl::api::core
