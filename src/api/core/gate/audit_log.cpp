/*
 * Builds audit entries from a request and passes them to the audit writer. The handler, account
 * and refusal functions fill in who did what with which result, and all of them end in AuditLog,
 * which adds what the request itself knows before writing.
 */
#include "api/core/gate/audit_log.h"

#include "api/core/gate/client_addr.h"
#include "api/core/gate/device_auth.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "audit/writer.h"

namespace vl::api::core {

// Takes its own copy of the entry to complete it. Remote is always replaced, Tenant only when the
// request has one, and a Via set by the caller is kept even for a phone.
void AuditLog(const http::Request& r, audit::Entry e) {
  if (auto t = TenantFrom(r)) e.Tenant = t->Slug;
  e.Remote = ClientIP(r);
  if (const auth::Device* d = DeviceFrom(r); d != nullptr && e.Via.empty()) {
    e.Via = "mobile: " + d->Info.Name;
  }
  audit::Write(e);
}

void AuditRequest(const http::Request& r, std::string_view action, std::string target,
                  std::string detail, std::string result) {
  auto [user, role] = RequestUser(r);
  AuditAccount(r, std::move(user), std::move(role), action, std::move(target), std::move(detail),
               std::move(result));
}

void AuditAccount(const http::Request& r, std::string user, std::string role,
                  std::string_view action, std::string target, std::string detail,
                  std::string result) {
  // Tenant, Remote and Via stay unset here, since AuditLog fills them from the request.
  AuditLog(r, audit::Entry{.User = std::move(user),
                           .Role = std::move(role),
                           .Action = std::string(action),
                           .Target = std::move(target),
                           .Detail = std::move(detail),
                           .Result = std::move(result)});
}

void AuditDenied(const http::Request& r, std::string_view user, std::string_view role,
                 std::string_view detail) {
  audit::Entry e;
  e.User = std::string(user);
  e.Role = std::string(role);
  e.Action = "request.denied";
  e.Target = r.path;
  e.Detail = std::string(detail);
  e.Result = "denied";
  AuditLog(r, std::move(e));
}

std::string truncateDetail(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The mark comes on top of the limit and takes 14 bytes: 12 bytes of text with n = 10 give 24.
  return std::string(text.substr(0, n)) + "\xe2\x80\xa6[truncated]";
}

}  // namespace vl::api::core
