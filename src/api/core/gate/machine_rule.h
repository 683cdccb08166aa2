// Who may use a route that acts on the panel's own machine, declared once where the route is
// registered:
//
//   const MachineRule kVPNRule{.Methods = {"GET"}, .Gate = &kVPNGate, .Elsewhere = kElsewhere};
//   mux.Handle("/api/vpn", RequireRole(Role::kViewer, OnThisMachine(kVPNRule, handleStatus)));
//
// Three rules decide it, in this order: the caller must reach environment "local" (a token
// scoped to other environments, or an account whose role there is lowered below the route's, is
// refused with 403 and audited, whatever the route); then
// the persona feature and the route's methods (405 with Allow), when the rule names them, so
// that a wrong method is told as such before the switches; then the feature's desktop gate and,
// for a route that shows or starts something on this machine's screen, the caller's place.
//
// Every route that runs a program, a schedule, a clone or a file operation on this machine
// declares its rule this way (kPanelHostOnly when it names no switch), so that a token scoped to
// other environments never reaches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/core/gate/tenancy.h"
#include "base/http/mux.h"

namespace vl::api::core {

struct MachineRule {
  // The persona feature the caller needs (as RequireFeature asks it), or empty.
  std::string_view Feature;
  // The methods the route answers; empty when the handler checks them itself.
  std::vector<std::string_view> Methods;
  // The switch of the feature, or none.
  const DesktopGate* Gate = nullptr;
  // When not empty, a caller who is not on this machine (CallerOnThisMachine) is refused with
  // this sentence, unless the gate's variable forces the feature on.
  std::string_view Elsewhere;
  // A refusal by the gate is audited as "request.denied" as well; one by the caller's place
  // always is.
  bool AuditRefusals = false;
  // Called with the reason before such a refusal is answered, for a route that writes an audit
  // entry of its own for it.
  void (*Refused)(const http::Request& r, const std::string& reason) = nullptr;

  // Why the gate or the caller's place refuses this request, or empty. The token's scope is
  // not asked here (it needs the request's token, which only the gate has put there).
  std::string Unavailable(const http::Request& r) const;
};

// The rule of the routes that name no switch of their own: only the token's scope.
inline const MachineRule kPanelHostOnly{};

// Runs `next` only for a request `rule` admits; otherwise answers (403, or 405 for a method
// the rule does not name). Use inside RequireRole.
http::Handler OnThisMachine(MachineRule rule, http::Handler next);

}  // namespace vl::api::core
