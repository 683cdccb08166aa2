/*
 * Answers a GET with the figures collected for that request, or a 500 carrying the collector's
 * message.
 */
#include "api/core/gate/machine_rule.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/modules/overview/overview.h"
#include "sysmem/hostmetrics.h"

namespace vl::modules::overview {
namespace {

void handleHostMetrics(http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"GET"})) return;
  auto m = sysmem::CollectPlatformHostMetrics();
  if (!m) {
    return api::core::WriteJSONError(w, 500,
                                     "failed to collect host metrics: " + m.error().message());
  }
  api::core::WriteJSONNoCacheHeader(w, 200, *m);
}

}  // namespace

void RegisterHostMetricsRoutes(http::ServeMux& mux) {
  // The role check wraps the machine rule, which wraps the handler, so a caller without the role
  // is turned away before either runs.
  mux.Handle("/api/host/metrics",
             api::core::RequireRole(
                 auth::Role::kViewer,
                 api::core::OnThisMachine(api::core::kPanelHostOnly, handleHostMetrics)));
}

}  // namespace vl::modules::overview
