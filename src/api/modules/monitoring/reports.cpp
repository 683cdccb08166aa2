// The delivery and reliability report, the access review and the report digest: routes,
// builders and the digest's cron schedule.
#include <charconv>

#include "api/core/config/cfg.h"
#include "api/core/gate/audit_log.h"
#include "api/core/gate/reply.h"
#include "api/core/gate/security.h"
#include "api/core/gate/tenancy.h"
#include "api/core/with_deps.h"
#include "api/modules/monitoring/internal.h"
#include "audit/log.h"
#include "auth/token.h"
#include "auth/user_store.h"
#include "base/cron/cron.h"
#include "base/log.h"
#include "deploy/store.h"

namespace vl::modules::monitoring {
namespace {

using namespace std::chrono_literals;
using api::core::Role;

constexpr int kDefaultDays = 30;

void writeCSV(http::ResponseWriter& w, std::string_view filename, const std::string& body) {
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void handleSummary(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto s = buildReport(*d.wiring, &r, reportDays(r.Query().Get("days")));
  api::core::WriteJSON(w, 200, JsonEncode(s));
}

void handleSummaryCSV(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auto s = buildReport(*d.wiring, &r, reportDays(r.Query().Get("days")));
  writeCSV(w, "velmora-report.csv", s.CSV());
}

void auditReview(const http::Request& r, std::string action) {
  api::core::AuditRequest(r, std::move(action), "", "", "ok");
}

void handleAccess(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auditReview(r, "report.access");
  api::core::WriteJSON(w, 200, JsonEncode(buildAccessMatrix(d, r)));
}

void handleAccessCSV(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  auditReview(r, "report.access.export");
  writeCSV(w, "velmora-access-review.csv", buildAccessMatrix(d, r).CSV());
}

void handleDigestSend(const Deps& d, http::ResponseWriter& w, http::Request& r) {
  if (!api::core::AllowMethods(w, r, {"POST"})) return;
  auto loaded = loadDigestConfig(r.ctx);
  if (!loaded) return api::core::WriteJSONError(w, 500, loaded.error().message());
  const report::DigestConfig& cfg = *loaded;
  auto sent = report::SendDigest(cfg, buildReport(*d.wiring, &r, cfg.WindowDays));
  api::core::AuditRequest(r, "report.digest.send", "", "",
                          sent ? "ok" : "error: " + sent.error().message());
  if (!sent) return api::core::WriteJSONError(w, 400, sent.error().message());
  w.WriteHeader(200);
  (void)w.Write(R"({"sent":true})");
}

void workspaceAccess(const Wiring& wiring, const http::Request& r,
                     std::vector<report::Grant>& grants, std::vector<std::string>& notes) {
  auto tenant = api::core::TenantFrom(r);
  if (!tenant || tenant->ID.empty()) return;
  MemberLister members;
  TokenLister tokens;
  {
    std::lock_guard lock(wiring.mu);
    members = wiring.members;
    tokens = wiring.tokens;
  }
  if (members) {
    auto list = members(r.ctx, tenant->ID);
    if (!list) {
      log::Printf("access review: listing members of %s: %v", tenant->Slug, list.error());
      notes.push_back("the workspace's members could not be listed");
    } else {
      for (const auto& m : *list) {
        std::vector<std::string> lead;
        if (m.Status == "suspended") lead.push_back("suspended");
        lead.push_back(m.SecondFactor ? "2FA enabled" : "no second factor");
        grants.push_back(
            {m.Email, "user", m.Role, {}, report::accessNarrowing(m.Persona, m.EnvRoles, lead)});
      }
    }
  }
  if (tokens) {
    auto list = tokens(r.ctx, tenant->ID);
    if (!list) {
      log::Printf("access review: listing tokens of %s: %v", tenant->Slug, list.error());
      notes.push_back("the workspace's API tokens could not be listed");
    } else {
      for (const auto& t : *list) {
        grants.push_back(
            {t.Name, "token", t.Role, t.Envs, report::tokenDetail(t.ExpiresAt, t.LastUsed)});
      }
    }
  }
}

void runScheduledDigest(const Wiring& wiring) {
  auto loaded = loadDigestConfig(Context::Background());
  if (!loaded) {
    log::Printf("report digest: %v", loaded.error());
    return;
  }
  const report::DigestConfig& cfg = *loaded;
  if (!cfg.Enabled) return;
  auto sent = report::SendDigest(cfg, buildReport(wiring, nullptr, cfg.WindowDays));
  audit::Entry e{.User = "system", .Action = "report.digest.send"};
  if (!sent) {
    log::Printf("report digest: send failed: %v", sent.error());
    e.Result = "error: " + sent.error().message();
  } else {
    e.Detail = "scheduled digest to " + std::to_string(cfg.To.size()) + " recipient(s)";
    e.Result = "ok";
  }
  audit::Log(std::move(e));
}

}  // namespace

int reportDays(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 365) {
    return kDefaultDays;
  }
  return n;
}

// The digest settings; a settings document that cannot be read is an error, not "no digest".
Result<report::DigestConfig> loadDigestConfig(const Context& ctx) {
  auto doc = cfgstore::ReadExisting(ctx, cfgstore::DesktopStore(), "config.json");
  if (!doc) return Fail(Sprintf("reading config.json: %v", doc.error()));
  return report::ParseDigestConfig(doc->value_or(""));
}

report::Summary buildReport(const Wiring& wiring, const http::Request* r, int days) {
  Time now = Now();
  Duration window = days * 24h;
  std::string tenant = r != nullptr ? api::core::TenantSlug(*r) : "";
  std::vector<report::DeployRec> deploys;
  // A workspace request always names its workspace; one that does not sees no workspace's
  // deployments rather than every workspace's.
  bool no_workspace = api::core::SaaSMode() && tenant.empty();
  if (auto history = deploy::Installed(); history && !no_workspace) {
    for (const auto& rec : history->HistoryFor(tenant, "", 0)) {
      deploys.push_back({rec.EnvID, rec.Time, rec.Source, rec.Build, rec.Result});
    }
  }
  std::vector<report::IncidentRec> incidents;
  std::map<std::string, double> uptime;
  std::optional<MonitorSet> set;
  if (r != nullptr) {
    set = MonitorOf(wiring, *r);
  } else {
    auto req = http::NewRequest("GET", "/");
    set = MonitorOf(wiring, *req);
  }
  if (set && set->Store) {
    for (const auto& i : set->Store->Incidents(0)) {
      report::IncidentRec rec{i.Target, i.Start, {}, i.Ongoing};
      if (!i.Ongoing && !IsZero(i.End)) rec.End = i.End;
      incidents.push_back(rec);
    }
    monitor::Config cfg = set->Config ? set->Config() : monitorConfig(wiring);
    for (const auto& t : cfg.Targets) {
      auto f = set->Store->UptimeDetail(t.Name, window);
      if (f.Counted > 0) uptime[t.Name] = f.Percent;
    }
  }
  return report::Compute(now, window, deploys, incidents, uptime);
}

report::AccessMatrix buildAccessMatrix(const Deps& deps, const http::Request& r) {
  report::AccessMatrix m;
  m.GeneratedAt = report::reviewStamp(Now());
  if (api::core::SaaSMode()) {
    workspaceAccess(*deps.wiring, r, m.Grants, m.Incomplete);
    return m;
  }
  auto sec = deps.security();
  if (!sec) return m;
  if (sec->Users) {
    for (const auto& row : sec->Users->List()) {
      std::map<std::string, std::string> env_roles;
      if (auto u = sec->Users->Get(row.username)) {
        for (const auto& [env, role] : u->EnvRoles) env_roles[env] = role;
      }
      m.Grants.push_back({row.username,
                          "user",
                          row.role,
                          {},
                          report::accessNarrowing(row.persona, env_roles, {})});
    }
  }
  if (sec->Tokens) {
    for (const auto& t : sec->Tokens->List()) {
      m.Grants.push_back(
          {t.Name, "token", t.Role, t.Envs, report::tokenDetail(t.ExpiresAt, t.LastUsed)});
    }
  }
  return m;
}

void RegisterReportRoutes(http::ServeMux& mux, const Deps& deps) {
  using api::core::RequireRole;
  mux.Handle("/api/report/summary",
             RequireRole(Role::kViewer, api::core::WithDeps(deps, handleSummary)));
  mux.Handle("/api/report/summary.csv",
             RequireRole(Role::kViewer, api::core::WithDeps(deps, handleSummaryCSV)));
  mux.Handle("/api/report/access",
             RequireRole(Role::kAdmin, api::core::WithDeps(deps, handleAccess)));
  mux.Handle("/api/report/access.csv",
             RequireRole(Role::kAdmin, api::core::WithDeps(deps, handleAccessCSV)));
  if (!api::core::SaaSMode()) {
    mux.Handle("/api/report/digest/send",
               RequireRole(Role::kAdmin, api::core::WithDeps(deps, handleDigestSend)));
  }
}

void StartDigestScheduler(Wiring& w) {
  if (api::core::SaaSMode()) return;
  std::lock_guard lock(w.digest_mu);
  if (auto& old = w.digest) {
    old->Stop();
    old.reset();
  }
  auto loaded = loadDigestConfig(Context::Background());
  if (!loaded) {
    log::Printf("report digest: %v", loaded.error());
    return;
  }
  const report::DigestConfig& cfg = *loaded;
  if (!cfg.Enabled || cfg.Cron.empty()) return;
  auto sched = std::make_unique<cron::Scheduler>();
  if (auto added = sched->AddFunc(cfg.Cron, [&w] { runScheduledDigest(w); }); !added) {
    log::Printf("report digest: bad cron %q: %v", cfg.Cron, added.error());
    return;
  }
  sched->Start();
  w.digest = std::move(sched);
  log::Printf("Report digest scheduled: %s", cfg.Cron);
}

}  // namespace vl::modules::monitoring
