#include "api/core/gate/machine_rule.h"

#include "api/core/config/target_env.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/security_roles.h"

namespace vl::api::core {

std::string MachineRule::Unavailable(const http::Request& r) const {
  if (Gate != nullptr) {
    if (std::string why = Gate->Unavailable(r); !why.empty()) return why;
  }
  if (Elsewhere.empty() || CallerOnThisMachine(r)) return "";
  if (Gate != nullptr && GateOverride(Gate->EnvVar) == 1) return "";
  return std::string(Elsewhere);
}

http::Handler OnThisMachine(MachineRule rule, http::Handler next) {
  return
      [rule = std::move(rule), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (TokenFrom(r) != nullptr && !EnsureEnvAllowed(w, r, kPanelHostEnv)) return;
        if (!rule.Feature.empty() && !EnsureFeature(w, r, rule.Feature, "this action")) return;
        if (!rule.Methods.empty() && !httpx::AllowMethods(w, r, rule.Methods)) return;
        if (std::string why = rule.Unavailable(r); !why.empty()) {
          if (rule.Refused != nullptr) rule.Refused(r, why);
          if (rule.AuditRefusals) return RefuseRequest(w, r, why);
          return WriteJSONError(w, 403, why);
        }
        next(w, r);
      };
}

}  // namespace vl::api::core
